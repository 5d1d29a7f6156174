/*
 * Checks a hash built from pieces that each carry their offset in the text. However the text is
 * cut, and in whatever order the pieces are added or merged, the value must equal that of one add
 * over the whole. The length comes in last, through value().
 */
#include "base/content_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qor {
namespace {

uint64_t whole(const std::string& text) {
  ContentHash h;
  h.add(0, text.data(), text.size());
  return h.value(text.size());
}

TEST(ContentHash, PiecesAtAnyCutAndInAnyOrderGiveTheWholeHash) {
  const std::string text = "(1) ANN LEE (TOWN)\r\n     Message left to ALL\r\n\x1a tail";
  for (size_t a = 0; a <= text.size(); ++a) {
    for (size_t b = a; b <= text.size(); b += 3) {
      ContentHash first, middle, last;
      // The tail is hashed first and the middle merged last, so neither step may rely on order; a
      // == b gives an empty middle piece.
      last.add(b, text.data() + b, text.size() - b);
      first.add(0, text.data(), a);
      middle.add(a, text.data() + a, b - a);
      last.merge(first);
      last.merge(middle);
      ASSERT_EQ(last.value(text.size()), whole(text)) << a << " " << b;
    }
  }
}

// Long runs of words are summed four at a time where the processor can;
// short pieces word by word: both give the same hash.
TEST(ContentHash, LongRunsHashAsShortPiecesDo) {
  std::string text;
  for (uint32_t i = 0; text.size() < 5000; ++i) text += std::to_string(i * 2654435761u) + " ";
  // Starts 1, 5 and 13 begin the run off a multiple of eight, 0 and 8 on one.
  for (size_t start : {0, 1, 5, 8, 13}) {
    const std::string part = text.substr(start);
    ContentHash pieces;
    for (size_t at = 0; at < part.size(); at += 7) {
      pieces.add(start + at, part.data() + at, std::min<size_t>(7, part.size() - at));
    }
    ContentHash long_run;
    long_run.add(start, part.data(), part.size());
    EXPECT_EQ(long_run.value(part.size()), pieces.value(part.size())) << start;
  }
}

TEST(ContentHash, EveryChangedByteAndEveryLengthChangesTheHash) {
  const std::string text(37, 'x');
  const uint64_t base = whole(text);
  for (size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] = 'y';
    EXPECT_NE(whole(changed), base) << i;
  }
  // An appended zero byte must count, even after an empty text.
  EXPECT_NE(whole(text + std::string(1, '\0')), base);
  EXPECT_NE(whole(""), whole(std::string(1, '\0')));
}

TEST(ContentHash, TextIsSixteenHexDigits) {
  EXPECT_EQ(hash_text(0), "0000000000000000");
  EXPECT_EQ(hash_text(0x0123456789abcdefull), "0123456789abcdef");
}

}  // namespace
}  // namespace qor

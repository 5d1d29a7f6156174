#include "base/content_hash.h"

#include <gtest/gtest.h>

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
      last.add(b, text.data() + b, text.size() - b);
      first.add(0, text.data(), a);
      middle.add(a, text.data() + a, b - a);
      last.merge(first);
      last.merge(middle);
      ASSERT_EQ(last.value(text.size()), whole(text)) << a << " " << b;
    }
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
  EXPECT_NE(whole(text + std::string(1, '\0')), base);
  EXPECT_NE(whole(""), whole(std::string(1, '\0')));
}

TEST(ContentHash, TextIsSixteenHexDigits) {
  EXPECT_EQ(hash_text(0), "0000000000000000");
  EXPECT_EQ(hash_text(0x0123456789abcdefull), "0123456789abcdef");
}

}  // namespace
}  // namespace qor

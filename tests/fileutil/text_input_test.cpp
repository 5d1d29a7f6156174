/*
 * Checks how text is cut into lines and comma-separated items, and how an input behaves when
 * opened, closed or read past its end. Tables of texts and expected pieces drive the parameterised
 * tests: lines are taken as copies and as views, from memory and from a real file, items from
 * memory. The helpers drain an input by asking at_file_end before each read, because a read at the
 * end raises an error. Larger texts place line ends on block boundaries, where a buffer refill
 * could split a pair.
 */
#include "fileutil/text_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::TempDir;
using test::write_file;
using namespace std::string_literals;

// Every line until the end, each read after an end-of-file test as the
// readers do it.
std::vector<std::string> all_lines(TextInput& in) {
  std::vector<std::string> lines;
  std::string line;
  while (!in.at_file_end()) {
    in.read_line(line);
    lines.push_back(line);
  }
  return lines;
}

// The same, each line taken as a view.
std::vector<std::string> all_line_views(TextInput& in) {
  std::vector<std::string> lines;
  while (!in.at_file_end()) lines.emplace_back(in.read_line_view());
  return lines;
}

std::vector<std::string> all_items(TextInput& in) {
  std::vector<std::string> items;
  while (!in.at_file_end()) items.push_back(in.read_item());
  return items;
}

struct LinesCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
};

// A CR ends a line and takes one LF after it with it. A LF alone is text, and so is a CR directly
// after it: in LfCrCrEnds the first CR belongs to the LF and only the second ends the line. A NUL
// is dropped but still counts: between LF and CR it breaks the pair, and alone it makes one empty
// line. The Ctrl-Z literals are split because a hex escape would take the next b or c as another
// digit.
const LinesCase kLineCases[] = {
    {"Empty", "", {}},
    {"CarriageReturn", "a\rb\r", {"a", "b"}},
    {"CrLf", "a\r\nb\r\n", {"a", "b"}},
    {"LfOnlyFileIsOneLine", "a\nb\nc\n", {"a\nb\nc\n"}},
    {"LfCrInsideALine", "a\n\rb\r\nc", {"a\n\rb", "c"}},
    {"LfCrLfCr", "a\n\r\n\rb\r", {"a\n\r\n\rb"}},
    {"LfCrCrEnds", "a\n\r\rb", {"a\n\r", "b"}},
    {"CrCrIsEmptyLine", "a\r\rb", {"a", "", "b"}},
    {"CrLfLf", "a\r\n\nb\r", {"a", "\nb"}},
    {"NulDropped", "a\0b\r\0\r"s, {"ab", ""}},
    {"NulAloneIsALine", "\0"s, {""}},
    {"NulBetweenLfAndCrEnds", "a\n\0\rb"s, {"a\n", "b"}},
    {"CtrlZEndsFile",
     "a\r\n\x1a"
     "b\r\n",
     {"a"}},
    {"CtrlZInsideLine",
     "ab\x1a"
     "cd\r\n",
     {"ab"}},
    {"CtrlZAfterLf", "ab\n\x1a\r", {"ab\n"}},
    {"LastLineWithoutEnd", "a\r\nlast", {"a", "last"}},
    {"BlanksKept", "  a  \r\n\tb\t\r\n", {"  a  ", "\tb\t"}},
    {"HighBytesKept", "\xb3\xff\r", {"\xb3\xff"}},
};

class LineRules : public ::testing::TestWithParam<LinesCase> {};

TEST_P(LineRules, FromText) {
  TextInput in;
  in.open_text(GetParam().text);
  EXPECT_EQ(all_lines(in), GetParam().lines);
}

TEST_P(LineRules, FromFile) {
  TempDir dir;
  write_file(dir.file("t.txt"), GetParam().text);
  TextInput in;
  in.open(dir.file("t.txt"));
  EXPECT_EQ(all_lines(in), GetParam().lines);
}

TEST_P(LineRules, ViewsFromText) {
  TextInput in;
  in.open_text(GetParam().text);
  EXPECT_EQ(all_line_views(in), GetParam().lines);
}

TEST_P(LineRules, ViewsFromFile) {
  TempDir dir;
  write_file(dir.file("t.txt"), GetParam().text);
  TextInput in;
  in.open(dir.file("t.txt"));
  EXPECT_EQ(all_line_views(in), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineRules, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineRules, ReadingAtTheEndFails) {
  TextInput in;
  in.open_text("a\r\n");
  EXPECT_EQ(in.read_line(), "a");
  EXPECT_TRUE(in.at_file_end());
  try {
    in.read_line();
    FAIL() << "no error";
  } catch (const QorError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kInputPastEndOfFile);
  }
}

TEST(LineRules, AtFileEndConsumesNothing) {
  TextInput in;
  in.open_text("\0x\r"s);
  // Had each call eaten one byte, the NUL and the x would be gone and the line read below would be
  // empty.
  EXPECT_FALSE(in.at_file_end());
  EXPECT_FALSE(in.at_file_end());
  EXPECT_EQ(in.read_line(), "x");
  EXPECT_TRUE(in.at_file_end());
}

// Lines longer than a block and pairs split across block boundaries, read
// from a real file so that the buffer is refilled in the middle of them.
TEST(LineRules, BlockBoundaries) {
  const size_t block = TextInput::kBlockSize;
  std::string big(3 * block + 17, 'x');
  // The text is now 3 * block + 19 bytes long, so pad gets block - 20 bytes: its CR is the last
  // byte of the fourth block and its LF the first of the fifth. Each later pad is likewise
  // computed from the length so far.
  std::string text = big + "\r\n";
  // A CR LF split over the boundary of the next block.
  std::string pad(block - (text.size() % block) - 1, 'y');
  text += pad + "\r\n";
  // A LF at the end of a block and a CR at the start of the next one.
  std::string pad2(block - (text.size() % block) - 1, 'z');
  // The LF must be remembered across the refill: otherwise the CR would end the line and tail
  // would become a line of its own.
  text += pad2 + "\n\rtail\r";
  // A NUL and a Ctrl-Z right at a block start.
  std::string pad3(block - (text.size() % block), 'w');
  // The NUL drops out, so pad3 and q form one line, and nothing after the Ctrl-Z may appear.
  text += pad3 + "\0"s + "q\r" + "\x1a" + "never\r";
  TempDir dir;
  write_file(dir.file("big.log"), text);
  TextInput in;
  in.open(dir.file("big.log"));
  std::vector<std::string> expected = {big, pad, pad2 + "\n\rtail", pad3 + "q"};
  EXPECT_EQ(all_lines(in), expected);
  in.close();
  in.open(dir.file("big.log"));
  EXPECT_EQ(all_line_views(in), expected);
}

// Views and copies agree on files of every line end, NUL and Ctrl-Z mix,
// with many of them on block boundaries; the two may be mixed in one read.
TEST(LineRules, ViewsAgreeWithCopiesOverBlocks) {
  const char kBytes[] = {'a', 'b', ' ', '\r', '\r', '\n', '\n', '\0'};
  // The fixed seed gives the same texts on each run, so a failure repeats. It must not be zero, as
  // shifts and xors of zero stay zero.
  uint64_t state = 12345;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  TempDir dir;
  for (int round = 0; round < 8; ++round) {
    std::string text;
    while (text.size() < 3 * TextInput::kBlockSize) {
      const uint64_t r = next();
      if (r % 97 == 0) {
        text += std::string(r % 5000, 'L');  // a long line now and then
      } else {
        text += kBytes[r % sizeof kBytes];
      }
    }
    // Odd rounds end early: in round 1 the Ctrl-Z stands 101 bytes before the end, and both ways
    // of reading must stop there.
    if (round % 2 == 1) text[text.size() - 100 - static_cast<size_t>(round)] = '\x1a';
    write_file(dir.file("mix.log"), text);
    TextInput copies;
    copies.open(dir.file("mix.log"));
    const std::vector<std::string> want = all_lines(copies);
    TextInput views;
    views.open(dir.file("mix.log"));
    EXPECT_EQ(all_line_views(views), want) << "round " << round;
    TextInput mixed;
    mixed.open(dir.file("mix.log"));
    std::vector<std::string> got;
    std::string line;
    while (!mixed.at_file_end()) {
      // A line taken one way must leave the input where the other way can go on, with the LF of a
      // CR LF pair not left over as text.
      if (next() % 2) {
        got.emplace_back(mixed.read_line_view());
      } else {
        mixed.read_line(line);
        got.push_back(line);
      }
    }
    EXPECT_EQ(got, want) << "round " << round;
  }
}

TEST(LineRules, LineStringIsReused) {
  TextInput in;
  in.open_text(std::string(1000, 'a') + "\rb\r");
  std::string line;
  in.read_line(line);
  // The first line forces room for 1000 characters; an equal capacity after the short line shows
  // that the caller's buffer is kept.
  const size_t capacity = line.capacity();
  in.read_line(line);
  EXPECT_EQ(line, "b");
  EXPECT_EQ(line.capacity(), capacity);
}

struct ItemsCase {
  const char* name;
  std::string text;
  std::vector<std::string> items;
};

// A quoted item keeps everything but NUL up to the closing quote, line ends included. Blanks and
// one comma or line end after the quote go with it, while another character starts the next item,
// as in QuotedThenOtherCharacter. A plain item loses blanks and tabs in front, but only blanks at
// its end. A LF in it is dropped together with a CR directly after it, so LF CR does not end the
// item. A comma as the last byte opens no further item.
const ItemsCase kItemCases[] = {
    {"CommaAndLine", "O,Left,X\r\nprivate\r\n", {"O", "Left", "X", "private"}},
    {"QuotedKeepsCommasAndBlanks", "O,\"  a, b  \"\r\nX", {"O", "  a, b  ", "X"}},
    {"QuotedKeepsTabsAndLf", "\"\t\na\t\"\r\n", {"\t\na\t"}},
    {"QuotedThenBlanksThenComma", "\"a\"   ,b", {"a", "b"}},
    {"QuotedSpansLines", "\"a\r\nb\",c", {"a\r\nb", "c"}},
    {"QuotedUnclosed", "\"abc\r\n", {"abc\r\n"}},
    {"QuotedDropsNul", "\"a\0b\""s, {"ab"}},
    {"QuotedThenOtherCharacter", "\"a\"b,c", {"a", "b", "c"}},
    {"QuotedCrWithoutLf", "\"a\"\rb", {"a", "b"}},
    {"PlainTrailingBlanksGoTabsStay", "  Message left \t  \r\n", {"Message left \t"}},
    {"PlainLeadingTabsGo", "\t \tabc,", {"abc"}},
    {"PlainDropsLf", "a\nb,c", {"ab", "c"}},
    {"PlainDropsCrAfterLf", "a\n\rb\r\nc", {"ab", "c"}},
    {"PlainDropsNul", "a\0b\r"s, {"ab"}},
    {"EmptyLineIsEmptyItem", "\r\nO\r\n", {"", "O"}},
    {"BlankLineIsEmptyItem", "   \r\nO", {"", "O"}},
    {"CommaAlone", ",", {""}},
    {"CtrlZEndsItem", "ab\x1a,c", {"ab"}},
    {"CrAloneEndsItem", "a\rb", {"a", "b"}},
};

class ItemRules : public ::testing::TestWithParam<ItemsCase> {};

TEST_P(ItemRules, FromText) {
  TextInput in;
  in.open_text(GetParam().text);
  EXPECT_EQ(all_items(in), GetParam().items);
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemRules, ::testing::ValuesIn(kItemCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ItemRules, ReadingAtTheEndFails) {
  TextInput in;
  in.open_text("a");
  EXPECT_EQ(in.read_item(), "a");
  EXPECT_THROW(in.read_item(), QorError);
}

TEST(TextInputFile, MissingFileRaises) {
  TempDir dir;
  TextInput in;
  try {
    in.open(dir.file("none.log"));
    FAIL() << "opened";
  } catch (const QorError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kFileNotFound);
  }
  EXPECT_FALSE(in.is_open());
}

TEST(TextInputFile, DirectoryRaises) {
  TempDir dir;
  TextInput in;
  EXPECT_THROW(in.open(dir.path()), QorError);
  EXPECT_FALSE(in.is_open());
}

TEST(TextInputFile, ClosedInputRaisesAndReopens) {
  TempDir dir;
  write_file(dir.file("a"), "one\r\n");
  TextInput in;
  EXPECT_THROW(in.at_file_end(), QorError);
  in.open(dir.file("a"));
  // The refused second open leaves the first file in use, as the next read shows.
  EXPECT_THROW(in.open(dir.file("a")), QorError);
  EXPECT_EQ(in.read_line(), "one");
  in.close();
  in.close();
  EXPECT_THROW(in.read_line(), QorError);
  in.open(dir.file("a"));
  EXPECT_EQ(in.read_line(), "one");
}

TEST(TextInputFile, NoLockAgainstWriters) {
  TempDir dir;
  write_file(dir.file("a"), "one\r\n");
  TextInput in;
  in.open(dir.file("a"));
  // Another program may rewrite the file while it is open here.
  write_file(dir.file("a"), "two\r\n");
  // Getting the new text shows that open itself keeps no content; the bytes are fetched at the
  // first read.
  EXPECT_EQ(in.read_line(), "two");
}

}  // namespace
}  // namespace qor

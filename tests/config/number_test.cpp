/*
 * Checks how configuration text becomes a number. text_to_number reads a number from the start of
 * the text and gives 0 where there is none; read_number also tells where the reading stopped.
 * round_to_int16 then narrows the double to 16 bits or throws Overflow. The rules stand in tables,
 * so a new case needs just a row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/error.h"
#include "base/int16.h"
#include "config/config.h"

namespace qor {
namespace {

struct NumberCase {
  const char* text;
  double value;
};

class TextToNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(TextToNumber, Value) {
  const NumberCase& c = GetParam();
  EXPECT_DOUBLE_EQ(text_to_number(c.text), c.value) << "text: \"" << c.text << "\"";
}

// Blanks inside a decimal are skipped, so "1 2.5 E-1" is 12.5E-1 = 1.25, but a blank after &H ends
// the number. Hexadecimal wraps by size: &HFFFF is -1 as a 16-bit value, &H10000 is 65536,
// &HFFFFFFFF is -1 as a 32-bit value, and &H100000000 is positive again.
INSTANTIATE_TEST_SUITE_P(
    Rules, TextToNumber,
    ::testing::Values(
        // Plain decimal forms.
        NumberCase{"", 0}, NumberCase{"none", 0}, NumberCase{"25", 25}, NumberCase{"-7", -7},
        NumberCase{"+7", 7}, NumberCase{"2.5", 2.5}, NumberCase{".5", 0.5}, NumberCase{"5.", 5},
        NumberCase{"-.25", -0.25}, NumberCase{"-", 0}, NumberCase{"+.", 0}, NumberCase{".", 0},
        // Leading blanks, tabs and line feeds; blanks inside.
        NumberCase{" \t\n 42", 42}, NumberCase{"1 000", 1000}, NumberCase{"- 5", -5},
        NumberCase{"1\r\n2", 12}, NumberCase{"1 2.5 E-1", 1.25},
        // The number ends where it cannot go on.
        NumberCase{"25 messages", 25}, NumberCase{"1.2.3", 1.2}, NumberCase{"3-4", 3},
        NumberCase{"5!", 5}, NumberCase{"5#7", 5}, NumberCase{"5%", 5}, NumberCase{"5&", 5},
        NumberCase{"5@", 5}, NumberCase{"++5", 0},
        // Exponents, E or D, either case.
        NumberCase{"1E3", 1000}, NumberCase{"1e3", 1000}, NumberCase{"1D2", 100},
        NumberCase{"1d-2", 0.01}, NumberCase{"1E+2", 100}, NumberCase{"1E", 1},
        NumberCase{"1E+", 1}, NumberCase{"1E-", 1}, NumberCase{"E5", 0},
        NumberCase{"1E400", HUGE_VAL}, NumberCase{"-1E400", -HUGE_VAL}, NumberCase{"1E-400", 0},
        NumberCase{"0E99999999999", 0},
        // Other bases.
        NumberCase{"&H1F", 31}, NumberCase{"&h1f", 31}, NumberCase{"&HFFFF", -1},
        NumberCase{"&H8000", -32768}, NumberCase{"&H7FFF", 32767}, NumberCase{"&O17", 15},
        NumberCase{"&o17", 15}, NumberCase{"&17", 15}, NumberCase{"&18", 1}, NumberCase{"&H", 0},
        NumberCase{"&", 0}, NumberCase{"&H 1F", 0}, NumberCase{"  &H10", 16},
        NumberCase{"&H10000", 65536}, NumberCase{"&HFFFFFFFF", -1},
        NumberCase{"&H80000000", -2147483648.0}, NumberCase{"&H100000000", 4294967296.0},
        NumberCase{"&HZZ", 0}));

TEST(TextToNumber, OnlyTheFirst128CharactersCount) {
  std::string digits(127, '1');
  // Leading blanks are not counted: 127 ones and the 9 make exactly 128. With "19" the 9 is the
  // 129th character and is dropped; were it kept, the value would be ten times as large.
  EXPECT_DOUBLE_EQ(text_to_number("   " + digits + "9"), std::stod(digits + "9"));
  EXPECT_DOUBLE_EQ(text_to_number("   " + digits + "19"), std::stod(digits + "1"));
  // Blanks inside count towards the 128.
  EXPECT_DOUBLE_EQ(text_to_number("1" + std::string(127, ' ') + "2"), 1);
  // Here the 2 is the 128th character and still counts, giving 12; one more blank pushes it out.
  EXPECT_DOUBLE_EQ(text_to_number("1" + std::string(126, ' ') + "2"), 12);
  // The exponent may be cut off too.
  EXPECT_DOUBLE_EQ(text_to_number(std::string(126, '0') + "1E2"), 1);
}

TEST(TextToNumber, LongHexadecimalStaysFinite) {
  // With "&H" this is just 128 characters, so every digit counts: about 16^126, or 5e151, far
  // beyond any integer type but within a double.
  double v = text_to_number("&H" + std::string(126, 'F'));
  EXPECT_TRUE(std::isfinite(v));
  EXPECT_GT(v, 1e100);
}

struct RoundCase {
  const char* text;
  int expected;  // kOverflowMark: "Overflow"
};
// Lies outside the 16-bit range, so it cannot be mistaken for a real expected result.
constexpr int kOverflowMark = 99999;

class TextToInt16 : public ::testing::TestWithParam<RoundCase> {};

TEST_P(TextToInt16, Rounded) {
  const RoundCase& c = GetParam();
  double value = text_to_number(c.text);
  if (c.expected == kOverflowMark) {
    try {
      round_to_int16(value);
      ADD_FAILURE() << "no Overflow for \"" << c.text << "\"";
    } catch (const QorError& e) {
      EXPECT_EQ(e.code(), ErrorCode::kOverflow);
    }
  } else {
    EXPECT_EQ(round_to_int16(value), c.expected) << "text: \"" << c.text << "\"";
  }
}

// Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The range is checked after
// rounding, so -32768.5 becomes -32768 and fits, while 32767.5 becomes 32768 and overflows.
INSTANTIATE_TEST_SUITE_P(
    Rules, TextToInt16,
    ::testing::Values(RoundCase{"2.5", 2}, RoundCase{"3.5", 4}, RoundCase{"-2.5", -2},
                      RoundCase{"-32768.5", -32768}, RoundCase{"32767.5", kOverflowMark},
                      RoundCase{"32767.4", 32767}, RoundCase{"-32768.6", kOverflowMark},
                      RoundCase{"32768", kOverflowMark}, RoundCase{"1E3", 1000}, RoundCase{"", 0},
                      RoundCase{"&HFFFF", -1}, RoundCase{"&H10000", kOverflowMark},
                      RoundCase{"1E400", kOverflowMark}, RoundCase{"-1E400", kOverflowMark},
                      RoundCase{" 1", 1}));

// NaN compares false with both limits, so a plain range test would let it through.
TEST(RoundToInt16, NotANumberIsOverflow) { EXPECT_THROW(round_to_int16(std::nan("")), QorError); }

// Where the reading stops: the text after `end` is what the number rules
// pass over, and the value is the one text_to_number gives.
TEST(ReadNumber, SaysWhichTextIsPassedOver) {
  struct Case {
    const char* text;
    double value;
    const char* ignored;
  };
  // Blanks after a decimal are used up, since more digits could follow, but after "&O17" the blank
  // is left over. The e of "-2.5e" is used up without an exponent, while a lone "+" leaves
  // everything.
  const Case cases[] = {
      {"1O", 1, "O"},     {"10", 10, ""},      {"25 messages", 25, "messages"},
      {"  7  ", 7, ""},   {"1 000", 1000, ""}, {"none", 0, "none"},
      {"", 0, ""},        {"&H1FZ", 31, "Z"},  {"&O17 ", 15, " "},
      {"5!", 5, "!"},     {"1E3x", 1000, "x"}, {"-2.5e", -2.5, ""},
      {"\t3\t;", 3, ";"}, {"+", 0, "+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    const NumberReading reading = read_number(text);
    EXPECT_DOUBLE_EQ(reading.value, c.value);
    EXPECT_DOUBLE_EQ(reading.value, text_to_number(text));
    // Must stop the test here, because substr throws when its start is past the end.
    ASSERT_LE(reading.end, text.size());
    EXPECT_EQ(text.substr(reading.end), c.ignored);
  }
}

}  // namespace
}  // namespace qor

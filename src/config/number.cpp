// The conversion of a text to a number: decimal numbers with blanks allowed
// inside, and the &H (hexadecimal) and &O (octal) whole-number forms.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qor {

namespace {

// Only this many characters, counted from the first one that is not a
// leading blank, tab or line feed, are looked at.
constexpr size_t kNumberWindow = 128;
// An exponent is kept to this size; anything larger overflows or vanishes
// in double precision anyway.
constexpr int kExponentCap = 99999;

bool is_leading_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_inner_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int octal_digit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// "&H1F", "&O17" or "&17"; `text` starts at the ampersand. `*end` gets
// the offset of the first byte the number does not take.
double based_number(std::string_view text, size_t* end) {
  size_t i = 1;
  int base = 8;
  if (i < text.size() && (text[i] == 'H' || text[i] == 'h')) {
    base = 16;
    ++i;
  } else if (i < text.size() && (text[i] == 'O' || text[i] == 'o')) {
    ++i;
  }
  // Whole value kept exactly while it fits 64 bits, then as a double (a
  // value that large only ever ends in "Overflow").
  uint64_t exact = 0;
  double wide = 0;
  bool is_wide = false;
  for (; i < text.size(); ++i) {
    int d = base == 16 ? hex_digit(text[i]) : octal_digit(text[i]);
    if (d < 0) break;
    if (!is_wide && exact > (UINT64_MAX - static_cast<uint64_t>(d)) / base) {
      is_wide = true;
      wide = static_cast<double>(exact);
    }
    if (is_wide) {
      wide = wide * base + d;
    } else {
      exact = exact * base + static_cast<uint64_t>(d);
    }
  }
  *end = i;
  if (is_wide) return wide;
  // 16 bits: a signed 16-bit number (&HFFFF is -1). 32 bits: a signed
  // 32-bit number (&HFFFFFFFF is -1, &H10000 is 65536). Beyond: the plain
  // value.
  if (exact <= 0xFFFFu) {
    return exact >= 0x8000u ? static_cast<double>(static_cast<int64_t>(exact) - 0x10000)
                            : static_cast<double>(exact);
  }
  if (exact <= 0xFFFFFFFFu) {
    return exact >= 0x80000000u ? static_cast<double>(static_cast<int64_t>(exact) - 0x100000000LL)
                                : static_cast<double>(exact);
  }
  return static_cast<double>(exact);
}

// Sign, digits with at most one point, then an exponent E or D with its
// own sign and digits; blanks, tabs, carriage returns and line feeds
// anywhere are passed over. Anything else ends the number (a type-suffix
// character such as "!" or "#" included).
double decimal_number(std::string_view text, size_t* end) {
  std::string mantissa;
  bool negative = false;
  bool seen_sign = false;
  bool seen_point = false;
  bool seen_digit = false;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (is_inner_blank(c)) continue;
    if (!seen_sign && !seen_digit && !seen_point && (c == '+' || c == '-')) {
      seen_sign = true;
      negative = c == '-';
    } else if (is_digit(c)) {
      seen_digit = true;
      mantissa.push_back(c);
    } else if (c == '.' && !seen_point) {
      seen_point = true;
      mantissa.push_back(c);
    } else {
      break;
    }
  }
  *end = i;
  if (!seen_digit) {
    *end = 0;
    return 0;
  }

  int exponent = 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
    bool exponent_negative = false;
    bool exponent_sign = false;
    bool exponent_digit = false;
    for (++i; i < text.size(); ++i) {
      char c = text[i];
      if (is_inner_blank(c)) continue;
      if (!exponent_sign && !exponent_digit && (c == '+' || c == '-')) {
        exponent_sign = true;
        exponent_negative = c == '-';
      } else if (is_digit(c)) {
        exponent_digit = true;
        if (exponent < kExponentCap) exponent = exponent * 10 + (c - '0');
      } else {
        break;
      }
    }
    *end = i;
    if (exponent > kExponentCap) exponent = kExponentCap;
    if (exponent_negative) exponent = -exponent;
  }

  std::string digits = mantissa + "e" + std::to_string(exponent);
  double value = 0;
  auto [parsed_end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                          std::chars_format::scientific);
  (void)parsed_end;
  if (ec == std::errc::result_out_of_range) {
    // The mantissa is at most 128 digits long, so only the exponent's sign
    // tells an overflow from an underflow.
    value = exponent > 0 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    value = 0;
  }
  return negative ? -value : value;
}

}  // namespace

NumberReading read_number(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && is_leading_blank(text[start])) ++start;
  std::string_view window = text.substr(start, kNumberWindow);
  NumberReading reading;
  if (window.empty()) {
    reading.end = text.size();
    return reading;
  }
  size_t taken = 0;
  double value = window[0] == '&' ? based_number(window, &taken) : decimal_number(window, &taken);
  // No negative zero: "-0" and "-" are plain 0.
  reading.value = value == 0 ? 0.0 : value;
  // Nothing taken: no number starts, and the whole text is passed over.
  reading.end = taken == 0 ? 0 : start + taken;
  return reading;
}

double text_to_number(std::string_view text) { return read_number(text).value; }

}  // namespace qor

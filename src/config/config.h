// config/: the configuration of a run, read once from "qor.cfg" in the
// current directory, and the rules for converting its numbers. May use
// base/, fileutil/ and console/.
#ifndef QOR_CONFIG_CONFIG_H_
#define QOR_CONFIG_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

class Console;
class TextInput;

constexpr int kMaxEntries = 50;
// The configuration file, in the current directory.
constexpr char kConfigFileName[] = "qor.cfg";

struct Config {
  std::string log_path;                       // line 1
  std::string node_count_text;                // line 2, exactly as read
  std::string messages_per_credit_text;       // line 3
  std::string users_path;                     // line 4
  std::string report_path;                    // line 5; empty: no report
  std::vector<std::string> scan_strings;      // "O" values, as read
  std::vector<std::string> skip_conferences;  // "X" values, upper-cased
};

// The settlement turns blocks of this many messages into one credit: at
// least one message makes a block.
constexpr bool is_valid_messages_per_credit(int16_t messages_per_credit) {
  return messages_per_credit >= 1;
}

// Line 3 as a number. One below 1 prints "Messages per credit on line 3 of
// QOR.CFG must be 1 or more." and raises "Illegal function call"; one
// outside the 16-bit range raises "Overflow".
int16_t read_messages_per_credit(const Config& config, Console& console);

// Reads "qor.cfg", printing its messages and warnings on the console from
// the cursor on. Returns no value after an orderly stop (the file is missing
// or has fewer than five lines): the run then ends with status 0. Raises
// QorError for every other failure ("Input past end of file", ...).
std::optional<Config> read_configuration(Console& console);

// The reading of an open configuration text, from its line 1 on, with the
// same messages and results as read_configuration. The input is left open.
std::optional<Config> parse_configuration(TextInput& input, Console& console);

// Decimal, &H and &O numbers; blanks inside decimal numbers ignored; only
// the first 128 characters after the leading blanks looked at; 0 when no
// number starts. A decimal number ends at the first character that cannot
// continue it, so a type-suffix character after it ("5!", "5#") is ignored
// with the rest. An exponent with no digits ("1E", "1E+") counts as 0; a
// value too large for double precision gives an infinity (which
// round_to_int16 refuses with "Overflow"), one too small gives 0.
// &H and &O values up to 16 bits are signed 16-bit numbers (&HFFFF is -1),
// up to 32 bits signed 32-bit numbers (&HFFFFFFFF is -1, &H10000 is 65536);
// longer ones keep their plain value. No digits after the prefix gives 0.
double text_to_number(std::string_view text);

// The same reading, with where it stopped: the bytes from `end` on are the
// text the number rules pass over ("1O" reads as 1 and passes over "O";
// "none" reads as 0 and passes over all of it, `end` 0).
struct NumberReading {
  double value = 0;
  size_t end = 0;
};
NumberReading read_number(std::string_view text);

}  // namespace qor

#endif  // QOR_CONFIG_CONFIG_H_

// The configuration of a run, read once from "qor.cfg" in the current
// directory, and the rules for converting its numbers.
#ifndef QOR_CONFIG_CONFIG_H_
#define QOR_CONFIG_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

class Console;

constexpr int kMaxEntries = 50;

struct Config {
  std::string log_path;         // line 1
  std::string node_count_text;  // line 2, exactly as read
  std::string messages_per_credit_text;  // line 3
  std::string users_path;       // line 4
  std::string report_path;      // line 5; empty: no report
  std::vector<std::string> scan_strings;      // "O" values, as read
  std::vector<std::string> skip_conferences;  // "X" values, upper-cased
  int16_t scan_count = 0;
  int16_t skip_count = 0;
};

// Reads "qor.cfg", printing its messages and warnings on the console from
// the cursor on. Returns no value after an orderly stop (the file is missing
// or has fewer than five lines): the run then ends with status 0. Raises
// QorError for every other failure ("Input past end of file", ...).
std::optional<Config> read_configuration(Console& console);

// Decimal, &H and &O numbers; blanks inside decimal numbers ignored; only
// the first 128 characters after the leading blanks looked at; 0 when no
// number starts.
double text_to_number(std::string_view text);

// a-z to A-Z; nothing else changes.
std::string upper_case(std::string_view text);

}  // namespace qor

#endif  // QOR_CONFIG_CONFIG_H_

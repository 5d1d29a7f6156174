/*
 * Loads a run's settings into a Config: five lines taken by position, then marker and value items
 * up to the end of the file. read_configuration opens the file and hands it to
 * parse_configuration; when either returns no value, the reason is already on the console. Numbers
 * stay text until read_messages_per_credit converts and checks one, which raises an error instead.
 */
#include "config/config.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/int16.h"
#include "console/console.h"
#include "fileutil/file_exists.h"
#include "fileutil/text_input.h"

namespace qor {

namespace {

constexpr const char* kConfigName = kConfigFileName;
constexpr int kFixedLines = 5;

constexpr std::string_view kMissing1 =
    "Please check your configuration, and Re-read the QOR documentation.";
constexpr std::string_view kMissing2 = "Your QOR.CFG file seems to be missing...";
constexpr std::string_view kAbnormalEnd =
    "Abnormal End of QOR.CFG file, re-read the documentation!";

// The 50 is spelled out in these texts, so a change to kMaxEntries must be made here too.
constexpr std::string_view kScanLimit =
    "Maximum number of strings to scan for is 50 - You have attempted";
constexpr std::string_view kSkipLimit =
    "Maximum number of conferences to skip is 50 - You have attempted";
constexpr std::string_view kLimitTail[] = {
    "to enter more than that.  Please check your configuration, and",
    "Re-read the QOR documentation.",
    "Processing continues with the first 50",
};

void print_limit_warning(Console& console, std::string_view first_line) {
  console.print_text(first_line);
  for (std::string_view line : kLimitTail) console.print_text(line);
}

// Appends `value`, or warns and drops it once the list is full.
void add_entry(std::vector<std::string>& list, std::string value, std::string_view warning,
               Console& console) {
  // The warning comes once per dropped value: 52 entries print it twice and keep the first 50.
  if (list.size() >= static_cast<size_t>(kMaxEntries)) {
    print_limit_warning(console, warning);
    return;
  }
  list.push_back(std::move(value));
}

}  // namespace

std::optional<Config> parse_configuration(TextInput& input, Console& console) {
  Config config;
  // Listed in file order; the position alone decides which field a line fills.
  std::string* const lines[kFixedLines] = {
      &config.log_path,   &config.node_count_text, &config.messages_per_credit_text,
      &config.users_path, &config.report_path,
  };
  for (std::string* line : lines) {
    if (input.at_file_end()) {
      console.print_text(kAbnormalEnd);
      return std::nullopt;
    }
    input.read_line(*line);
  }

  while (!input.at_file_end()) {
    // The whole marker is compared: "OX" or "O1" marks nothing, and its
    // next item is read as the next marker.
    std::string marker = fold_ascii(input.read_item());
    if (marker == "O") {
      // The value is read before add_entry tests the limit, so a dropped one is still consumed and
      // not mistaken for the next marker.
      add_entry(config.scan_strings, input.read_item(), kScanLimit, console);
    } else if (marker == "X") {
      add_entry(config.skip_conferences, fold_ascii(input.read_item()), kSkipLimit, console);
    }
  }
  return config;
}

int16_t read_messages_per_credit(const Config& config, Console& console) {
  // Rounding comes before the range check: "0.6" becomes 1 and passes, "0.5" becomes 0 and is
  // refused.
  const int16_t value = round_to_int16(text_to_number(config.messages_per_credit_text));
  if (!is_valid_messages_per_credit(value)) {
    console.print_text("Messages per credit on line 3 of QOR.CFG must be 1 or more.");
    throw QorError(ErrorCode::kIllegalFunctionCall);
  }
  return value;
}

std::optional<Config> read_configuration(Console& console) {
  // Here -1 is the answer for a file that exists.
  if (file_exists(kConfigName) != -1) {
    console.print_text(kMissing1);
    console.print_text(kMissing2);
    return std::nullopt;
  }
  TextInput input;
  input.open(kConfigName);
  std::optional<Config> config = parse_configuration(input, console);
  input.close();
  return config;
}

}  // namespace qor

#include "logpass/caller_log_pass.h"

#include "base/throttle.h"
#include "config/config.h"
#include "console/console.h"
#include "console/layout.h"
#include "fileutil/file_exists.h"
#include "fileutil/text_input.h"
#include "logpass/log_line.h"

namespace qor {
namespace {

constexpr int kMissingPauseSeconds = 5;
// Every 4096th line gives the display a chance to catch up.
constexpr uint32_t kLinesPerRefresh = 4096;
constexpr int16_t kFound = -1;
constexpr char kTitle[] =
    "              First Pass - QOR ISAM table update from callers logs";

void report_missing_log(const std::string& name, Console& console) {
  console.clear_status_row(kMissingLogRow, kMissingLogRow);
  // One text: a long name wraps at column 80 instead of moving whole.
  console.print_text("              Logfile " + name + " - Not found.  Skipping...");
  console.pause(kMissingPauseSeconds);
}

void read_log(const std::string& name, const std::string& node_marker, LogPassState& state,
              const Config& config, TableStore& table, Console& console) {
  TextInput log;
  log.open(name);
  console.clear_status_row(kFirstPassRow, kFirstPassRow);
  console.print_text(kTitle);
  // One line buffer for the whole log: it grows to the longest line only.
  std::string line;
  EveryNth refresh(kLinesPerRefresh);
  while (!log.at_file_end()) {
    log.read_line(line);
    interpret_log_line(state, line, node_marker, config, table, console);
    // A long stretch of lines that print nothing still lets the display
    // catch up with the last echo.
    if (refresh.tick()) console.refresh();
  }
  log.close();
}

}  // namespace

std::string caller_log_name(const Config& config, int16_t node) {
  std::string name = config.log_path;
  if (config.node_count_text != "1") name += std::to_string(node);
  const size_t last = name.find_last_not_of(' ');
  name.erase(last == std::string::npos ? 0 : last + 1);
  return name;
}

void run_caller_log_pass(const Config& config, int16_t node_count, TableStore& table,
                         Console& console) {
  LogPassState state;
  for (int node = 1; node <= node_count; ++node) {
    const int16_t node16 = static_cast<int16_t>(node);
    const std::string node_marker = "(" + std::to_string(node16) + ")";
    const std::string name = caller_log_name(config, node16);
    if (file_exists(name) != kFound) {
      report_missing_log(name, console);
      continue;
    }
    read_log(name, node_marker, state, config, table, console);
  }
}

}  // namespace qor

// What one caller log line means: session lines select the caller's row,
// session-ending lines write it back, event lines that hold a scan text and
// no skip text are counted.
#ifndef QOR_LOGPASS_LOG_LINE_H_
#define QOR_LOGPASS_LOG_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "activity/activity_table.h"

namespace qor {

class Console;
class TableStore;
struct Config;

// The state of the first pass, kept across every log of the pass.
struct LogPassState {
  ActivityImage current_record{};
  bool has_record = false;  // a session line has selected a row
  std::string current_name;
  int16_t total_count = 0;
  int16_t credited_count = 0;
  int16_t uncredited_count = 0;
  int16_t last_paren_position = 0;
};

void interpret_log_line(LogPassState& state, std::string_view line,
                        std::string_view node_marker, const Config& config,
                        TableStore& table, Console& console);

}  // namespace qor

#endif  // QOR_LOGPASS_LOG_LINE_H_

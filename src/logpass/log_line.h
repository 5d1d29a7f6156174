// What one caller log line means: session lines select the caller's row,
// session-ending lines write it back, event lines that hold a scan text and
// no skip text are counted.
//
// Line kinds, tested in this order:
//   event line      the first five bytes are five blanks: the event rule
//   separator line  the first five bytes are "*****": no effect
//   short line      fewer than 18 bytes: no effect
//   candidate       any other line: the part after the node marker and the
//                   one byte that follows it (the remainder) is a
//                   session-ending line when it holds " Off ", otherwise a
//                   session line when it holds "(" at position 3 or later.
//
// Screen: row 20 shows the echo of every counted or excluded event.
#ifndef QOR_LOGPASS_LOG_LINE_H_
#define QOR_LOGPASS_LOG_LINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "activity/activity_table.h"
#include "activity/working_counts.h"
#include "logpass/search.h"

namespace qor {

class Console;
class TableStore;
struct Config;

// The state of the first pass, kept across every log of the pass. One state
// serves one pass and so one Config.
struct LogPassState {
  ActivityImage current_record{};
  bool has_record = false;  // a session line has selected a row
  std::string current_name;
  WorkingCounts counts;  // the selected row's counts
  int16_t last_paren_position = 0;
  std::string echo;  // room for the text of an excluded event's echo

  // The Config's scan and skip texts, prepared on the first event line.
  struct EventTexts {
    explicit EventTexts(const Config& config);
    PatternSet scan;
    PatternSet skip;
  };
  std::optional<EventTexts> event_texts;
};

// Acts on one line of the log whose node marker is `node_marker` ("(1)").
// Table failures are raised as QorError; no line is ever rejected.
//
// Until a session line has selected a row, event lines have no effect at all
// and session-ending lines change only `current_name`. Counts stop at 32767
// instead of wrapping; the other counts of the event still rise.
void interpret_log_line(LogPassState& state, std::string_view line,
                        std::string_view node_marker, const Config& config,
                        TableStore& table, Console& console);

}  // namespace qor

#endif  // QOR_LOGPASS_LOG_LINE_H_

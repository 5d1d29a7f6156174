// One caller log line acted on at once: what it means (line_rules.h) done
// to the table and the screen. Session lines select the caller's row,
// session-ending lines write it back, counted events raise its counts and
// write it back.
//
// Screen: row 20 shows the echo of every counted or excluded event. The
// echo is held back until the screen is next needed (see EchoRow): whoever
// reads lines calls show_echo before anything else is printed or waited for.
#ifndef QOR_LOGPASS_LOG_LINE_H_
#define QOR_LOGPASS_LOG_LINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "activity/activity_table.h"
#include "activity/working_counts.h"
#include "logpass/line_rules.h"

namespace qor {

class Console;
class TableStore;
struct Config;

// Row 20's echo of counted and excluded events, drawn when the screen is
// next needed instead of for every event. An echo that stays within columns
// 1 to 79 of row 20 is wholly blanked by the next one, so of a stretch of
// such echoes only the last is ever drawn; one that reaches further leaves
// text behind and is drawn before the next takes its place. So at every
// draw the screen holds exactly what drawing every echo would have left.
class EchoRow {
 public:
  // Row 20: the name, the three counts, each in its print zone.
  void count(std::string_view name, int16_t total, int16_t credited, int16_t uncredited,
             Console& console);
  // Row 20: "skipcred: " and the name, as one text.
  void skip(std::string_view name, Console& console);
  // Draws the echo held back, if there is one.
  void draw(Console& console);

 private:
  void hold(bool skip, std::string_view name, Console& console);

  bool held_ = false;
  bool skip_ = false;
  std::string name_;
  int16_t counts_[3] = {0, 0, 0};
  std::string text_;  // room for the text of an excluded event's echo
};

// True when an echo of a name of `name_length` bytes touches nothing but
// columns 1 to 79 of row 20, whatever its counts: the next echo blanks it.
constexpr bool echo_stays_on_row(bool skip, size_t name_length) {
  // Counted: a name of up to 27 bytes leaves the counts at columns 29, 43
  // and 57, the last ending by column 63.
  return skip ? name_length + 10 <= 79 : name_length <= 27;
}

// The state of the first pass, kept across every log of the pass. One state
// serves one pass and so one Config.
struct LogPassState {
  ActivityImage current_record{};
  bool has_record = false;  // a session line has selected a row
  std::string current_name;
  WorkingCounts counts;  // the selected row's counts
  int16_t last_paren_position = 0;
  EchoRow echo;

  // The Config's scan and skip texts, prepared on the first line.
  std::optional<EventTexts> event_texts;
};

// Acts on one line of the log whose node marker is `node_marker` ("(1)").
// Table failures are raised as QorError; no line is ever rejected.
//
// Until a session line has selected a row, event lines have no effect at all
// and session-ending lines change only `current_name`. Counts stop at 32767
// instead of wrapping; the other counts of the event still rise.
void interpret_log_line(LogPassState& state, std::string_view line, std::string_view node_marker,
                        const Config& config, TableStore& table, Console& console);

// Draws the echo that the lines so far have held back on row 20.
void show_echo(LogPassState& state, Console& console);

}  // namespace qor

#endif  // QOR_LOGPASS_LOG_LINE_H_

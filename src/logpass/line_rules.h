// Inside the first pass: what one caller log line means, the one place that
// holds the rules. Both readings of a log consume it: the line-by-line
// interpreter (log_line.h), which acts on the table and the screen at once,
// and the tallier (log_tally.h), which only gathers what the log does.
//
// Line kinds, tested in this order:
//   event line      the first five bytes are five blanks: counted when it
//                   holds a scan text and no skip text, excluded when it
//                   holds both, nothing otherwise
//   separator line  the first five bytes are "*****": nothing
//   short line      fewer than 18 bytes: nothing
//   candidate       any other line: the part after the node marker and the
//                   one byte that follows it (the remainder) ends a session
//                   when it holds " Off "; otherwise it names the caller of
//                   a session when it holds "(" at position 3 or later, and
//                   names no one when it does not.
#ifndef QOR_LOGPASS_LINE_RULES_H_
#define QOR_LOGPASS_LINE_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "logpass/search.h"

namespace qor {

enum class LineEffect {
  kNothing,
  kCountedEvent,
  kExcludedEvent,
  // A session line: `text` is the caller's name as the line spells it (not
  // yet a name key), `paren` the position of its "(" in the remainder.
  kSessionLine,
  // A candidate line without a usable "(": `text` is the whole remainder,
  // the name shown from now on; `paren` its "(" position (0 to 2).
  kNamesNoOne,
  // A session-ending line: `text` is what precedes " Off " in the
  // remainder; session_end_key makes the name it leaves of it.
  kSessionEnd,
};

struct LineMeaning {
  LineEffect effect = LineEffect::kNothing;
  std::string_view text;  // into the line
  int16_t paren = 0;
};

struct Config;

// The Config's scan and skip texts, prepared once for the pass. Never
// changed once made, so one may serve every thread (search.h).
struct EventTexts {
  explicit EventTexts(const Config& config);
  PatternSet scan;
  PatternSet skip;
};

namespace line_rules_detail {
LineMeaning event_meaning(std::string_view line, const EventTexts& texts);
LineMeaning candidate_meaning(std::string_view line, std::string_view node_marker);
constexpr std::string_view kEventIndent = "     ";
constexpr std::string_view kSeparator = "*****";
constexpr size_t kShortestCandidate = 18;
}  // namespace line_rules_detail

// What `line` of the log whose node marker is `node_marker` ("(1)") means.
// `caller_may_be_current` is false until a session line of the pass has
// selected a caller: an event line belongs to nobody then, and means
// nothing (its texts are not even looked for). Inline: it is asked of
// every line of every log.
inline LineMeaning line_meaning(std::string_view line, std::string_view node_marker,
                                const EventTexts& texts, bool caller_may_be_current) {
  using namespace line_rules_detail;
  // A line shorter than five bytes is its own first five and matches neither.
  const std::string_view head = line.substr(0, kEventIndent.size());
  if (head == kEventIndent) {
    return caller_may_be_current ? event_meaning(line, texts) : LineMeaning{};
  }
  if (head == kSeparator || line.size() < kShortestCandidate) return {};
  return candidate_meaning(line, node_marker);
}

// `name` cut or padded to the 25 bytes of a name key, in place: a new key
// is made for every session line, so it reuses the buffer.
void assign_name_key(std::string& out, std::string_view name);

// The name key a session-ending line leaves: the text before " Off " cut to
// the length of the name of the last session line (its "(" position, less
// 2; nothing when that position is 0 to 2), then padded.
void assign_session_end_key(std::string& out, std::string_view before_off,
                            int16_t last_paren_position);

// The text before " Off " as a session-ending line keeps it while the "("
// position it is cut by is not known yet: no cut can keep more than a name
// key's 25 bytes of it.
std::string_view uncut_session_end(std::string_view before_off);

// The text "skipcred: " that an excluded event's echo begins with.
constexpr std::string_view kSkipEcho = "skipcred: ";

}  // namespace qor

#endif  // QOR_LOGPASS_LINE_RULES_H_

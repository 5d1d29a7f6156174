// Inside the first pass: the line forms and cuts that the line-by-line
// interpreter and the log tally (log_tally.h) share, so that both read a
// line the same way.
#ifndef QOR_LOGPASS_LINE_FORMS_H_
#define QOR_LOGPASS_LINE_FORMS_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "activity/activity_table.h"
#include "base/bytes.h"
#include "base/int16.h"
#include "logpass/search.h"

namespace qor::line_forms {

constexpr std::string_view kEventIndent = "     ";
constexpr std::string_view kSeparator = "*****";
constexpr size_t kShortestCandidate = 18;
constexpr std::string_view kOff = " Off ";
constexpr std::string_view kSkipEcho = "skipcred: ";

enum class LineKind { kEvent, kSeparator, kShort, kCandidate };

inline LineKind classify(std::string_view line) {
  // A line shorter than five bytes is its own first five and matches neither.
  const std::string_view head = line.substr(0, kEventIndent.size());
  if (head == kEventIndent) return LineKind::kEvent;
  if (head == kSeparator) return LineKind::kSeparator;
  if (line.size() < kShortestCandidate) return LineKind::kShort;
  return LineKind::kCandidate;
}

// The part of a candidate line after the node marker and the one byte that
// follows it. Without the marker the first m bytes are dropped; a marker at
// the very end leaves nothing, as a marker followed by one byte does.
inline std::string_view remainder_of(std::string_view line, std::string_view node_marker) {
  const int64_t n = static_cast<int64_t>(line.size());
  const int64_t p = search_text(1, line, node_marker);
  const int64_t r = std::max<int64_t>(0, n - (p + static_cast<int64_t>(node_marker.size())));
  return line.substr(static_cast<size_t>(n - r));
}

// A position that no longer fits 16 bits stands still at 32767; every cut
// it later controls is longer than a name key by then anyway.
inline int16_t position16(int32_t position) {
  return position > kInt16Max ? kInt16Max : narrow16(position);
}

// How much of the text before " Off " a session-ending line keeps: the
// length of the name of the last session line; with no usable "(" seen
// (position 0 to 2) nothing.
inline size_t off_cut(int16_t last_paren_position) {
  return static_cast<size_t>(std::max(0, last_paren_position - 2));
}

// `name` cut or padded to the 25 bytes of a name key, in place: a new key
// is made for every session line, so it reuses the name's buffer.
inline void assign_name_key(std::string& out, std::string_view name) {
  assign_fixed_width(out, name, kNameWidth);
}

}  // namespace qor::line_forms

#endif  // QOR_LOGPASS_LINE_FORMS_H_

#include "logpass/line_rules.h"

#include <algorithm>
#include <cstring>

#include "activity/activity_table.h"
#include "base/bytes.h"
#include "base/int16.h"
#include "config/config.h"

namespace qor {
namespace {

constexpr std::string_view kOff = " Off ";

// A position that no longer fits 16 bits stands still at 32767; every cut
// it later controls is longer than a name key by then anyway.
int16_t position16(int32_t position) {
  return position > kInt16Max ? kInt16Max : narrow16(position);
}

// A few bytes, compared here rather than by a library call.
bool same_bytes(const char* at, std::string_view fixed) {
  for (size_t i = 0; i < fixed.size(); ++i) {
    if (at[i] != fixed[i]) return false;
  }
  return true;
}

// search_text(1, text, fixed) for a text `fixed` without "?": the leftmost
// match, found through the first byte of `fixed` that is no blank (blanks
// are everywhere in a log line, so few candidates show that byte).
int32_t find_fixed(std::string_view text, std::string_view fixed) {
  if (text.size() < fixed.size() || fixed.empty()) return search_text(1, text, fixed);
  const size_t anchor = std::min(fixed.find_first_not_of(' '), fixed.size() - 1);
  const char* base = text.data();
  const char* from = base + anchor;
  const char* const last = base + (text.size() - fixed.size()) + anchor;  // last anchor place
  while (from <= last) {
    const char* at = static_cast<const char*>(
        std::memchr(from, fixed[anchor], static_cast<size_t>(last - from) + 1));
    if (!at) return 0;
    if (same_bytes(at - anchor, fixed)) {
      return static_cast<int32_t>(at - anchor - base) + 1;
    }
    from = at + 1;
  }
  return 0;
}

// The part of a candidate line after the node marker and the one byte that
// follows it. Without the marker the first m bytes are dropped; a marker at
// the very end leaves nothing, as a marker followed by one byte does.
std::string_view remainder_of(std::string_view line, std::string_view node_marker) {
  const int64_t n = static_cast<int64_t>(line.size());
  // A node marker is "(", digits and ")": no "?" in it to match any byte.
  const int64_t p = node_marker.find('?') == std::string_view::npos
                        ? find_fixed(line, node_marker)
                        : search_text(1, line, node_marker);
  const int64_t r = std::max<int64_t>(0, n - (p + static_cast<int64_t>(node_marker.size())));
  return line.substr(static_cast<size_t>(n - r));
}

}  // namespace

namespace line_rules_detail {

LineMeaning event_meaning(std::string_view line, const EventTexts& texts) {
  if (!texts.scan.found_in(line)) return {};
  return {
      texts.skip.found_in(line) ? LineEffect::kExcludedEvent : LineEffect::kCountedEvent, {}, 0};
}

LineMeaning candidate_meaning(std::string_view line, std::string_view node_marker) {
  const std::string_view remainder = remainder_of(line, node_marker);
  const int32_t o = find_fixed(remainder, kOff);
  if (o >= 1) return {LineEffect::kSessionEnd, remainder.substr(0, static_cast<size_t>(o - 1)), 0};
  const int32_t k = find_fixed(remainder, "(");
  // No "(", or nothing before the byte in front of it.
  if (k < 3) return {LineEffect::kNamesNoOne, remainder, position16(k)};
  return {LineEffect::kSessionLine, remainder.substr(0, static_cast<size_t>(k - 2)), position16(k)};
}

}  // namespace line_rules_detail

EventTexts::EventTexts(const Config& config)
    : scan(config.scan_strings), skip(config.skip_conferences) {}

void assign_name_key(std::string& out, std::string_view name) {
  assign_fixed_width(out, name, kNameWidth);
}

void assign_session_end_key(std::string& out, std::string_view before_off,
                            int16_t last_paren_position) {
  const size_t cut = static_cast<size_t>(std::max(0, last_paren_position - 2));
  assign_name_key(out, before_off.substr(0, cut));
}

std::string_view uncut_session_end(std::string_view before_off) {
  return before_off.substr(0, kNameWidth);
}

}  // namespace qor

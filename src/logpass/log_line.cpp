#include "logpass/log_line.h"

#include <algorithm>

#include "activity/table_store.h"
#include "base/bytes.h"
#include "base/int16.h"
#include "config/config.h"
#include "console/console.h"
#include "console/layout.h"

namespace qor {
namespace {

constexpr std::string_view kEventIndent = "     ";
constexpr std::string_view kSeparator = "*****";
constexpr size_t kShortestCandidate = 18;
constexpr std::string_view kOff = " Off ";
constexpr std::string_view kSkipEcho = "skipcred: ";

enum class LineKind { kEvent, kSeparator, kShort, kCandidate };

LineKind classify(std::string_view line) {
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
std::string_view remainder_of(std::string_view line, std::string_view node_marker) {
  const int64_t n = static_cast<int64_t>(line.size());
  const int64_t p = search_text(1, line, node_marker);
  const int64_t r = std::max<int64_t>(0, n - (p + static_cast<int64_t>(node_marker.size())));
  return line.substr(static_cast<size_t>(n - r));
}

// A position that no longer fits 16 bits stands still at 32767; every cut
// it later controls is longer than a name key by then anyway.
int16_t position16(int32_t position) {
  return position > kInt16Max ? kInt16Max : narrow16(position);
}

// `name` cut or padded to the 25 bytes of a name key, in place: a new key
// is made for every session line, so it reuses the name's buffer.
void assign_name_key(std::string& out, std::string_view name) {
  assign_fixed_width(out, name, kNameWidth);
}

void write_back(LogPassState& state, TableStore& table) {
  write_working_counts(state.counts, state.current_record);
  table.update_record(state.current_record.data());
}

void session_ending_rule(LogPassState& state, std::string_view remainder, int32_t off_position,
                         TableStore& table) {
  std::string_view before_off = remainder.substr(0, static_cast<size_t>(off_position - 1));
  // The cut is the length of the name of the last session line; with no
  // usable "(" seen (position 0 to 2) nothing is left of the name.
  const int cut = std::max(0, state.last_paren_position - 2);
  assign_name_key(state.current_name, before_off.substr(0, static_cast<size_t>(cut)));
  // Without a selected row there is no row of the caller to write.
  if (state.has_record) write_back(state, table);
}

void select_caller(LogPassState& state, const std::string& name, TableStore& table) {
  table.seek_equal(name);
  if (table.at_end()) {
    state.current_record = new_activity_image(name, ' ');
    table.insert_record(state.current_record.data());
    table.seek_equal(name);
  }
  table.retrieve_record(state.current_record.data());
  state.has_record = true;
  state.counts = read_working_counts(state.current_record);
}

void session_rule(LogPassState& state, std::string_view remainder, TableStore& table) {
  const int32_t k = search_text(1, remainder, "(");
  state.last_paren_position = position16(k);
  if (k < 3) return;  // no "(", or nothing before the byte in front of it
  assign_name_key(state.current_name, remainder.substr(0, static_cast<size_t>(k - 2)));
  select_caller(state, state.current_name, table);
}

void candidate_rule(LogPassState& state, std::string_view line, std::string_view node_marker,
                    TableStore& table) {
  const std::string_view remainder = remainder_of(line, node_marker);
  state.current_name.assign(remainder);
  const int32_t o = search_text(1, remainder, kOff);
  if (o >= 1) {
    session_ending_rule(state, remainder, o, table);
  } else {
    session_rule(state, remainder, table);
  }
}

void event_rule(LogPassState& state, std::string_view line, const Config& config,
                TableStore& table, Console& console) {
  // Before any caller is selected an event belongs to nobody: it is neither
  // counted nor shown.
  if (!state.has_record) return;
  if (!state.event_texts) state.event_texts.emplace(config);
  if (!state.event_texts->scan.found_in(line)) return;
  if (state.event_texts->skip.found_in(line)) {
    console.clear_status_row(kStatusRow, kStatusRow);
    // One text: a long name wraps at column 80 instead of moving whole.
    state.echo.assign(kSkipEcho).append(state.current_name);
    console.print_text(state.echo);
    return;
  }
  WorkingCounts& counts = state.counts;
  counts.total_count = increment_saturating(counts.total_count);
  counts.uncredited_count = increment_saturating(counts.uncredited_count);
  console.clear_status_row(kStatusRow, kStatusRow);
  console.print_text(state.current_name, Sep::kComma);
  console.print_number(counts.total_count, Sep::kComma);
  console.print_number(counts.credited_count, Sep::kComma);
  console.print_number(counts.uncredited_count, Sep::kEndLine);
  write_back(state, table);
}

}  // namespace

LogPassState::EventTexts::EventTexts(const Config& config)
    : scan(config.scan_strings), skip(config.skip_conferences) {}

void interpret_log_line(LogPassState& state, std::string_view line,
                        std::string_view node_marker, const Config& config,
                        TableStore& table, Console& console) {
  switch (classify(line)) {
    case LineKind::kEvent:
      event_rule(state, line, config, table, console);
      break;
    case LineKind::kCandidate:
      candidate_rule(state, line, node_marker, table);
      break;
    case LineKind::kSeparator:
    case LineKind::kShort:
      break;
  }
}

}  // namespace qor

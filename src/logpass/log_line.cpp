#include "logpass/log_line.h"

#include <algorithm>

#include "activity/table_store.h"
#include "base/bytes.h"
#include "base/int16.h"
#include "config/config.h"
#include "console/console.h"
#include "console/layout.h"
#include "logpass/line_forms.h"

namespace qor {
namespace {

using namespace line_forms;

void write_back(LogPassState& state, TableStore& table) {
  write_working_counts(state.counts, state.current_record);
  table.update_record(state.current_record.data());
}

void session_ending_rule(LogPassState& state, std::string_view remainder, int32_t off_position,
                         TableStore& table) {
  std::string_view before_off = remainder.substr(0, static_cast<size_t>(off_position - 1));
  assign_name_key(state.current_name, before_off.substr(0, off_cut(state.last_paren_position)));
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
    state.echo.skip(state.current_name, console);
    return;
  }
  WorkingCounts& counts = state.counts;
  counts.total_count = increment_saturating(counts.total_count);
  counts.uncredited_count = increment_saturating(counts.uncredited_count);
  state.echo.count(state.current_name, counts.total_count, counts.credited_count,
                   counts.uncredited_count, console);
  write_back(state, table);
}

}  // namespace

void EchoRow::hold(bool skip, std::string_view name, Console& console) {
  // A held echo that reaches past column 79 of row 20 leaves text that the
  // next one does not blank: it has to be drawn.
  if (held_ && !echo_stays_on_row(skip_, name_.size())) draw(console);
  held_ = true;
  skip_ = skip;
  name_.assign(name);
}

void EchoRow::count(std::string_view name, int16_t total, int16_t credited,
                    int16_t uncredited, Console& console) {
  hold(false, name, console);
  counts_[0] = total;
  counts_[1] = credited;
  counts_[2] = uncredited;
}

void EchoRow::skip(std::string_view name, Console& console) { hold(true, name, console); }

void EchoRow::draw(Console& console) {
  if (!held_) return;
  held_ = false;
  console.clear_status_row(kStatusRow, kStatusRow);
  if (skip_) {
    // One text: a long name wraps at column 80 instead of moving whole.
    text_.assign(kSkipEcho).append(name_);
    console.print_text(text_);
    return;
  }
  console.print_text(name_, Sep::kComma);
  console.print_number(counts_[0], Sep::kComma);
  console.print_number(counts_[1], Sep::kComma);
  console.print_number(counts_[2], Sep::kEndLine);
}

void show_echo(LogPassState& state, Console& console) { state.echo.draw(console); }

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

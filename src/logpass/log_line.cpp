/*
 * Turns caller log lines into changes to what LogPassState holds: the selected table row, the name
 * last read and the pending echo. line_meaning classifies a line and the switch applies it; the
 * row image and its decoded counts are the working copy between selecting a row and writing it.
 * Name and row are tracked separately, so they can differ.
 */
#include "logpass/log_line.h"

#include "activity/table_store.h"
#include "base/bytes.h"
#include "base/int16.h"
#include "config/config.h"
#include "console/console.h"
#include "console/layout.h"

namespace qor {
namespace {

void write_back(LogPassState& state, TableStore& table) {
  write_working_counts(state.counts, state.current_record);
  table.update_record(state.current_record.data());
}

// Both paths end in the retrieve, so the image and counts come from the table even for a row
// inserted a moment ago; the second seek looks that new row up first.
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

void count_event(LogPassState& state, TableStore& table, Console& console) {
  WorkingCounts& counts = state.counts;
  counts.total_count = increment_saturating(counts.total_count);
  counts.uncredited_count = increment_saturating(counts.uncredited_count);
  state.echo.count(state.current_name, counts.total_count, counts.credited_count,
                   counts.uncredited_count, console);
  write_back(state, table);
}

}  // namespace

// The test reads the old skip_ and name_, so it has to run before they are replaced. A skipped
// name of 69 bytes fills 79 columns and is dropped undrawn; one of 70 reaches 80 and is drawn.
void EchoRow::hold(bool skip, std::string_view name, Console& console) {
  // A held echo that reaches past column 79 of row 20 leaves text that the
  // next one does not blank: it has to be drawn.
  if (held_ && !echo_stays_on_row(skip_, name_.size())) draw(console);
  held_ = true;
  skip_ = skip;
  name_.assign(name);
}

void EchoRow::count(std::string_view name, int16_t total, int16_t credited, int16_t uncredited,
                    Console& console) {
  // This comes before the counts are stored, because it may draw the previous echo, which still
  // needs its own counts.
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

void interpret_log_line(LogPassState& state, std::string_view line, std::string_view node_marker,
                        const Config& config, TableStore& table, Console& console) {
  if (!state.event_texts) state.event_texts.emplace(config);
  const LineMeaning meaning = line_meaning(line, node_marker, *state.event_texts, state.has_record);
  switch (meaning.effect) {
    case LineEffect::kNothing:
      break;
    case LineEffect::kCountedEvent:
      // count_event does not test has_record; it relies on line_meaning having been given it.
      count_event(state, table, console);
      break;
    case LineEffect::kExcludedEvent:
      state.echo.skip(state.current_name, console);
      break;
    case LineEffect::kSessionLine:
      state.last_paren_position = meaning.paren;
      assign_name_key(state.current_name, meaning.text);
      select_caller(state, state.current_name, table);
      break;
    case LineEffect::kNamesNoOne:
      state.last_paren_position = meaning.paren;
      // The row and counts stay as they were: later counted events still raise the earlier
      // caller's row, echoed under this new name.
      state.current_name.assign(meaning.text);
      break;
    case LineEffect::kSessionEnd:
      assign_session_end_key(state.current_name, meaning.text, state.last_paren_position);
      // Without a selected row there is no row of the caller to write.
      if (state.has_record) write_back(state, table);
      break;
  }
}

}  // namespace qor

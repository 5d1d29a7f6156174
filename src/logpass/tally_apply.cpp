#include "logpass/tally_apply.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "activity/working_counts.h"
#include "base/bytes.h"
#include "base/int16.h"
#include "console/console.h"
#include "logpass/line_rules.h"

namespace qor {
namespace {

// `events` saturating steps of one: from any 16-bit start the count rises
// one by one and then stands at 32767.
int16_t add_events(int16_t start, uint32_t events) {
  const int64_t sum = static_cast<int64_t>(start) + events;
  return sum > kInt16Max ? kInt16Max : narrow16(static_cast<int32_t>(sum));
}

WorkingCounts after_events(WorkingCounts start, uint32_t events) {
  return WorkingCounts{add_events(start.total_count, events), start.credited_count,
                       add_events(start.uncredited_count, events)};
}

// What the log before this one left behind.
struct CarriedIn {
  bool has_caller;
  WorkingCounts counts;
  std::string name;
  int16_t paren;
};

std::string resolve_name(const LogTally& tally, uint32_t index, const CarriedIn& carried) {
  if (index == kCarriedIn) return carried.name;
  const std::string_view text = tally.name(index);
  if (!tally.names[index].cut_by_carried_paren) return std::string(text);
  std::string key;
  assign_session_end_key(key, text, carried.paren);
  return key;
}

// The caller carried in, for the counted events and session-ending lines
// ahead of the log's first session line.
void apply_carried_caller(const LogTally& tally, const CarriedIn& carried, LogPassState& state,
                          PassRows& rows) {
  if (!carried.has_caller || !tally.carried_written_back) return;
  const WorkingCounts counts = after_events(carried.counts, tally.carried_increments);
  const std::string_view name = image_name(state.current_record);
  PassRows::Held& row = rows.row(name, fold_name_key(name.data()));
  write_working_counts(counts, row.image);
  row.changed = true;
  state.current_record = row.image;
  state.counts = counts;
}

// Every caller of the log in order of first appearance: its row, new when
// the table has none, changed when the log writes it. Returns the counts
// each caller's row held before this log's events.
std::vector<WorkingCounts> apply_callers(const LogTally& tally, LogPassState& state,
                                         PassRows& rows) {
  std::vector<WorkingCounts> starts;
  const uint32_t count = static_cast<uint32_t>(tally.callers.size());
  starts.reserve(count);
  // The folded keys of the callers ahead, in a ring: the slot of the one
  // kAhead * 2 ahead and the row of the one kAhead ahead are asked for.
  constexpr uint32_t kAhead = 8;
  std::array<FoldedKey, 2 * kAhead> ahead;
  auto fold_ahead = [&](uint32_t i) {
    if (i >= count) return;
    ahead[i % ahead.size()] = fold_name_key(tally.callers[i].key.data());
    rows.prefetch_slot(ahead[i % ahead.size()]);
  };
  for (uint32_t i = 0; i < ahead.size(); ++i) fold_ahead(i);
  for (uint32_t i = 0; i < count; ++i) {
    const CallerTally& caller = tally.callers[i];
    if (i + kAhead < count) rows.prefetch_row(ahead[(i + kAhead) % ahead.size()]);
    const FoldedKey folded = ahead[i % ahead.size()];
    fold_ahead(i + static_cast<uint32_t>(ahead.size()));
    PassRows::Held& row = rows.row(std::string_view(caller.key.data(), kNameWidth), folded);
    const WorkingCounts start = read_working_counts(row.image);
    starts.push_back(start);
    const WorkingCounts end = after_events(start, caller.increments);
    if (caller.written_back) {
      write_working_counts(end, row.image);
      row.changed = true;
    }
    if (i == tally.last_caller) {
      state.current_record = row.image;
      state.has_record = true;
      state.counts = end;
    }
  }
  return starts;
}

void apply_echoes(const LogTally& tally, const CarriedIn& carried,
                  const std::vector<WorkingCounts>& starts, LogPassState& state, Console& console) {
  for (const EchoRun& run : tally.echoes) {
    if (run.needs_carried_caller && !carried.has_caller) continue;
    const std::string name = resolve_name(tally, run.name, carried);
    // Of a run that stays on row 20 only its last echo can show.
    const uint32_t first = echo_stays_on_row(run.skip, name.size()) ? run.repeat - 1 : 0;
    for (uint32_t i = first; i < run.repeat; ++i) {
      if (run.skip) {
        state.echo.skip(name, console);
        continue;
      }
      const WorkingCounts start = run.caller == kCarriedIn ? carried.counts : starts[run.caller];
      const WorkingCounts shown = after_events(start, run.first + i);
      state.echo.count(name, shown.total_count, shown.credited_count, shown.uncredited_count,
                       console);
    }
  }
}

}  // namespace

PassRows::Held& PassRows::row(std::string_view key, const FoldedKey& folded) {
  // A stored NAME and the key are equal as the table compares them: both
  // are 25 bytes, padded with blanks.
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = folded.hash & ~uint64_t{0xFFFFFFFF};
  size_t slot = folded.hash & mask;
  for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
    if ((slots_[slot] & ~uint64_t{0xFFFFFFFF}) != tag) continue;
    Held& held = rows_[static_cast<uint32_t>(slots_[slot]) - 1];
    if (held.holds(folded)) return held;
  }
  rows_.emplace_back();
  Held& held = rows_.back();
  held.words = {folded.words[0], folded.words[1], folded.words[2]};
  held.last = static_cast<uint8_t>(folded.words[3]);
  held.changed = false;
  bool stored = false;
  if (!only_held_) {
    table_.seek_equal(key);
    stored = !table_.at_end();
  }
  if (stored) {
    table_.retrieve_record(held.image.data());
    held.is_new = false;
  } else {
    held.image = new_activity_image(key, ' ');
    held.is_new = true;
  }
  slots_[slot] = tag | rows_.size();
  if (rows_.size() * 2 > slots_.size()) grow_index();
  return held;
}

// The least power of two that holds `rows` with the slots at most half full.
size_t PassRows::slots_for(size_t rows) {
  size_t slots = kLeastSlots;
  while (rows * 2 > slots) slots *= 2;
  return slots;
}

// A log cut in many chunks counts a caller once in every chunk it stands
// in, so the room made ahead is capped: an estimate many times the callers
// there are must not raise the pass's peak (the slots are written as they
// are made). Rows past the cap make room as they come.
constexpr size_t kMostRowsAhead = size_t{1} << 16;

void PassRows::reserve(size_t more) {
  if (!rows_.empty()) return;
  more = std::min(more, kMostRowsAhead);
  rows_.reserve(more);
  const size_t slots = slots_for(more);
  if (slots > slots_.size()) slots_.assign(slots, 0);
}

void PassRows::grow_index() {
  std::vector<uint64_t> slots(slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Held& held = rows_[i];
    const uint64_t hash =
        folded_words_hash({held.words[0], held.words[1], held.words[2], held.last});
    size_t slot = hash & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = (hash & ~uint64_t{0xFFFFFFFF}) | (i + 1);
  }
  slots_.swap(slots);
}

// A run of new rows goes in one call.
void PassRows::write(const ActivityImage* current) {
  for (size_t i = 0; i < rows_.size();) {
    if (rows_[i].is_new) {
      size_t end = i + 1;
      while (end < rows_.size() && rows_[end].is_new) ++end;
      table_.insert_records(rows_[i].image.data(), end - i, sizeof(Held));
      for (; i < end; ++i) rows_[i].is_new = rows_[i].changed = false;
      continue;
    }
    Held& held = rows_[i++];
    if (held.changed) {
      table_.seek_equal(image_name(held.image));
      table_.update_record(held.image.data());
    }
    held.changed = false;
  }
  if (current) table_.seek_equal(image_name(*current));
}

void PassRows::forget() {
  only_held_ = false;
  rows_.clear();
  slots_.assign(kLeastSlots, 0);
}

void apply_tally(const LogTally& tally, LogPassState& state, PassRows& rows, Console& console) {
  const CarriedIn carried{state.has_record, state.counts, state.current_name,
                          state.last_paren_position};
  apply_carried_caller(tally, carried, state, rows);
  const std::vector<WorkingCounts> starts = apply_callers(tally, state, rows);
  apply_echoes(tally, carried, starts, state, console);
  if (tally.end_name != kCarriedIn) {
    state.current_name = resolve_name(tally, tally.end_name, carried);
  }
  if (tally.paren_set) state.last_paren_position = tally.end_paren;
}

}  // namespace qor

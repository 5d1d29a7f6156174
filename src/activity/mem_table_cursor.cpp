// The SQLite store's copy of an open table: the cursor and its steps, by
// index position or, without an index, by slot.
#include "activity/mem_table.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/error.h"

namespace qor {

// ---------------------------------------------------------------------------
// The cursor

void MemTable::make_current(uint32_t slot) {
  pos_ = Pos::kRow;
  slot_ = slot;
  // Walks by rowid need it; a seek on an index reads nothing of the row.
  if (current_ < 0) rowid_ = rows_[slot].rowid;
}

void MemTable::make_current_at(KeyIndex& keys, size_t at) {
  make_current(keys.row_at(at));
  key_.assign(keys.key_at(at), keys.entry_width());
  at_ = at;
  at_version_ = keys.version();
  at_known_ = true;
}

void MemTable::make_none(Pos pos) { pos_ = pos; }

KeyIndex& MemTable::settled_keys() {
  KeyIndex& keys = keys_[current_];
  if (!keys.settled()) keys.settle();
  return keys;
}

// The position of the current row, or for a gap the position its row had
// (a tombstone) or, once the index was rebuilt, of the row that followed it.
size_t MemTable::cursor_at(KeyIndex& keys) {
  if (!at_known_ || at_version_ != keys.version()) {
    at_ = keys.lower_bound(key_.data());
    at_version_ = keys.version();
    at_known_ = true;
  }
  return at_;
}

uint32_t MemTable::live_slot_from(uint32_t slot) {
  const size_t n = rows_.size();
  size_t end = slot;
  while (end < n && rows_[end].deleted) end = dead_ahead_[end];
  for (size_t k = slot; k < end && k < n;) {
    const size_t next = dead_ahead_[k];
    dead_ahead_[k] = static_cast<uint32_t>(end);
    k = next;
  }
  return end < n ? static_cast<uint32_t>(end) : kEnd;
}

uint32_t MemTable::live_slot_before(uint32_t slot) {
  const int64_t from = static_cast<int64_t>(std::min<size_t>(slot, rows_.size())) - 1;
  int64_t end = from;
  while (end >= 0 && rows_[static_cast<size_t>(end)].deleted)
    end = dead_behind_[static_cast<size_t>(end)];
  for (int64_t k = from; k > end;) {
    const int64_t next = dead_behind_[static_cast<size_t>(k)];
    dead_behind_[static_cast<size_t>(k)] = end;
    k = next;
  }
  return end >= 0 ? static_cast<uint32_t>(end) : kEnd;
}

void MemTable::step_to_first() {
  if (current_ >= 0) {
    KeyIndex& keys = settled_keys();
    const size_t at = keys.live_from(0);
    if (at == KeyIndex::kNone) return make_none(Pos::kNone);
    make_current_at(keys, at);
  } else {
    const uint32_t slot = live_slot_from(0);
    if (slot == kEnd) return make_none(Pos::kNone);
    make_current(slot);
  }
}

void MemTable::step_to_last() {
  if (current_ >= 0) {
    KeyIndex& keys = settled_keys();
    const size_t at = keys.size() == 0 ? KeyIndex::kNone : keys.live_upto(keys.size() - 1);
    if (at == KeyIndex::kNone) return make_none(Pos::kNone);
    make_current_at(keys, at);
  } else {
    const uint32_t slot = live_slot_before(static_cast<uint32_t>(rows_.size()));
    if (slot == kEnd) return make_none(Pos::kNone);
    make_current(slot);
  }
}

// From a row or the gap of a deleted one to the row after it.
void MemTable::step_after() {
  if (current_ >= 0) {
    KeyIndex& keys = settled_keys();
    const size_t here = cursor_at(keys);
    const size_t at = keys.live_from(pos_ == Pos::kRow ? here + 1 : here);
    if (at == KeyIndex::kNone) return make_none(Pos::kNone);
    make_current_at(keys, at);
  } else {
    uint32_t from = slot_;
    // A gap stands on its dead slot, or (the copy read again) on the first
    // slot of a rowid not below its own: a row another program gave that
    // rowid meanwhile is not the one that followed.
    if (pos_ == Pos::kRow ||
        (from < rows_.size() && !rows_[from].deleted && rows_[from].rowid == rowid_))
      ++from;
    const uint32_t slot = live_slot_from(from);
    if (slot == kEnd) return make_none(Pos::kNone);
    make_current(slot);
  }
}

// From a row or the gap of a deleted one to the row before it.
void MemTable::step_before() {
  if (current_ >= 0) {
    KeyIndex& keys = settled_keys();
    const size_t here = cursor_at(keys);
    const size_t at = here == 0 ? KeyIndex::kNone : keys.live_upto(here - 1);
    if (at == KeyIndex::kNone) return make_none(Pos::kBeforeFirst);
    make_current_at(keys, at);
  } else {
    const uint32_t slot = live_slot_before(slot_);
    if (slot == kEnd) return make_none(Pos::kBeforeFirst);
    make_current(slot);
  }
}

void MemTable::set_index(int index) {
  current_ = index;
  at_known_ = false;
  make_none(Pos::kNone);
}

void MemTable::seek_equal(std::string_view key) {
  if (current_ < 0) throw QorError(ErrorCode::kNullIndex);
  const ColumnDef& c = schema_.columns[schema_.indexes[current_].column];
  KeyIndex& keys = keys_[current_];
  // The key of a seek, cut to the column's width, folded and encoded into a
  // buffer kept from seek to seek.
  keys.encode_text(key.substr(0, static_cast<size_t>(c.width)), key_);
  const uint32_t slot = keys.find(key_.data());
  at_known_ = false;
  if (slot == KeyIndex::kNoRow) return make_none(Pos::kNone);
  make_current(slot);
}

void MemTable::move_next() {
  switch (pos_) {
    case Pos::kNone:
      return;
    case Pos::kBeforeFirst:
      return step_to_first();
    case Pos::kRow:
    case Pos::kGap:
      return step_after();
  }
}

void MemTable::move_previous() {
  switch (pos_) {
    case Pos::kBeforeFirst:
      return;
    case Pos::kNone:
      return step_to_last();
    case Pos::kRow:
    case Pos::kGap:
      return step_before();
  }
}

bool MemTable::at_end() const {
  switch (pos_) {
    case Pos::kNone:
      return true;
    case Pos::kRow:
      return false;
    case Pos::kBeforeFirst:
    case Pos::kGap:
      return live_ == 0;
  }
  return true;
}

}  // namespace qor

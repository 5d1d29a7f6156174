// The SQLite store's copy of an open table: loading, the indexes, the
// cursor rules and the changes waiting for the next commit.
#include "activity/mem_table.h"

#include <cstring>
#include <limits>

#include "base/bytes.h"
#include "base/error.h"

namespace qor {

// ---------------------------------------------------------------------------
// Loading

void MemTable::start_load() {
  rows_.clear();
  keys_.clear();
}

void MemTable::add_stored(int64_t rowid, const std::string& image) {
  rows_.emplace_hint(rows_.end(), rowid, Row{rowid, image, true});
}

void MemTable::add_stored(int64_t rowid, const uint8_t* image) {
  rows_.emplace_hint(
      rows_.end(), rowid,
      Row{rowid, std::string(reinterpret_cast<const char*>(image), schema_.image_size), true});
}

void MemTable::finish_load() {
  for (size_t i = 0; i < schema_.indexes.size(); ++i) build_keys(i);
}

// The file's UNIQUE index holds every key once; a key held twice means
// another tool took that index away and wrote rows under it.
void MemTable::build_keys(size_t index) {
  keys_.resize(schema_.indexes.size());
  const IndexDef& def = schema_.indexes[index];
  KeyIndex keys(static_cast<size_t>(schema_.columns[def.column].width));
  std::string all;
  all.reserve(rows_.size() * keys.entry_width());
  std::vector<Row*> rows;
  rows.reserve(rows_.size());
  for (auto& [rowid, row] : rows_) {
    schema_.key_into(def, reinterpret_cast<const uint8_t*>(row.image.data()), seek_scratch_);
    keys.append_encoded(seek_scratch_, all);
    rows.push_back(&row);
  }
  if (!keys.assign(all, rows)) throw QorError(ErrorCode::kDuplicateValue);
  keys_[index] = std::move(keys);
  at_known_ = false;
}

void MemTable::keep_place() {
  if (pos_ != Pos::kRow && pos_ != Pos::kGap) return;
  at_known_ = false;
  Row* found = nullptr;
  if (current_ >= 0) {
    found = keys_[current_].find(key_.data());
  } else {
    auto it = rows_.find(rowid_);
    if (it != rows_.end()) found = &it->second;
  }
  if (pos_ == Pos::kRow && found) {
    row_ = found;
    rowid_ = found->rowid;
  } else {
    pos_ = Pos::kGap;
    row_ = nullptr;
  }
}

void MemTable::reset() {
  current_ = -1;
  rows_.clear();
  keys_.clear();
  touched_.clear();
  graveyard_.clear();
  deletions_ = false;
  pos_ = Pos::kNone;
  row_ = nullptr;
}

// ---------------------------------------------------------------------------
// Changes waiting for the next commit

void MemTable::changes_committed() {
  for (Row* row : touched_) {
    row->stored = true;
    row->touched = row->rekeyed = row->key_columns = false;
    // Its memory stays for the row's next change.
    row->committed.clear();
  }
  touched_.clear();
  graveyard_.clear();
  deletions_ = false;
}

// ---------------------------------------------------------------------------
// The cursor

void MemTable::make_current(Row* row) {
  pos_ = Pos::kRow;
  row_ = row;
  // Walks by rowid need it; a seek on an index reads nothing of the row.
  if (current_ < 0) rowid_ = row->rowid;
}

void MemTable::make_current_at(KeyIndex& keys, size_t at) {
  make_current(keys.row_at(at));
  key_.assign(keys.key_at(at), keys.entry_width());
  at_ = at;
  at_version_ = keys.version();
  at_known_ = true;
}

void MemTable::make_none(Pos pos) {
  pos_ = pos;
  row_ = nullptr;
}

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

void MemTable::step_to_first() {
  if (current_ >= 0) {
    KeyIndex& keys = settled_keys();
    const size_t at = keys.live_from(0);
    if (at == KeyIndex::kNone) return make_none(Pos::kNone);
    make_current_at(keys, at);
  } else {
    if (rows_.empty()) return make_none(Pos::kNone);
    make_current(&rows_.begin()->second);
  }
}

void MemTable::step_to_last() {
  if (current_ >= 0) {
    KeyIndex& keys = settled_keys();
    const size_t at = keys.size() == 0 ? KeyIndex::kNone : keys.live_upto(keys.size() - 1);
    if (at == KeyIndex::kNone) return make_none(Pos::kNone);
    make_current_at(keys, at);
  } else {
    if (rows_.empty()) return make_none(Pos::kNone);
    make_current(&rows_.rbegin()->second);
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
    auto it = rows_.upper_bound(rowid_);
    if (it == rows_.end()) return make_none(Pos::kNone);
    make_current(&it->second);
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
    auto it = rows_.lower_bound(rowid_);
    if (it == rows_.begin()) return make_none(Pos::kBeforeFirst);
    --it;
    make_current(&it->second);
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
  // The key of a seek, folded and encoded into buffers kept from seek to seek.
  assign_text_key(seek_scratch_, key.substr(0, static_cast<size_t>(c.width)));
  keys.encode(seek_scratch_, key_);
  Row* row = keys.find(key_.data());
  at_known_ = false;
  if (!row) return make_none(Pos::kNone);
  make_current(row);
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
      return rows_.empty();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Rows

void MemTable::retrieve(uint8_t* image) const {
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  std::memcpy(image, row_->image.data(), schema_.image_size);
}

bool MemTable::insert(const uint8_t* image) {
  make_none(Pos::kNone);
  const std::vector<IndexDef>& indexes = schema_.indexes;
  key_scratch_.resize(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    schema_.key_into(indexes[i], image, seek_scratch_);
    keys_[i].encode(seek_scratch_, key_scratch_[i]);
    if (keys_[i].find(key_scratch_[i].data())) throw QorError(ErrorCode::kDuplicateValue);
  }
  // SQLite's own choice: one more than the largest rowid held.
  int64_t rowid = 1;
  if (!rows_.empty()) {
    if (rows_.rbegin()->first == std::numeric_limits<int64_t>::max())
      throw QorError(ErrorCode::kIllegalFunctionCall);
    rowid = rows_.rbegin()->first + 1;
  }
  // The new rowid is the largest: the map takes it at its end. A row of
  // the same rowid deleted since the last commit is deleted from the file
  // before this one is inserted.
  Row& row =
      rows_
          .emplace_hint(
              rows_.end(), rowid,
              Row{rowid, std::string(reinterpret_cast<const char*>(image), schema_.image_size),
                  false})
          ->second;
  for (size_t i = 0; i < indexes.size(); ++i) keys_[i].add(key_scratch_[i].data(), &row);
  return touch(row);
}

void MemTable::no_current_record() { throw QorError(ErrorCode::kNoCurrentRecord); }

// The image as given goes into the copy whole (a NAME in other letter case
// included); a changed key moves the row in the indexes, and the cursor
// finds its place again by the new key.
bool MemTable::update_keys(const uint8_t* image) {
  Row& row = *row_;
  const std::vector<IndexDef>& indexes = schema_.indexes;
  const uint8_t* old = reinterpret_cast<const uint8_t*>(row.image.data());
  key_scratch_.resize(indexes.size());
  old_scratch_.resize(indexes.size());
  bool rekeyed = false;
  for (size_t i = 0; i < indexes.size(); ++i) {
    schema_.key_into(indexes[i], old, seek_scratch_);
    keys_[i].encode(seek_scratch_, old_scratch_[i]);
    schema_.key_into(indexes[i], image, seek_scratch_);
    keys_[i].encode(seek_scratch_, key_scratch_[i]);
    if (key_scratch_[i] == old_scratch_[i]) continue;
    if (keys_[i].find(key_scratch_[i].data())) throw QorError(ErrorCode::kDuplicateValue);
    rekeyed = true;
  }
  remember(row);
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (key_scratch_[i] == old_scratch_[i]) continue;
    keys_[i].remove(old_scratch_[i].data());
    keys_[i].add(key_scratch_[i].data(), &row);
  }
  if (current_ >= 0 && key_ != key_scratch_[current_]) {
    key_ = key_scratch_[current_];
    at_known_ = false;
  }
  row.key_columns = true;
  if (rekeyed && row.stored) {
    row.rekeyed = true;
    deletions_ = true;
  }
  std::memcpy(row.image.data(), image, schema_.image_size);
  return touch(row);
}

bool MemTable::remove() {
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  Row& row = *row_;
  remember(row);
  const uint8_t* image = reinterpret_cast<const uint8_t*>(row.image.data());
  key_scratch_.resize(schema_.indexes.size());
  for (size_t i = 0; i < schema_.indexes.size(); ++i) {
    schema_.key_into(schema_.indexes[i], image, seek_scratch_);
    keys_[i].encode(seek_scratch_, key_scratch_[i]);
    keys_[i].remove(key_scratch_[i].data());
  }
  row.deleted = true;
  if (row.stored) deletions_ = true;
  const bool joined = touch(row);
  // Out of the copy, but alive where the changes point until the commit.
  graveyard_.push_back(rows_.extract(row.rowid));
  // key_ and rowid_ keep the place the row stood at; a tombstone keeps the
  // position.
  make_none(Pos::kGap);
  return joined;
}

}  // namespace qor

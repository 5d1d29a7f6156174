// The SQLite store's copy of an open table: loading, the indexes, the rows'
// changes and the list of them waiting for the next commit.
#include "activity/mem_table.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/bytes.h"
#include "base/error.h"

namespace qor {

// ---------------------------------------------------------------------------
// Loading

void MemTable::start_load() {
  rows_.clear();
  images_.clear();
  live_ = 0;
  keys_.clear();
  dead_ahead_.clear();
  dead_behind_.clear();
}

uint32_t MemTable::add_slot(int64_t rowid, const uint8_t* image, bool stored) {
  if (rows_.size() >= kEnd) throw QorError(ErrorCode::kOutOfMemory);
  const uint32_t slot = static_cast<uint32_t>(rows_.size());
  rows_.push_back(Row{rowid, Row::kNoImage, stored});
  images_.insert(images_.end(), image, image + schema_.image_size);
  ++live_;
  return slot;
}

void MemTable::add_stored(int64_t rowid, const uint8_t* image) { add_slot(rowid, image, true); }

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
  all.reserve(live_ * keys.entry_width());
  std::vector<uint32_t> slots;
  slots.reserve(live_);
  for (uint32_t slot = 0; slot < rows_.size(); ++slot) {
    if (rows_[slot].deleted) continue;
    schema_.key_into(def, image_of(slot), seek_scratch_);
    keys.append_encoded(seek_scratch_, all);
    slots.push_back(slot);
  }
  if (!keys.assign(all, slots)) throw QorError(ErrorCode::kDuplicateValue);
  keys_[index] = std::move(keys);
  at_known_ = false;
}

// Called on a copy just read again, which has no dead slots: the slots are
// in rowid order.
void MemTable::keep_place() {
  if (pos_ != Pos::kRow && pos_ != Pos::kGap) return;
  at_known_ = false;
  uint32_t found = KeyIndex::kNoRow;
  if (current_ >= 0) {
    found = keys_[current_].find(key_.data());
  } else {
    size_t low = 0, high = rows_.size();
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (rows_[mid].rowid < rowid_)
        low = mid + 1;
      else
        high = mid;
    }
    if (low < rows_.size() && rows_[low].rowid == rowid_) found = static_cast<uint32_t>(low);
    slot_ = static_cast<uint32_t>(low);
  }
  if (pos_ == Pos::kRow && found != KeyIndex::kNoRow) {
    slot_ = found;
  } else {
    pos_ = Pos::kGap;
  }
}

void MemTable::reset() {
  current_ = -1;
  start_load();
  touched_.clear();
  committed_.clear();
  deletions_ = false;
  pos_ = Pos::kNone;
}

// ---------------------------------------------------------------------------
// Changes waiting for the next commit

void MemTable::changes_committed() {
  for (uint32_t slot : touched_) {
    Row& row = rows_[slot];
    row.stored = !row.deleted;
    row.touched = row.rekeyed = row.key_columns = false;
    row.committed = Row::kNoImage;
  }
  touched_.clear();
  // Its memory stays for the next changes.
  committed_.clear();
  deletions_ = false;
}

// ---------------------------------------------------------------------------
// Rows

void MemTable::retrieve(uint8_t* image) const {
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  std::memcpy(image, image_of(slot_), schema_.image_size);
}

bool MemTable::insert(const uint8_t* image) {
  make_none(Pos::kNone);
  const std::vector<IndexDef>& indexes = schema_.indexes;
  key_scratch_.resize(indexes.size());
  hash_scratch_.resize(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    const ColumnDef& c = schema_.columns[indexes[i].column];
    keys_[i].encode_text(std::string_view(reinterpret_cast<const char*>(image) + c.offset,
                                          static_cast<size_t>(c.width)),
                         key_scratch_[i]);
    hash_scratch_[i] = keys_[i].hash(key_scratch_[i].data());
    if (keys_[i].find(key_scratch_[i].data(), hash_scratch_[i]) != KeyIndex::kNoRow)
      throw QorError(ErrorCode::kDuplicateValue);
  }
  // SQLite's own choice: one more than the largest rowid held. A row of the
  // same rowid deleted since the last commit is deleted from the file before
  // this one is inserted. The new slot is the last, and so is its rowid
  // among the live rows.
  int64_t rowid = 1;
  const uint32_t last = live_slot_before(static_cast<uint32_t>(rows_.size()));
  if (last != kEnd) {
    if (rows_[last].rowid == std::numeric_limits<int64_t>::max())
      throw QorError(ErrorCode::kIllegalFunctionCall);
    rowid = rows_[last].rowid + 1;
  }
  const uint32_t slot = add_slot(rowid, image, false);
  for (size_t i = 0; i < indexes.size(); ++i)
    keys_[i].add(key_scratch_[i].data(), slot, hash_scratch_[i]);
  return touch(slot);
}

void MemTable::insert_many(const uint8_t* images, size_t count, size_t stride) {
  if (count == 0) return;
  reserve_more(rows_, count);
  reserve_more(images_, count * schema_.image_size);
  reserve_more(touched_, count);
  for (KeyIndex& keys : keys_) keys.reserve_adds(count);
  for (size_t i = 0; i < count; ++i) insert(images + i * stride);
}

void MemTable::no_current_record() { throw QorError(ErrorCode::kNoCurrentRecord); }

// The image as given goes into the copy whole (a NAME in other letter case
// included); a changed key moves the row in the indexes, and the cursor
// finds its place again by the new key.
bool MemTable::update_keys(const uint8_t* image) {
  const uint32_t slot = slot_;
  const std::vector<IndexDef>& indexes = schema_.indexes;
  const uint8_t* old = image_of(slot);
  key_scratch_.resize(indexes.size());
  old_scratch_.resize(indexes.size());
  bool rekeyed = false;
  for (size_t i = 0; i < indexes.size(); ++i) {
    schema_.key_into(indexes[i], old, seek_scratch_);
    keys_[i].encode(seek_scratch_, old_scratch_[i]);
    schema_.key_into(indexes[i], image, seek_scratch_);
    keys_[i].encode(seek_scratch_, key_scratch_[i]);
    if (key_scratch_[i] == old_scratch_[i]) continue;
    if (keys_[i].find(key_scratch_[i].data()) != KeyIndex::kNoRow)
      throw QorError(ErrorCode::kDuplicateValue);
    rekeyed = true;
  }
  remember(slot);
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (key_scratch_[i] == old_scratch_[i]) continue;
    keys_[i].remove(old_scratch_[i].data());
    keys_[i].add(key_scratch_[i].data(), slot);
  }
  if (current_ >= 0 && key_ != key_scratch_[current_]) {
    key_ = key_scratch_[current_];
    at_known_ = false;
  }
  Row& row = rows_[slot];
  row.key_columns = true;
  if (rekeyed && row.stored) {
    row.rekeyed = true;
    deletions_ = true;
  }
  std::memcpy(image_of(slot), image, schema_.image_size);
  return touch(slot);
}

// A delete in a walk takes its key out of the current index at the
// cursor's known position, without a search.
bool MemTable::remove() {
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  const uint32_t slot = slot_;
  remember(slot);
  const uint8_t* image = image_of(slot);
  key_scratch_.resize(schema_.indexes.size());
  for (size_t i = 0; i < schema_.indexes.size(); ++i) {
    KeyIndex& keys = keys_[i];
    if (static_cast<int>(i) == current_ && at_known_ && at_version_ == keys.version() &&
        at_ < keys.size() && keys.row_at(at_) == slot) {
      keys.remove_at(at_);
      continue;
    }
    schema_.key_into(schema_.indexes[i], image, seek_scratch_);
    keys.encode(seek_scratch_, key_scratch_[i]);
    keys.remove(key_scratch_[i].data());
  }
  Row& row = rows_[slot];
  row.deleted = true;
  --live_;
  if (row.stored) deletions_ = true;
  const bool joined = touch(slot);
  // The slot stays, dead, with its image, until the copy is read again.
  if (dead_ahead_.size() != rows_.size()) {
    dead_ahead_.resize(rows_.size());
    dead_behind_.resize(rows_.size());
  }
  dead_ahead_[slot] = slot + 1;
  dead_behind_[slot] = static_cast<int64_t>(slot) - 1;
  // key_ and slot_ (rowid_) keep the place the row stood at; a tombstone
  // keeps the position.
  make_none(Pos::kGap);
  return joined;
}

bool MemTable::set_column_all(size_t column, const uint8_t* value) {
  const ColumnDef& c = schema_.columns[column];
  const size_t width = static_cast<size_t>(c.width);
  const size_t size = schema_.image_size;
  bool joined = false;
  // Room for every row to change, so that neither list grows row by row.
  touched_.reserve(touched_.size() + live_);
  committed_.reserve(committed_.size() + live_ * size);
  for (uint32_t slot = 0; slot < rows_.size(); ++slot) {
    // remember() may grow committed_, never images_: `field` holds.
    uint8_t* field = images_.data() + slot * size + c.offset;
    if (rows_[slot].deleted || std::memcmp(field, value, width) == 0) continue;
    remember(slot);
    std::memcpy(field, value, width);
    joined |= touch(slot);
  }
  make_none(Pos::kNone);
  return joined;
}

}  // namespace qor

// The SQLite store's copy of an open table: loading, the key maps, the
// cursor rules and the changes waiting for the next commit.
#include "activity/mem_table.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/bytes.h"
#include "base/error.h"

namespace qor {
namespace {

// The number of rows a table is expected to grow to.
constexpr size_t kExpectedRows = 32768;

}  // namespace

// ---------------------------------------------------------------------------
// Keys

namespace {

// A key's first eight bytes as a number that orders as the bytes do; keys
// equal in it are told apart by their whole bytes.
uint64_t key_prefix(std::string_view key) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < sizeof prefix; ++i) {
    prefix = prefix << 8 | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0u);
  }
  return prefix;
}

}  // namespace

// Sorted, the waiting keys go into the map near each other; into an empty
// map each goes at its end, without a descent. The sort compares the keys'
// prefixes kept beside them, not the keys where they lie.
void KeyIndex::settle() {
  if (pending_.empty()) return;
  struct Waiting {
    uint64_t prefix;
    std::string_view key;
    Row* row;
  };
  std::vector<Waiting> waiting;
  waiting.reserve(pending_.size());
  for (const auto& [key, row] : pending_) waiting.push_back(Waiting{key_prefix(key), key, row});
  std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.key < b.key;
  });
  if (ordered_.empty()) {
    for (const Waiting& w : waiting) ordered_.emplace_hint(ordered_.end(), w.key, w.row);
  } else {
    for (const Waiting& w : waiting) ordered_.emplace(w.key, w.row);
  }
  pending_.clear();
}

// ---------------------------------------------------------------------------
// Loading

void MemTable::start_load() {
  rows_.clear();
  keys_.clear();
}

void MemTable::add_stored(int64_t rowid, const std::string& image) {
  rows_.emplace_hint(rows_.end(), rowid, Row{rowid, image, true});
}

void MemTable::finish_load() {
  for (size_t i = 0; i < schema_.indexes.size(); ++i) build_keys(i);
}

// The file's UNIQUE index holds every key once; a key held twice means
// another tool took that index away and wrote rows under it.
void MemTable::build_keys(size_t index) {
  keys_.resize(schema_.indexes.size());
  KeyIndex& keys = keys_[index];
  keys.clear();
  // Room for a table of a whole USERS file's names without a rehash.
  keys.reserve(std::max<size_t>(rows_.size(), kExpectedRows));
  for (auto& [rowid, row] : rows_) {
    const uint8_t* image = reinterpret_cast<const uint8_t*>(row.image.data());
    if (!keys.add(schema_.key_of(schema_.indexes[index], image), &row))
      throw QorError(ErrorCode::kDuplicateValue);
  }
}

void MemTable::keep_place() {
  if (pos_ != Pos::kRow && pos_ != Pos::kGap) return;
  Row* found = nullptr;
  if (current_ >= 0) {
    found = keys_[current_].find(key_);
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
    std::string().swap(row->committed);
  }
  touched_.clear();
  graveyard_.clear();
  deletions_ = false;
}

// ---------------------------------------------------------------------------
// The cursor

void MemTable::make_current(Row* row, const std::string_view* key) {
  pos_ = Pos::kRow;
  row_ = row;
  rowid_ = row->rowid;
  if (key) key_.assign(key->data(), key->size());
}

void MemTable::make_none(Pos pos) {
  pos_ = pos;
  row_ = nullptr;
}

void MemTable::step_to_first() {
  if (current_ >= 0) {
    const KeyMap& keys = keys_[current_].ordered();
    if (keys.empty()) return make_none(Pos::kNone);
    make_current(keys.begin()->second, &keys.begin()->first);
  } else {
    if (rows_.empty()) return make_none(Pos::kNone);
    make_current(&rows_.begin()->second, nullptr);
  }
}

void MemTable::step_to_last() {
  if (current_ >= 0) {
    const KeyMap& keys = keys_[current_].ordered();
    if (keys.empty()) return make_none(Pos::kNone);
    make_current(keys.rbegin()->second, &keys.rbegin()->first);
  } else {
    if (rows_.empty()) return make_none(Pos::kNone);
    make_current(&rows_.rbegin()->second, nullptr);
  }
}

// From a row or the gap of a deleted one to the row after it.
void MemTable::step_after() {
  if (current_ >= 0) {
    const KeyMap& keys = keys_[current_].ordered();
    auto it = keys.upper_bound(key_);
    if (it == keys.end()) return make_none(Pos::kNone);
    make_current(it->second, &it->first);
  } else {
    auto it = rows_.upper_bound(rowid_);
    if (it == rows_.end()) return make_none(Pos::kNone);
    make_current(&it->second, nullptr);
  }
}

// From a row or the gap of a deleted one to the row before it.
void MemTable::step_before() {
  if (current_ >= 0) {
    const KeyMap& keys = keys_[current_].ordered();
    auto it = keys.lower_bound(key_);
    if (it == keys.begin()) return make_none(Pos::kBeforeFirst);
    --it;
    make_current(it->second, &it->first);
  } else {
    auto it = rows_.lower_bound(rowid_);
    if (it == rows_.begin()) return make_none(Pos::kBeforeFirst);
    --it;
    make_current(&it->second, nullptr);
  }
}

void MemTable::set_index(int index) {
  current_ = index;
  make_none(Pos::kNone);
}

void MemTable::seek_equal(std::string_view key) {
  if (current_ < 0) throw QorError(ErrorCode::kNullIndex);
  const ColumnDef& c = schema_.columns[schema_.indexes[current_].column];
  // The key of a seek, folded into a buffer kept from seek to seek.
  assign_text_key(seek_scratch_, key.substr(0, static_cast<size_t>(c.width)));
  Row* row = keys_[current_].find(seek_scratch_);
  if (!row) return make_none(Pos::kNone);
  pos_ = Pos::kRow;
  row_ = row;
  rowid_ = row->rowid;
  key_ = seek_scratch_;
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
    schema_.key_into(indexes[i], image, key_scratch_[i]);
    if (keys_[i].find(key_scratch_[i])) throw QorError(ErrorCode::kDuplicateValue);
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
  Row& row = rows_.emplace_hint(rows_.end(), rowid,
                                Row{rowid, std::string(reinterpret_cast<const char*>(image),
                                                       schema_.image_size),
                                    false})
                 ->second;
  for (size_t i = 0; i < indexes.size(); ++i) keys_[i].add(key_scratch_[i], &row);
  return touch(row);
}

void MemTable::no_current_record() { throw QorError(ErrorCode::kNoCurrentRecord); }

// The image as given goes into the copy whole (a NAME in other letter case
// included); a changed key moves the row in the key maps.
bool MemTable::update_keys(const uint8_t* image) {
  Row& row = *row_;
  remember(row);
  const std::vector<IndexDef>& indexes = schema_.indexes;
  const uint8_t* old = reinterpret_cast<const uint8_t*>(row.image.data());
  std::vector<std::string> old_keys;
  key_scratch_.clear();
  bool rekeyed = false;
  for (size_t i = 0; i < indexes.size(); ++i) {
    old_keys.push_back(schema_.key_of(indexes[i], old));
    key_scratch_.push_back(schema_.key_of(indexes[i], image));
    if (key_scratch_[i] == old_keys[i]) continue;
    if (keys_[i].find(key_scratch_[i])) throw QorError(ErrorCode::kDuplicateValue);
    rekeyed = true;
  }
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (key_scratch_[i] == old_keys[i]) continue;
    keys_[i].remove(old_keys[i]);
    keys_[i].add(key_scratch_[i], &row);
  }
  if (current_ >= 0) key_ = key_scratch_[current_];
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
  for (size_t i = 0; i < schema_.indexes.size(); ++i)
    keys_[i].remove(
        schema_.key_of(schema_.indexes[i], reinterpret_cast<const uint8_t*>(row.image.data())));
  row.deleted = true;
  if (row.stored) deletions_ = true;
  const bool joined = touch(row);
  // Out of the copy, but alive where the changes point until the commit.
  graveyard_.push_back(rows_.extract(row.rowid));
  // key_ and rowid_ keep the place the row stood at.
  make_none(Pos::kGap);
  return joined;
}

}  // namespace qor

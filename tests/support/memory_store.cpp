/*
 * Keeps a table's records in a map from folded key to raw image, so that walking the map gives
 * index order. Opening the table fixes the image size and key width that the other operations
 * read. Seeks and moves set a cursor made of a state and a copied key rather than an iterator, so
 * erasing a row cannot leave it dangling. Retrieve, update and delete act on that row and throw
 * kNoCurrentRecord in any other state.
 */
#include "support/memory_store.h"

#include <cstring>

#include "base/error.h"

namespace qor::test {

void MemoryStore::open_table(const std::string&, const std::string&, const Layout& layout) {
  layout_ = layout;
  image_size_ = 0;
  // An integer takes 4 bytes whatever its width says: a text column of 25 and an integer make 29.
  for (const Column& c : layout) image_size_ += c.type == ColumnType::kInteger32 ? 4 : c.width;
  // The key is the first column (NAME).
  key_offset_ = 0;
  // The layout must have at least one column, since front() of an empty one is undefined.
  key_width_ = static_cast<size_t>(layout.front().width);
  open_ = true;
  // A new open has no current index and no current row; rows and indexes
  // stay, as in the file.
  index_current_ = false;
  pos_ = Pos::kNone;
}

namespace {
std::string upper(std::string name) {
  for (char& ch : name)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return name;
}
}  // namespace

void MemoryStore::create_index(const std::string& index, bool, const std::string&) {
  indexes_.insert(upper(index));
}

void MemoryStore::set_index(const std::string& index) {
  // Thrown before anything changes, so the earlier index and row stay current.
  if (!indexes_.count(upper(index))) throw QorError(ErrorCode::kIndexNotFound);
  index_current_ = true;
  pos_ = Pos::kNone;
}

// Gives a padded field and a short search key the same form: "Bob   " and "bob" both become "BOB".
// An all-blank key becomes the empty string.
std::string MemoryStore::fold(std::string_view key) const {
  std::string k(key.substr(0, key_width_));
  while (!k.empty() && k.back() == ' ') k.pop_back();
  for (char& ch : k)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return k;
}

std::string MemoryStore::key_of(const std::string& image) const {
  return fold(std::string_view(image).substr(key_offset_, key_width_));
}

void MemoryStore::seek_equal(std::string_view key) {
  if (!index_current_) throw QorError(ErrorCode::kNullIndex);
  // Counts misses as well as hits.
  ++seeks;
  auto it = rows_.find(fold(key));
  if (it == rows_.end()) {
    pos_ = Pos::kNone;
  } else {
    pos_ = Pos::kRow;
    cursor_key_ = it->first;
  }
}

void MemoryStore::insert_record(const uint8_t* image) {
  std::string img(reinterpret_cast<const char*>(image), image_size_);
  std::string k = key_of(img);
  // A duplicate leaves rows, counter and cursor as they were; a successful insert leaves no
  // current row.
  if (rows_.count(k)) throw QorError(ErrorCode::kDuplicateValue);
  rows_[k] = img;
  ++inserts;
  pos_ = Pos::kNone;
}

void MemoryStore::retrieve_record(uint8_t* image) {
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  const std::string& img = rows_.at(cursor_key_);
  std::memcpy(image, img.data(), img.size());
}

void MemoryStore::update_record(const uint8_t* image) {
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  std::string img(reinterpret_cast<const char*>(image), image_size_);
  std::string k = key_of(img);
  if (k != cursor_key_) {
    // Tested before the erase, so that a refused key change keeps the old row.
    if (rows_.count(k)) throw QorError(ErrorCode::kDuplicateValue);
    rows_.erase(cursor_key_);
    cursor_key_ = k;
  }
  rows_[k] = img;
  ++updates;
}

void MemoryStore::delete_record() {
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  rows_.erase(cursor_key_);
  // The deleted key stays in cursor_key_ to mark the place: with B gone from A, B, C, move_next
  // reaches C and move_previous A.
  pos_ = Pos::kGap;
}

// The walk's effect, row by row in key order: the key is the first column,
// the only one an index can be on.
void MemoryStore::set_column_all(const std::string& column, std::string_view value) {
  size_t offset = 0;
  size_t at = 0;
  for (; at < layout_.size() && upper(layout_[at].name) != upper(column); ++at)
    offset +=
        layout_[at].type == ColumnType::kInteger32 ? 4 : static_cast<size_t>(layout_[at].width);
  if (at == layout_.size()) throw QorError(ErrorCode::kInvalidColumn);
  if (layout_[at].type != ColumnType::kText) throw QorError(ErrorCode::kTypeMismatch);
  if (at == 0 && !indexes_.empty()) throw QorError(ErrorCode::kIllegalFunctionCall);
  const size_t width = static_cast<size_t>(layout_[at].width);
  std::string fixed(value.substr(0, width));
  // Cut or padded to the exact width, so the replacement keeps the image's length and the later
  // columns' offsets.
  fixed.resize(width, ' ');
  for (auto& [key, image] : rows_) {
    // Rows that already hold the value are not counted as updates.
    if (image.compare(offset, width, fixed) == 0) continue;
    image.replace(offset, width, fixed);
    ++updates;
  }
  pos_ = Pos::kNone;
}

void MemoryStore::move_first() {
  if (rows_.empty()) {
    pos_ = Pos::kNone;
  } else {
    pos_ = Pos::kRow;
    cursor_key_ = rows_.begin()->first;
  }
}

void MemoryStore::move_next() {
  std::map<std::string, std::string>::iterator it;
  switch (pos_) {
    case Pos::kNone:
      return;
    case Pos::kBeforeFirst:
      it = rows_.begin();
      break;
    case Pos::kRow:
    case Pos::kGap:
      it = rows_.upper_bound(cursor_key_);
      break;
  }
  if (it == rows_.end()) {
    pos_ = Pos::kNone;
  } else {
    pos_ = Pos::kRow;
    cursor_key_ = it->first;
  }
}

void MemoryStore::move_previous() {
  if (pos_ == Pos::kBeforeFirst) return;
  // Past the end, stepping back lands on the last row.
  if (pos_ == Pos::kNone) {
    if (rows_.empty()) return;
    pos_ = Pos::kRow;
    cursor_key_ = rows_.rbegin()->first;
    return;
  }
  auto it = rows_.lower_bound(cursor_key_);
  if (it == rows_.begin()) {
    pos_ = Pos::kBeforeFirst;
  } else {
    --it;
    pos_ = Pos::kRow;
    cursor_key_ = it->first;
  }
}

// Being before the first row is not the end, unless the table is empty.
bool MemoryStore::at_end() const { return pos_ == Pos::kNone || rows_.empty(); }

std::vector<std::string> MemoryStore::rows() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : rows_) out.push_back(v);
  return out;
}

}  // namespace qor::test

// The SQLite store's copy of an open table in memory: its rows in slots
// (one vector of fixed-size images, one of row states), per index its keys
// in order (key_index.h), the cursor with its rules, and the list of rows
// changed since the last commit. Internal to activity/; no SQLite in here.
//
// A row keeps its slot from the moment it is loaded or inserted until the
// copy is read again (start_load) or dropped (reset): slots are numbered in
// the order rows came, which is rowid order (the load reads by rowid, an
// insert takes a rowid above every live one), and a delete only marks its
// slot dead. So a walk without an index is a walk over the slots, and a
// deleted row's image stays where it was until the commit has written the
// deletion.
#ifndef QOR_ACTIVITY_MEM_TABLE_H_
#define QOR_ACTIVITY_MEM_TABLE_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "activity/key_index.h"
#include "activity/store_schema.h"

namespace qor {

// The state of a row of the copy: its rowid and what the next commit must
// do with it. Its image is the table's (MemTable::image).
struct Row {
  static constexpr uint32_t kNoImage = static_cast<uint32_t>(-1);

  int64_t rowid;
  // A stored row changed since the last commit: where its image as the
  // file holds it waits (MemTable::committed_image), else kNoImage.
  uint32_t committed = kNoImage;
  bool stored;               // the file holds this row (as of the last commit)
  bool touched = false;      // changed since the last commit (in the changes)
  bool deleted = false;      // deleted since; kept alive until the commit
  bool rekeyed = false;      // an indexed key changed: the row is deleted and
                             // inserted again, so that no key is ever held
                             // twice on the way to the new state
  bool key_columns = false;  // an indexed column changed its bytes (a key in
                             // other letter case): the UPDATE writes it too
};

// The cursor follows the rules of the TableStore contract. The operations
// that change a row return whether the row joined the changes just now.
class MemTable {
 public:
  explicit MemTable(const Schema& schema) : schema_(schema) {}
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  // Filling the copy from the file: rows in rowid order, then the keys of
  // every index of the schema. A key held twice: "Duplicate value for
  // unique index".
  void start_load();
  void add_stored(int64_t rowid, const uint8_t* image);
  void finish_load();
  // After the copy was read again: the cursor keeps its place by key (or
  // rowid without an index), or stands in the gap where its row was.
  void keep_place();
  // The keys of the schema's index at `index`, newly added.
  void build_keys(size_t index);
  // Everything dropped, no index current.
  void reset();

  void set_index(int index);
  void seek_equal(std::string_view key);
  void move_first() { step_to_first(); }
  void move_next();
  void move_previous();
  bool at_end() const;
  void retrieve(uint8_t* image) const;
  bool insert(const uint8_t* image);
  // `count` inserts in turn, the images `stride` bytes apart, with room
  // made for them all first.
  void insert_many(const uint8_t* images, size_t count, size_t stride);
  bool empty() const { return live_ == 0; }
  // Whether `image` changes an indexed column of the current row.
  bool changes_key_columns(const uint8_t* image) const {
    if (pos_ != Pos::kRow) return false;
    const uint8_t* held = image_of(slot_);
    for (const IndexDef& index : schema_.indexes) {
      const ColumnDef& c = schema_.columns[index.column];
      if (std::memcmp(image + c.offset, held + c.offset, static_cast<size_t>(c.width))) return true;
    }
    return false;
  }
  // `key_columns`: what changes_key_columns said of the image. Inline: the
  // first pass updates its current row once for every event it counts.
  bool update(const uint8_t* image, bool key_columns) {
    if (pos_ != Pos::kRow) no_current_record();
    if (key_columns) return update_keys(image);
    uint8_t* held = image_of(slot_);
    if (std::memcmp(held, image, schema_.image_size) == 0) return false;  // nothing changes
    remember(slot_);
    std::memcpy(held, image, schema_.image_size);
    return touch(slot_);
  }
  bool remove();
  // The column's bytes of every live row become `value` (the column's
  // width), as a walk updating row after row would leave them; the rows
  // whose bytes change join the changes, in slot order. The column must not
  // be indexed. No row is current afterwards, as after passing the last.
  bool set_column_all(size_t column, const uint8_t* value);

  // The rows changed since the last commit (by slot), in the order of their
  // first change, and whether any of them must be deleted from the file.
  const std::vector<uint32_t>& changes() const { return touched_; }
  bool has_deletions() const { return deletions_; }
  const Row& row(uint32_t slot) const { return rows_[slot]; }
  const uint8_t* image(uint32_t slot) const { return image_of(slot); }
  // A changed stored row's image as the file holds it.
  const uint8_t* committed_image(const Row& row) const {
    return committed_.data() + size_t{row.committed} * schema_.image_size;
  }
  // The file now holds every change.
  void changes_committed();

 private:
  // kGap: the current row was deleted; key_ and rowid_/slot_ still name
  // it, so the next move steps from where it stood.
  enum class Pos { kNone, kBeforeFirst, kRow, kGap };

  uint8_t* image_of(uint32_t slot) { return images_.data() + size_t{slot} * schema_.image_size; }
  const uint8_t* image_of(uint32_t slot) const {
    return images_.data() + size_t{slot} * schema_.image_size;
  }
  // Keeps the image the file holds of a stored row before its first change
  // since the last commit.
  void remember(uint32_t slot) {
    Row& row = rows_[slot];
    if (row.touched || !row.stored) return;
    row.committed = static_cast<uint32_t>(committed_.size() / schema_.image_size);
    const uint8_t* held = image_of(slot);
    committed_.insert(committed_.end(), held, held + schema_.image_size);
  }
  // Lists a row as changed since the last commit.
  bool touch(uint32_t slot) {
    Row& row = rows_[slot];
    if (row.touched) return false;
    row.touched = true;
    touched_.push_back(slot);
    return true;
  }
  [[noreturn]] static void no_current_record();
  uint32_t add_slot(int64_t rowid, const uint8_t* image, bool stored);
  bool update_keys(const uint8_t* image);
  void make_current(uint32_t slot);
  void make_current_at(KeyIndex& keys, size_t at);
  void make_none(Pos pos);
  // The current index with every key in order, and the cursor's position in
  // it (kRow, kGap).
  KeyIndex& settled_keys();
  size_t cursor_at(KeyIndex& keys);
  // Walks without an index: the first live slot at or after `slot` (kEnd
  // past the last), the last live one before `slot` (kEnd before the
  // first). Runs of dead slots are passed through links, as in KeyIndex.
  static constexpr uint32_t kEnd = static_cast<uint32_t>(-1);
  uint32_t live_slot_from(uint32_t slot);
  uint32_t live_slot_before(uint32_t slot);
  void step_to_first();
  void step_to_last();
  void step_after();
  void step_before();

  const Schema& schema_;
  int current_ = -1;  // the current index, -1: none (walks follow rowid)

  // Rows by slot: their states, their images (image_size bytes each), and
  // the number of live ones; per index (in the order of the schema's) the
  // rows by key.
  std::vector<Row> rows_;
  std::vector<uint8_t> images_;
  size_t live_ = 0;
  std::vector<KeyIndex> keys_;
  // Dead slots' links: a later slot, all dead up to it; an earlier one (or
  // -1), likewise. Sized to rows_ at the first delete after growth.
  std::vector<uint32_t> dead_ahead_;
  std::vector<int64_t> dead_behind_;
  // The changed rows since the last commit, and the images the file holds
  // of the stored ones among them.
  std::vector<uint32_t> touched_;
  std::vector<uint8_t> committed_;
  bool deletions_ = false;  // touched_ holds rows to delete from the file

  Pos pos_ = Pos::kNone;
  uint32_t slot_ = 0;  // kRow: the current row; kGap: where the row stood
                       // (without an index: the first slot after it)
  int64_t rowid_ = 0;  // kRow, kGap, without an index current: its rowid
  // kRow, kGap, with an index current: its key (encoded), and its position
  // in the index while the index's version is at_version_.
  std::string key_;
  size_t at_ = 0;
  uint64_t at_version_ = 0;
  bool at_known_ = false;
  std::string seek_scratch_;
  std::vector<std::string> key_scratch_;  // encoded keys, one per index
  std::vector<std::string> old_scratch_;
  std::vector<uint64_t> hash_scratch_;  // of the encoded keys, one per index
};

}  // namespace qor

#endif  // QOR_ACTIVITY_MEM_TABLE_H_

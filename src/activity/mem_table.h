// The SQLite store's copy of an open table in memory: its rows by rowid,
// per index its keys in order (key_index.h), the cursor with its rules, and
// the list of rows changed since the last commit. Internal to activity/; no
// SQLite in here.
#ifndef QOR_ACTIVITY_MEM_TABLE_H_
#define QOR_ACTIVITY_MEM_TABLE_H_

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "activity/key_index.h"
#include "activity/store_schema.h"

namespace qor {

// A row of the copy: its rowid and its image as the caller last gave it,
// and what the next commit must do with it.
struct Row {
  int64_t rowid;
  std::string image;
  bool stored;               // the file holds this row (as of the last commit)
  bool touched = false;      // changed since the last commit (in the changes)
  bool deleted = false;      // deleted since; kept alive until the commit
  bool rekeyed = false;      // an indexed key changed: the row is deleted and
                             // inserted again, so that no key is ever held
                             // twice on the way to the new state
  bool key_columns = false;  // an indexed column changed its bytes (a key in
                             // other letter case): the UPDATE writes it too
  std::string committed{};   // a stored row changed since the last commit:
                             // its image as the file holds it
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
  void add_stored(int64_t rowid, const std::string& image);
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
  // Whether `image` changes an indexed column of the current row.
  bool changes_key_columns(const uint8_t* image) const {
    if (pos_ != Pos::kRow) return false;
    for (const IndexDef& index : schema_.indexes) {
      const ColumnDef& c = schema_.columns[index.column];
      if (std::memcmp(image + c.offset, row_->image.data() + c.offset,
                      static_cast<size_t>(c.width)))
        return true;
    }
    return false;
  }
  // `key_columns`: what changes_key_columns said of the image. Inline: the
  // first pass updates its current row once for every event it counts.
  bool update(const uint8_t* image, bool key_columns) {
    if (pos_ != Pos::kRow) no_current_record();
    if (key_columns) return update_keys(image);
    if (std::memcmp(row_->image.data(), image, schema_.image_size) == 0)
      return false;  // nothing changes
    remember(*row_);
    std::memcpy(row_->image.data(), image, schema_.image_size);
    return touch(*row_);
  }
  bool remove();

  // The rows changed since the last commit, in the order of their first
  // change, and whether any of them must be deleted from the file.
  const std::vector<Row*>& changes() const { return touched_; }
  bool has_deletions() const { return deletions_; }
  // The file now holds every change.
  void changes_committed();

 private:
  // kGap: the current row was deleted; key_ and rowid_ still name it, so the
  // next move steps from where it stood.
  enum class Pos { kNone, kBeforeFirst, kRow, kGap };

  // Keeps the image the file holds of a stored row before its first change
  // since the last commit.
  static void remember(Row& row) {
    if (!row.touched && row.stored) row.committed = row.image;
  }
  // Lists a row as changed since the last commit.
  bool touch(Row& row) {
    if (row.touched) return false;
    row.touched = true;
    touched_.push_back(&row);
    return true;
  }
  [[noreturn]] static void no_current_record();
  bool update_keys(const uint8_t* image);
  void make_current(Row* row);
  void make_current_at(KeyIndex& keys, size_t at);
  void make_none(Pos pos);
  // The current index with every key in order, and the cursor's position in
  // it (kRow, kGap).
  KeyIndex& settled_keys();
  size_t cursor_at(KeyIndex& keys);
  void step_to_first();
  void step_to_last();
  void step_after();
  void step_before();

  const Schema& schema_;
  int current_ = -1;  // the current index, -1: none (walks follow rowid)

  // Rows in rowid order, and per index (in the order of the schema's) the
  // rows by key.
  std::map<int64_t, Row> rows_;
  std::vector<KeyIndex> keys_;
  // Deleted rows changed since the last commit wait in graveyard_, at the
  // same address.
  std::vector<Row*> touched_;
  std::vector<std::map<int64_t, Row>::node_type> graveyard_;
  bool deletions_ = false;  // touched_ holds rows to delete from the file

  Pos pos_ = Pos::kNone;
  Row* row_ = nullptr;  // kRow: the current row
  int64_t rowid_ = 0;   // kRow, kGap, without an index current: its rowid
  // kRow, kGap, with an index current: its key (encoded), and its position
  // in the index while the index's version is at_version_.
  std::string key_;
  size_t at_ = 0;
  uint64_t at_version_ = 0;
  bool at_known_ = false;
  std::string seek_scratch_;
  std::vector<std::string> key_scratch_;  // encoded keys, one per index
  std::vector<std::string> old_scratch_;
};

}  // namespace qor

#endif  // QOR_ACTIVITY_MEM_TABLE_H_

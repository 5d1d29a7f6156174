// activity/: the message activity table and the indexed table store that
// holds it (the interface here, the SQLite store behind sqlite_store.h).
// May use base/, fileutil/, console/.
//
// The indexed table store: a file of named tables of fixed-layout rows with
// named indexes; an open table has a cursor with at most one current row.
//
// Rows pass in and out as record images: the columns in layout order, each in
// its declared width; text padded with spaces, integers little-endian two's
// complement. Every failure is raised as QorError with the store's messages.
//
// Cursor rules (the cursor is on a row, or on no row: past the end, before
// the first row, or in the gap a deleted row left):
//   seek_equal    hit: that row is current. Miss: no row current, at_end().
//   move_first    the first row in index order (empty table: at_end()).
//   move_previous from the first row: stands before the first row (no row
//                 current, at_end() false unless the table is empty);
//                 move_next from there reaches the first row. From past the
//                 end (or after a failed seek): the last row.
//   move_next     past the last row: no row current, at_end(); it stays
//                 there on further move_next calls.
//   delete_record no row current; move_next reaches the row that followed
//                 the deleted one, move_previous the row before it, so
//                 move_previous then move_next reaches the follower (or
//                 at_end()).
//   at_end        true after a failed seek, after passing the last row, and
//                 on an empty table; false while a row is current.
//   retrieve_record / update_record / delete_record with no current row:
//                 "No current record".
//   insert_record leaves no row current: seek again to use the row.
// Passing either end is no error. Without a current index seek_equal fails
// ("Invalid operation on NULL index") and moves follow an order of the
// store's own (the SQLite store: the order in which rows were added).
#ifndef QOR_ACTIVITY_TABLE_STORE_H_
#define QOR_ACTIVITY_TABLE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activity/run_records.h"

namespace qor {

enum class ColumnType : int {
  kInteger32 = 4,  // width 4 implied
  kText = 12,      // width as stated
};

struct Column {
  std::string name;
  ColumnType type;
  int width;
};

using Layout = std::vector<Column>;

class TableStore {
 public:
  virtual ~TableStore() = default;

  // Creates file and table when absent. A stored column whose type differs
  // from the layout's: "Type mismatch".
  virtual void open_table(const std::string& file, const std::string& table,
                          const Layout& layout) = 0;
  // Adds an index on one column; an existing index of that name stays
  // unchanged. Rows already held twice under it: "Duplicate value for unique
  // index".
  virtual void create_index(const std::string& index, bool unique, const std::string& column) = 0;
  // Makes the index current: seeks and moves follow its order.
  virtual void set_index(const std::string& index) = 0;
  // Text keys are equal when they match with trailing spaces dropped and
  // a-z folded onto A-Z.
  virtual void seek_equal(std::string_view key) = 0;
  virtual void insert_record(const uint8_t* image) = 0;
  // Inserts `count` rows as that many insert_record calls in turn would,
  // the image of each `stride` bytes after the one before: a row whose key
  // is held fails as insert_record does, the rows before it inserted. One
  // operation: a commit that falls due comes before it. Afterwards no row
  // is current (count 0: the cursor stays).
  virtual void insert_records(const uint8_t* images, size_t count, size_t stride) {
    for (size_t i = 0; i < count; ++i) insert_record(images + i * stride);
  }
  // False only when the table holds no row; a store that cannot tell at
  // once says true. The cursor stays as it is.
  virtual bool may_hold_rows() const { return true; }
  virtual void retrieve_record(uint8_t* image) = 0;
  // Overwrites the current row, which stays current. A changed key moves the
  // row to its new place in index order; a key held by another row:
  // "Duplicate value for unique index".
  virtual void update_record(const uint8_t* image) = 0;
  virtual void delete_record() = 0;
  // Sets the text column named `column` (letter case ignored) of every row
  // to `value`, cut or padded with spaces to the column's width, in one
  // call: the same rows end the same as after a walk that retrieves each
  // row, sets the column in its image and updates it, and afterwards no row
  // is current, as after passing the last. A column that does not exist:
  // "Invalid column"; an integer column: "Type mismatch"; a column under an
  // index: "Illegal function call".
  virtual void set_column_all(const std::string& column, std::string_view value) = 0;
  virtual void move_first() = 0;
  virtual void move_next() = 0;
  virtual void move_previous() = 0;
  virtual bool at_end() const = 0;
  // Makes every change so far durable (on disk and synced) before it
  // returns, so that neither a failure nor a killed process can take it
  // back; the cursor stays as it is. A store that writes through at once
  // has nothing to do.
  virtual void commit_changes() {}
  // While held, changes stay in the store and reach the file only at the
  // next commit_changes(), whose success ends the hold; a close_table()
  // while held drops every change since the last commit, so the file stays
  // as it was. A store that writes through at once cannot hold (the run's first
  // pass then leaves what it had counted).
  virtual void hold_changes() {}
  // Closes table and file with every change on disk and synced. Closing a
  // store that is not open does nothing.
  virtual void close_table() = 0;

  // The run's records kept in the store's file beside its tables
  // (activity/run_records.h), read at open_table. Their changes reach the
  // file with the next commit, in the same transaction as the rows'. A
  // store without such a file keeps none.
  virtual void replace_counted_logs(std::vector<CountedLog> logs, std::string run_time) {
    (void)logs;
    (void)run_time;
  }
  // The intents the file held when the store opened it (those an earlier
  // run left), less those removed since, in the order they were added.
  virtual std::vector<CreditIntent> credit_intents() const { return {}; }
  // Takes the intents over and returns the id each got (0 from a store
  // that keeps none).
  virtual std::vector<int64_t> add_credit_intents(std::vector<CreditIntent> intents) {
    return std::vector<int64_t>(intents.size(), 0);
  }
  virtual void remove_credit_intents(const std::vector<int64_t>& ids) { (void)ids; }
  virtual void mark_credit_intents_doubt(const std::vector<int64_t>& ids) { (void)ids; }
};

// The store on SQLite 3: one SQL table per store table, any SQLite tool can
// open the file.
std::unique_ptr<TableStore> make_sqlite_store();

}  // namespace qor

#endif  // QOR_ACTIVITY_TABLE_STORE_H_

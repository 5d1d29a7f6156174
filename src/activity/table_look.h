// A look at the activity table file that never changes it: the file is read
// once, read-only and without touching its access time, and SQLite works on
// that copy in memory, so no journal is made or rolled back, no lock is taken
// and nothing ever waits for another program. For the board checks and for
// what a trial run reports, never for a run's own reading.
#ifndef QOR_ACTIVITY_TABLE_LOOK_H_
#define QOR_ACTIVITY_TABLE_LOOK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "activity/activity_table.h"

struct sqlite3;

namespace qor {

class TableLook {
 public:
  // Opens `file` (a file-system name); never raises. A name that leads to
  // no regular file is not opened (a pipe is never waited on). An empty
  // file is an empty table file, as SQLite takes it.
  explicit TableLook(const std::string& file);
  ~TableLook();
  TableLook(const TableLook&) = delete;
  TableLook& operator=(const TableLook&) = delete;

  bool is_open() const { return db_ != nullptr; }
  // Why it did not open, or why a read failed: the system's message.
  const std::string& failure() const { return failure_; }
  // SQLite's quick check finds the file whole.
  bool whole();
  bool has_table(const std::string& table);
  // Every row of table QOR; empty when there is none (failure() says why
  // when a read failed).
  std::vector<ActivityRecord> activity_rows();
  // Each row of `table` as column name -> value text (integers in decimal),
  // in rowid order; nothing when the table is absent.
  using Row = std::vector<std::pair<std::string, std::string>>;
  std::vector<Row> rows_of(const std::string& table);

 private:
  void fail(int rc);
  sqlite3* db_ = nullptr;
  std::string file_;
  std::string failure_;
};

// The value of column `name` in `row`, or empty.
const std::string& column_of(const TableLook::Row& row, const std::string& name);
// The same as an integer (0 when empty).
int64_t integer_of(const TableLook::Row& row, const std::string& name);

}  // namespace qor

#endif  // QOR_ACTIVITY_TABLE_LOOK_H_

// The table store on an SQLite 3 database file, with its tuning knobs.
//
// File format, readable and changeable by any SQLite tool:
//   - one SQL table per store table, its columns in layout order: text
//     columns as TEXT holding the column's bytes (full width, code page 437,
//     not necessarily valid UTF-8), integer columns as INTEGER;
//   - per index one more TEXT column, "<index>_key", holding the indexed
//     text with trailing spaces dropped and a-z folded to A-Z, under a
//     UNIQUE SQL index named "<table>_<index>"; seeks compare it, and walks
//     follow it byte by byte (unsigned). A key column that is NULL or out of
//     step with its text (a row written by another tool) is set right by the
//     next open_table;
//   - the catalog tables "isam_columns" (name, type code, width of every
//     column) and "isam_indexes" (name, column and key column of every
//     index).
// The database uses a rollback journal that is deleted at each commit, so
// no companion file stays beside the database after a close.
//
// The store holds the whole table in memory from open_table to close_table
// (about 220 bytes a row, SQLite's page cache included): seeks, moves and
// reads never touch the file, and each commit writes every change since the
// last one in one transaction, each row whole. Changes another program
// commits to the file meanwhile are read in at the store's next commit.
#ifndef QOR_ACTIVITY_SQLITE_STORE_H_
#define QOR_ACTIVITY_SQLITE_STORE_H_

#include <chrono>
#include <memory>

#include "activity/table_store.h"

namespace qor {

struct SqliteStoreOptions {
  // Changes are grouped into one transaction, committed (synced) at the first
  // store operation that comes this long after the oldest change not yet
  // committed, and at close_table. Zero commits before every operation.
  std::chrono::milliseconds commit_interval{500};
};

std::unique_ptr<TableStore> make_sqlite_store(const SqliteStoreOptions& options);

}  // namespace qor

#endif  // QOR_ACTIVITY_SQLITE_STORE_H_

// The traffic between the SQLite store's file and its copy in memory: the
// rows read into the copy, and the grouped commits that write every change
// since the last one in one transaction. Internal to activity/.
#ifndef QOR_ACTIVITY_COMMITTER_H_
#define QOR_ACTIVITY_COMMITTER_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "activity/catalog.h"
#include "activity/mem_table.h"
#include "activity/run_tables.h"
#include "activity/sqlite_db.h"

namespace qor {

class Committer {
 public:
  using Clock = std::chrono::steady_clock;

  Committer(SqliteDb& db, Catalog& catalog, MemTable& table, RunTables& run_tables,
            std::chrono::milliseconds commit_interval)
      : db_(db),
        catalog_(catalog),
        table_(table),
        run_tables_(run_tables),
        commit_interval_(commit_interval) {}

  // The statements that write the copy's changes, made again whenever the
  // schema changed.
  void prepare_statements();
  // Reads every row of the file into the copy, in rowid order.
  void load_rows();
  // Notes the file's version as the last one seen.
  void see_version() { foreign_changes(); }

  // A change went into the copy: the clock of the commit interval starts at
  // the first one after a commit.
  void note_change() {
    if (pending_) return;
    pending_ = true;
    pending_since_ = Clock::now();
  }
  // Commits when the oldest change waiting is older than the interval.
  void maybe_commit() {
    if (pending_ && Clock::now() - pending_since_ >= commit_interval_) commit_now();
  }
  // Writes every change of the copy and ends the transaction (synced). On a
  // failure the file stays at the last commit and the copy keeps every
  // change, so a later commit writes them all again.
  void commit_now();
  // Statements finalized, nothing waiting.
  void reset();

 private:
  bool foreign_changes();
  void write_changes(bool& foreign);
  bool fills_an_empty_file(bool foreign);
  void set_indexes(bool present);
  void bind_keys(sqlite3_stmt* stmt, int first, const uint8_t* image);
  int64_t row_holding(const uint8_t* image);
  void write_by_key(const uint8_t* image);
  void read_image(sqlite3_stmt* stmt, int first_col, uint8_t* image) const;
  void bind_column(sqlite3_stmt* stmt, int param, const ColumnDef& c, const uint8_t* image) const;
  void bind_image(sqlite3_stmt* stmt, const uint8_t* image);
  void insert_new_rows(const std::vector<uint32_t>& slots);

  SqliteDb& db_;
  Catalog& catalog_;
  MemTable& table_;
  RunTables& run_tables_;  // written in the same transactions as the rows
  const std::chrono::milliseconds commit_interval_;

  Statement insert_, update_, delete_, flush_;
  Statement insert_many_;              // kRowsPerInsert rows a statement
  Statement find_, delete_key_;        // by the first index's key
  std::vector<size_t> flush_columns_;  // the columns flush_ writes
  Statement data_version_;
  int64_t data_version_seen_ = 0;
  std::vector<std::string> key_scratch_;
  std::vector<std::string> match_scratch_;
  std::vector<std::string> many_keys_;  // insert_many_'s keys, row by row

  bool pending_ = false;  // changes not yet committed
  Clock::time_point pending_since_;
};

}  // namespace qor

#endif  // QOR_ACTIVITY_COMMITTER_H_

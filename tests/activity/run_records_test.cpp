// The run's record tables beside table QOR: written with the store's
// commits, read by the read-only readers, and refused with the store's
// messages when another program has left something else in them.
#include "activity/run_records.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/sqlite_store.h"
#include "base/error.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::path_exists;
using test::read_file;
using test::TempDir;

// Turns an expected failure into its message, so that a test can compare texts. Only QorError is
// caught; another exception escapes and fails the test. "no failure" stands for a normal return.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QorError& e) {
    return e.what();
  }
  return "no failure";
}

// Works on the file through a plain SQLite connection, as another program would, past the store's
// own checks. A failed ASSERT leaves only this helper, and the calling test goes on.
void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // SQLite leaves err null when the statement succeeds, and freeing null does nothing.
  sqlite3_free(err);
  sqlite3_close(db);
}

std::unique_ptr<TableStore> open_store(const std::string& file) {
  auto store = make_sqlite_store();
  store->open_table(file, kActivityTableName, activity_layout());
  return store;
}

// The message counts are the same for every intent: 20 messages move, so 40 credited becomes 60
// and 27 uncredited becomes 7. The caller chooses only the record, the name and the two credit
// counts, which need not agree with those 20 messages.
CreditIntent intent(int16_t record, const std::string& name, int16_t read, int16_t to_write) {
  CreditIntent in;
  in.record_number = record;
  in.name = name_key(name);
  in.credits_read = read;
  in.credits_new = to_write;
  in.crmsgs_read = 40;
  in.uncrmsgs_read = 27;
  in.crmsgs_new = 60;
  in.uncrmsgs_new = 7;
  return in;
}

TEST(RunRecordsTest, AbsentFileOrTablesGiveNoneAndNothingIsCreated) {
  TempDir dir;
  const std::string file = dir.file("msgact.ism");
  EXPECT_TRUE(read_counted_logs(file).empty());
  EXPECT_TRUE(read_credit_intents(file).empty());
  EXPECT_FALSE(path_exists(file));
  // The second half of the test has a real database without the run's tables: the readers must
  // give nothing and leave its bytes alone, not add the tables.
  run_sql(file, "CREATE TABLE other(x)");
  const std::string bytes = read_file(file);
  EXPECT_TRUE(read_credit_intents(file).empty());
  EXPECT_TRUE(read_counted_logs(file).empty());
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_FALSE(path_exists(file + "-journal"));
}

// Written with a commit, as the readers and a reopened store see them;
// dropped by a close while the store holds its changes.
TEST(RunRecordsTest, RecordsReachTheFileWithTheCommitOnly) {
  TempDir dir;
  const std::string file = dir.file("msgact.ism");
  {
    auto store = open_store(file);
    store->hold_changes();
    const std::vector<int64_t> ids =
        store->add_credit_intents({intent(2, "ANN LEE", 5, 7), intent(9, "BOB KAY", 0, 3)});
    // The size is asserted, not just expected, because the next line indexes both elements.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    CountedLog log;
    log.node = 1;
    log.name = "CALLER1";
    log.size = 1234;
    log.mtime_ns = -5;
    log.ctime_ns = 6;
    log.device = ~uint64_t{0};
    log.inode = 42;
    log.hash = 0xfedcba9876543210u;
    store->replace_counted_logs({log}, "2026-12-25 03:00:00");
    store->close_table();  // held: dropped
  }
  EXPECT_TRUE(read_credit_intents(file).empty());
  {
    // This store is not told to hold its changes, so the marking and removal made after the commit
    // below are kept when it closes.
    auto store = open_store(file);
    EXPECT_TRUE(store->credit_intents().empty());
    const std::vector<int64_t> ids =
        store->add_credit_intents({intent(2, "ANN LEE", 5, 7), intent(9, "BOB KAY", 0, 3)});
    CountedLog log;
    log.node = 3;
    log.name = "CALLER3";
    // All bits set, like the hash with its top bit set, is more than a signed 64-bit SQLite
    // integer can hold as a positive number. Reading both back equal shows that the unsigned
    // values survive storage.
    log.device = ~uint64_t{0};
    log.hash = 0xfedcba9876543210u;
    store->replace_counted_logs({log}, "2026-12-25 03:00:00");
    store->commit_changes();
    // The ids come back in the order the intents were given, so ids[1] is BOB KAY and ids[0] is
    // ANN LEE. After the next line one intent is left, record 9 in doubt.
    store->mark_credit_intents_doubt({ids[1]});
    store->remove_credit_intents({ids[0]});
    store->close_table();
  }
  const std::vector<CreditIntent> got = read_credit_intents(file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record_number, 9);
  EXPECT_EQ(got[0].name, name_key("BOB KAY"));
  EXPECT_EQ(got[0].credits_read, 0);
  EXPECT_EQ(got[0].credits_new, 3);
  EXPECT_EQ(got[0].crmsgs_read, 40);
  EXPECT_EQ(got[0].uncrmsgs_new, 7);
  EXPECT_TRUE(got[0].in_doubt());
  const std::vector<CountedLog> logs = read_counted_logs(file);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].node, 3);
  EXPECT_EQ(logs[0].name, "CALLER3");
  EXPECT_EQ(logs[0].device, ~uint64_t{0});
  EXPECT_EQ(logs[0].hash, 0xfedcba9876543210u);
  auto store = open_store(file);
  ASSERT_EQ(store->credit_intents().size(), 1u);
  // The reader and a reopened store must agree on the id, since that is what marking and removing
  // an intent go by.
  EXPECT_EQ(store->credit_intents()[0].id, got[0].id);
}

// The readers never wait: a file another program is writing fails at once.
TEST(RunRecordsTest, ReaderDoesNotWaitForAWriter) {
  TempDir dir;
  const std::string file = dir.file("msgact.ism");
  // The temporary store is destroyed at the end of this statement, so the only connection left to
  // hold a lock is the one opened below.
  open_store(file)->commit_changes();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The exclusive transaction keeps the reader out until the ROLLBACK, and both happen in this one
  // thread: a reader that waited for the lock to be released would wait in vain.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(error_of([&] { read_credit_intents(file); }), "Permission denied");
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// What another program may leave in the tables: the store's own messages,
// from the readers and from the store's open, and the file unchanged.
TEST(RunRecordsTest, ForeignTablesAreRefusedBeforeAnythingChanges) {
  // A table with the right columns and types, so that the cases built on it can fail only on the
  // values in their row.
  const std::string good =
      "CREATE TABLE QOR_INTENTS(RECNO INTEGER, NAME TEXT, CREDITS_READ INTEGER, CREDITS_NEW "
      "INTEGER, CRMSGS_READ INTEGER, UNCRMSGS_READ INTEGER, CRMSGS_NEW INTEGER, UNCRMSGS_NEW "
      "INTEGER, STATE TEXT);";
  // Left open before the STATE value: everything up to there is valid, and the case using it
  // supplies just a bad state.
  const std::string row =
      "INSERT INTO QOR_INTENTS VALUES(2, '" + name_key("ANN") + "', 1, 2, 0, 0, 0, 0, ";
  // The value cases each step outside one limit: record 1 lies below the first user record, 2;
  // 40000 is more than the 32767 a 16-bit count holds; 'ANN' has 3 characters, not the padded 25.
  // The row with 'x' also has a short name, yet the type error is the one reported.
  struct Case {
    const char* what;
    std::string sql;
    const char* message;
  } cases[] = {
      {"a column missing", "CREATE TABLE QOR_INTENTS(RECNO INTEGER, NAME TEXT)", "Invalid column"},
      {"a column added",
       "CREATE TABLE QOR_LOGS(NODE INTEGER, NAME TEXT, SIZE INTEGER, MTIME_NS INTEGER, CTIME_NS "
       "INTEGER, DEVICE INTEGER, INODE INTEGER, HASH TEXT, RUN_TIME TEXT, MORE TEXT)",
       "Invalid column"},
      {"another type",
       "CREATE TABLE QOR_INTENTS(RECNO TEXT, NAME TEXT, CREDITS_READ INTEGER, CREDITS_NEW "
       "INTEGER, CRMSGS_READ INTEGER, UNCRMSGS_READ INTEGER, CRMSGS_NEW INTEGER, UNCRMSGS_NEW "
       "INTEGER, STATE TEXT)",
       "Type mismatch"},
      {"text in a number",
       good + "INSERT INTO QOR_INTENTS VALUES('x', 'ANN', 1, 2, 0, 0, 0, 0, 'pending')",
       "Type mismatch"},
      {"a state of its own", good + row + "'maybe')", "Database needs repair"},
      {"a record number out of range",
       good + "INSERT INTO QOR_INTENTS VALUES(1, '" + name_key("ANN") +
           "', 1, 2, 0, 0, 0, 0, 'pending')",
       "Database needs repair"},
      {"a count out of range",
       good + "INSERT INTO QOR_INTENTS VALUES(2, '" + name_key("ANN") +
           "', 1, 40000, 0, 0, 0, 0, 'pending')",
       "Database needs repair"},
      {"a short name",
       good + "INSERT INTO QOR_INTENTS VALUES(2, 'ANN', 1, 2, 0, 0, 0, 0, 'pending')",
       "Database needs repair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.file("msgact.ism");
    // Opening and closing a store first gives the file a valid activity table, so a refusal can
    // come only from the record tables replaced below.
    open_store(file)->close_table();
    run_sql(file, "DROP TABLE IF EXISTS QOR_INTENTS; DROP TABLE IF EXISTS QOR_LOGS; " + c.sql);
    const std::string bytes = read_file(file);
    // The reader must be the one for the table the case creates. The other table has been dropped,
    // and an absent table reads as empty, without a failure.
    const bool logs = std::string(c.sql).find("QOR_LOGS") != std::string::npos;
    EXPECT_EQ(error_of([&] {
                if (logs)
                  read_counted_logs(file);
                else
                  read_credit_intents(file);
              }),
              c.message);
    // The same message must come from opening the store, which therefore checks these tables
    // before it is used.
    EXPECT_EQ(error_of([&] { open_store(file); }), c.message);
    // Compared after both attempts, so neither the reader nor the refused open may have repaired
    // or added anything.
    EXPECT_EQ(read_file(file), bytes);
  }
}

// A table another program has emptied is an empty table: nothing to do.
TEST(RunRecordsTest, EmptiedTableIsAnEmptyTable) {
  TempDir dir;
  const std::string file = dir.file("msgact.ism");
  {
    // The changes are not held, so closing keeps the intent and the DELETE below has a row to
    // remove.
    auto store = open_store(file);
    store->add_credit_intents({intent(2, "ANN LEE", 5, 7)});
    store->close_table();
  }
  run_sql(file, "DELETE FROM QOR_INTENTS");
  EXPECT_TRUE(read_credit_intents(file).empty());
  EXPECT_TRUE(open_store(file)->credit_intents().empty());
}

}  // namespace
}  // namespace qor

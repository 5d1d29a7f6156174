// The SQLite store on real files: what stays on disk, what other SQLite
// tools see and may change, and the failures of damaged, foreign, full and
// read-only files.
#include "activity/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "base/error.h"
#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::code_of;
using test::path_exists;
using test::read_file;
using test::rstrip;
using test::TempDir;
using test::write_file;

// Runs SQL on a file the way another SQLite tool would.
void run_sql(const std::string& path, const std::string& sql) {
  // The ASSERT on the open returns from this helper alone. The calling test goes on, so a file
  // that could not be opened also shows up in the checks after the call.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // sqlite3_exec sets err only on failure, and the message must be read before sqlite3_free
  // releases it. Freeing a null pointer is allowed, so success needs no branch.
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Gathers what the command prints to standard output; the exit status and standard error are not
// passed on. If popen fails the result is an empty string, so the exact comparisons in the callers
// fail instead of passing by accident.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class SqliteStoreTest : public testing::Test {
 protected:
  // The order of the three calls matters: set_index raises kIndexNotFound unless the index exists
  // by then. On a file that already has the index, create_index changes nothing, so the same
  // helper serves both to make a file and to reopen it.
  std::unique_ptr<TableStore> open(const Layout& layout = activity_layout()) {
    auto store = make_sqlite_store();
    store->open_table(path_, kActivityTableName, layout);
    store->create_index(kActivityIndexName, true, "name");
    store->set_index(kActivityIndexName);
    return store;
  }
  // The encoded image is a temporary that lives until the end of this statement, so the pointer
  // handed over is valid for the duration of the call only.
  void insert(TableStore& store, const ActivityRecord& r) {
    store.insert_record(encode_activity(r).data());
  }
  // Walks in the order of the current index, or in rowid order when none is set, and gives an
  // empty vector for an empty table. The walk moves the store's cursor to the end, so a caller
  // must seek again before it updates or deletes.
  std::vector<ActivityRecord> rows(TableStore& store) {
    std::vector<ActivityRecord> out;
    ActivityImage image;
    for (store.move_first(); !store.at_end(); store.move_next()) {
      store.retrieve_record(image.data());
      out.push_back(decode_activity(image));
    }
    return out;
  }
  // The three suffixes are SQLite's rollback journal, write-ahead log and shared-memory file. Any
  // of them left behind means that the database was not fully closed.
  bool companions_gone() const {
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      if (path_exists(path_ + suffix)) return false;
    return true;
  }

  // Must stay declared before path_: members are initialized in declaration order, and the
  // initializer of path_ calls dir_.file().
  TempDir dir_;
  std::string path_ = dir_.file(kActivityFile);
};

// The values -32769 and 32767 lie just outside and just at the limits of a signed 16-bit integer,
// so a column that kept only 16 bits would show up here. Ann is added second but read first,
// because the reopened store walks by key.
TEST_F(SqliteStoreTest, RowsStayOnDiskInTheirFirstSpelling) {
  {
    auto store = open();
    insert(*store, {"john smith", 3, 1, 2, ' '});
    insert(*store, {"Ann", -2, 32767, -32769, '*'});
    // The seek finds the lower-case row through an upper-case name, and makes it the current row
    // that update_record then changes.
    store->seek_equal(name_key("JOHN SMITH"));
    // Deferred until the close.
    ActivityRecord r{"john smith", 4, 1, 3, '*'};
    store->update_record(encode_activity(r).data());
    store->close_table();
  }
  EXPECT_TRUE(companions_gone());
  auto store = open();
  std::vector<ActivityRecord> got = rows(*store);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, name_key("Ann"));
  EXPECT_EQ(got[0].totlmsgs, -2);
  EXPECT_EQ(got[0].crmsgs, 32767);
  EXPECT_EQ(got[0].uncrmsgs, -32769);
  EXPECT_EQ(got[0].flag, '*');
  EXPECT_EQ(got[1].name, name_key("john smith"));
  EXPECT_EQ(got[1].totlmsgs, 4);
  EXPECT_EQ(got[1].uncrmsgs, 3);
  store->close_table();
  EXPECT_TRUE(companions_gone());
}

// Without a current index the walks follow the order in which rows were
// added (rowid order), across deletes made on the way and rows added after
// the last one was deleted; the file keeps the rowids.
TEST_F(SqliteStoreTest, WalkWithoutIndexFollowsRowidOrder) {
  // Opened by hand, not through open(), so that no index is created or made current.
  auto store = make_sqlite_store();
  store->open_table(path_, kActivityTableName, activity_layout());
  for (const char* name : {"cid", "ann", "dan", "bob", "eve"}) insert(*store, {name, 0, 0, 0, ' '});
  auto current = [&] {
    ActivityImage image;
    store->retrieve_record(image.data());
    return rstrip(decode_activity(image).name);
  };
  std::vector<std::string> visited;
  // Stepping back from the first row puts the cursor before it, so the loop can begin with
  // move_next. The same step back after a delete keeps the walk from skipping a row: with ann
  // deleted the cursor returns to cid, and the next move_next lands on dan. Deleting dan returns
  // to cid again, and then bob follows.
  store->move_first();
  store->move_previous();
  for (store->move_next(); !store->at_end(); store->move_next()) {
    visited.push_back(current());
    if (visited.back() == "ann" || visited.back() == "dan" || visited.back() == "eve") {
      store->delete_record();
      store->move_previous();
    }
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"cid", "ann", "dan", "bob", "eve"}));
  // The last row deleted: a new row takes the rowid after the last one held.
  insert(*store, {"fay", 0, 0, 0, ' '});
  // With eve gone the highest rowid left is bob's 4, so fay gets 5, the number eve had.
  std::vector<std::string> kept;
  for (store->move_first(); !store->at_end(); store->move_next()) kept.push_back(current());
  EXPECT_EQ(kept, (std::vector<std::string>{"cid", "bob", "fay"}));
  // The walk ended past the last row, and one step back from there must land on that last row, not
  // on the one before it.
  store->move_previous();
  EXPECT_EQ(current(), "fay");
  store->move_previous();
  EXPECT_EQ(current(), "bob");
  store->close_table();
  // Rowids 2 and 3 stay as gaps: the file takes the numbers of the rows as they are and does not
  // renumber them. trim() removes the spaces that pad NAME to its width.
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'SELECT rowid, trim(NAME) FROM QOR ORDER BY rowid'"),
            "1|cid\n4|bob\n5|fay\n");
}

TEST_F(SqliteStoreTest, OtherToolsReadTheFile) {
  auto store = open();
  insert(*store, {"Ann Lee", 5, 3, 2, '*'});
  store->close_table();
  // The sixth column is index_key. It holds the name in upper case without trailing spaces, while
  // NAME keeps its spelling and its padding.
  EXPECT_EQ(shell("sqlite3 -separator '|' '" + path_ + "' 'SELECT * FROM QOR'"),
            name_key("Ann Lee") + "|5|3|2|*|ANN LEE\n");
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'PRAGMA integrity_check'"), "ok\n");
  EXPECT_TRUE(companions_gone());
}

// A first commit of many rows into a file that holds none builds the index
// after them: the file's index is whole, the same as inserting row by row
// makes it, and a second commit of the same size meets the index in place.
TEST_F(SqliteStoreTest, ManyRowsIntoAnEmptyFileLeaveAWholeIndex) {
  auto store = open();
  // Holding the changes makes the 3000 rows arrive in one commit. Without the hold, the commit
  // interval could split them, and the later part would meet a table that already has rows.
  store->hold_changes();
  for (int i = 0; i < 3000; ++i) insert(*store, {"caller " + std::to_string(i), i, 0, i, ' '});
  store->commit_changes();
  // The commit above ended the hold, so these rows follow the commit interval and are in the file
  // by the close at the latest.
  for (int i = 3000; i < 6000; ++i) insert(*store, {"caller " + std::to_string(i), i, 0, i, ' '});
  store->close_table();
  // SQLite's integrity check also compares indexes with their table, so an entry missing from the
  // index built after the rows would be reported here.
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'PRAGMA integrity_check'"), "ok\n");
  EXPECT_EQ(shell("sqlite3 '" + path_ +
                  "' \"SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'QOR'\""),
            "CREATE UNIQUE INDEX \"QOR_index\" ON \"QOR\"(\"index_key\")\n");
  // Row 4321 belongs to the second batch, which starts at 3000. Finding it by index_key shows that
  // keys were written for rows added after the index was in place.
  EXPECT_EQ(
      shell("sqlite3 '" + path_ + "' \"SELECT TOTLMSGS FROM QOR WHERE index_key = 'CALLER 4321'\""),
      "4321\n");
  auto again = open();
  EXPECT_EQ(rows(*again).size(), 6000u);
}

// New rows go into the file many a statement, among the updates and
// deletes of the same commit: every row lands whole under the rowid the
// copy gave it, whatever the number left over after the full statements.
TEST_F(SqliteStoreTest, NewRowsAmongChangesLandUnderTheirRowids) {
  for (int fresh : {1, 63, 64, 65, 200}) {
    SCOPED_TRACE(fresh);
    ::unlink(path_.c_str());
    // The file was just removed, so each pass starts numbering from 1: the ten old rows take
    // rowids 1 to 10 and the new ones go on from 11.
    auto store = open();
    for (int i = 0; i < 10; ++i) insert(*store, {"old " + std::to_string(i), i, 0, i, ' '});
    // Puts the old rows into the file first, so that the later update and delete apply to stored
    // rows and not to inserts that are still pending.
    store->commit_changes();
    store->hold_changes();
    // Row i carries 100 + i in TOTLMSGS and must land under rowid 11 + i. The query further down
    // counts only rows where both hold, so a misplaced row lowers the count. For 63 new rows it
    // expects rowids 11 to 73 and a sum of 6300 + 1953 = 8253. The cast of substr(NAME, 5) reads
    // the digits and ignores the padding after them.
    for (int i = 0; i < fresh; ++i) {
      insert(*store, {"new " + std::to_string(i), 100 + i, 0, 100 + i, ' '});
      // An update and a delete of older rows between the inserts.
      if (i == fresh / 2) {
        // Updates and deletes act on the current row, hence a seek before each. With a single new
        // row fresh / 2 is 0, so the two changes still happen, after that one insert.
        store->seek_equal(name_key("old 3"));
        store->update_record(encode_activity({"old 3", 33, 0, 33, '*'}).data());
        store->seek_equal(name_key("old 7"));
        store->delete_record();
      }
    }
    store->commit_changes();
    store->close_table();
    EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'PRAGMA integrity_check'"), "ok\n");
    // The copy numbers its new rows on from the last rowid, in the order
    // they were inserted.
    EXPECT_EQ(shell("sqlite3 '" + path_ +
                    "' \"SELECT count(*), min(rowid), max(rowid), sum(TOTLMSGS) FROM QOR"
                    " WHERE NAME LIKE 'new %' AND rowid = 11 + CAST(substr(NAME, 5) AS INTEGER)"
                    " AND TOTLMSGS = 100 + CAST(substr(NAME, 5) AS INTEGER)\""),
              std::to_string(fresh) + "|11|" + std::to_string(10 + fresh) + "|" +
                  std::to_string(100 * fresh + fresh * (fresh - 1) / 2) + "\n");
    // Each item is TOTLMSGS followed by FLAG: 33* is the updated row, 7 is missing because it was
    // deleted, and the others still end in their blank flag.
    EXPECT_EQ(
        shell("sqlite3 '" + path_ +
              "' \"SELECT group_concat(TOTLMSGS || FLAG, ',') FROM QOR WHERE NAME LIKE 'old %'"
              " ORDER BY rowid\""),
        "0 ,1 ,2 ,33*,4 ,5 ,6 ,8 ,9 \n");
    auto again = open();
    EXPECT_EQ(rows(*again).size(), static_cast<size_t>(9 + fresh));
  }
}

TEST_F(SqliteStoreTest, RowsWrittenByOtherToolsAreKeyedAtTheNextOpen) {
  // Creates the file with its table and index, so that the other tool has something to insert
  // into.
  open()->close_table();
  run_sql(path_,
          "INSERT INTO QOR(NAME, TOTLMSGS, CRMSGS, UNCRMSGS, FLAG) VALUES('bob', 9, 0, 9, ' ');"
          "INSERT INTO QOR VALUES('Cy', 4294967297, 0, 1, '', 'STALE');");
  // The first row was inserted with no index_key, the second with the wrong key STALE. Both seeks
  // below succeed only if the opening derives the keys from NAME and does not take the column as
  // it finds it.
  auto store = open();
  store->seek_equal(name_key("BOB"));
  ASSERT_FALSE(store->at_end());
  store->seek_equal(name_key("cy"));
  ASSERT_FALSE(store->at_end());
  ActivityImage image;
  store->retrieve_record(image.data());
  ActivityRecord cy = decode_activity(image);
  // Text padded with spaces to its width; integers cut to their low 32 bits.
  EXPECT_EQ(cy.name, name_key("Cy"));
  // The other tool stored an empty FLAG; padded to the width of one character it reads as a space.
  EXPECT_EQ(cy.flag, ' ');
  // 4294967297 is 2^32 + 1, so the low 32 bits hold 1.
  EXPECT_EQ(cy.totlmsgs, 1);
  store->close_table();
}

TEST_F(SqliteStoreTest, CloseAfterAFailureKeepsTheChangesBeforeIt) {
  auto store = open();
  insert(*store, {"ann", 0, 0, 0, ' '});
  insert(*store, {"bob", 0, 0, 0, ' '});
  // ANN and ann have the same key in the unique index. The refused insert must neither leave a row
  // behind nor stop the close from writing the two rows before it.
  EXPECT_EQ(code_of([&] { insert(*store, {"ANN", 0, 0, 0, ' '}); }), ErrorCode::kDuplicateValue);
  store->close_table();
  store->close_table();  // closing twice does nothing
  EXPECT_TRUE(companions_gone());
  auto again = open();
  EXPECT_EQ(rows(*again).size(), 2u);
}

TEST_F(SqliteStoreTest, SecondIndexCreationChangesNothing) {
  auto store = open();
  insert(*store, {"ann", 0, 0, 0, ' '});
  store->create_index(kActivityIndexName, true, "name");
  // The name differs from the existing index only in letter case, so it counts as the same index
  // and the other column is ignored. The seek by name after set_index shows that the index still
  // runs over the names.
  store->create_index("INDEX", true, "FLAG");
  store->set_index("Index");
  store->seek_equal(name_key("Ann"));
  EXPECT_FALSE(store->at_end());
  store->close_table();
  // isam_indexes is where the store records its indexes in the file. A count of 1 shows that
  // neither repeated call added an entry.
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'SELECT count(*) FROM isam_indexes'"), "1\n");
}

// Failures of the file and of the names and layouts given.
struct OpenCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // characters that GoogleTest accepts in a name, such as letters and digits.
  const char* name;
  // Makes the file that the store will meet. Null means that the case starts with no file at all.
  std::function<void(const std::string& path)> prepare;
  // Runs inside code_of, which looks at the error raised. Calls before the one under test have to
  // succeed, or the case would report their code instead.
  std::function<void(TableStore& store, const std::string& path)> act;
  ErrorCode code;
};

// Gives the activity layout with one column changed, counted from zero. The index is not checked
// here, so it must lie within the layout.
Layout with_type(size_t column, ColumnType type, int width) {
  Layout layout = activity_layout();
  layout[column].type = type;
  layout[column].width = width;
  return layout;
}

// Has the signature of OpenCase::act, so the cases whose failure is the opening itself can name it
// directly.
void open_activity(TableStore& store, const std::string& path) {
  store.open_table(path, kActivityTableName, activity_layout());
}

// Closes the store before returning, so the case can alter or reopen a finished file that nobody
// holds open.
void make_table(const std::string& path, const Layout& layout) {
  auto store = make_sqlite_store();
  store->open_table(path, kActivityTableName, layout);
  store->create_index(kActivityIndexName, true, "name");
  store->close_table();
}

// The row count makes the file long enough for damage in its middle. Names of about eleven
// characters times 3000 already exceed 30000 bytes, well past the range that DamagedPage
// overwrites.
void make_many_rows(const std::string& path) {
  auto store = make_sqlite_store();
  store->open_table(path, kActivityTableName, activity_layout());
  store->create_index(kActivityIndexName, true, "name");
  for (int i = 0; i < 3000; ++i) {
    ActivityImage image = new_activity_image("caller " + std::to_string(i));
    store->insert_record(image.data());
  }
  store->close_table();
}

const OpenCase kOpenCases[] = {
    {"TextFile", [](const std::string& p) { write_file(p, "not a table file\r\n"); }, open_activity,
     ErrorCode::kDatabaseNeedsRepair},
    {"TruncatedDatabase",
     [](const std::string& p) {
       make_many_rows(p);
       // Half the file is cut off, but the SQLite header at its start survives. Unlike the text
       // file, this one still looks like a database, and the damage lies in the missing pages.
       ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(read_file(p).size() / 2)), 0);
     },
     open_activity, ErrorCode::kDatabaseNeedsRepair},
    {"DamagedPage",
     [](const std::string& p) {
       make_many_rows(p);
       std::string bytes = read_file(p);
       // Overwrites bytes 12288 to 20479 and leaves the start of the file, with its header, as it
       // was. The length stays the same, so only the content can give the damage away.
       for (size_t i = 4096 * 3; i < 4096 * 5; ++i) bytes[i] = '\x55';
       write_file(p, bytes);
     },
     open_activity, ErrorCode::kDatabaseNeedsRepair},
    {"StoredIntegerWhereLayoutHasText",
     [](const std::string& p) { make_table(p, with_type(1, ColumnType::kText, 4)); }, open_activity,
     ErrorCode::kTypeMismatch},
    {"StoredTextOfOtherWidth",
     [](const std::string& p) { make_table(p, with_type(0, ColumnType::kText, 30)); },
     open_activity, ErrorCode::kTypeMismatch},
    {"StoredTableWithFewerColumns",
     [](const std::string& p) {
       // The stored table lacks the last column of the layout that the case then opens it with.
       Layout layout = activity_layout();
       layout.pop_back();
       make_table(p, layout);
     },
     open_activity, ErrorCode::kInvalidColumn},
    {"ForeignTableWithOtherTypes",
     [](const std::string& p) {
       // The table is named in lower case and still meets the type check, not the table-not-found
       // error: SQLite compares table names without regard to case. TOTLMSGS is declared TEXT
       // where the layout has an integer.
       run_sql(p,
               "CREATE TABLE qor(NAME TEXT, TOTLMSGS TEXT, CRMSGS INTEGER, UNCRMSGS INTEGER,"
               " FLAG TEXT)");
     },
     open_activity, ErrorCode::kTypeMismatch},
    {"ForeignTableWithoutAColumn",
     [](const std::string& p) { run_sql(p, "CREATE TABLE QOR(NAME TEXT, TOTLMSGS INTEGER)"); },
     open_activity, ErrorCode::kInvalidColumn},
    {"DroppedTable",
     [](const std::string& p) {
       // Dropping the table leaves the store's own isam_indexes table in the file. The opening
       // must then report the missing table, whereas in a new file it creates one.
       make_table(p, activity_layout());
       run_sql(p, "DROP TABLE QOR");
     },
     open_activity, ErrorCode::kTableNotFound},
    {"MissingDirectory", nullptr,
     [](TableStore& s, const std::string& p) {
       // The directory is never created, and the store is expected to report this instead of
       // making it.
       s.open_table(p + ".d/msgact.ism", kActivityTableName, activity_layout());
     },
     ErrorCode::kPathNotFound},
    {"EmptyTableName", nullptr,
     [](TableStore& s, const std::string& p) { s.open_table(p, "", activity_layout()); },
     ErrorCode::kInvalidName},
    {"TableNameOf31", nullptr,
     [](TableStore& s, const std::string& p) {
       s.open_table(p, std::string(31, 'T'), activity_layout());
     },
     ErrorCode::kInvalidName},
    {"EmptyIndexName", nullptr,
     [](TableStore& s, const std::string& p) {
       open_activity(s, p);
       s.create_index("", true, "name");
     },
     ErrorCode::kInvalidName},
    {"IndexOnMissingColumn", nullptr,
     [](TableStore& s, const std::string& p) {
       open_activity(s, p);
       s.create_index("index", true, "nick");
     },
     ErrorCode::kInvalidColumn},
    {"SetMissingIndex", nullptr,
     [](TableStore& s, const std::string& p) {
       open_activity(s, p);
       s.set_index("index");
     },
     ErrorCode::kIndexNotFound},
    {"DuplicateNamesBlockTheIndex",
     [](const std::string& p) {
       // The two names share a key, since case and trailing spaces do not count. They can both be
       // stored only because no index exists yet. Closing here means that create_index later meets
       // the duplicates as rows read from the file.
       auto store = make_sqlite_store();
       store->open_table(p, kActivityTableName, activity_layout());
       for (const char* name : {"ann", "ANN "}) {
         ActivityImage image = new_activity_image(name);
         store->insert_record(image.data());
       }
       store->close_table();
     },
     [](TableStore& s, const std::string& p) {
       open_activity(s, p);
       s.create_index("index", true, "name");
     },
     ErrorCode::kDuplicateValue},
};

class OpenFailureTest : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenFailureTest, RaisesTheStoresMessage) {
  TempDir dir;
  std::string path = dir.file(kActivityFile);
  if (GetParam().prepare) GetParam().prepare(path);
  // Taken after prepare and before the store touches the file, so any difference later is the
  // store's doing. The comparison is limited to two codes because in other cases the opening
  // succeeds and may create the table before the failing call.
  std::string before = path_exists(path) ? read_file(path) : std::string();
  auto store = make_sqlite_store();
  EXPECT_EQ(code_of([&] { GetParam().act(*store, path); }), GetParam().code);
  // Closing has to work whether act failed while opening or after it. It comes before the file
  // checks so that anything the store wrote on closing is seen by them.
  store->close_table();
  // The failure loses nothing: a damaged or foreign file stays as it was.
  if (GetParam().code == ErrorCode::kDatabaseNeedsRepair ||
      GetParam().code == ErrorCode::kTypeMismatch) {
    EXPECT_EQ(read_file(path), before);
  }
  // This holds for every case, including those where no file existed.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(path_exists(path + suffix));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, OpenFailureTest, testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<OpenCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SqliteStoreTest, FailedIndexCreationLeavesTheTableUsable) {
  {
    auto store = make_sqlite_store();
    // No index exists at this point, so ann and Ann are both accepted although their keys are
    // equal.
    store->open_table(path_, kActivityTableName, activity_layout());
    insert(*store, {"ann", 1, 0, 1, ' '});
    insert(*store, {"Ann", 2, 0, 2, ' '});
    EXPECT_EQ(code_of([&] { store->create_index("index", true, "name"); }),
              ErrorCode::kDuplicateValue);
    // The failed creation must leave no half-made index behind: its name is still unknown to the
    // store.
    EXPECT_EQ(code_of([&] { store->set_index("index"); }), ErrorCode::kIndexNotFound);
    // Without an index, walks follow the order of insertion.
    std::vector<ActivityRecord> got = rows(*store);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].totlmsgs, 2);
    store->close_table();
  }
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'SELECT count(*) FROM QOR'"), "2\n");
}

TEST_F(SqliteStoreTest, DiskFull) {
  std::string small = dir_.file("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  // Declared before the stores, so it is destroyed after them and they never outlive the file
  // system they use. Where mounting is not possible the test is skipped, not failed.
  test::ScopedMount disk = test::ScopedMount::tmpfs(small, 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  std::string path = small + "/" + kActivityFile;
  // With an interval of zero a commit is due at every operation, so the full disk is met inside
  // the insert loop and not first at the close.
  auto store = make_sqlite_store(SqliteStoreOptions{std::chrono::milliseconds(0)});
  store->open_table(path, kActivityTableName, activity_layout());
  store->create_index(kActivityIndexName, true, "name");
  store->set_index(kActivityIndexName);
  int inserted = 0;
  ErrorCode code = code_of([&] {
    // Only the exception ends this loop. The counter goes up after an insert has returned, so it
    // does not include the one that failed.
    for (;; ++inserted) {
      ActivityImage image = new_activity_image("caller number " + std::to_string(inserted));
      store->insert_record(image.data());
    }
  });
  EXPECT_EQ(code, ErrorCode::kDiskFull);
  // The close may succeed or fail, depending on what is still pending and how much space is left.
  // If it fails, a full disk is the only error accepted.
  try {
    store->close_table();
  } catch (const QorError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kDiskFull);
  }
  // What was committed before the disk filled up is intact.
  auto again = make_sqlite_store();
  again->open_table(path, kActivityTableName, activity_layout());
  // Works without create_index because the index was stored in the file along with the table.
  again->set_index(kActivityIndexName);
  int count = 0;
  for (again->move_first(); !again->at_end(); again->move_next()) ++count;
  // The lower bound shows that commits did happen before the disk filled. The upper bound shows
  // that the file holds no more rows than there were successful inserts.
  EXPECT_GT(count, 100);
  EXPECT_LE(count, inserted);
  again->close_table();
}

// Changes the store holds in memory until a commit: what the file shows
// after the close, both to the next open and to another SQLite tool.
struct PendingCase {
  const char* name;
  // Runs on a table whose two rows, ann and bob, have been committed, with no commit by time until
  // the close.
  std::function<void(TableStore& store)> act;
  std::vector<ActivityRecord> expected;  // in index order
};

void seek(TableStore& store, const char* name) {
  store.seek_equal(name_key(name));
  ASSERT_FALSE(store.at_end()) << name;
}

// Reads the whole record and changes only the name, so the counts and the flag travel with the row
// to its new key. The cursor must already be on the row.
void rename_current(TableStore& store, const char* name) {
  ActivityImage image;
  store.retrieve_record(image.data());
  ActivityRecord r = decode_activity(image);
  r.name = name;
  store.update_record(encode_activity(r).data());
}

void put(TableStore& store, const ActivityRecord& r) {
  store.insert_record(encode_activity(r).data());
}

// The expected rows are those of the store after the last step, whatever order of writes the
// commit chooses. Several cases pass through states that the unique index of the file would refuse
// if the changes were written in the wrong order.
const PendingCase kPendingCases[] = {
    {"InsertThenDelete",
     [](TableStore& s) {
       put(s, {"cy", 1, 0, 1, ' '});
       seek(s, "cy");
       s.delete_record();
     },
     {{"ann", 1, 1, 0, ' '}, {"bob", 2, 2, 0, ' '}}},
    {"DeleteThenInsertTheSameName",
     [](TableStore& s) {
       // bob and BOB share one key, so the file can take the new row only once the old one is
       // gone.
       seek(s, "bob");
       s.delete_record();
       put(s, {"BOB", 7, 0, 7, '*'});
     },
     {{"ann", 1, 1, 0, ' '}, {"BOB", 7, 0, 7, '*'}}},
    {"RekeyThenInsertTheOldName",
     [](TableStore& s) {
       // The renamed row keeps its counts 1, 1, 0 under cid, and the new ann starts with 5. The
       // old key has to be released before the new row can claim it.
       seek(s, "ann");
       rename_current(s, "cid");
       put(s, {"ann", 5, 0, 5, ' '});
     },
     {{"ann", 5, 0, 5, ' '}, {"bob", 2, 2, 0, ' '}, {"cid", 1, 1, 0, ' '}}},
    {"NamesSwappedThroughAThird",
     [](TableStore& s) {
       // Over the whole case the first row goes from ann to bob and the second from bob to ann;
       // tmp is never a final name. Writing either final name while the other row still holds it
       // would break the unique index.
       seek(s, "ann");
       rename_current(s, "tmp");
       seek(s, "bob");
       rename_current(s, "ann");
       seek(s, "tmp");
       rename_current(s, "bob");
     },
     {{"ann", 2, 2, 0, ' '}, {"bob", 1, 1, 0, ' '}}},
    {"OtherLetterCaseIsWrittenAsGiven",
     [](TableStore& s) {
       // The key stays ANN, so only the spelling changes. A commit that compared keys alone would
       // miss it.
       seek(s, "ann");
       rename_current(s, "ANN");
     },
     {{"ANN", 1, 1, 0, ' '}, {"bob", 2, 2, 0, ' '}}},
    {"WalkDeletingEveryOther",
     [](TableStore& s) {
       for (const char* name : {"cy", "dee", "ed"}) put(s, {name, 3, 0, 3, ' '});
       bool drop = true;
       s.move_first();
       s.move_previous();
       // The continue still runs the toggle in the loop header, so rows alternate: ann goes, bob
       // stays, cy goes, dee stays, ed goes. After each delete the step back lets move_next reach
       // the following row.
       for (s.move_next(); !s.at_end(); s.move_next(), drop = !drop) {
         if (!drop) continue;
         s.delete_record();
         s.move_previous();
       }
     },
     {{"bob", 2, 2, 0, ' '}, {"dee", 3, 0, 3, ' '}}},
    {"DeleteEveryRowThenInsert",
     [](TableStore& s) {
       // Starts again from the first row after each delete, so the loop does not depend on where a
       // delete leaves the cursor. It ends when the table is empty.
       for (s.move_first(); !s.at_end(); s.move_first()) s.delete_record();
       put(s, {"zed", 4, 4, 0, ' '});
     },
     {{"zed", 4, 4, 0, ' '}}},
};

class PendingChangesTest : public testing::TestWithParam<PendingCase> {};

TEST_P(PendingChangesTest, CloseWritesTheStateOfTheLastOperation) {
  TempDir dir;
  const std::string path = dir.file(kActivityFile);
  auto open_long = [&] {
    // An interval of one hour keeps timed commits out of the test: the file is written only by
    // commit_changes and by the close.
    auto store = make_sqlite_store(SqliteStoreOptions{std::chrono::hours(1)});
    store->open_table(path, kActivityTableName, activity_layout());
    store->create_index(kActivityIndexName, true, "name");
    store->set_index(kActivityIndexName);
    return store;
  };
  {
    auto store = open_long();
    put(*store, {"ann", 1, 1, 0, ' '});
    put(*store, {"bob", 2, 2, 0, ' '});
    store->commit_changes();
    GetParam().act(*store);
    store->close_table();
  }
  // A new store reads everything from the file, so nothing can come from the memory of the one
  // that made the changes.
  auto store = open_long();
  std::vector<ActivityRecord> got;
  ActivityImage image;
  for (store->move_first(); !store->at_end(); store->move_next()) {
    store->retrieve_record(image.data());
    got.push_back(decode_activity(image));
  }
  store->close_table();
  // Has to stop the test on a mismatch, because the loop below uses one index for both vectors.
  ASSERT_EQ(got.size(), GetParam().expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const ActivityRecord& want = GetParam().expected[i];
    EXPECT_EQ(got[i].name, name_key(want.name)) << i;
    EXPECT_EQ(got[i].totlmsgs, want.totlmsgs) << i;
    EXPECT_EQ(got[i].crmsgs, want.crmsgs) << i;
    EXPECT_EQ(got[i].uncrmsgs, want.uncrmsgs) << i;
    EXPECT_EQ(got[i].flag, want.flag) << i;
  }
  // The key column is in step with every name, as another tool finds it.
  EXPECT_EQ(shell("sqlite3 '" + path +
                  "' \"SELECT count(*) FROM QOR WHERE index_key IS NOT "
                  "upper(rtrim(NAME, ' '))\""),
            "0\n");
  EXPECT_EQ(shell("sqlite3 '" + path + "' 'PRAGMA integrity_check'"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Changes, PendingChangesTest, testing::ValuesIn(kPendingCases),
                         [](const testing::TestParamInfo<PendingCase>& info) {
                           return std::string(info.param.name);
                         });

// A commit that fails raises its error from the operation that asked for
// it; the file keeps the last commit whole, and the close leaves no
// companion file.
TEST_F(SqliteStoreTest, FailedCommitKeepsTheLastCommittedState) {
  std::string small = dir_.file("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  test::ScopedMount disk = test::ScopedMount::tmpfs(small, 512 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string path = small + "/" + kActivityFile;
  auto store = make_sqlite_store(SqliteStoreOptions{std::chrono::hours(1)});
  store->open_table(path, kActivityTableName, activity_layout());
  store->create_index(kActivityIndexName, true, "name");
  store->set_index(kActivityIndexName);
  for (int i = 0; i < 200; ++i) insert(*store, {"caller " + std::to_string(i), i, 0, i, ' '});
  store->commit_changes();
  // The rest of the disk taken by another file.
  {
    // Each block is flushed at once. Otherwise fwrite would only fill the stdio buffer, and the
    // loop could go on after the disk had run out.
    std::string block(4096, 'x');
    FILE* filler = std::fopen((small + "/filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  // These rows carry 1 and 0 in TOTLMSGS and UNCRMSGS, while the committed ones have equal values.
  // The last loop of the test can therefore tell a row of the failed commit from a committed one.
  for (int i = 200; i < 2000; ++i) insert(*store, {"caller " + std::to_string(i), 1, 1, 0, ' '});
  // A row from the committed 200. If the failed commit had left its delete in the file, the final
  // count would be 199.
  store->seek_equal(name_key("caller 7"));
  store->delete_record();
  EXPECT_EQ(code_of([&] { store->commit_changes(); }), ErrorCode::kDiskFull);
  // The copy still holds the changes the file could not take.
  store->seek_equal(name_key("caller 1999"));
  EXPECT_FALSE(store->at_end());
  // The filler still takes up the space, so the close tries to write the pending changes and fails
  // in the same way. It must still clean up the journal.
  EXPECT_EQ(code_of([&] { store->close_table(); }), ErrorCode::kDiskFull);
  EXPECT_FALSE(path_exists(path + "-journal"));
  ASSERT_EQ(::unlink((small + "/filler").c_str()), 0);

  auto again = make_sqlite_store();
  again->open_table(path, kActivityTableName, activity_layout());
  again->set_index(kActivityIndexName);
  std::vector<ActivityRecord> got = rows(*again);
  again->close_table();
  ASSERT_EQ(got.size(), 200u);
  for (const ActivityRecord& r : got) EXPECT_EQ(r.totlmsgs, r.uncrmsgs) << r.name;
}

// Another program that changes the file while the store is open: its
// changes are read in at the next commit and kept beside the store's own.
TEST_F(SqliteStoreTest, ChangesOfAnotherProgramAreReadAtTheNextCommit) {
  auto store = open();
  insert(*store, {"ann", 1, 0, 1, ' '});
  insert(*store, {"bob", 2, 0, 2, ' '});
  store->commit_changes();
  // The highest rowid so far is 2, so dee gets 3 in the file, which is also the next number in the
  // store's own copy. Both dee and the cy inserted below must survive.
  run_sql(path_,
          "UPDATE QOR SET TOTLMSGS = 9, UNCRMSGS = 9 WHERE NAME LIKE 'ann%';"
          "INSERT INTO QOR VALUES('dee', 4, 0, 4, ' ', 'DEE');");
  insert(*store, {"cy", 3, 0, 3, ' '});
  store->seek_equal(name_key("bob"));
  store->delete_record();
  store->commit_changes();
  std::vector<ActivityRecord> got = rows(*store);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, name_key("ann"));
  EXPECT_EQ(got[0].totlmsgs, 9);
  EXPECT_EQ(got[1].name, name_key("cy"));
  EXPECT_EQ(got[2].name, name_key("dee"));
  store->close_table();
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'SELECT count(*) FROM QOR'"), "3\n");
}

// Another program deletes a row the store has changed and gives its rowid
// to another name: the store's change goes to the row of its own name (a
// new one when none holds it now), and the other name keeps its row.
TEST_F(SqliteStoreTest, ChangeOfARowWhoseRowidAnotherProgramReusedGoesToItsName) {
  // Each script first deletes rowid 2, which is bob and the highest. SQLite gives the next row one
  // more than the highest rowid left, so cy gets 2. A BOB inserted after it gets 3. The keys are
  // left NULL, which a unique index allows for several rows.
  struct Case {
    std::string label;
    std::string sql;  // run by the other program once the store has changed bob
    bool store_deletes;
    std::vector<std::pair<std::string, int>> expected;  // name, TOTLMSGS
  } cases[] = {
      {"another name takes the rowid",
       "DELETE FROM QOR WHERE rowid = 2; INSERT INTO QOR VALUES('cy', 7, 0, 7, ' ', NULL);",
       false,
       {{"ann", 1}, {"bob", 5}, {"cy", 7}}},
      {"another name takes the rowid of a deleted row",
       "DELETE FROM QOR WHERE rowid = 2; INSERT INTO QOR VALUES('cy', 7, 0, 7, ' ', NULL);",
       true,
       {{"ann", 1}, {"cy", 7}}},
      {"the name comes back under a later rowid",
       "DELETE FROM QOR WHERE rowid = 2; INSERT INTO QOR VALUES('cy', 7, 0, 7, ' ', NULL);"
       "INSERT INTO QOR VALUES('BOB', 8, 0, 8, ' ', NULL);",
       false,
       {{"ann", 1}, {"bob", 5}, {"cy", 7}}},
      {"the name comes back and the store deletes it",
       "DELETE FROM QOR WHERE rowid = 2; INSERT INTO QOR VALUES('cy', 7, 0, 7, ' ', NULL);"
       "INSERT INTO QOR VALUES('BOB', 8, 0, 8, ' ', NULL);",
       true,
       {{"ann", 1}, {"cy", 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(path_.c_str());
    auto store = open();
    insert(*store, {"ann", 1, 0, 1, ' '});
    insert(*store, {"bob", 2, 0, 2, ' '});
    // Gives bob rowid 2 in the file before the other program acts on that number.
    store->commit_changes();
    store->seek_equal(name_key("bob"));
    if (c.store_deletes) {
      store->delete_record();
    } else {
      store->update_record(encode_activity({"bob", 5, 0, 5, ' '}).data());
    }
    // Must run between the store's change and its commit, so that the commit finds a rowid that no
    // longer belongs to bob.
    run_sql(path_, c.sql);
    // The commit also has to fill in the keys left NULL. The last query relies on this:
    // count(DISTINCT index_key) skips NULLs, so it equals count(*) only when every row has a key
    // and no two are the same.
    store->commit_changes();
    std::vector<ActivityRecord> got = rows(*store);
    store->close_table();
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(rstrip(got[i].name), c.expected[i].first);
      EXPECT_EQ(got[i].totlmsgs, c.expected[i].second) << got[i].name;
    }
    // What another tool finds: one row per name, each key in step.
    EXPECT_EQ(
        shell("sqlite3 '" + path_ + "' 'SELECT count(*), count(DISTINCT index_key) FROM QOR'"),
        std::to_string(c.expected.size()) + "|" + std::to_string(c.expected.size()) + "\n");
  }
}

// A row changed and changed back before the commit is not written: another
// program's change to it meanwhile is kept.
TEST_F(SqliteStoreTest, RowChangedBackIsNotWritten) {
  auto store = open();
  insert(*store, {"ann", 1, 0, 1, ' '});
  store->commit_changes();
  store->seek_equal(name_key("ann"));
  store->update_record(encode_activity({"ann", 5, 0, 5, '*'}).data());
  // Brings the record back to exactly what was committed. Both updates act on the row found by the
  // single seek above.
  store->update_record(encode_activity({"ann", 1, 0, 1, ' '}).data());
  // If the store wrote its unchanged row anyway, the final query would show 1 and not 9.
  run_sql(path_, "UPDATE QOR SET TOTLMSGS = 9, UNCRMSGS = 9 WHERE NAME LIKE 'ann%';");
  store->commit_changes();
  store->close_table();
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'SELECT TOTLMSGS FROM QOR'"), "9\n");
}

// Held changes reach the file only at the commit that ends the hold; a
// close while they are held leaves the file as it was, byte for byte.
TEST_F(SqliteStoreTest, HeldChangesWaitForTheCommitAndAreDroppedByAClose) {
  {
    auto store = open();
    insert(*store, {"ann", 1, 0, 1, ' '});
    store->close_table();
  }
  // Read after the close, so it is the finished file that all later comparisons refer to.
  const std::string before = read_file(path_);
  // The zero interval makes the hold do all the work: without it, the next operation would already
  // commit.
  auto store = make_sqlite_store(SqliteStoreOptions{std::chrono::milliseconds(0)});
  store->open_table(path_, kActivityTableName, activity_layout());
  store->create_index(kActivityIndexName, true, "name");
  store->set_index(kActivityIndexName);
  EXPECT_EQ(read_file(path_), before) << "the opening changed the file";
  store->hold_changes();
  insert(*store, {"bob", 2, 0, 2, ' '});
  store->seek_equal(name_key("ann"));
  store->update_record(encode_activity({"ann", 3, 0, 3, ' '}).data());
  store->seek_equal(name_key("bob"));  // a commit would be due before every operation
  EXPECT_EQ(read_file(path_), before);
  store->close_table();
  EXPECT_EQ(read_file(path_), before);
  EXPECT_TRUE(companions_gone());

  // The same store object is opened again after its close. The dropped changes must not come back:
  // the insert of bob below would otherwise be a duplicate.
  store->open_table(path_, kActivityTableName, activity_layout());
  store->set_index(kActivityIndexName);
  store->hold_changes();
  insert(*store, {"bob", 2, 0, 2, ' '});
  store->commit_changes();
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'SELECT count(*) FROM QOR'"), "2\n");
  // The hold has ended: the next changes follow the commit interval again.
  insert(*store, {"cy", 3, 0, 3, ' '});
  // The insert alone leaves cy pending. This seek is the next operation, and with a zero interval
  // the commit falls due there, so the count of 3 is seen while the store is still open.
  store->seek_equal(name_key("cy"));
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'SELECT count(*) FROM QOR'"), "3\n");
  store->close_table();
}

TEST_F(SqliteStoreTest, ReadOnlyFileIsPermissionDenied) {
  // Made through the writable path first, so the opening through the read-only view meets a valid
  // file and can fail only for lack of write access.
  make_table(path_, activity_layout());
  std::string view = dir_.file("view");
  ASSERT_EQ(::mkdir(view.c_str(), 0755), 0);
  // A read-only mount refuses writes from every user, whereas permission bits on the file would
  // not stop root.
  test::ScopedMount mount = test::ScopedMount::read_only_bind(dir_.path(), view);
  if (!mount.mounted()) GTEST_SKIP() << mount.reason();
  auto store = make_sqlite_store();
  EXPECT_EQ(code_of([&] {
              store->open_table(view + "/" + kActivityFile, kActivityTableName, activity_layout());
            }),
            ErrorCode::kPermissionDenied);
  // The same error is expected when the file does not exist and would have to be created.
  EXPECT_EQ(
      code_of([&] { store->open_table(view + "/new.ism", kActivityTableName, activity_layout()); }),
      ErrorCode::kPermissionDenied);
}

}  // namespace
}  // namespace qor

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
#include "driver/failure.h"
#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::path_exists;
using test::read_file;
using test::rstrip;
using test::TempDir;
using test::write_file;

ErrorCode code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QorError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no failure";
  return ErrorCode::kIllegalFunctionCall;
}

// Runs SQL on a file the way another SQLite tool would.
void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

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
  std::unique_ptr<TableStore> open(const Layout& layout = activity_layout()) {
    auto store = make_sqlite_store();
    store->open_table(path_, kActivityTableName, layout);
    store->create_index(kActivityIndexName, true, "name");
    store->set_index(kActivityIndexName);
    return store;
  }
  void insert(TableStore& store, const ActivityRecord& r) {
    store.insert_record(encode_activity(r).data());
  }
  std::vector<ActivityRecord> rows(TableStore& store) {
    std::vector<ActivityRecord> out;
    ActivityImage image;
    for (store.move_first(); !store.at_end(); store.move_next()) {
      store.retrieve_record(image.data());
      out.push_back(decode_activity(image));
    }
    return out;
  }
  bool companions_gone() const {
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      if (path_exists(path_ + suffix)) return false;
    return true;
  }

  TempDir dir_;
  std::string path_ = dir_.file(kActivityFile);
};

TEST_F(SqliteStoreTest, RowsStayOnDiskInTheirFirstSpelling) {
  {
    auto store = open();
    insert(*store, {"john smith", 3, 1, 2, ' '});
    insert(*store, {"Ann", -2, 32767, -32769, '*'});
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

TEST_F(SqliteStoreTest, OtherToolsReadTheFile) {
  auto store = open();
  insert(*store, {"Ann Lee", 5, 3, 2, '*'});
  store->close_table();
  EXPECT_EQ(shell("sqlite3 -separator '|' '" + path_ + "' 'SELECT * FROM QOR'"),
            name_key("Ann Lee") + "|5|3|2|*|ANN LEE\n");
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'PRAGMA integrity_check'"), "ok\n");
  EXPECT_TRUE(companions_gone());
}

TEST_F(SqliteStoreTest, RowsWrittenByOtherToolsAreKeyedAtTheNextOpen) {
  open()->close_table();
  run_sql(path_,
          "INSERT INTO QOR(NAME, TOTLMSGS, CRMSGS, UNCRMSGS, FLAG) VALUES('bob', 9, 0, 9, ' ');"
          "INSERT INTO QOR VALUES('Cy', 4294967297, 0, 1, '', 'STALE');");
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
  EXPECT_EQ(cy.flag, ' ');
  EXPECT_EQ(cy.totlmsgs, 1);
  store->close_table();
}

TEST_F(SqliteStoreTest, CloseAfterAFailureKeepsTheChangesBeforeIt) {
  auto store = open();
  insert(*store, {"ann", 0, 0, 0, ' '});
  insert(*store, {"bob", 0, 0, 0, ' '});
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
  store->create_index("INDEX", true, "FLAG");
  store->set_index("Index");
  store->seek_equal(name_key("Ann"));
  EXPECT_FALSE(store->at_end());
  store->close_table();
  EXPECT_EQ(shell("sqlite3 '" + path_ + "' 'SELECT count(*) FROM isam_indexes'"), "1\n");
}

// Failures of the file and of the names and layouts given.
struct OpenCase {
  const char* name;
  std::function<void(const std::string& path)> prepare;
  std::function<void(TableStore& store, const std::string& path)> act;
  ErrorCode code;
};

Layout with_type(size_t column, ColumnType type, int width) {
  Layout layout = activity_layout();
  layout[column].type = type;
  layout[column].width = width;
  return layout;
}

void open_activity(TableStore& store, const std::string& path) {
  store.open_table(path, kActivityTableName, activity_layout());
}

void make_table(const std::string& path, const Layout& layout) {
  auto store = make_sqlite_store();
  store->open_table(path, kActivityTableName, layout);
  store->create_index(kActivityIndexName, true, "name");
  store->close_table();
}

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
    {"TextFile", [](const std::string& p) { write_file(p, "not a table file\r\n"); },
     open_activity, ErrorCode::kDatabaseNeedsRepair},
    {"TruncatedDatabase",
     [](const std::string& p) {
       make_many_rows(p);
       ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(read_file(p).size() / 2)), 0);
     },
     open_activity, ErrorCode::kDatabaseNeedsRepair},
    {"DamagedPage",
     [](const std::string& p) {
       make_many_rows(p);
       std::string bytes = read_file(p);
       for (size_t i = 4096 * 3; i < 4096 * 5; ++i) bytes[i] = '\x55';
       write_file(p, bytes);
     },
     open_activity, ErrorCode::kDatabaseNeedsRepair},
    {"StoredIntegerWhereLayoutHasText",
     [](const std::string& p) { make_table(p, with_type(1, ColumnType::kText, 4)); },
     open_activity, ErrorCode::kTypeMismatch},
    {"StoredTextOfOtherWidth",
     [](const std::string& p) { make_table(p, with_type(0, ColumnType::kText, 30)); },
     open_activity, ErrorCode::kTypeMismatch},
    {"StoredTableWithFewerColumns",
     [](const std::string& p) {
       Layout layout = activity_layout();
       layout.pop_back();
       make_table(p, layout);
     },
     open_activity, ErrorCode::kInvalidColumn},
    {"ForeignTableWithOtherTypes",
     [](const std::string& p) {
       run_sql(p, "CREATE TABLE qor(NAME TEXT, TOTLMSGS TEXT, CRMSGS INTEGER, UNCRMSGS INTEGER,"
                  " FLAG TEXT)");
     },
     open_activity, ErrorCode::kTypeMismatch},
    {"ForeignTableWithoutAColumn",
     [](const std::string& p) { run_sql(p, "CREATE TABLE QOR(NAME TEXT, TOTLMSGS INTEGER)"); },
     open_activity, ErrorCode::kInvalidColumn},
    {"DroppedTable",
     [](const std::string& p) {
       make_table(p, activity_layout());
       run_sql(p, "DROP TABLE QOR");
     },
     open_activity, ErrorCode::kTableNotFound},
    {"MissingDirectory", nullptr,
     [](TableStore& s, const std::string& p) {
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
  std::string before = path_exists(path) ? read_file(path) : std::string();
  auto store = make_sqlite_store();
  EXPECT_EQ(code_of([&] { GetParam().act(*store, path); }), GetParam().code);
  store->close_table();
  // The failure loses nothing: a damaged or foreign file stays as it was.
  if (GetParam().code == ErrorCode::kDatabaseNeedsRepair ||
      GetParam().code == ErrorCode::kTypeMismatch) {
    EXPECT_EQ(read_file(path), before);
  }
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
    store->open_table(path_, kActivityTableName, activity_layout());
    insert(*store, {"ann", 1, 0, 1, ' '});
    insert(*store, {"Ann", 2, 0, 2, ' '});
    EXPECT_EQ(code_of([&] { store->create_index("index", true, "name"); }),
              ErrorCode::kDuplicateValue);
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
  test::ScopedMount disk = test::ScopedMount::tmpfs(small, 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  std::string path = small + "/" + kActivityFile;
  auto store = make_sqlite_store(SqliteStoreOptions{std::chrono::milliseconds(0)});
  store->open_table(path, kActivityTableName, activity_layout());
  store->create_index(kActivityIndexName, true, "name");
  store->set_index(kActivityIndexName);
  int inserted = 0;
  ErrorCode code = code_of([&] {
    for (;; ++inserted) {
      ActivityImage image = new_activity_image("caller number " + std::to_string(inserted));
      store->insert_record(image.data());
    }
  });
  EXPECT_EQ(code, ErrorCode::kDiskFull);
  try {
    store->close_table();
  } catch (const QorError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kDiskFull);
  }
  // What was committed before the disk filled up is intact.
  auto again = make_sqlite_store();
  again->open_table(path, kActivityTableName, activity_layout());
  again->set_index(kActivityIndexName);
  int count = 0;
  for (again->move_first(); !again->at_end(); again->move_next()) ++count;
  EXPECT_GT(count, 100);
  EXPECT_LE(count, inserted);
  again->close_table();
}

TEST_F(SqliteStoreTest, ReadOnlyFileIsPermissionDenied) {
  make_table(path_, activity_layout());
  std::string view = dir_.file("view");
  ASSERT_EQ(::mkdir(view.c_str(), 0755), 0);
  test::ScopedMount mount = test::ScopedMount::read_only_bind(dir_.path(), view);
  if (!mount.mounted()) GTEST_SKIP() << mount.reason();
  auto store = make_sqlite_store();
  EXPECT_EQ(code_of([&] {
              store->open_table(view + "/" + kActivityFile, kActivityTableName, activity_layout());
            }),
            ErrorCode::kPermissionDenied);
  EXPECT_EQ(code_of([&] {
              store->open_table(view + "/new.ism", kActivityTableName, activity_layout());
            }),
            ErrorCode::kPermissionDenied);
}

}  // namespace
}  // namespace qor

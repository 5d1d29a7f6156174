// The cursor rules of the table store, run against the SQLite store on a real
// file and against the in-memory double, so both keep the same rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/sqlite_store.h"
#include "activity/table_store.h"
#include "base/error.h"
#include "support/memory_store.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::code_of;
using test::error_of;
using test::rstrip;
using test::TempDir;

struct StoreKind {
  const char* name;
  std::function<std::unique_ptr<TableStore>()> make;
};

const StoreKind kStoreKinds[] = {
    {"Sqlite", [] { return make_sqlite_store(); }},
    {"Memory", [] { return std::make_unique<test::MemoryStore>(); }},
};

// The activity table opened in a fresh directory, with the index current.
class StoreFixture {
 public:
  explicit StoreFixture(const StoreKind& kind) : store_(kind.make()) {
    store_->open_table(dir_.file(kActivityFile), kActivityTableName, activity_layout());
    store_->create_index(kActivityIndexName, true, "name");
    store_->set_index(kActivityIndexName);
  }
  TableStore& store() { return *store_; }
  // Closed (every change on disk) and opened again, the index current.
  void reopen() {
    store_->close_table();
    store_->open_table(dir_.file(kActivityFile), kActivityTableName, activity_layout());
    store_->set_index(kActivityIndexName);
  }
  void insert(const std::string& name) {
    ActivityImage image = new_activity_image(name);
    store_->insert_record(image.data());
  }
  // The current row's NAME without its padding; "-" when no row is current.
  std::string current() {
    ActivityImage image;
    try {
      store_->retrieve_record(image.data());
    } catch (const QorError& e) {
      EXPECT_EQ(e.code(), ErrorCode::kNoCurrentRecord);
      return "-";
    }
    return rstrip(std::string(image_name(image)));
  }

 private:
  TempDir dir_;
  std::unique_ptr<TableStore> store_;
};

enum class Op { kSeek, kFirst, kNext, kPrevious, kDelete, kInsert, kRename };

struct Step {
  Op op;
  const char* arg;  // the key of kSeek and kInsert, the new NAME of kRename
  const char* row;  // the current row after the step, "-" for none
  bool at_end;
};

struct CursorCase {
  const char* name;
  std::vector<const char*> rows;
  std::vector<Step> steps;
};

// Index order folds a-z and compares unsigned bytes: "\x81" sorts last.
const CursorCase kCursorCases[] = {
    {"SeekHitIgnoresCaseAndTrailingSpaces",
     {"ann lee", "Bob"},
     {{Op::kSeek, "ANN LEE      ", "ann lee", false}, {Op::kSeek, "bob", "Bob", false}}},
    {"SeekMissLeavesNoRowAndAtEnd",
     {"ann", "bob"},
     {{Op::kSeek, "ann", "ann", false},
      {Op::kSeek, "anna", "-", true},
      {Op::kNext, nullptr, "-", true},
      {Op::kPrevious, nullptr, "bob", false}}},
    {"SeekIgnoresLeadingBlankDifference",
     {" ann", "ann"},
     {{Op::kSeek, " ANN", " ann", false}, {Op::kSeek, "ANN", "ann", false}}},
    {"EmptyTable",
     {},
     {{Op::kFirst, nullptr, "-", true},
      {Op::kPrevious, nullptr, "-", true},
      {Op::kNext, nullptr, "-", true},
      {Op::kSeek, "x", "-", true}}},
    {"OneRowWalk",
     {"solo"},
     {{Op::kFirst, nullptr, "solo", false},
      {Op::kPrevious, nullptr, "-", false},
      {Op::kNext, nullptr, "solo", false},
      {Op::kNext, nullptr, "-", true},
      {Op::kNext, nullptr, "-", true}}},
    {"BeforeFirstStaysOnPrevious",
     {"a", "b"},
     {{Op::kFirst, nullptr, "a", false},
      {Op::kPrevious, nullptr, "-", false},
      {Op::kPrevious, nullptr, "-", false},
      {Op::kNext, nullptr, "a", false}}},
    {"PreviousFromPastTheEndReachesLast",
     {"a", "b", "c"},
     {{Op::kSeek, "c", "c", false},
      {Op::kNext, nullptr, "-", true},
      {Op::kPrevious, nullptr, "c", false},
      {Op::kPrevious, nullptr, "b", false}}},
    {"OrderIsFoldedUnsignedBytes",
     {"\x81lf", "zed", "Abe", "abf", "Z"},
     {{Op::kFirst, nullptr, "Abe", false},
      {Op::kNext, nullptr, "abf", false},
      {Op::kNext, nullptr, "Z", false},
      {Op::kNext, nullptr, "zed", false},
      {Op::kNext, nullptr, "\x81lf", false},
      {Op::kNext, nullptr, "-", true}}},
    {"DeleteFirstThenPreviousNext",
     {"a", "b", "c"},
     {{Op::kFirst, nullptr, "a", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kPrevious, nullptr, "-", false},
      {Op::kNext, nullptr, "b", false}}},
    {"DeleteLastThenPreviousNext",
     {"a", "b", "c"},
     {{Op::kSeek, "c", "c", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kPrevious, nullptr, "b", false},
      {Op::kNext, nullptr, "-", true}}},
    {"DeleteMiddleThenNext",
     {"a", "b", "c"},
     {{Op::kSeek, "b", "b", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kNext, nullptr, "c", false}}},
    {"DeleteOnlyRowLeavesEmptyTable",
     {"a"},
     {{Op::kFirst, nullptr, "a", false},
      {Op::kDelete, nullptr, "-", true},
      {Op::kPrevious, nullptr, "-", true},
      {Op::kNext, nullptr, "-", true}}},
    {"InsertLeavesNoRowAndSeekFindsIt",
     {"a", "c"},
     {{Op::kSeek, "a", "a", false},
      {Op::kInsert, "b", "-", true},
      {Op::kSeek, "B", "b", false},
      {Op::kNext, nullptr, "c", false}}},
    // A shorter key that begins a longer one sorts first, even before bytes
    // below the blank.
    {"ShorterKeyFirstThenLowBytes",
     {"an\x7f", "ann\x01", "ann"},
     {{Op::kFirst, nullptr, "ann", false},
      {Op::kNext, nullptr, "ann\x01", false},
      {Op::kNext, nullptr, "an\x7f", false},
      {Op::kSeek, "ANN\x01", "ann\x01", false}}},
    {"SeekAfterDeleteMissesTheDeletedKey",
     {"a", "b", "c"},
     {{Op::kSeek, "b", "b", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kSeek, "b", "-", true},
      {Op::kSeek, "c", "c", false},
      {Op::kPrevious, nullptr, "a", false}}},
    {"DeleteInWalkThenNextAndPrevious",
     {"a", "b", "c", "d"},
     {{Op::kFirst, nullptr, "a", false},
      {Op::kNext, nullptr, "b", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kNext, nullptr, "c", false},
      {Op::kPrevious, nullptr, "a", false}}},
    {"PreviousAndNextCrossARunOfDeletedRows",
     {"a", "b", "c", "d", "e"},
     {{Op::kSeek, "b", "b", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kSeek, "c", "c", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kSeek, "d", "d", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kPrevious, nullptr, "a", false},
      {Op::kNext, nullptr, "e", false},
      {Op::kPrevious, nullptr, "a", false}}},
    {"RenameMovesTheRowLater",
     {"a", "c", "e"},
     {{Op::kSeek, "a", "a", false},
      {Op::kRename, "d", "d", false},
      {Op::kNext, nullptr, "e", false},
      {Op::kPrevious, nullptr, "d", false},
      {Op::kPrevious, nullptr, "c", false},
      {Op::kPrevious, nullptr, "-", false}}},
    {"RenameMovesTheRowEarlierInAWalk",
     {"b", "d", "f"},
     {{Op::kFirst, nullptr, "b", false},
      {Op::kNext, nullptr, "d", false},
      {Op::kNext, nullptr, "f", false},
      {Op::kRename, "a", "a", false},
      {Op::kNext, nullptr, "b", false},
      {Op::kSeek, "f", "-", true}}},
    {"RenameThenDeleteLeavesTheGapAtTheNewKey",
     {"a", "c", "e"},
     {{Op::kSeek, "a", "a", false},
      {Op::kRename, "d", "d", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kPrevious, nullptr, "c", false},
      {Op::kNext, nullptr, "e", false}}},
    {"InsertedRowsJoinTheNextWalk",
     {"b", "d"},
     {{Op::kFirst, nullptr, "b", false},
      {Op::kInsert, "c", "-", true},
      {Op::kInsert, "a", "-", true},
      {Op::kFirst, nullptr, "a", false},
      {Op::kNext, nullptr, "b", false},
      {Op::kNext, nullptr, "c", false},
      {Op::kNext, nullptr, "d", false}}},
    {"DeleteOfARowInsertedSinceTheLastWalk",
     {"a", "c"},
     {{Op::kInsert, "b", "-", true},
      {Op::kSeek, "b", "b", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kNext, nullptr, "c", false},
      {Op::kPrevious, nullptr, "a", false},
      {Op::kSeek, "b", "-", true}}},
    {"DeletedKeyInsertedAgain",
     {"a", "b", "c"},
     {{Op::kSeek, "b", "b", false},
      {Op::kDelete, nullptr, "-", false},
      {Op::kInsert, "B", "-", true},
      {Op::kSeek, "b", "B", false},
      {Op::kPrevious, nullptr, "a", false},
      {Op::kNext, nullptr, "B", false},
      {Op::kNext, nullptr, "c", false}}},
};

void rename_current(TableStore& store, const std::string& name) {
  ActivityImage image;
  store.retrieve_record(image.data());
  ActivityRecord r = decode_activity(image);
  r.name = name;
  store.update_record(encode_activity(r).data());
}

class CursorTest : public testing::TestWithParam<std::tuple<StoreKind, CursorCase>> {};

TEST_P(CursorTest, FollowsTheRules) {
  const auto& [kind, c] = GetParam();
  StoreFixture f(kind);
  for (const char* name : c.rows) f.insert(name);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    switch (s.op) {
      case Op::kSeek:
        f.store().seek_equal(name_key(s.arg));
        break;
      case Op::kFirst:
        f.store().move_first();
        break;
      case Op::kNext:
        f.store().move_next();
        break;
      case Op::kPrevious:
        f.store().move_previous();
        break;
      case Op::kDelete:
        f.store().delete_record();
        break;
      case Op::kInsert:
        f.insert(s.arg);
        break;
      case Op::kRename:
        rename_current(f.store(), s.arg);
        break;
    }
    EXPECT_EQ(f.current(), s.row) << "step " << i;
    EXPECT_EQ(f.store().at_end(), s.at_end) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CursorTest,
                         testing::Combine(testing::ValuesIn(kStoreKinds),
                                          testing::ValuesIn(kCursorCases)),
                         [](const testing::TestParamInfo<CursorTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The walk of the table pack: every row visited once in order while the
// rows named are deleted on the way.
struct WalkCase {
  const char* name;
  std::vector<std::string> rows;  // in index order
  std::set<std::string> deleted;
};

// Rows "<prefix>000" to "<prefix><n - 1>", in index order.
std::vector<std::string> numbered_rows(int n, const char* prefix = "row ") {
  std::vector<std::string> rows;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%03d", prefix, i);
    rows.push_back(name);
  }
  return rows;
}

const WalkCase kWalkCases[] = {
    {"Empty", {}, {}},
    {"OneRowKept", {"a"}, {}},
    {"OneRowDeleted", {"a"}, {"a"}},
    {"FirstDeleted", {"a", "b", "c", "d"}, {"a"}},
    {"LastDeleted", {"a", "b", "c", "d"}, {"d"}},
    {"ConsecutiveDeleted", {"a", "b", "c", "d", "e"}, {"b", "c", "d"}},
    {"FirstTwoAndLastTwoDeleted", {"a", "b", "c", "d", "e"}, {"a", "b", "d", "e"}},
    {"AllDeleted", {"a", "b", "c"}, {"a", "b", "c"}},
    // Runs of seven deleted rows between runs of seven kept, then a run of
    // a hundred to the end: each run is crossed by the walk's steps back.
    {"LongRunsDeleted", numbered_rows(300),
     [] {
       std::set<std::string> deleted;
       for (int i = 0; i < 300; ++i)
         if (i / 7 % 2 == 0 || i >= 200) deleted.insert(numbered_rows(300)[i]);
       return deleted;
     }()},
    // Names alike in their first twenty bytes, so that only the bytes after
    // them order the rows; every third deleted.
    {"LongSharedBeginnings", numbered_rows(200, "Same Twenty Bytes Ab "),
     [] {
       std::set<std::string> deleted;
       for (int i = 0; i < 200; i += 3)
         deleted.insert(numbered_rows(200, "Same Twenty Bytes Ab ")[i]);
       return deleted;
     }()},
};

class WalkTest : public testing::TestWithParam<std::tuple<StoreKind, WalkCase>> {};

TEST_P(WalkTest, VisitsEveryRowOnceWhileDeleting) {
  const auto& [kind, c] = GetParam();
  StoreFixture f(kind);
  for (auto it = c.rows.rbegin(); it != c.rows.rend(); ++it) f.insert(*it);
  std::vector<std::string> visited;
  f.store().move_first();
  f.store().move_previous();
  for (f.store().move_next(); !f.store().at_end(); f.store().move_next()) {
    visited.push_back(f.current());
    if (c.deleted.count(visited.back())) {
      f.store().delete_record();
      f.store().move_previous();
    }
  }
  EXPECT_EQ(visited, c.rows);
  std::vector<std::string> kept;
  for (f.store().move_first(); !f.store().at_end(); f.store().move_next())
    kept.push_back(f.current());
  std::vector<std::string> expected;
  for (const std::string& r : c.rows)
    if (!c.deleted.count(r)) expected.push_back(r);
  EXPECT_EQ(kept, expected);
}

INSTANTIATE_TEST_SUITE_P(Stores, WalkTest,
                         testing::Combine(testing::ValuesIn(kStoreKinds),
                                          testing::ValuesIn(kWalkCases)),
                         [](const testing::TestParamInfo<WalkTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Updates, errors and keys that both stores share.
class StoreRulesTest : public testing::TestWithParam<StoreKind> {};

TEST_P(StoreRulesTest, UpdateKeepsRowCurrentAndRekeys) {
  StoreFixture f(GetParam());
  f.insert("ann");
  f.insert("bob");
  f.store().seek_equal(name_key("ann"));
  ActivityRecord r = decode_activity(new_activity_image("ann"));
  r.totlmsgs = r.uncrmsgs = 7;
  f.store().update_record(encode_activity(r).data());
  EXPECT_EQ(f.current(), "ann");
  r.name = "cid";
  f.store().update_record(encode_activity(r).data());
  EXPECT_EQ(f.current(), "cid");
  f.store().move_next();
  EXPECT_TRUE(f.store().at_end());
  f.store().seek_equal(name_key("ann"));
  EXPECT_TRUE(f.store().at_end());
  f.store().seek_equal(name_key("CID"));
  ActivityImage image;
  f.store().retrieve_record(image.data());
  EXPECT_EQ(decode_activity(image).totlmsgs, 7);
  r.name = "BOB";
  EXPECT_EQ(code_of([&] { f.store().update_record(encode_activity(r).data()); }),
            ErrorCode::kDuplicateValue);
  EXPECT_EQ(f.current(), "cid");
}

TEST_P(StoreRulesTest, DuplicateUnderOtherCaseKeepsFirstSpelling) {
  StoreFixture f(GetParam());
  f.insert("john smith");
  EXPECT_EQ(code_of([&] { f.insert("JOHN SMITH   "); }), ErrorCode::kDuplicateValue);
  f.store().seek_equal(name_key("John Smith"));
  EXPECT_EQ(f.current(), "john smith");
}

// A key longer than the column is cut to its width before its trailing
// blanks are dropped.
TEST_P(StoreRulesTest, SeekKeyIsCutToTheColumnWidth) {
  StoreFixture f(GetParam());
  f.insert("ann");
  f.insert("bob");
  const struct {
    std::string key;
    const char* row;
  } kSeeks[] = {
      {"ANN" + std::string(22, ' ') + "yy", "ann"},
      {"ann" + std::string(21, ' ') + "b", "-"},
      {"bob" + std::string(30, ' ') + "b", "bob"},
  };
  for (const auto& s : kSeeks) {
    f.store().seek_equal(s.key);
    EXPECT_EQ(f.current(), s.row) << "[" << s.key << "]";
  }
}

TEST_P(StoreRulesTest, NoCurrentRecordErrors) {
  StoreFixture f(GetParam());
  f.insert("ann");
  ActivityImage image = new_activity_image("ann");
  f.store().seek_equal(name_key("zed"));
  EXPECT_EQ(code_of([&] { f.store().retrieve_record(image.data()); }), ErrorCode::kNoCurrentRecord);
  EXPECT_EQ(code_of([&] { f.store().update_record(image.data()); }), ErrorCode::kNoCurrentRecord);
  f.store().seek_equal(name_key("ann"));
  f.store().delete_record();
  EXPECT_EQ(code_of([&] { f.store().retrieve_record(image.data()); }), ErrorCode::kNoCurrentRecord);
}

TEST_P(StoreRulesTest, MissingIndexAndNullIndex) {
  std::unique_ptr<TableStore> store = GetParam().make();
  TempDir dir;
  store->open_table(dir.file(kActivityFile), kActivityTableName, activity_layout());
  EXPECT_EQ(code_of([&] { store->seek_equal(name_key("ann")); }), ErrorCode::kNullIndex);
  EXPECT_EQ(code_of([&] { store->set_index("index"); }), ErrorCode::kIndexNotFound);
  store->create_index("index", true, "name");
  EXPECT_EQ(code_of([&] { store->set_index("other"); }), ErrorCode::kIndexNotFound);
  store->set_index("INDEX");
  store->seek_equal(name_key("ann"));
  EXPECT_TRUE(store->at_end());
  store->close_table();
}

// Setting one column of every row in one call leaves the rows as a walk
// that sets it row by row would: rows added and changed since the last
// commit included, a row deleted since left deleted, the other columns
// untouched, the value cut or padded to the width; the cursor ends past the
// last row. A column it cannot set changes nothing.
TEST_P(StoreRulesTest, SetColumnAllActsAsAWalkSettingEveryRow) {
  StoreFixture f(GetParam());
  auto put = [&](const char* name, int32_t total, char flag) {
    ActivityRecord r = decode_activity(new_activity_image(name));
    r.totlmsgs = total;
    r.flag = flag;
    f.store().insert_record(encode_activity(r).data());
  };
  auto flags = [&] {
    std::string out;
    ActivityImage image;
    for (f.store().move_first(); !f.store().at_end(); f.store().move_next()) {
      f.store().retrieve_record(image.data());
      const ActivityRecord r = decode_activity(image);
      out += rstrip(r.name) + ":" + std::to_string(r.totlmsgs) + r.flag + " ";
    }
    return out;
  };
  f.store().set_column_all("FLAG", "*");  // an empty table: nothing to do
  EXPECT_TRUE(f.store().at_end());
  put("ann", 1, '*');
  put("bob", 2, ' ');
  put("cid", 3, 'x');
  f.store().commit_changes();
  put("dan", 4, '*');
  put("eve", 5, ' ');
  f.store().seek_equal(name_key("cid"));
  f.store().delete_record();
  f.store().seek_equal(name_key("bob"));
  f.store().set_column_all("flag", "");
  EXPECT_TRUE(f.store().at_end());
  EXPECT_EQ(f.current(), "-");
  f.store().move_previous();
  EXPECT_EQ(f.current(), "eve");
  EXPECT_EQ(flags(), "ann:1  bob:2  dan:4  eve:5  ");
  f.store().set_column_all("Flag", "*more than the width");
  EXPECT_EQ(flags(), "ann:1* bob:2* dan:4* eve:5* ");

  const struct {
    const char* column;
    ErrorCode code;
  } kRefused[] = {
      {"NOSUCH", ErrorCode::kInvalidColumn},
      {"TOTLMSGS", ErrorCode::kTypeMismatch},
      {"name", ErrorCode::kIllegalFunctionCall},
  };
  for (const auto& r : kRefused)
    EXPECT_EQ(code_of([&] { f.store().set_column_all(r.column, " "); }), r.code) << r.column;
  f.reopen();
  EXPECT_EQ(flags(), "ann:1* bob:2* dan:4* eve:5* ");
}

// Rows inserted in one call end as inserts one after another leave them: a
// key already held (or held twice among them) fails where it stands, the
// rows before it inserted and those after not; no row is current after
// rows went in, and a call of no rows leaves the cursor where it was.
TEST_P(StoreRulesTest, InsertRecordsActsAsInsertsInTurn) {
  StoreFixture f(GetParam());
  // Images further apart than their size, as a caller's records hold them.
  constexpr size_t kStride = 64;
  auto images_of = [&](const std::vector<const char*>& names) {
    std::vector<uint8_t> images(names.size() * kStride, 0xEE);
    for (size_t i = 0; i < names.size(); ++i) {
      const ActivityImage image = new_activity_image(names[i]);
      std::copy(image.begin(), image.end(), images.begin() + i * kStride);
    }
    return images;
  };
  auto walk = [&] {
    std::string out;
    for (f.store().move_first(); !f.store().at_end(); f.store().move_next())
      out += f.current() + " ";
    return out;
  };
  f.insert("bob");
  f.store().seek_equal(name_key("bob"));
  f.store().insert_records(nullptr, 0, kStride);
  EXPECT_EQ(f.current(), "bob");
  const std::vector<uint8_t> fine = images_of({"eve", "ann", "cid"});
  f.store().insert_records(fine.data(), 3, kStride);
  EXPECT_EQ(f.current(), "-");
  EXPECT_EQ(walk(), "ann bob cid eve ");
  const struct {
    std::vector<const char*> names;
    const char* rows;
  } kFailing[] = {
      {{"dan", "ANN", "fay"}, "ann bob cid dan eve "},
      {{"gus", "hal", "GUS "}, "ann bob cid dan eve gus hal "},
  };
  for (const auto& c : kFailing) {
    const std::vector<uint8_t> images = images_of(c.names);
    EXPECT_EQ(code_of([&] { f.store().insert_records(images.data(), c.names.size(), kStride); }),
              ErrorCode::kDuplicateValue);
    EXPECT_EQ(walk(), c.rows);
  }
  f.reopen();
  EXPECT_EQ(walk(), "ann bob cid dan eve gus hal ");
}

// Whether the table may hold rows is told without moving the cursor: no
// on a new table and once every row is deleted, yes while one is held,
// before and after the file is read again.
TEST_P(StoreRulesTest, MayHoldRowsTellsAnEmptyTable) {
  StoreFixture f(GetParam());
  EXPECT_FALSE(f.store().may_hold_rows());
  f.insert("ann");
  f.insert("bob");
  f.store().seek_equal(name_key("bob"));
  EXPECT_TRUE(f.store().may_hold_rows());
  EXPECT_EQ(f.current(), "bob");
  f.reopen();
  EXPECT_TRUE(f.store().may_hold_rows());
  for (const char* name : {"ann", "bob"}) {
    f.store().seek_equal(name_key(name));
    f.store().delete_record();
  }
  EXPECT_FALSE(f.store().may_hold_rows());
  f.store().move_previous();
  EXPECT_EQ(f.current(), "-");
  f.reopen();
  EXPECT_FALSE(f.store().may_hold_rows());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreRulesTest, testing::ValuesIn(kStoreKinds),
                         [](const testing::TestParamInfo<StoreKind>& info) {
                           return std::string(info.param.name);
                         });

// Inserts, walks, seeks, deletes and renames in random order, with a commit
// now and then, on both stores side by side: after every step the same row
// is current (or none) and the same errors are raised. The names share long
// beginnings and differ in letter case, and rows are added while a walk is
// under way, so that keys added since the last walk are met at every point.
// `in_runs`: each insert puts one to three rows in one call (insert_records,
// which the in-memory double makes of single inserts).
void agree_at_every_step(const std::vector<std::string>& names, uint32_t seeds, int steps,
                         bool in_runs = false) {
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    StoreFixture sqlite(kStoreKinds[0]);
    StoreFixture memory(kStoreKinds[1]);
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    auto name = [&] {
      std::string n = names[pick(names.size())];
      for (char& c : n) {
        if (pick(4) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return n;
    };
    for (int step = 0; step < steps; ++step) {
      const size_t op = pick(100);
      std::string what;
      std::function<void(StoreFixture&)> act;
      if (op < 30 && in_runs) {
        std::vector<ActivityImage> run(1 + pick(3));
        what = "insert";
        for (ActivityImage& image : run) {
          const std::string n = name();
          what += " " + n;
          image = new_activity_image(n);
        }
        act = [run](StoreFixture& f) {
          f.store().insert_records(run[0].data(), run.size(), sizeof(ActivityImage));
        };
      } else if (op < 30) {
        const std::string n = name();
        what = "insert " + n;
        act = [n](StoreFixture& f) { f.insert(n); };
      } else if (op < 45) {
        const std::string n = name();
        what = "seek " + n;
        act = [n](StoreFixture& f) { f.store().seek_equal(name_key(n)); };
      } else if (op < 53) {
        what = "first";
        act = [](StoreFixture& f) { f.store().move_first(); };
      } else if (op < 68) {
        what = "next";
        act = [](StoreFixture& f) { f.store().move_next(); };
      } else if (op < 78) {
        what = "previous";
        act = [](StoreFixture& f) { f.store().move_previous(); };
      } else if (op < 88) {
        what = "delete";
        act = [](StoreFixture& f) { f.store().delete_record(); };
      } else if (op < 95) {
        const std::string n = name();
        what = "rename to " + n;
        act = [n](StoreFixture& f) {
          ActivityImage image;
          f.store().retrieve_record(image.data());
          ActivityRecord r = decode_activity(image);
          r.name = n;
          f.store().update_record(encode_activity(r).data());
        };
      } else {
        what = "commit";
        act = [](StoreFixture& f) { f.store().commit_changes(); };
      }
      const std::optional<ErrorCode> on_sqlite = error_of([&] { act(sqlite); });
      const std::optional<ErrorCode> on_memory = error_of([&] { act(memory); });
      ASSERT_EQ(on_sqlite, on_memory) << "seed " << seed << " step " << step << ": " << what;
      if (on_sqlite == ErrorCode::kDuplicateValue && op < 30) {
        // Where the cursor stands after an insert that failed is not
        // settled between the stores: a seek puts both in one place.
        for (StoreFixture* f : {&sqlite, &memory}) f->store().seek_equal(name_key("a"));
      }
      ASSERT_EQ(sqlite.current(), memory.current())
          << "seed " << seed << " step " << step << ": " << what;
      ASSERT_EQ(sqlite.store().at_end(), memory.store().at_end())
          << "seed " << seed << " step " << step << ": " << what;
      ASSERT_EQ(sqlite.store().may_hold_rows(), memory.store().may_hold_rows())
          << "seed " << seed << " step " << step << ": " << what;
    }
    std::vector<std::string> rows[2];
    StoreFixture* both[2] = {&sqlite, &memory};
    for (int i = 0; i < 2; ++i) {
      TableStore& store = both[i]->store();
      for (store.move_first(); !store.at_end(); store.move_next())
        rows[i].push_back(both[i]->current());
    }
    EXPECT_EQ(rows[0], rows[1]) << "seed " << seed;
  }
}

TEST(StoreRandomOps, BothStoresAgreeAtEveryStep) {
  agree_at_every_step({"caller number 1", "Caller Number 10", "caller number 2", "CALLER NUMBER 21",
                       "a", "B", "b b", "\x81x", "zz", "caller numbe"},
                      40, 300);
}

// A table of up to a hundred rows: long runs of deleted rows, walks that
// cross them, and keys renamed and added between walks.
TEST(StoreRandomOps, BothStoresAgreeOnALargerTable) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("caller " + std::to_string(i * 37 % 100));
  agree_at_every_step(names, 8, 3000);
}

TEST(StoreRandomOps, BothStoresAgreeWithRowsInsertedInRuns) {
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back("Caller " + std::to_string(i * 37 % 60));
  agree_at_every_step(names, 16, 1500, true);
}

}  // namespace
}  // namespace qor

// The third pass on both stores: which rows survive, what row 20 shows, the
// walk over consecutive deletions and the close of every file.
#include "pack/pack_pass.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "base/error.h"
#include "fileutil/users_file.h"
#include "support/memory_store.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::make_user_record;
using test::TempDir;
using test::TestConsole;

constexpr char kComplete[] = "                Third Pass Complete - QOR ISAM Tables Packed";

// Forwards to a real store and counts what the pass asks of it.
class CountingStore : public TableStore {
 public:
  explicit CountingStore(TableStore& inner) : inner_(inner) {}
  void open_table(const std::string& f, const std::string& t, const Layout& l) override {
    inner_.open_table(f, t, l);
  }
  void create_index(const std::string& i, bool u, const std::string& c) override {
    inner_.create_index(i, u, c);
  }
  void set_index(const std::string& i) override { inner_.set_index(i); }
  void seek_equal(std::string_view key) override { inner_.seek_equal(key); }
  void insert_record(const uint8_t* image) override { inner_.insert_record(image); }
  void retrieve_record(uint8_t* image) override {
    ++retrieves;
    inner_.retrieve_record(image);
  }
  void update_record(const uint8_t* image) override { inner_.update_record(image); }
  void delete_record() override {
    ++deletes;
    inner_.delete_record();
  }
  void set_column_all(const std::string& column, std::string_view value) override {
    ++column_sets;
    inner_.set_column_all(column, value);
  }
  void move_first() override { inner_.move_first(); }
  void move_next() override { inner_.move_next(); }
  void move_previous() override { inner_.move_previous(); }
  bool at_end() const override { return inner_.at_end(); }
  void close_table() override {
    ++closes;
    inner_.close_table();
  }

  int retrieves = 0;
  int deletes = 0;
  int column_sets = 0;
  int closes = 0;

 private:
  TableStore& inner_;
};

struct Row {
  std::string name;  // as given; stored padded to 25
  int32_t total = 0;
  int32_t credited = 0;
  int32_t uncredited = 0;
  char flag = ' ';
};

struct StoreKind {
  const char* label;
  std::function<std::unique_ptr<TableStore>()> make;
  bool on_disk;  // a fresh store object reads what the closed one wrote
};

std::string kind_name(const testing::TestParamInfo<StoreKind>& info) { return info.param.label; }
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.label; }

class PackPassTest : public testing::TestWithParam<StoreKind> {
 protected:
  // Writes the USERS file and the table, then opens both as the second pass
  // leaves them.
  void set_up_board(const std::vector<std::string>& users, const std::vector<Row>& rows) {
    std::string bytes;
    for (const std::string& r : users) bytes += r;
    test::write_file(users_path(), bytes);
    store_ = GetParam().make();
    open(*store_);
    for (const Row& row : rows) {
      ActivityRecord rec;
      rec.name = row.name;
      rec.totlmsgs = row.total;
      rec.crmsgs = row.credited;
      rec.uncrmsgs = row.uncredited;
      rec.flag = row.flag;
      ActivityImage image = encode_activity(rec);
      store_->insert_record(image.data());
    }
    users_.open(users_path());
    counting_ = std::make_unique<CountingStore>(*store_);
  }

  void run_pass() { run_pack_pass(*counting_, users_, tc_.console); }

  // The rows on disk (or in memory) after the pass, in index order.
  std::vector<ActivityRecord> remaining() {
    std::unique_ptr<TableStore> fresh;
    TableStore* store = store_.get();
    if (GetParam().on_disk) {
      fresh = GetParam().make();
      store = fresh.get();
    }
    open(*store);
    std::vector<ActivityRecord> out;
    ActivityImage image;
    store->move_first();
    store->move_previous();
    for (store->move_next(); !store->at_end(); store->move_next()) {
      store->retrieve_record(image.data());
      out.push_back(decode_activity(image));
    }
    store->close_table();
    return out;
  }

  std::vector<std::string> remaining_names() {
    std::vector<std::string> names;
    for (const ActivityRecord& r : remaining()) names.push_back(test::rstrip(r.name));
    return names;
  }

  std::string users_path() const { return dir_.file("USERS"); }

  void open(TableStore& store) {
    store.open_table(dir_.file(kActivityFile), kActivityTableName, activity_layout());
    store.create_index(kActivityIndexName, true, "name");
    store.set_index(kActivityIndexName);
  }

  TempDir dir_;
  TestConsole tc_;
  UsersFile users_;
  std::unique_ptr<TableStore> store_;
  std::unique_ptr<CountingStore> counting_;
};

const std::string kHeader = make_user_record("SYSOP", 1, 0, 1);

TEST_P(PackPassTest, KeepsActiveUsersAndDeletesTheRest) {
  set_up_board(
      {kHeader, make_user_record("ANN LEE", 1, 4, 2), make_user_record("CAROL KING", 0, 3, 3),
       make_user_record("DAVE PRICE", 1, 0, 4)},
      {{"ANN LEE", 7, 6, 1}, {"CAROL KING", 2, 0, 2}, {"DAVE PRICE", 0, 0, 0}, {"GUEST", 1, 0, 1}});
  tc_.console.write_row(20, "Updating User:DAVE PRICE");
  run_pass();

  std::vector<ActivityRecord> rows = remaining();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, name_key("ANN LEE"));
  EXPECT_EQ(rows[0].totlmsgs, 7);
  EXPECT_EQ(rows[0].crmsgs, 6);
  EXPECT_EQ(rows[0].uncrmsgs, 1);
  EXPECT_EQ(rows[0].flag, '*');
  EXPECT_EQ(rows[1].name, name_key("DAVE PRICE"));
  EXPECT_EQ(rows[1].flag, '*');
  EXPECT_EQ(counting_->deletes, 2);

  // The last deleted row in index order is the one named on row 20.
  EXPECT_EQ(tc_.row(20), "Inactive ISAM:GUEST");
  EXPECT_EQ(tc_.row(15), kComplete);
  EXPECT_EQ(tc_.row(16), "");
  EXPECT_EQ(tc_.console.screen().row(), 16);
  EXPECT_EQ(tc_.console.screen().col(), 1);
  EXPECT_EQ(counting_->closes, 1);
  EXPECT_FALSE(users_.is_open());
  // The pass never writes to the USERS file.
  EXPECT_EQ(test::read_file(users_path()), kHeader + make_user_record("ANN LEE", 1, 4, 2) +
                                               make_user_record("CAROL KING", 0, 3, 3) +
                                               make_user_record("DAVE PRICE", 1, 0, 4));
}

TEST_P(PackPassTest, InactiveNameSurvivesWhenAnActiveRecordCarriesIt) {
  set_up_board(
      {kHeader, make_user_record("BOB STONE", 0, 0, 2), make_user_record("BOB STONE", 1, 0, 3)},
      {{"BOB STONE", 3, 3, 0}});
  run_pass();
  EXPECT_EQ(remaining_names(), std::vector<std::string>{"BOB STONE"});
  EXPECT_EQ(counting_->deletes, 0);
}

TEST_P(PackPassTest, RecordOneNameIsKeptOnlyWhenALaterRecordIsActive) {
  // Record 1 is never compared, however active its byte.
  set_up_board({kHeader, make_user_record("ANN LEE", 1, 0, 2)},
               {{"ANN LEE", 1, 0, 1}, {"SYSOP", 5, 0, 5}});
  run_pass();
  EXPECT_EQ(remaining_names(), std::vector<std::string>{"ANN LEE"});
  EXPECT_EQ(tc_.row(20), "Inactive ISAM:SYSOP");
}

TEST_P(PackPassTest, RecordOneNameKeptWhenActiveLater) {
  set_up_board({kHeader, make_user_record("SYSOP", 1, 0, 2)}, {{"SYSOP", 5, 0, 5}});
  run_pass();
  EXPECT_EQ(remaining_names(), std::vector<std::string>{"SYSOP"});
}

TEST_P(PackPassTest, OnlyRecordOneDeletesEveryRow) {
  set_up_board({kHeader}, {{"ANN LEE", 1, 0, 1}, {"BOB STONE", 2, 0, 2}, {"SYSOP", 0, 0, 0}});
  run_pass();
  EXPECT_TRUE(remaining().empty());
  EXPECT_EQ(counting_->deletes, 3);
  EXPECT_EQ(tc_.row(20), "Inactive ISAM:SYSOP");
}

TEST_P(PackPassTest, EmptyUsersFileDeletesEveryRow) {
  set_up_board({}, {{"ANN LEE", 1, 0, 1}});
  run_pass();
  EXPECT_TRUE(remaining().empty());
}

TEST_P(PackPassTest, EmptyTableLeavesRowTwentyAlone) {
  set_up_board({kHeader, make_user_record("ANN LEE", 0, 0, 2)}, {});
  tc_.console.write_row(20, "Make usr.rec: ANN LEE                  *");
  run_pass();
  EXPECT_TRUE(remaining().empty());
  EXPECT_EQ(tc_.row(20), "Make usr.rec: ANN LEE                  *");
  EXPECT_EQ(counting_->retrieves, 0);
  EXPECT_EQ(tc_.row(15), kComplete);
  EXPECT_EQ(counting_->closes, 1);
  EXPECT_FALSE(users_.is_open());
}

TEST_P(PackPassTest, ConsecutiveUnmarkedRowsAtBothEndsAreAllDeleted) {
  set_up_board({kHeader, make_user_record("CC", 1, 0, 2), make_user_record("FF", 1, 0, 3)},
               {{"AA"}, {"BB"}, {"CC"}, {"DD"}, {"EE"}, {"FF"}, {"GG"}, {"HH"}});
  run_pass();
  EXPECT_EQ(remaining_names(), (std::vector<std::string>{"CC", "FF"}));
  EXPECT_EQ(counting_->deletes, 6);
  // The marks are cleared in one call; the marking reads the two active
  // rows and the deleting walk visits every row once.
  EXPECT_EQ(counting_->column_sets, 1);
  EXPECT_EQ(counting_->retrieves, 2 + 8);
  EXPECT_EQ(tc_.row(20), "Inactive ISAM:HH");
}

TEST_P(PackPassTest, NamesDifferingInCaseMarkOneRow) {
  set_up_board(
      {kHeader, make_user_record("Eve Moss", 1, 0, 2), make_user_record("EVE MOSS", 1, 0, 3)},
      {{"EVE MOSS", 4, 3, 1}, {"ZED"}});
  run_pass();
  std::vector<ActivityRecord> rows = remaining();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, name_key("EVE MOSS"));
  EXPECT_EQ(rows[0].totlmsgs, 4);
  EXPECT_EQ(rows[0].flag, '*');
}

TEST_P(PackPassTest, OldMarksAreClearedBeforeTheComparison) {
  // A mark left by an earlier run (or any other byte) keeps nothing alive.
  set_up_board({kHeader, make_user_record("ANN LEE", 1, 0, 2)},
               {{"ANN LEE", 1, 0, 1, '*'}, {"OLD CALLER", 9, 9, 0, '*'}, {"ODD", 0, 0, 0, 'x'}});
  run_pass();
  std::vector<ActivityRecord> rows = remaining();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, name_key("ANN LEE"));
  EXPECT_EQ(rows[0].flag, '*');
}

TEST_P(PackPassTest, ActiveUserWithoutRowIsPassedOver) {
  // Made active by another program after the second pass read the file: no
  // row to mark, and the pass goes on with the next record.
  set_up_board(
      {kHeader, make_user_record("NEW ARRIVAL", 1, 0, 2), make_user_record("ANN LEE", 1, 0, 3)},
      {{"ANN LEE", 1, 0, 1}, {"GUEST", 1, 0, 1}});
  run_pass();
  EXPECT_EQ(remaining_names(), std::vector<std::string>{"ANN LEE"});
  EXPECT_EQ(tc_.row(20), "Inactive ISAM:GUEST");
  EXPECT_EQ(tc_.row(15), kComplete);
}

TEST_P(PackPassTest, RecordsAddedSinceTheSecondPassAreCompared) {
  set_up_board({kHeader, make_user_record("ANN LEE", 1, 0, 2)},
               {{"ANN LEE", 1, 0, 1}, {"LATE CALLER", 2, 0, 2}});
  // The board appends a record while the USERS file is open.
  test::write_file(users_path(), kHeader + make_user_record("ANN LEE", 1, 0, 2) +
                                     make_user_record("LATE CALLER", 1, 0, 3));
  run_pass();
  EXPECT_EQ(remaining_names(), (std::vector<std::string>{"ANN LEE", "LATE CALLER"}));
}

TEST_P(PackPassTest, PartialLastRecordFollowsTheRecordCountRule) {
  // 2 whole records and 250 bytes: 2.625 rounds to 3, so the partial record
  // is compared, its missing bytes read as 0 (the active byte lies inside).
  std::string partial = make_user_record("BOB STONE", 1, 0, 3).substr(0, 250);
  set_up_board({kHeader, make_user_record("ANN LEE", 0, 0, 2), partial},
               {{"ANN LEE", 1, 0, 1}, {"BOB STONE", 1, 0, 1}});
  run_pass();
  EXPECT_EQ(remaining_names(), std::vector<std::string>{"BOB STONE"});
  EXPECT_EQ(test::read_file(users_path()).size(), 1050u);
}

TEST_P(PackPassTest, TitlesOnRowsFifteenAndSixteen) {
  set_up_board({kHeader}, {});
  // Row 15 is not blanked by the title; the completion text covers it.
  tc_.console.write_row(15, std::string(70, 'x'));
  run_pass();
  EXPECT_EQ(tc_.row(15), std::string(kComplete) + std::string(10, 'x'));
  EXPECT_EQ(tc_.row(16), "");
}

INSTANTIATE_TEST_SUITE_P(
    Stores, PackPassTest,
    testing::Values(StoreKind{"Memory", [] { return std::make_unique<test::MemoryStore>(); },
                              false},
                    StoreKind{"Sqlite", [] { return make_sqlite_store(); }, true}),
    kind_name);

// A store failure during the pass is not handled here: it reaches the driver.
TEST(PackPassFailureTest, StoreFailurePropagates) {
  class FailingStore : public test::MemoryStore {
   public:
    void delete_record() override { throw QorError(ErrorCode::kDiskFull); }
  };
  TempDir dir;
  test::write_file(dir.file("USERS"), kHeader);
  FailingStore store;
  store.open_table("msgact.ism", kActivityTableName, activity_layout());
  store.create_index(kActivityIndexName, true, "name");
  store.set_index(kActivityIndexName);
  ActivityImage image = new_activity_image("GUEST");
  store.insert_record(image.data());
  UsersFile users;
  users.open(dir.file("USERS"));
  TestConsole tc;
  try {
    run_pack_pass(store, users, tc.console);
    FAIL() << "no failure";
  } catch (const QorError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kDiskFull);
  }
}

}  // namespace
}  // namespace qor

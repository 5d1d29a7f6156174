// The intents a killed run left, carried out by the next run before its
// first pass: each by what its USERS record holds now.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "activity/activity_table.h"
#include "activity/run_records.h"
#include "activity/sqlite_store.h"
#include "base/error.h"
#include "fileutil/file_identity.h"
#include "fileutil/users_file.h"
#include "settlement/credit_writes.h"
#include "settlement/settlement_pass.h"
#include "support/forwarding_store.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::make_user_record;
using test::read_file;
using test::write_file;

std::string with_credits(std::string record, int16_t credits) {
  record[kCreditCountOffset] = static_cast<char>(credits & 0xFF);
  record[kCreditCountOffset + 1] = static_cast<char>((credits >> 8) & 0xFF);
  return record;
}

class CarryOutTest : public ::testing::Test {
 protected:
  // ANN LEE's row as the killed run committed it: 20 messages moved into
  // CRMSGS for 2 credits (10 a credit), from 5 to 7; her intent beside it.
  void kill_after_commit(const std::vector<std::pair<int16_t, const char*>>& records = {
                             {2, "ANN LEE"}}) {
    auto store = open();
    for (const auto& [number, name] : records) {
      const ActivityImage image = encode_activity({name_key(name), 25, 30, 5, ' '});
      store->insert_record(image.data());
      CreditIntent in;
      in.record_number = number;
      in.name = name_key(name);
      in.credits_read = 5;
      in.credits_new = 7;
      in.crmsgs_read = 10;
      in.uncrmsgs_read = 25;
      in.crmsgs_new = 30;
      in.uncrmsgs_new = 5;
      store->add_credit_intents({in});
    }
    store->close_table();
  }
  std::unique_ptr<TableStore> open() {
    auto store = make_sqlite_store();
    store->open_table(dir.file("msgact.ism"), kActivityTableName, activity_layout());
    store->create_index(kActivityIndexName, true, "NAME");
    store->set_index(kActivityIndexName);
    return store;
  }
  void carry_out() {
    auto store = open();
    carry_out_credit_intents(dir.file("USERS"), *store, RunFiles());
    store->close_table();
  }
  ActivityRecord ann_row() {
    auto store = open();
    store->seek_equal(name_key("ANN LEE"));
    ActivityImage image;
    store->retrieve_record(image.data());
    return decode_activity(image);
  }

  test::TempDir dir;
  const std::string sysop = make_user_record("SYSOP", 1, 0, 1);
  const std::string ann = make_user_record("ANN LEE", 1, 5, 2);
};

TEST_F(CarryOutTest, EachIntentByWhatItsRecordHoldsNow) {
  struct Case {
    const char* what;
    std::string users_now;     // USERS between the kill and the next run
    std::string users_after;   // USERS after the carry-out
    int32_t crmsgs, uncrmsgs;  // ANN's row after it
    size_t intents_left;
  } cases[] = {
      {"still as read: the new count is written", sysop + ann, sysop + with_credits(ann, 7), 30, 5,
       0},
      {"replaced by the backup made before the writes", sysop + ann, sysop + with_credits(ann, 7),
       30, 5, 0},
      {"already written: nothing", sysop + with_credits(ann, 7), sysop + with_credits(ann, 7), 30,
       5, 0},
      {"another name there: left, the row given back", sysop + make_user_record("BOB KAY", 1, 5, 3),
       sysop + make_user_record("BOB KAY", 1, 5, 3), 10, 25, 0},
      {"USERS shorter: the row given back", sysop, sysop, 10, 25, 0},
      {"cut inside the record: the row given back", sysop + ann.substr(0, 100),
       sysop + ann.substr(0, 100), 10, 25, 0},
      {"another count: left, in doubt", sysop + with_credits(ann, 6), sysop + with_credits(ann, 6),
       30, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(dir.file("msgact.ism").c_str());
    kill_after_commit();
    write_file(dir.file("USERS"), c.users_now);
    carry_out();
    EXPECT_EQ(read_file(dir.file("USERS")), c.users_after);
    const ActivityRecord row = ann_row();
    EXPECT_EQ(row.totlmsgs, 25);
    EXPECT_EQ(row.crmsgs, c.crmsgs);
    EXPECT_EQ(row.uncrmsgs, c.uncrmsgs);
    const std::vector<CreditIntent> left = read_credit_intents(dir.file("msgact.ism"));
    ASSERT_EQ(left.size(), c.intents_left);
    if (!left.empty()) {
      EXPECT_TRUE(left[0].in_doubt());
      // A later run never pays it, whatever the record holds by then.
      write_file(dir.file("USERS"), sysop + ann);
      carry_out();
      EXPECT_EQ(read_file(dir.file("USERS")), sysop + ann);
      EXPECT_EQ(read_credit_intents(dir.file("msgact.ism")).size(), 1u);
    }
  }
}

// Nothing to carry out: USERS is not even opened (a missing one is no
// failure here).
TEST_F(CarryOutTest, NoIntentOpensNothing) {
  open()->close_table();
  carry_out();
  EXPECT_FALSE(test::path_exists(dir.file("USERS")));
}

// With intents waiting, a USERS file that cannot be found ends the run
// before anything changes.
TEST_F(CarryOutTest, MissingUsersWithIntentsFailsAndChangesNothing) {
  kill_after_commit();
  const std::string table = read_file(dir.file("msgact.ism"));
  auto store = open();
  EXPECT_THROW(carry_out_credit_intents(dir.file("USERS"), *store, RunFiles()), QorError);
  store->close_table();
  EXPECT_EQ(read_file(dir.file("msgact.ism")), table);
}

// Nothing reaches the table before USERS is synced and the intents are
// cleared with it: a carry-out that fails at its end leaves the table as it
// was, even for a store that would commit before every operation, so that
// no row is given back twice.
TEST_F(CarryOutTest, FailureAtTheEndLeavesTheTableAsItWas) {
  kill_after_commit({{2, "ANN LEE"}, {3, "BOB KAY"}});
  write_file(dir.file("USERS"), sysop);  // both names gone: both rows given back
  const std::string table = read_file(dir.file("msgact.ism"));
  struct Failing : test::ForwardingStore {
    using ForwardingStore::ForwardingStore;
    void remove_credit_intents(const std::vector<int64_t>&) override {
      throw QorError(ErrorCode::kDeviceIoError);
    }
  } store(make_sqlite_store(SqliteStoreOptions{std::chrono::milliseconds(0)}));
  store.open_table(dir.file("msgact.ism"), kActivityTableName, activity_layout());
  store.create_index(kActivityIndexName, true, "NAME");
  store.set_index(kActivityIndexName);
  EXPECT_THROW(carry_out_credit_intents(dir.file("USERS"), store, RunFiles()), QorError);
  store.close_table();
  EXPECT_EQ(read_file(dir.file("msgact.ism")), table);
  EXPECT_EQ(read_credit_intents(dir.file("msgact.ism")).size(), 2u);
}

// The row given back exactly what the conversion moved, also where CRMSGS
// stopped at 32767: the counts it held before, not a recomputation.
TEST_F(CarryOutTest, GivingBackAtTheStopRestoresTheCountsAsRead) {
  auto store = open();
  ActivityRecord row{name_key("ANN LEE"), 32767, 32767, 300, ' '};
  const ActivityImage image = encode_activity(row);
  store->insert_record(image.data());
  CreditIntent in;
  in.name = name_key("ANN LEE");
  in.crmsgs_read = 32000;
  in.uncrmsgs_read = 1300;
  in.crmsgs_new = 32767;
  in.uncrmsgs_new = 300;
  give_back_blocks(*store, in);
  store->seek_equal(in.name);
  ActivityImage back;
  store->retrieve_record(back.data());
  EXPECT_EQ(decode_activity(back).crmsgs, 32000);
  EXPECT_EQ(decode_activity(back).uncrmsgs, 1300);
  store->close_table();
}

}  // namespace
}  // namespace qor

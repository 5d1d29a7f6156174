// Whole second passes over USERS files on disk: the USERS bytes, the backup
// and its time, the report bytes, the rows and screen rows 14 and 20.
#include "settlement/settlement_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "base/error.h"
#include "config/config.h"
#include "console/console.h"
#include "fileutil/users_file.h"
#include "support/forwarding_store.h"
#include "support/memory_store.h"
#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::make_user_record;
using test::path_exists;
using test::read_file;
using test::rstrip;
using test::write_file;

constexpr char kTitle[] = "           Second Pass - USERS File update from QOR ISAM Tables";
constexpr char kComplete[] =
    "       Second Pass Complete - USERS File updated from QOR ISAM Tables";

const std::string kReportHeader =
    "User                User         " + std::string(9, ' ') + "Total" + std::string(9, ' ') +
    "Uncredited" + std::string(4, ' ') + "Credited\r\n" + "No.                 Name         " +
    std::string(9, ' ') + "Events" + std::string(8, ' ') + "Events" + std::string(8, ' ') +
    "Events\r\n" + std::string(75, '-') + "\r\n";

std::string pad_to(std::string text, size_t column) {
  if (text.size() < column) text.resize(column, ' ');
  return text;
}

// A data line: the record number from column 1, the name from 15, the
// counts from 43, 57 and 71.
std::string report_line(int16_t number, const std::string& name, int16_t total, int16_t uncredited,
                        int16_t credited) {
  std::string line = pad_to(render_int16(number), 14) + name_key(name);
  line = pad_to(line, 42) + render_int16(total);
  line = pad_to(line, 56) + render_int16(uncredited);
  line = pad_to(line, 70) + render_int16(credited);
  return line + "\r\n";
}

// Remembers every text that rows 14 and 20 show, in order.
class RowHistory : public Display {
 public:
  void update(const Screen& screen) override { note(screen); }
  void present(const Screen& screen) override { note(screen); }
  void finish(const Screen& screen) override { note(screen); }

  std::vector<std::string> row14;
  std::vector<std::string> row20;

 private:
  static void note_row(const Screen& screen, int row, std::vector<std::string>& history) {
    std::string text = rstrip(screen.row_bytes(row));
    if (!text.empty() && (history.empty() || history.back() != text)) history.push_back(text);
  }
  void note(const Screen& screen) {
    note_row(screen, 14, row14);
    note_row(screen, 20, row20);
  }
};

// Forwards to a real store, counts what the pass asks of it and lets a
// test act in the middle of the pass.
class WatchedStore : public test::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  using ForwardingStore::inner;
  void seek_equal(std::string_view key) override {
    ++seeks;
    if (on_seek) on_seek(key);
    ForwardingStore::seek_equal(key);
  }
  void insert_record(const uint8_t* image) override {
    ++inserts;
    ForwardingStore::insert_record(image);
  }
  void update_record(const uint8_t* image) override {
    ++updates;
    if (on_update) on_update(image);
    ForwardingStore::update_record(image);
  }
  void commit_changes() override {
    if (on_commit) on_commit();
    ForwardingStore::commit_changes();
  }

  int seeks = 0;
  int inserts = 0;
  int updates = 0;
  std::function<void(std::string_view)> on_seek;
  std::function<void(const uint8_t*)> on_update;
  std::function<void()> on_commit;
};

struct Row {
  std::string name;
  int32_t total;
  int32_t credited;
  int32_t uncredited;
  char flag = ' ';
};

struct StoreKind {
  const char* label;
  std::function<std::unique_ptr<TableStore>()> make;
};

void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.label; }

const StoreKind kMemory{"Memory", [] { return std::make_unique<test::MemoryStore>(); }};
const StoreKind kSqlite{"Sqlite", [] { return make_sqlite_store(); }};

// A board directory with a USERS file, the activity table and a console.
class Board {
 public:
  explicit Board(const StoreKind& kind, bool enter = false) : dir_(enter) {
    store_ = std::make_unique<WatchedStore>(kind.make());
    store_->open_table(dir_.file(kActivityFile), kActivityTableName, activity_layout());
    store_->create_index(kActivityIndexName, true, "name");
    store_->set_index(kActivityIndexName);
    config.users_path = dir_.file("USERS");
    config.report_path = dir_.file("REPORT.TXT");
  }
  ~Board() {
    try {
      store_->close_table();
    } catch (...) {
    }
  }

  void write_users(const std::vector<std::string>& records) {
    std::string bytes;
    for (const std::string& r : records) bytes += r;
    write_users_bytes(bytes);
  }
  void write_users_bytes(const std::string& bytes) {
    write_file(config.users_path, bytes);
    struct timespec times[2] = {{1100000000, 0}, {1200000000, 250}};
    ::utimensat(AT_FDCWD, config.users_path.c_str(), times, 0);
  }
  std::string users_bytes() const { return read_file(config.users_path); }

  void add_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      ActivityRecord rec{row.name, row.total, row.credited, row.uncredited, row.flag};
      ActivityImage image = encode_activity(rec);
      store_->insert_record(image.data());
    }
    store_->inserts = 0;
  }

  // The row of `name`, looked up past the counts of the watched store.
  std::optional<ActivityRecord> row_of(const std::string& name) {
    TableStore& inner = store_->inner();
    inner.seek_equal(name_key(name));
    if (inner.at_end()) return std::nullopt;
    ActivityImage image;
    inner.retrieve_record(image.data());
    return decode_activity(image);
  }

  void run(int16_t messages_per_credit = 10) {
    run_settlement_pass(config, messages_per_credit, *store_, users, console);
  }
  // The failure a pass ends with.
  std::optional<ErrorCode> run_failing(int16_t messages_per_credit = 10) {
    try {
      run(messages_per_credit);
    } catch (const QorError& e) {
      return e.code();
    }
    return std::nullopt;
  }

  std::string row(int r) const { return rstrip(console.screen().row_bytes(r)); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  WatchedStore& store() { return *store_; }

  Config config;
  RowHistory display;
  test::FakeKeyboard keyboard;
  Console console{display, keyboard};
  UsersFile users;

 private:
  test::TempDir dir_;
  std::unique_ptr<WatchedStore> store_;
};

void expect_row(const std::optional<ActivityRecord>& row, int32_t total, int32_t credited,
                int32_t uncredited, char flag) {
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->totlmsgs, total);
  EXPECT_EQ(row->crmsgs, credited);
  EXPECT_EQ(row->uncrmsgs, uncredited);
  EXPECT_EQ(row->flag, flag);
}

// The record with a new credit count; every other byte as it was.
std::string with_credits(std::string record, int16_t credits) {
  uint16_t v = static_cast<uint16_t>(credits);
  record[111] = static_cast<char>(v & 0xFF);
  record[112] = static_cast<char>(v >> 8);
  return record;
}

const std::string kSysop = make_user_record("SYSOP", 1, 0, 1);

class SettlementPassTest : public testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    try {
      board_ = std::make_unique<Board>(GetParam());
    } catch (const QorError& e) {
      // A table that cannot be opened is a fault, never a reason to skip.
      FAIL() << GetParam().label << " table could not be opened: " << e.what();
    }
  }
  std::unique_ptr<Board> board_;
};

TEST_P(SettlementPassTest, SettlesEveryRecordAndWritesTheReport) {
  Board& b = *board_;
  const std::string john = make_user_record("JOHN DOE", 1, 5, 2);
  const std::string old_timer = make_user_record("OLD TIMER", 0, 1, 3);
  const std::string newcomer = make_user_record("NEW USER", 1, 0, 4);
  b.write_users({kSysop, john, old_timer, newcomer});
  b.add_rows(
      {{"JOHN DOE", 67, 40, 27, 'X'}, {"OLD TIMER", 30, 0, 30, 'X'}, {"SYSOP", 100, 0, 100, ' '}});
  const std::string before = b.users_bytes();

  b.run(10);

  // 27 uncredited in blocks of 10: two credits, seven left over.
  EXPECT_EQ(b.users_bytes(), kSysop + with_credits(john, 7) + old_timer + newcomer);
  expect_row(b.row_of("JOHN DOE"), 67, 60, 7, '*');
  expect_row(b.row_of("OLD TIMER"), 30, 0, 30, 'X');
  expect_row(b.row_of("NEW USER"), 0, 0, 0, '*');
  // Record 1 is never settled.
  expect_row(b.row_of("SYSOP"), 100, 0, 100, ' ');

  EXPECT_EQ(read_file(b.file("REPORT.TXT")),
            kReportHeader + " 2 " + std::string(11, ' ') + name_key("JOHN DOE") +
                std::string(3, ' ') + " 67 " + std::string(10, ' ') + " 7 " + std::string(11, ' ') +
                " 60 " + "\r\n" + report_line(4, "NEW USER", 0, 0, 0));

  EXPECT_EQ(read_file(b.config.users_path + ".QOR"), before);
  struct stat st;
  ASSERT_EQ(::stat((b.config.users_path + ".QOR").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250);

  const std::string creating = "Creating " + b.config.users_path + ".QOR";
  ASSERT_LT(creating.size(), 63u);
  EXPECT_EQ(b.display.row14, (std::vector<std::string>{creating, kTitle, kComplete}));
  EXPECT_EQ(b.display.row20,
            (std::vector<std::string>{"Updating User:JOHN DOE",
                                      "Make usr.rec: " + name_key("NEW USER") + "*",
                                      "Updating User:NEW USER"}));
  EXPECT_EQ(b.row(14), kComplete);
  EXPECT_EQ(b.row(20), "Updating User:NEW USER");
  EXPECT_TRUE(b.users.is_open());
}

TEST_P(SettlementPassTest, InactiveRecordWithoutRowIsOnlyShown) {
  Board& b = *board_;
  const std::string gone = make_user_record("GONE USER", 0, 4, 2);
  b.write_users({kSysop, gone});
  b.run();
  EXPECT_EQ(b.users_bytes(), kSysop + gone);
  EXPECT_FALSE(b.row_of("GONE USER").has_value());
  EXPECT_EQ(b.store().inserts, 0);
  EXPECT_EQ(b.store().updates, 0);
  EXPECT_EQ(b.display.row20,
            (std::vector<std::string>{"Make usr.rec: " + name_key("GONE USER") + "*"}));
  EXPECT_EQ(read_file(b.file("REPORT.TXT")), kReportHeader);
}

TEST_P(SettlementPassTest, NamesDifferingInCaseSettleAgainstOneRow) {
  Board& b = *board_;
  const std::string first = make_user_record("John Doe", 1, 0, 2);
  const std::string second = make_user_record("JOHN DOE", 1, 0, 3);
  b.write_users({kSysop, first, second});
  b.add_rows({{"JOHN DOE", 25, 0, 25}});
  b.run(10);
  EXPECT_EQ(b.users_bytes(), kSysop + with_credits(first, 2) + second);
  expect_row(b.row_of("john doe"), 25, 20, 5, '*');
  EXPECT_EQ(read_file(b.file("REPORT.TXT")), kReportHeader + report_line(2, "John Doe", 25, 5, 20) +
                                                 report_line(3, "JOHN DOE", 25, 5, 20));
}

TEST_P(SettlementPassTest, CountsAreWorkedOnAs16BitValues) {
  Board& b = *board_;
  const std::string user = make_user_record("BIG TALKER", 1, 0, 2);
  b.write_users({kSysop, user});
  // 40000 reads as -25536 and 32768 as -32768, which earns nothing; both go
  // back sign-extended.
  b.add_rows({{"BIG TALKER", 40000, 0, 32768}});
  b.run(10);
  expect_row(b.row_of("BIG TALKER"), -25536, 0, -32768, '*');
  EXPECT_EQ(b.users_bytes(), kSysop + user);
  EXPECT_EQ(read_file(b.file("REPORT.TXT")),
            kReportHeader + report_line(2, "BIG TALKER", -25536, -32768, 0));
}

TEST_P(SettlementPassTest, CreditCountStopsAt32767) {
  Board& b = *board_;
  const std::string user = make_user_record("RICH", 1, 32765, 2);
  b.write_users({kSysop, user});
  b.add_rows({{"RICH", 50, 0, 50}});
  b.run(10);
  // Two of the five blocks fit; the other three stay uncredited.
  EXPECT_EQ(b.users_bytes(), kSysop + with_credits(user, 32767));
  expect_row(b.row_of("RICH"), 50, 20, 30, '*');
}

TEST_P(SettlementPassTest, CreditsKeepComingWhenCrmsgsIsAtItsLimit) {
  Board& b = *board_;
  const std::string poster = make_user_record("POSTER", 1, 1, 2);
  const std::string veteran = make_user_record("VETERAN", 1, 40, 3);
  b.write_users({kSysop, poster, veteran});
  b.add_rows({{"POSTER", 32767, 20000, 32767}, {"VETERAN", 32767, 32767, 45000}});
  b.run(20000);
  // 45000 reads as -20536 and earns nothing; the one block of POSTER does.
  EXPECT_EQ(b.users_bytes(), kSysop + with_credits(poster, 2) + veteran);
  expect_row(b.row_of("POSTER"), 32767, 32767, 12767, '*');
  EXPECT_EQ(read_file(b.file("REPORT.TXT")), kReportHeader +
                                                 report_line(2, "POSTER", 32767, 12767, 32767) +
                                                 report_line(3, "VETERAN", 32767, -20536, 32767));
}

INSTANTIATE_TEST_SUITE_P(Stores, SettlementPassTest, testing::Values(kMemory, kSqlite),
                         [](const testing::TestParamInfo<StoreKind>& info) {
                           return std::string(info.param.label);
                         });

TEST(ConvertBlocks, WholeBlocksBecomeCreditsWithinThe16BitRange) {
  struct Case {
    int16_t uncredited, credited, per_credit, credit_count;
    int16_t credits, uncredited_after, credited_after;
  } cases[] = {
      {27, 40, 10, 5, 2, 7, 60},                  // the worked example
      {9, 0, 10, 0, 0, 9, 0},                     // one short of a block
      {10, 0, 10, 0, 1, 0, 10},                   // exactly one block
      {-5, 0, 10, 0, 0, -5, 0},                   // negative earns nothing
      {0, 0, 1, 0, 0, 0, 0},                      //
      {32767, 0, 1, 0, 32767, 0, 32767},          // the largest conversion
      {32767, 0, 32767, 0, 1, 0, 32767},          //
      {100, 0, 32767, 0, 0, 100, 0},              //
      {30, -100, 10, 0, 3, 0, -70},               // a negative credited count grows
      {25, 32760, 10, 0, 2, 5, 32767},            // CRMSGS stops at 32767
      {25, 32747, 10, 0, 2, 5, 32767},            // ... or exactly reaches it
      {32767, 20000, 20000, 1, 1, 12767, 32767},  // granted at CRMSGS 20000
      {20, 32767, 10, 0, 2, 0, 32767},            // ... and at CRMSGS 32767
      {20, 32767, 10, 32766, 1, 10, 32767},       //
      {20, 32767, 10, 32767, 0, 20, 32767},       // withheld at credit_count 32767 only
      {50, 0, 10, 32765, 2, 30, 20},              // the credit count would pass it
      {50, 0, 10, 32767, 0, 50, 0},               //
      {50, 0, 10, -32768, 5, 0, 50},              //
      {50, 0, 0, 0, 0, 50, 0},                    // no block size: nothing moves
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uncredited << " " << c.credited << " " << c.per_credit
                                    << " " << c.credit_count);
    WorkingCounts counts{123, c.credited, c.uncredited};
    EXPECT_EQ(convert_blocks(counts, c.per_credit, c.credit_count), c.credits);
    EXPECT_EQ(counts.uncredited_count, c.uncredited_after);
    EXPECT_EQ(counts.credited_count, c.credited_after);
    EXPECT_EQ(counts.total_count, 123);
  }
}

// Faults and file shapes; the store makes no difference here.
class SettlementFaultTest : public testing::Test {
 protected:
  Board b{kMemory};
};

TEST_F(SettlementFaultTest, MissingUsersFileEndsThePassBeforeAnyChange) {
  b.add_rows({{"JOHN DOE", 67, 40, 27}});
  b.console.write_row(20, "ANN LEE                      12  0  12");
  EXPECT_EQ(b.run_failing(), ErrorCode::kFileNotFound);
  EXPECT_FALSE(path_exists(b.config.users_path));
  EXPECT_FALSE(path_exists(b.config.users_path + ".QOR"));
  EXPECT_FALSE(path_exists(b.file("REPORT.TXT")));
  EXPECT_EQ(b.display.row14.back(), kTitle);
  EXPECT_EQ(b.row(20), "ANN LEE                      12  0  12");
  EXPECT_EQ(b.store().seeks, 0);
  expect_row(b.row_of("JOHN DOE"), 67, 40, 27, ' ');

  b.config.users_path = b.file("BBS/USERS");
  EXPECT_EQ(b.run_failing(), ErrorCode::kPathNotFound);
  EXPECT_FALSE(path_exists(b.file("BBS")));
}

TEST_F(SettlementFaultTest, ReportInAMissingDirectoryEndsThePassAfterTheBackup) {
  const std::string user = make_user_record("JOHN DOE", 1, 5, 2);
  b.write_users({kSysop, user});
  b.add_rows({{"JOHN DOE", 67, 40, 27}});
  b.config.report_path = b.file("reports/REPORT.TXT");
  EXPECT_EQ(b.run_failing(), ErrorCode::kPathNotFound);
  EXPECT_EQ(read_file(b.config.users_path + ".QOR"), kSysop + user);
  EXPECT_EQ(b.users_bytes(), kSysop + user);
  EXPECT_EQ(b.store().seeks, 0);
  EXPECT_TRUE(b.display.row20.empty());
}

TEST_F(SettlementFaultTest, FullDiskUnderTheReportIsDiskFull) {
  std::vector<std::string> users{kSysop};
  for (int i = 2; i <= 2000; ++i)
    users.push_back(make_user_record("USER " + std::to_string(i), 1, 0, i));
  b.write_users(users);
  ASSERT_EQ(::mkdir(b.file("small").c_str(), 0755), 0);
  test::ScopedMount disk = test::ScopedMount::tmpfs(b.file("small"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  b.config.report_path = b.file("small/REPORT.TXT");
  const int descriptors = test::open_descriptor_count();
  EXPECT_EQ(b.run_failing(), ErrorCode::kDiskFull);
  // Only the USERS file, left for the third pass, is still open.
  EXPECT_EQ(test::open_descriptor_count(), descriptors + 1);
  EXPECT_NE(b.row(14), kComplete);
}

TEST_F(SettlementFaultTest, FileLengthsDecideWhichRecordsAreWalked) {
  const std::string r2 = make_user_record("SECOND", 1, 1, 2);
  const std::string r3 = make_user_record("THIRD", 1, 1, 3);
  const std::string r4 = make_user_record("FOURTH", 1, 1, 4);
  struct Case {
    std::string bytes;
    std::vector<std::string> settled;
    std::string after;
  } cases[] = {
      {"", {}, ""},
      {kSysop, {}, kSysop},
      // 2.5 records round to 2: the half record is left alone.
      {kSysop + r2 + r3.substr(0, 200), {"SECOND"}, kSysop + r2 + r3.substr(0, 200)},
      // 3.5 round to 4: the last record reads with zeros and is written whole.
      {kSysop + r2 + r3 + r4.substr(0, 200),
       {"SECOND", "THIRD", "FOURTH"},
       kSysop + r2 + r3 + r4.substr(0, 200) + std::string(200, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    Board board(kMemory);
    board.write_users_bytes(c.bytes);
    board.run();
    EXPECT_EQ(board.users_bytes(), c.after);
    EXPECT_EQ(board.store().inserts, static_cast<int>(c.settled.size()));
    for (const std::string& name : c.settled) expect_row(board.row_of(name), 0, 0, 0, '*');
    std::string report = kReportHeader;
    for (size_t i = 0; i < c.settled.size(); ++i) {
      report += report_line(static_cast<int16_t>(i + 2), c.settled[i], 0, 0, 0);
    }
    EXPECT_EQ(read_file(board.file("REPORT.TXT")), report);
  }
}

TEST_F(SettlementFaultTest, RecordsAddedDuringThePassWaitForTheNextRun) {
  const std::string r2 = make_user_record("ANN LEE", 1, 0, 2);
  const std::string r3 = make_user_record("BOB RAY", 1, 0, 3);
  b.write_users({kSysop, r2, r3});
  const std::string late =
      make_user_record("LATE ONE", 1, 0, 4) + make_user_record("LATE TWO", 1, 0, 5);
  b.store().on_seek = [&](std::string_view) {
    if (b.store().seeks != 1) return;
    int fd = ::open(b.config.users_path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    ::close(fd);
  };
  b.run();
  EXPECT_EQ(b.users_bytes(), kSysop + r2 + r3 + late);
  EXPECT_TRUE(b.row_of("BOB RAY").has_value());
  EXPECT_FALSE(b.row_of("LATE ONE").has_value());
  EXPECT_FALSE(b.row_of("LATE TWO").has_value());
}

TEST_F(SettlementFaultTest, RowIsWrittenBeforeTheUserRecord) {
  const std::string user = make_user_record("JOHN DOE", 1, 5, 2);
  b.write_users({kSysop, user});
  b.add_rows({{"JOHN DOE", 67, 40, 27}});
  std::string users_at_update;
  std::string row20_at_update;
  b.store().on_update = [&](const uint8_t*) {
    users_at_update = b.users_bytes();
    row20_at_update = b.row(20);
  };
  b.run(10);
  EXPECT_EQ(users_at_update, kSysop + user);
  EXPECT_EQ(row20_at_update, "");
  EXPECT_EQ(b.users_bytes(), kSysop + with_credits(user, 7));
}

// The board's other programs may change a user record between the moment
// the pass reads it and the moment its credits are written: their change is
// kept, and the credits earned are added to the count as it then stands.
TEST_F(SettlementFaultTest, ChangesByOtherProgramsBeforeTheWriteAreKept) {
  const std::string user = make_user_record("JOHN DOE", 1, 5, 2);
  b.write_users({kSysop, user});
  b.add_rows({{"JOHN DOE", 67, 40, 27}});
  std::string changed = with_credits(user, 8);
  changed[300] = 'Z';
  b.store().on_commit = [&] { write_file(b.config.users_path, kSysop + changed); };
  b.run(10);
  EXPECT_EQ(b.users_bytes(), kSysop + with_credits(changed, 10));
  expect_row(b.row_of("JOHN DOE"), 67, 60, 7, '*');
}

// A record that is no longer where the walk read it by the time its credits
// are written (another name there, the file cut short) is not written, and
// its row gets back exactly the counts it held before the conversion, also
// where CRMSGS stopped at 32767 and the messages moved were more than the
// column took.
TEST_F(SettlementFaultTest, RecordGoneBeforeItsWriteGetsItsRowBackExactly) {
  struct Case {
    const char* what;
    int32_t total, credited, uncredited;
    bool cut;  // the file cut short, else another name in the record
  } cases[] = {
      {"another name", 67, 40, 27, false},
      {"cut short", 67, 40, 27, true},
      {"at the 32767 stop", 32767, 32000, 1300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board(kMemory);
    const std::string user = make_user_record("JOHN DOE", 1, 5, 2);
    const std::string other = make_user_record("SOMEONE ELSE", 1, 5, 3);
    board.write_users({kSysop, user});
    board.add_rows({{"JOHN DOE", c.total, c.credited, c.uncredited}});
    board.store().on_commit = [&] {
      write_file(board.config.users_path, c.cut ? kSysop : kSysop + other);
    };
    board.run(10);
    EXPECT_EQ(board.users_bytes(), c.cut ? kSysop : kSysop + other);
    expect_row(board.row_of("JOHN DOE"), c.total, c.credited, c.uncredited, '*');
  }
}

// Records that earn no credit and lie wholly inside the file are not
// written at all: the file keeps its time stamp. One that earns credits is.
TEST_F(SettlementFaultTest, RecordsThatEarnNothingAreNotRewritten) {
  const std::string ann = make_user_record("ANN LEE", 1, 3, 2);
  const std::string bob = make_user_record("BOB RAY", 1, 0, 3);
  b.write_users({kSysop, ann, bob});
  b.add_rows({{"ANN LEE", 9, 0, 9}, {"BOB RAY", 4, 0, 4}});
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.config.users_path.c_str(), old, 0), 0);
  b.run(10);
  struct stat st;
  ASSERT_EQ(::stat(b.config.users_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "a record without credits was written";
  EXPECT_EQ(b.users_bytes(), kSysop + ann + bob);
  expect_row(b.row_of("ANN LEE"), 9, 0, 9, '*');

  b.run(3);
  EXPECT_EQ(b.users_bytes(), kSysop + with_credits(ann, 6) + with_credits(bob, 1));
}

TEST_F(SettlementFaultTest, RecordCountOf32767EndsTheWalk) {
  // 32766 whole records of zeros and a last record of 201 bytes that rounds
  // up to record 32767: the walk must stop after it, not wrap.
  const off_t whole = 32766 * 400;
  const std::string last = make_user_record("LAST USER", 1, 0, 9).substr(0, 201);
  b.write_users_bytes("");
  int fd = ::open(b.config.users_path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, last.data(), last.size(), whole), static_cast<ssize_t>(last.size()));
  ::close(fd);
  b.config.report_path.clear();
  b.run();
  // Every record was sought once, the last one included (its new row is
  // inserted as settled, not sought again).
  EXPECT_EQ(b.store().seeks, 32765 + 1);
  EXPECT_TRUE(b.row_of("LAST USER").has_value());
  struct stat st;
  ASSERT_EQ(::stat(b.config.users_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32767 * 400);
  EXPECT_EQ(b.row(14), kComplete);
}

TEST_F(SettlementFaultTest, UsersFileBeyond32767RecordsIsOverflow) {
  b.write_users_bytes("");
  ASSERT_EQ(::truncate(b.config.users_path.c_str(), 13107000), 0);
  EXPECT_EQ(b.run_failing(), ErrorCode::kOverflow);
  EXPECT_EQ(b.store().seeks, 0);
}

TEST_F(SettlementFaultTest, LongUsersPathGetsNoBackupButIsSettled) {
  const std::string base = b.file("");
  b.config.users_path = base + std::string(61 - base.size(), 'U');
  const std::string user = make_user_record("JOHN DOE", 1, 5, 2);
  b.write_users({kSysop, user});
  b.add_rows({{"JOHN DOE", 67, 40, 27}});
  b.run(10);
  EXPECT_FALSE(path_exists(b.config.users_path + ".QOR"));
  EXPECT_EQ(b.users_bytes(), kSysop + with_credits(user, 7));
  // The "Creating " text was longer than both titles: its tail stays.
  const std::string creating = "Creating " + b.config.users_path + ".QOR";
  ASSERT_EQ(creating.size(), 74u);
  EXPECT_EQ(b.row(14), kComplete + creating.substr(std::string(kComplete).size()));
}

TEST_F(SettlementFaultTest, EmptyReportPathWritesNoReport) {
  test::TempDir cwd(true);
  b.config.report_path = "";
  b.write_users({kSysop, make_user_record("JOHN DOE", 1, 5, 2)});
  b.run();
  EXPECT_FALSE(path_exists(b.file("REPORT.TXT")));
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));

  // One blank is a name, not an empty path.
  b.config.report_path = " ";
  b.run();
  EXPECT_EQ(read_file(cwd.file(" ")).substr(0, kReportHeader.size()), kReportHeader);
}

TEST_F(SettlementFaultTest, EarlierReportIsReplaced) {
  write_file(b.file("REPORT.TXT"), std::string(5000, 'z'));
  b.write_users({kSysop});
  b.run();
  EXPECT_EQ(read_file(b.file("REPORT.TXT")), kReportHeader);
}

TEST_F(SettlementFaultTest, BlockSizeBelowOneIsRefusedBeforeAnything) {
  b.write_users({kSysop, make_user_record("JOHN DOE", 1, 5, 2)});
  EXPECT_EQ(b.run_failing(0), ErrorCode::kIllegalFunctionCall);
  EXPECT_FALSE(path_exists(b.config.users_path + ".QOR"));
  EXPECT_TRUE(b.display.row14.empty());
}

}  // namespace
}  // namespace qor

// Whole second passes over USERS files on disk: the USERS bytes, the backup
// and its time, the report bytes, the rows and screen rows 14 and 20.
#include "settlement/settlement_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "config/config.h"
#include "console/console.h"
#include "driver/failure.h"
#include "settlement/users_file.h"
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
constexpr char kComplete[] = "       Second Pass Complete - USERS File updated from QOR ISAM Tables";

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
std::string report_line(int16_t number, const std::string& name, int16_t total,
                        int16_t uncredited, int16_t credited) {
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
class WatchedStore : public TableStore {
 public:
  explicit WatchedStore(std::unique_ptr<TableStore> inner) : inner_(std::move(inner)) {}
  void open_table(const std::string& f, const std::string& t, const Layout& l) override {
    inner_->open_table(f, t, l);
  }
  void create_index(const std::string& i, bool u, const std::string& c) override {
    inner_->create_index(i, u, c);
  }
  void set_index(const std::string& i) override { inner_->set_index(i); }
  void seek_equal(std::string_view key) override {
    ++seeks;
    if (on_seek) on_seek(key);
    inner_->seek_equal(key);
  }
  void insert_record(const uint8_t* image) override {
    ++inserts;
    inner_->insert_record(image);
  }
  void retrieve_record(uint8_t* image) override { inner_->retrieve_record(image); }
  void update_record(const uint8_t* image) override {
    ++updates;
    if (on_update) on_update(image);
    inner_->update_record(image);
  }
  void delete_record() override { inner_->delete_record(); }
  void move_first() override { inner_->move_first(); }
  void move_next() override { inner_->move_next(); }
  void move_previous() override { inner_->move_previous(); }
  bool at_end() const override { return inner_->at_end(); }
  void close_table() override { inner_->close_table(); }

  int seeks = 0;
  int inserts = 0;
  int updates = 0;
  std::function<void(std::string_view)> on_seek;
  std::function<void(const uint8_t*)> on_update;
  TableStore& inner() { return *inner_; }

 private:
  std::unique_ptr<TableStore> inner_;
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
      GTEST_SKIP() << GetParam().label << " store not available: " << e.what();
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
  b.add_rows({{"JOHN DOE", 67, 40, 27, 'X'}, {"OLD TIMER", 30, 0, 30, 'X'},
              {"SYSOP", 100, 0, 100, ' '}});
  const std::string before = b.users_bytes();

  b.run(10);

  // 27 uncredited in blocks of 10: two credits, seven left over.
  EXPECT_EQ(b.users_bytes(), kSysop + with_credits(john, 7) + old_timer + newcomer);
  expect_row(b.row_of("JOHN DOE"), 67, 60, 7, ' ');
  expect_row(b.row_of("OLD TIMER"), 30, 0, 30, 'X');
  expect_row(b.row_of("NEW USER"), 0, 0, 0, ' ');
  // Record 1 is never settled.
  expect_row(b.row_of("SYSOP"), 100, 0, 100, ' ');

  EXPECT_EQ(read_file(b.file("REPORT.TXT")),
            kReportHeader + " 2 " + std::string(11, ' ') + name_key("JOHN DOE") +
                std::string(3, ' ') + " 67 " + std::string(10, ' ') + " 7 " +
                std::string(11, ' ') + " 60 " + "\r\n" + report_line(4, "NEW USER", 0, 0, 0));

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
  expect_row(b.row_of("john doe"), 25, 20, 5, ' ');
  EXPECT_EQ(read_file(b.file("REPORT.TXT")), kReportHeader +
                                                 report_line(2, "John Doe", 25, 5, 20) +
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
  expect_row(b.row_of("BIG TALKER"), -25536, 0, -32768, ' ');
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
  expect_row(b.row_of("RICH"), 50, 20, 30, ' ');
}

INSTANTIATE_TEST_SUITE_P(Stores, SettlementPassTest, testing::Values(kMemory, kSqlite),
                         [](const testing::TestParamInfo<StoreKind>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace qor

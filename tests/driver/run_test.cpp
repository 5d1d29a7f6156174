// Whole runs through the driver with a scripted keyboard and a recording
// display, in a temporary board directory.
#include "driver/run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "activity/run_records.h"
#include "activity/sqlite_store.h"
#include "activity/table_store.h"
#include "base/content_hash.h"
#include "base/error.h"
#include "console/console.h"
#include "console/stop_signals.h"
#include "fileutil/users_file.h"
#include "support/forwarding_store.h"
#include "support/memory_store.h"
#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::FakeDisplay;
using test::FakeKeyboard;
using test::TempDir;

class RunTest : public ::testing::Test {
 protected:
  // Keeps the final screen the display was given.
  class FinalScreen : public FakeDisplay {
   public:
    void finish(const Screen& screen) override {
      FakeDisplay::finish(screen);
      final = screen;
    }
    Screen final;
  };

  int run(bool interactive = false) {
    Platform platform{display, keyboard, interactive, {}};
    return run_qor(platform);
  }
  std::string row(int r) const { return test::rstrip(display.final.row_bytes(r)); }
  std::string screen_text() const {
    std::string all;
    for (int r = 1; r <= 25; ++r) all += row(r) + "\n";
    return all;
  }

  TempDir dir{true};
  FinalScreen display;
  FakeKeyboard keyboard;
};

// The line with its trailing "XXXX:XXXX" location masked, when it has one.
std::string without_address(const std::string& line) {
  if (line.size() < 9) return line;
  const std::string tail = line.substr(line.size() - 9);
  for (size_t i = 0; i < tail.size(); ++i) {
    const char ch = tail[i];
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F');
    if (i == 4 ? ch != ':' : !hex) return line;
  }
  return line.substr(0, line.size() - 9) + "XXXX:XXXX";
}

TEST_F(RunTest, BannerRows) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(row(1), std::string(24, ' ') + "\xDA" + std::string(30, '\xC4') + "\xBF");
  EXPECT_EQ(row(2), std::string(24, ' ') + "\xB3" + std::string(11, ' ') + "Quorvane" +
                        std::string(11, ' ') + "\xB3");
  EXPECT_EQ(row(3), std::string(24, ' ') + "\xB3" + std::string(9, ' ') + "Version 3.20" +
                        std::string(9, ' ') + "\xB3");
  EXPECT_EQ(row(4), std::string(24, ' ') + "\xC0" + std::string(30, '\xC4') + "\xD9");
  EXPECT_EQ(row(5).size(), 26u + 28u);
  EXPECT_EQ(row(6), std::string(28, ' ') + "\xC9" + std::string(22, '\xCD') + "\xBB");
  for (int r = 7; r <= 10; ++r) {
    std::string line = display.final.row_bytes(r);
    EXPECT_EQ(line.substr(0, 29), std::string(28, ' ') + "\xBA") << r;
    EXPECT_EQ(line.substr(51, 1), "\xBA") << r;
  }
  EXPECT_EQ(row(11), std::string(28, ' ') + "\xC8" + std::string(22, '\xCD') + "\xBC");
}

TEST_F(RunTest, MissingConfigurationStopsInOrder) {
  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(row(12), "Please check your configuration, and Re-read the QOR documentation.");
  EXPECT_EQ(row(13), "Your QOR.CFG file seems to be missing...");
  EXPECT_FALSE(test::path_exists("msgact.ism"));
  EXPECT_EQ(keyboard.key_waits, 0);
  EXPECT_EQ(display.finishes, 1);
}

TEST_F(RunTest, MessagesPerCreditOverflowEndsBeforeTheStoreExists) {
  test::write_file("qor.cfg", "CALLER\r\n1\r\n32768\r\nUSERS\r\n\r\n");
  EXPECT_EQ(run(), kExitUnhandledError);
  EXPECT_EQ(without_address(row(13)), "Overflow in module QOR320   at address XXXX:XXXX");
  EXPECT_FALSE(test::path_exists("msgact.ism"));
}

TEST_F(RunTest, MessagesPerCreditBelowOneIsRefused) {
  test::write_file("qor.cfg", "CALLER\r\n1\r\n0\r\nUSERS\r\n\r\n");
  EXPECT_EQ(run(), kExitUnhandledError);
  EXPECT_EQ(row(12), "Messages per credit on line 3 of QOR.CFG must be 1 or more.");
  EXPECT_EQ(without_address(row(14)),
            "Illegal function call in module QOR320   at address XXXX:XXXX");
  EXPECT_FALSE(test::path_exists("msgact.ism"));
}

TEST_F(RunTest, UnhandledErrorWaitsForAKeyOnlyWhenInteractive) {
  test::write_file("qor.cfg", "CALLER\r\n1\r\n-1\r\nUSERS\r\n\r\n");
  EXPECT_EQ(run(true), kExitUnhandledError);
  EXPECT_EQ(row(15), "Hit any key to return to system");
  EXPECT_EQ(keyboard.key_waits, 1);
  EXPECT_GE(keyboard.discards, 1);
  EXPECT_EQ(display.final.row(), 16);
  EXPECT_EQ(display.final.col(), 1);
}

TEST_F(RunTest, UnhandledErrorFromTheStoreClosesIt) {
  test::write_file("qor.cfg", "CALLER\r\n1\r\n10\r\nUSERS\r\n\r\n");
  Platform platform{display, keyboard, false, [] {
                      struct FailingStore : test::MemoryStore {
                        void open_table(const std::string&, const std::string&,
                                        const Layout&) override {
                          throw QorError(ErrorCode::kDatabaseNeedsRepair);
                        }
                      };
                      return std::unique_ptr<TableStore>(new FailingStore);
                    }};
  EXPECT_EQ(run_qor(platform), kExitUnhandledError);
  EXPECT_EQ(row(13), "Opening MSGACT.ISM....");
  // The cursor stood at row 14, column 1: the message goes one row lower.
  EXPECT_EQ(row(14), "");
  EXPECT_EQ(without_address(row(15)),
            "Database needs repair in module QOR320   at address XXXX:XXXX");
}

// A board of one node: ANN LEE logged 4 messages, 2 make a credit.
class BoardRunTest : public RunTest {
 protected:
  void write_config(const std::string& users, const std::string& report) {
    test::write_file("qor.cfg",
                     test::crlf_lines({"CALLER", "1", "2", users, report, "O", "message"}));
  }
  void write_board() {
    write_config("USERS", "report.txt");
    test::write_file("USERS", test::make_user_record("SYSOP", 1, 0, 1) +
                                  test::make_user_record("ANN LEE", 1, 5, 2));
  }
  void write_log() {
    test::write_file("CALLER", test::crlf_lines({"(1) ANN LEE (TOWN) 10:00", "     left a message",
                                                 "     left a message", "     left a message",
                                                 "     left a message"}));
  }
  static int16_t credits_of(const std::string& users, int record) {
    const std::string bytes = test::read_file(users);
    const size_t at = static_cast<size_t>(record - 1) * kUserRecordSize + kCreditCountOffset;
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                                static_cast<uint8_t>(bytes[at + 1]) << 8);
  }
};

// A mistake on lines 4 or 5 found after the first pass: the table is left
// byte for byte as found, and the run after the fix counts every event once.
TEST_F(BoardRunTest, LateFailureLeavesTheTableAsFoundAndTheRerunCountsOnce) {
  struct Case {
    const char* what;
    const char* users;
    const char* report;
    const char* message;
  };
  const Case cases[] = {
      {"USERS missing", "NOUSERS", "report.txt", "File not found"},
      {"report folder missing", "USERS", "nodir/report.txt", "Path not found"},
      {"report names USERS", "USERS", "USERS", "File already open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove("msgact.ism");
    std::remove("CALLER");
    write_board();
    ASSERT_EQ(run(), 0);  // the table made, nothing logged yet
    const std::string table = test::read_file("msgact.ism");
    const std::string users = test::read_file("USERS");
    write_log();
    write_config(c.users, c.report);
    EXPECT_EQ(run(), kExitUnhandledError);
    EXPECT_NE(screen_text().find(c.message), std::string::npos);
    EXPECT_EQ(test::read_file("msgact.ism"), table);
    EXPECT_EQ(test::read_file("USERS"), users);
    write_config("USERS", "report.txt");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(credits_of("USERS", 2), 7);
    EXPECT_NE(test::read_file("report.txt")
                  .find("ANN LEE                      4             0 "
                        "            4 "),
              std::string::npos)
        << test::read_file("report.txt");
  }
}

// The SQLite store with a hook on its commits.
class HookedStore : public test::ForwardingStore {
 public:
  explicit HookedStore(std::function<void(int)> on_commit)
      : ForwardingStore(make_sqlite_store()), on_commit_(std::move(on_commit)) {}
  // Called after each commit with its number (1: the first).
  void commit_changes() override {
    ForwardingStore::commit_changes();
    on_commit_(++commits_);
  }

 private:
  std::function<void(int)> on_commit_;
  int commits_ = 0;
};

class StopTest : public BoardRunTest {
 protected:
  ~StopTest() override { clear_stop_request(); }
  // A run whose store asks for a stop right after its commit number `at`.
  int run_stopped_after_commit(int at, bool interactive = false) {
    Platform platform{display, keyboard, interactive, [at] {
                        return std::unique_ptr<TableStore>(new HookedStore([at](int n) {
                          if (n == at) request_stop();
                        }));
                      }};
    const int status = run_qor(platform);
    clear_stop_request();
    return status;
  }
};

// A stop asked for before the second pass's first commit: the run ends
// with the stop's message, waits for no key, and has changed nothing.
TEST_F(StopTest, StopBeforeTheFirstCommitChangesNothing) {
  write_board();
  ASSERT_EQ(run(), 0);
  write_log();
  const std::string table = test::read_file("msgact.ism");
  const std::string users = test::read_file("USERS");
  request_stop();
  EXPECT_EQ(run(true), kExitUnhandledError);
  clear_stop_request();
  EXPECT_NE(screen_text().find("Disk not ready in module"), std::string::npos) << screen_text();
  EXPECT_EQ(keyboard.key_waits, 0);
  EXPECT_EQ(test::read_file("msgact.ism"), table);
  EXPECT_EQ(test::read_file("USERS"), users);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(credits_of("USERS", 2), 7);
}

// A stop right after the first commit (the table holds the credits as moved,
// the records not yet written): the intents stay, and the next run pays
// each credit once, also when USERS was put back from its backup between
// the two runs. A completed run leaves no intent.
TEST_F(StopTest, StopAfterTheFirstCommitIsPaidOnceByTheNextRun) {
  for (bool restore_backup : {false, true}) {
    SCOPED_TRACE(restore_backup ? "USERS put back from the backup" : "USERS as left");
    std::remove("msgact.ism");
    std::remove("CALLER");
    write_board();
    ASSERT_EQ(run(), 0);
    write_log();
    EXPECT_EQ(run_stopped_after_commit(1), kExitUnhandledError);
    EXPECT_NE(screen_text().find("Disk not ready in module"), std::string::npos);
    const std::vector<CreditIntent> left = read_credit_intents("msgact.ism");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].record_number, 2);
    EXPECT_EQ(left[0].credits_read, 5);
    EXPECT_EQ(left[0].credits_new, 7);
    if (restore_backup) test::write_file("USERS", test::read_file("USERS.QOR"));
    std::remove("CALLER");  // moved aside, as the nightly routine does
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(credits_of("USERS", 2), 7);
    EXPECT_TRUE(read_credit_intents("msgact.ism").empty());
  }
}

// A completed run's table holds no intent, and the record of the logs its
// first pass read.
TEST_F(BoardRunTest, CompletedRunLeavesNoIntent) {
  write_board();
  write_log();
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(credits_of("USERS", 2), 7);
  EXPECT_TRUE(read_credit_intents("msgact.ism").empty());
  const std::string log = test::read_file("CALLER");
  const std::vector<CountedLog> logs = read_counted_logs("msgact.ism");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].node, 1);
  EXPECT_EQ(logs[0].size, log.size());
  ContentHash hash;
  hash.add(0, log.data(), log.size());
  EXPECT_EQ(logs[0].hash, hash.value(log.size()));
}

// The record of the counted logs goes with the first pass's counts: a run
// that fails before the second pass's first commit leaves neither.
TEST_F(BoardRunTest, CountedLogsAreRecordedWithTheCountsOnly) {
  write_board();
  ASSERT_EQ(run(), 0);
  write_log();
  write_config("NOUSERS", "report.txt");
  EXPECT_EQ(run(), kExitUnhandledError);
  EXPECT_TRUE(read_counted_logs("msgact.ism").empty());
}

// The logs are read ahead while the table opens; a node that writes its
// log meanwhile gets it counted as it stands at its turn: a log that was not
// there when the run began, and one that grew.
TEST_F(BoardRunTest, LogWrittenWhileTheTableOpensIsCountedAsItStandsAtItsTurn) {
  // A store that lets a node write the log while the run opens the table.
  class WritesLogOnOpen : public test::ForwardingStore {
   public:
    explicit WritesLogOnOpen(std::function<void()> write)
        : ForwardingStore(make_sqlite_store()), write_(std::move(write)) {}
    void open_table(const std::string& f, const std::string& t, const Layout& l) override {
      write_();
      ForwardingStore::open_table(f, t, l);
    }

   private:
    std::function<void()> write_;
  };
  struct Case {
    const char* what;
    bool there_at_start;
  };
  for (const Case& c : {Case{"created", false}, Case{"grown", true}}) {
    SCOPED_TRACE(c.what);
    std::remove("msgact.ism");
    std::remove("CALLER");
    write_board();
    if (c.there_at_start) {
      test::write_file("CALLER",
                       test::crlf_lines({"(1) ANN LEE (TOWN) 10:00", "     left a message"}));
    }
    Platform platform{display, keyboard, false, {}};
    platform.make_store = [this] {
      return std::unique_ptr<TableStore>(new WritesLogOnOpen([this] { write_log(); }));
    };
    ASSERT_EQ(run_qor(platform), 0);
    // 5 credits before, 4 messages at 2 a credit.
    EXPECT_EQ(credits_of("USERS", 2), 7);
    const std::vector<CountedLog> logs = read_counted_logs("msgact.ism");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].size, test::read_file("CALLER").size());
  }
}

// Whatever little room the disk has left, a run that cannot write ends with
// "Disk full": never with a message of the store's inner working.
TEST(DiskFullRunTest, EveryShortageIsDiskFull) {
  TempDir dir;
  test::ScopedMount disk = test::ScopedMount::tmpfs(dir.path(), 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string board = dir.file("board");
  int completed = 0, full = 0;
  for (long room = 0; room <= 96 * 1024; room += 2048) {
    SCOPED_TRACE("free bytes " + std::to_string(room));
    test::run_command("rm -rf " + test::shell_quote(board) + " " +
                      test::shell_quote(dir.file("filler")));
    ASSERT_EQ(::mkdir(board.c_str(), 0755), 0);
    test::write_file(board + "/qor.cfg",
                     test::crlf_lines({"CALLER", "1", "2", "USERS", "report.txt", "O", "message"}));
    test::write_file(board + "/USERS", test::make_user_record("SYSOP", 1, 0, 1) +
                                           test::make_user_record("ANN LEE", 1, 5, 2));
    test::write_file(board + "/CALLER",
                     test::crlf_lines({"(1) ANN LEE (TOWN) 10:00", "     left a message"}));
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
    const long free_now = static_cast<long>(vfs.f_bavail * vfs.f_frsize);
    if (free_now > room) {
      test::write_file(dir.file("filler"), std::string(static_cast<size_t>(free_now - room), 'F'));
    }
    const std::string old = std::filesystem::current_path().string();
    std::filesystem::current_path(board);
    struct Keeping : FakeDisplay {
      void finish(const Screen& screen) override { final = screen; }
      Screen final;
    } display;
    FakeKeyboard keyboard;
    Platform platform{display, keyboard, false, {}};
    const int status = run_qor(platform);
    std::string screen;
    for (int r = 1; r <= 25; ++r) screen += test::rstrip(display.final.row_bytes(r)) + "\n";
    std::filesystem::current_path(old);
    if (status == 0) {
      ++completed;
      continue;
    }
    ++full;
    EXPECT_NE(screen.find("Disk full in module"), std::string::npos) << screen;
  }
  EXPECT_GT(full, 0);
  EXPECT_GT(completed, 0);
}

}  // namespace
}  // namespace qor

// Whole runs of the real binary against real file-system faults: full disks
// (a small tmpfs) under the store, the report and the backup, read-only
// views (a read-only bind mount: root ignores file modes), missing
// directories in every configured path, a store file that is no database,
// and a caller log that a node appends to while the pass reads it. Each run
// shows its message, ends with the right status, and loses nothing already
// stored. Mounting needs root; a test that cannot mount skips and says why.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "e2e/board_run.h"
#include "e2e/e2e_support.h"
#include "e2e/fault_run.h"
#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor::test {
namespace {

constexpr size_t kRecordSize = 400;

std::string error_line(const std::string& message) {
  return message + " in module QOR320   at address ";
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bench_board_tool().empty()) GTEST_SKIP() << "make_bench_board is not built";
    board_ = dir_.path() + "/board";
    ASSERT_EQ(::mkdir(board_.c_str(), 0755), 0);
  }

  // A board in `board_`, run once so that the table holds rows; then the
  // state every faulty run must keep.
  void make_settled_board() {
    ASSERT_TRUE(
        make_board(board_, {"--nodes=2", "--log-bytes=20000", "--users=60", "--callers=30"}));
    BoardRun first = run_board(board_);
    ASSERT_EQ(first.status, 0) << first.output;
    remember_state();
  }

  void remember_state() {
    std::string error;
    rows_before_ = read_activity(board_ + "/msgact.ism", error);
    ASSERT_EQ(error, "");
    users_before_ = read_file(users_path());
  }

  std::string users_path() const { return users_path_.empty() ? board_ + "/USERS" : users_path_; }

  // Nothing stored is lost: every row is still there with counts at least
  // as high, and the USERS file has every byte but the credit counts as
  // before, with no credit count lower.
  void expect_nothing_lost() {
    std::string error;
    const std::vector<ActivityRow> rows = read_activity(board_ + "/msgact.ism", error);
    ASSERT_EQ(error, "");
    std::map<std::string, ActivityRow> now;
    for (const ActivityRow& row : rows) now[text_key(row.name)] = row;
    for (const ActivityRow& before : rows_before_) {
      auto it = now.find(text_key(before.name));
      ASSERT_NE(it, now.end()) << "row lost: " << before.name;
      EXPECT_GE(it->second.totlmsgs, before.totlmsgs) << before.name;
      EXPECT_EQ(it->second.totlmsgs, it->second.crmsgs + it->second.uncrmsgs) << before.name;
    }
    const std::string users = read_file(users_path());
    ASSERT_EQ(users.size(), users_before_.size());
    for (size_t i = 0; i < users.size(); ++i) {
      const size_t at = i % kRecordSize;
      if (at == 111 || at == 112) continue;
      ASSERT_EQ(users[i], users_before_[i]) << "USERS byte " << i;
    }
    for (size_t n = 2; n * kRecordSize <= users.size(); ++n) {
      EXPECT_GE(credit_count_of(users, n), credit_count_of(users_before_, n)) << n;
    }
  }

  void expect_failure(const BoardRun& run, const std::string& message) {
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_NE(run.output.find(error_line(message)), std::string::npos) << run.output;
  }

  TempDir dir_;  // declared first: the mounts inside go before it does
  std::string board_;
  std::string users_path_;
  std::vector<ActivityRow> rows_before_;
  std::string users_before_;
};

TEST_F(FaultTest, FullDiskUnderTheStore) {
  ScopedMount disk = ScopedMount::tmpfs(board_, 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  make_settled_board();
  fill_file_system(board_);
  BoardRun run = run_board(board_);
  ::unlink((board_ + "/filler").c_str());
  expect_failure(run, "Disk full");
  expect_nothing_lost();
  // Once there is room again, the next run completes.
  EXPECT_EQ(run_board(board_).status, 0);
}

TEST_F(FaultTest, FullDiskUnderTheReport) {
  make_settled_board();
  const std::string reports = dir_.path() + "/reports";
  ASSERT_EQ(::mkdir(reports.c_str(), 0755), 0);
  ScopedMount disk = ScopedMount::tmpfs(reports, 64 << 10);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  fill_file_system(reports);
  set_config_line(board_, 5, reports + "/QORRPT.TXT");
  BoardRun run = run_board(board_);
  expect_failure(run, "Disk full");
  expect_nothing_lost();
}

TEST_F(FaultTest, FullDiskUnderTheBackupIsPassedOver) {
  make_settled_board();
  const std::string users_dir = dir_.path() + "/users";
  ASSERT_EQ(::mkdir(users_dir.c_str(), 0755), 0);
  ScopedMount disk = ScopedMount::tmpfs(users_dir, 64 << 10);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  users_path_ = users_dir + "/USERS";
  write_file(users_path_, read_file(board_ + "/USERS"));
  set_config_line(board_, 4, users_path_);
  remember_state();
  fill_file_system(users_dir);
  // The backup cannot be made; the run goes on without one and the records
  // are updated in place, which needs no room.
  BoardRun run = run_board(board_);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(path_exists(users_path_ + ".QOR")) << "a partial backup was left";
  expect_nothing_lost();
}

TEST_F(FaultTest, StoreThatCannotBeWritten) {
  make_settled_board();
  const std::string view = dir_.path() + "/view";
  ASSERT_EQ(::mkdir(view.c_str(), 0755), 0);
  ScopedMount ro = ScopedMount::read_only_bind(board_, view);
  if (!ro.mounted()) GTEST_SKIP() << ro.reason();
  // The run works in the read-only view; the USERS file lives elsewhere.
  users_path_ = dir_.path() + "/USERS";
  write_file(users_path_, read_file(board_ + "/USERS"));
  BoardRun run = run_board(view);
  EXPECT_EQ(run.status, 255) << run.output;
  EXPECT_NE(run.output.find(" in module QOR320   at address "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Permission denied"), std::string::npos) << run.output;
  users_path_.clear();
  expect_nothing_lost();
}

TEST_F(FaultTest, UsersFileThatCannotBeWritten) {
  make_settled_board();
  const std::string users_dir = dir_.path() + "/users";
  const std::string view = dir_.path() + "/users-ro";
  ASSERT_EQ(::mkdir(users_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(view.c_str(), 0755), 0);
  write_file(users_dir + "/USERS", read_file(board_ + "/USERS"));
  ScopedMount ro = ScopedMount::read_only_bind(users_dir, view);
  if (!ro.mounted()) GTEST_SKIP() << ro.reason();
  users_path_ = view + "/USERS";
  set_config_line(board_, 4, users_path_);
  remember_state();
  BoardRun run = run_board(board_);
  expect_failure(run, "Permission denied");
  expect_nothing_lost();
}

TEST_F(FaultTest, MissingDirectoryInTheLogPathIsSkippedAfterAPause) {
  make_settled_board();
  set_config_line(board_, 1, "nodir/CALLER");
  // Standard input is not a terminal: each byte is a key, and the two keys
  // end the two pauses at once.
  BoardRun run = run_board(board_, "xx");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("              Logfile nodir/CALLER2 - Not found.  Skipping..."),
            std::string::npos)
      << run.output;
  EXPECT_LT(run.duration, std::chrono::seconds(5)) << "a key did not end the pause";
  expect_nothing_lost();
}

TEST_F(FaultTest, MissingDirectoryInTheUsersPath) {
  make_settled_board();
  set_config_line(board_, 4, "nodir/USERS");
  BoardRun run = run_board(board_);
  expect_failure(run, "Path not found");
  expect_nothing_lost();
}

TEST_F(FaultTest, MissingDirectoryInTheReportPath) {
  make_settled_board();
  set_config_line(board_, 5, "nodir/QORRPT.TXT");
  BoardRun run = run_board(board_);
  expect_failure(run, "Path not found");
  // The failure comes after the backup and before any record changes.
  EXPECT_EQ(read_file(board_ + "/USERS.QOR"), users_before_);
  EXPECT_EQ(read_file(board_ + "/USERS"), users_before_);
  expect_nothing_lost();
}

TEST_F(FaultTest, StoreFileThatIsNoDatabase) {
  ASSERT_TRUE(make_board(board_, {"--nodes=2", "--log-bytes=20000", "--users=60", "--callers=30"}));
  const std::string junk(5000, 'J');
  write_file(board_ + "/msgact.ism", junk);
  const std::string users = read_file(board_ + "/USERS");
  BoardRun run = run_board(board_);
  expect_failure(run, "Database needs repair");
  EXPECT_EQ(read_file(board_ + "/msgact.ism"), junk);
  EXPECT_EQ(read_file(board_ + "/USERS"), users);
}

// A node appends sessions to its log while the pass reads it: the run ends
// normally and counts at least every event that was there when it began.
TEST_F(FaultTest, CallerLogGrowingWhileRead) {
  ASSERT_TRUE(make_board(
      board_, {"--nodes=1", "--log-bytes=2000000", "--users=60", "--callers=30", "--report="}));
  // The same board without the writer, for the count of the log as it is.
  const std::string quiet = dir_.path() + "/quiet";
  ASSERT_EQ(::mkdir(quiet.c_str(), 0755), 0);
  for (const char* name : {"qor.cfg", "CALLER", "USERS"}) {
    write_file(quiet + "/" + name, read_file(board_ + "/" + name));
  }
  ASSERT_EQ(run_board(quiet).status, 0);
  std::string error;
  int64_t quiet_total = 0;
  for (const ActivityRow& row : read_activity(quiet + "/msgact.ism", error)) {
    quiet_total += row.totlmsgs;
  }
  ASSERT_EQ(error, "");

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream log(board_ + "/CALLER", std::ios::binary | std::ios::app);
    for (int i = 0; !stop && i < 20000; ++i) {
      log << "(1) Late Caller (Nowhere) 23:59 06-11-24\r\n"
          << "     00:00 Left a message in Main Board [OPEN]\r\n"
          << "(1) Late Caller Off at 00:01 (1 min)\r\n";
      log.flush();
    }
  });
  BoardRun run = run_board(board_);
  stop = true;
  writer.join();
  EXPECT_EQ(run.status, 0) << run.output;
  int64_t total = 0;
  for (const ActivityRow& row : read_activity(board_ + "/msgact.ism", error)) {
    total += row.totlmsgs;
  }
  ASSERT_EQ(error, "");
  EXPECT_GE(total, quiet_total);
}

// Every file call of a whole run of a small board failed in turn, once with
// EIO and once with ENOSPC (the fault library fails the N-th call in the
// board's directory, for every N the run makes): the run ends with its
// message and exit 255, or passes the failure over and completes; a failed
// write of the table, its journal, USERS or the report always ends it, and
// with "Disk full" when the disk was full. Each board is then settled as a
// sysop does and must hold what one clean run leaves: no credit lost, none
// paid twice.
class IoFaultSweepTest : public ::testing::TestWithParam<const char*> {};

bool ends_the_run(const TracedCall& c, const std::string& board) {
  const bool write = c.call == "write" || c.call == "pwrite" || c.call == "copy_file_range" ||
                     c.call == "fsync" || c.call == "fdatasync";
  const std::string name = c.path.substr(std::min(c.path.size(), board.size() + 1));
  return write && c.path.size() > board.size() &&
         (name == "msgact.ism" || name == "msgact.ism-journal" || name == "USERS" ||
          name.rfind("QORRPT.TXT", 0) == 0);
}

TEST_P(IoFaultSweepTest, EveryFailedFileCallCostsNothingOnceSettled) {
  ASSERT_FALSE(bench_board_tool().empty()) << "make_bench_board is not built";
  const std::string error = GetParam();
  TempDir root;
  const std::string base = root.path() + "/base";
  ASSERT_TRUE(make_second_night_board(
      base, {"--nodes=2", "--log-bytes=20000", "--users=60", "--callers=30", "--per-credit=3"}));
  BoardImage reference;
  {
    TempDir work;
    reference = clean_image(base, work.path());
  }
  // The calls of a clean run, counted.
  int64_t count = 0;
  {
    TempDir work;
    const std::string board = work.path() + "/board";
    copy_board(base, board);
    FaultPlan plan;
    plan.file = board;
    plan.count_file = work.path() + "/count";
    ASSERT_EQ(run_with_faults(board, plan).status, 0);
    count = std::stoll(read_file(plan.count_file));
  }
  ASSERT_GT(count, 50);

#if defined(__SANITIZE_ADDRESS__)
  const int64_t step = 3;  // the sanitizer build fails every third call
#else
  const int64_t step = 1;
#endif
  int faults = 0;
  int failed_runs = 0;
  int completed_runs = 0;
  int unequal = 0;
  std::map<std::string, int> messages;
  std::map<std::string, std::string> example;  // a call each message came from
  for (int64_t at = 1; at <= count && unequal < 10; at += step) {
    TempDir work;
    const std::string board = work.path() + "/board";
    copy_board(base, board);
    FaultPlan plan;
    plan.file = board;
    plan.at = at;
    plan.error = error;
    plan.trace_file = work.path() + "/trace";
    const FaultRun run = run_with_faults(board, plan);
    const std::vector<TracedCall> calls = read_trace(plan.trace_file);
    ASSERT_GE(static_cast<int64_t>(calls.size()), at) << "call " << at;
    const TracedCall& failed = calls[static_cast<size_t>(at - 1)];
    SCOPED_TRACE(error + " at call " + std::to_string(at) + ": " + failed.call + " " + failed.path);
    ++faults;
    const std::string message = failure_message(run.output);
    EXPECT_EQ(run.signal, 0) << run.output;
    EXPECT_TRUE(run.status == 0 || (run.status == 255 && !message.empty())) << run.output;
    if (run.status == 0) ++completed_runs;
    if (run.status == 255) {
      ++failed_runs;
      if (messages[message]++ == 0)
        example[message] =
            failed.call + " " + failed.path.substr(std::min(failed.path.size(), board.size() + 1));
    }
    if (ends_the_run(failed, board)) {
      EXPECT_EQ(run.status, 255) << "a failed write was passed over\n" << run.output;
      // (A sync refused for want of room has a test of its own below.)
      if (error == "ENOSPC" && failed.call.find("sync") == std::string::npos) {
        EXPECT_EQ(message, "Disk full") << run.output;
      }
    }
    const int runs = settle_board(board, work.path() + "/moved");
    EXPECT_GT(runs, 0) << "the board did not settle";
    const std::string diff = runs > 0 ? difference(image_of(board), reference) : "not settled";
    EXPECT_EQ(diff, "");
    if (!diff.empty()) ++unequal;
  }
  std::printf(
      "[ faults   ] %s: %d of %lld calls failed: %d runs ended with a message, %d "
      "completed; %d boards unequal to the clean run\n",
      error.c_str(), faults, static_cast<long long>(count), failed_runs, completed_runs, unequal);
  for (const auto& [message, n] : messages)
    std::printf("[ faults   ]   %4d  %s (first from: %s)\n", n, message.c_str(),
                example[message].c_str());
}

INSTANTIATE_TEST_SUITE_P(Errors, IoFaultSweepTest, ::testing::Values("EIO", "ENOSPC"));

// A file system may say it is full only when the data is synced (delayed
// allocation, network and thin-provisioned disks): the sync of the table's
// journal or of the table itself refused with ENOSPC is "Disk full" too.
TEST(SyncFaultTest, SyncRefusedForWantOfRoomIsDiskFull) {
  ASSERT_FALSE(bench_board_tool().empty()) << "make_bench_board is not built";
  TempDir root;
  const std::string base = root.path() + "/base";
  ASSERT_TRUE(make_second_night_board(
      base, {"--nodes=2", "--log-bytes=20000", "--users=60", "--callers=30", "--per-credit=3"}));
  for (const char* file : {"/msgact.ism-journal", "/msgact.ism"}) {
    for (int64_t at : {1, 2}) {
      SCOPED_TRACE(std::string("sync ") + std::to_string(at) + " of " + file);
      TempDir work;
      const std::string board = work.path() + "/board";
      copy_board(base, board);
      FaultPlan plan;
      plan.calls = "fdatasync";
      plan.file = board + file + "$";
      plan.at = at;
      plan.error = "ENOSPC";
      const FaultRun run = run_with_faults(board, plan);
      EXPECT_EQ(run.status, 255) << run.output;
      EXPECT_EQ(failure_message(run.output), "Disk full") << run.output;
    }
  }
}

// A read of the table that the device cannot serve while the table is
// opened and checked is the device's failure, not damage: a sysop told
// "Database needs repair" would restore a sound table for nothing.
TEST(ReadFaultTest, TableReadThatFailsIsADeviceFailureNotDamage) {
  ASSERT_FALSE(bench_board_tool().empty()) << "make_bench_board is not built";
  TempDir root;
  const std::string base = root.path() + "/base";
  ASSERT_TRUE(make_second_night_board(
      base, {"--nodes=2", "--log-bytes=20000", "--users=60", "--callers=30", "--per-credit=3"}));
  const struct {
    const char* error;
    const char* message;
  } cases[] = {{"EIO", "Device I/O error"}, {"ENOSPC", "Disk full"}};
  for (const auto& c : cases) {
    for (int64_t at : {1, 2, 3}) {
      SCOPED_TRACE(std::string(c.error) + " at read " + std::to_string(at));
      TempDir work;
      const std::string board = work.path() + "/board";
      copy_board(base, board);
      FaultPlan plan;
      plan.calls = "pread";
      plan.file = board + "/msgact.ism$";
      plan.at = at;
      plan.error = c.error;
      const FaultRun run = run_with_faults(board, plan);
      EXPECT_EQ(run.status, 255) << run.output;
      EXPECT_EQ(failure_message(run.output), c.message) << run.output;
    }
  }
}

// A caller log that disappears between the existence test and the open
// cannot be timed from outside the process, and the pass offers no seam
// between the two; it is not tested here.

}  // namespace
}  // namespace qor::test

// Runs that cannot hurt each other or the board's files, each tried with
// real files and real runs of the binary: two runs of one board at once, a
// report or USERS path that names another of the run's files, pipes and
// devices in their place, another program's change of the table during a
// run, a USERS file cut short during the second pass, a backup on a full
// disk, a board directory the run may not write in, and a first pass that
// fails or is killed. Each case checks the message, the exit status and
// every file of the board.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activity/table_store.h"
#include "base/bytes.h"
#include "driver/run.h"
#include "e2e/board_run.h"
#include "e2e/e2e_support.h"
#include "fileutil/copy_file.h"
#include "support/forwarding_store.h"
#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kRecordSize = 400;

std::string error_line(const std::string& message) {
  return message + " in module QOR320   at address ";
}

const std::string kSysop = make_user_record("SYSOP", 1, 0, 1);
const std::string kAnn = make_user_record("ANN LEE", 1, 10, 2);
const std::string kBob = make_user_record("BOB STONE", 1, 0, 3);

std::string with_credits(std::string record, int16_t credits) {
  record[111] = static_cast<char>(static_cast<uint16_t>(credits) & 0xFF);
  record[112] = static_cast<char>(static_cast<uint16_t>(credits) >> 8);
  return record;
}

// Three nodes, three messages a credit. Over the three logs ANN LEE makes
// 7 counted messages and BOB STONE 3.
struct Board {
  std::vector<std::string> config = {"CALLER",         "3",        "3", "USERS", "QORRPT.TXT",
                                     "O,Message left", "X,PRIVATE"};
  std::map<std::string, std::vector<std::string>> logs = {
      {"CALLER1",
       {"(1) ANN LEE (SPRINGFIELD) 2400 baud", "     Message left to ALL in MAIN",
        "     message LEFT to SYSOP in private", "     Message left to ALL in MAIN",
        "(1) ANN LEE Off at 10:30", "(1) BOB STONE (RIVERTON) 9600 baud",
        "     Message left to ANN LEE in MAIN", "(1) BOB STONE Off at 10:45"}},
      {"CALLER2",
       {"(2) ANN LEE (SPRINGFIELD) 2400 baud", "     Message left to ALL in MAIN",
        "     Message left to ALL in MAIN", "(2) ANN LEE Off at 11:30"}},
      {"CALLER3",
       {"(3) ANN LEE (SPRINGFIELD) 2400 baud", "     Message left to ALL in MAIN",
        "     Message left to ALL in MAIN", "     Message left to ALL in SALES",
        "(3) BOB STONE (RIVERTON) 9600 baud", "     Message left to ALL in MAIN",
        "     Message left to ALL in MAIN", "(3) BOB STONE Off at 11:45"}},
  };
  std::vector<std::string> users = {kSysop, kAnn, kBob};

  void write(const std::string& dir) const {
    write_file(dir + "/qor.cfg", crlf_lines(config));
    for (const auto& [name, lines] : logs) write_file(dir + "/" + name, crlf_lines(lines));
    std::string bytes;
    for (const std::string& r : users) bytes += r;
    write_file(dir + "/USERS", bytes);
  }
};

std::map<std::string, ActivityRow> table_of(const std::string& dir) {
  std::string error;
  std::map<std::string, ActivityRow> rows;
  for (const ActivityRow& row : read_activity(dir + "/msgact.ism", error))
    rows[text_key(row.name)] = row;
  EXPECT_EQ(error, "");
  return rows;
}

void expect_same_rows(const std::map<std::string, ActivityRow>& actual,
                      const std::map<std::string, ActivityRow>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [name, row] : expected) {
    auto it = actual.find(name);
    ASSERT_NE(it, actual.end()) << name;
    EXPECT_EQ(it->second.name, row.name);
    EXPECT_EQ(it->second.totlmsgs, row.totlmsgs) << name;
    EXPECT_EQ(it->second.crmsgs, row.crmsgs) << name;
    EXPECT_EQ(it->second.uncrmsgs, row.uncrmsgs) << name;
    EXPECT_EQ(it->second.flag, row.flag) << name;
  }
}

// Every file of a board but the ones named, byte for byte.
std::map<std::string, std::string> files_but(const std::string& dir,
                                             const std::vector<std::string>& left_out) {
  std::map<std::string, std::string> files = snapshot(dir);
  for (const std::string& name : left_out) files.erase(name);
  return files;
}

// A run of the binary whose standard input is a pipe the test writes keys
// into (each byte a key, so one key ends one pause) and whose output goes to
// a file outside the board.
class LiveRun {
 public:
  LiveRun(const std::string& board, const std::string& output) : output_(output) {
    int keys[2];
    if (::pipe2(keys, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::dup2(keys[0], STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
          ::dup2(out, STDERR_FILENO) < 0 || ::chdir(board.c_str()) != 0)
        ::_exit(127);
      ::execl(QOR_BINARY, QOR_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(keys[0]);
    keys_ = keys[1];
  }
  ~LiveRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (keys_ >= 0) ::close(keys_);
  }

  void press_keys(const std::string& keys) {
    ASSERT_EQ(::write(keys_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  void kill() { ::kill(pid_, SIGKILL); }
  // The exit status, -1 when a signal ended the run.
  int wait() {
    const int status = wait_board(pid_);
    pid_ = -1;
    return status;
  }
  std::string output() const { return read_file(output_); }

 private:
  std::string output_;
  pid_t pid_ = -1;
  int keys_ = -1;
};

// Waits until a run holds the board and has read its first log (a small
// one) up to the pause of the missing second log.
void wait_for_the_pause(const std::string& board) {
  const auto deadline = Clock::now() + seconds(10);
  while (!board_locked(board) && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(board_locked(board)) << "the run never took the board";
  std::this_thread::sleep_for(milliseconds(700));
}

class SafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = dir_.path() + "/board";
    ASSERT_EQ(::mkdir(board_.c_str(), 0755), 0);
    Board().write(board_);
  }

  // One normal run, then the board's state every failing run must keep.
  void settle() {
    QorRun first = run_qor(board_);
    ASSERT_EQ(first.status, 0) << first.output;
  }

  // A board like this one, in `name`, for the outcome a run should have.
  std::string twin(const std::string& name) {
    const std::string dir = dir_.path() + "/" + name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (const auto& [file, bytes] : snapshot(board_)) write_file(dir + "/" + file, bytes);
    return dir;
  }

  TempDir dir_;  // declared first: the mounts inside go before it does
  std::string board_;
};

// Case 1: a second run started while the first holds the board ends at once
// with "Permission denied" and changes nothing (a run that waited would
// count the same logs again); the first completes as if it had run alone.
TEST_F(SafetyTest, SecondRunOfTheBoardStopsAtOnceWithoutChangingAnything) {
  settle();
  // Two missing logs: the first run pauses ten seconds.
  ::unlink((board_ + "/CALLER2").c_str());
  ::unlink((board_ + "/CALLER3").c_str());
  const std::string alone = twin("alone");
  BoardRun reference = run_board(alone, "xx");
  ASSERT_EQ(reference.status, 0) << reference.output;

  LiveRun first(board_, dir_.path() + "/first.out");
  wait_for_the_pause(board_);
  const auto before = snapshot(board_);
  const auto started = Clock::now();
  QorRun second = run_qor(board_);
  const auto waited = Clock::now() - started;
  EXPECT_EQ(second.status, 255) << second.output;
  EXPECT_NE(second.output.find(error_line("Permission denied")), std::string::npos)
      << second.output;
  EXPECT_LT(waited, seconds(1));
  EXPECT_EQ(snapshot(board_), before);

  first.press_keys("xx");
  EXPECT_EQ(first.wait(), 0) << first.output();
  // Credits paid once: the board is as the run alone left its twin.
  EXPECT_EQ(read_file(board_ + "/USERS"), read_file(alone + "/USERS"));
  EXPECT_EQ(read_file(board_ + "/QORRPT.TXT"), read_file(alone + "/QORRPT.TXT"));
  expect_same_rows(table_of(board_), table_of(alone));
}

// Case 2: a report or USERS path that leads to another file of the run ends
// it with "File already open" before that file is opened; the table keeps
// nothing of the first pass (its changes wait for the second pass's first
// commit), every other file is as it was.
TEST_F(SafetyTest, FileNamedForTwoPurposesIsNeverOpenedForWriting) {
  settle();
  ASSERT_EQ(::symlink("msgact.ism", (board_ + "/TABLE.LNK").c_str()), 0);
  ASSERT_EQ(::link((board_ + "/qor.cfg").c_str(), (board_ + "/CFG.LNK").c_str()), 0);
  struct Case {
    int line;
    std::string path;
  } cases[] = {
      {5, "msgact.ism"}, {5, "USERS"},     {5, "CALLER1"}, {5, "./CALLER3"},         {5, "qor.cfg"},
      {5, "USERS.QOR"},  {5, "TABLE.LNK"}, {5, "CFG.LNK"}, {5, board_ + "/CALLER2"}, {4, "CALLER1"},
      {4, "msgact.ism"}, {4, "qor.cfg"},   {4, "CFG.LNK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line) + " = " + c.path);
    const auto rows_before = table_of(board_);
    set_config_line(board_, c.line, c.path);
    const auto files_before = files_but(board_, {"msgact.ism", "TABLE.LNK"});
    const std::string table_before = read_file(board_ + "/msgact.ism");
    QorRun run = run_qor(board_);
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_NE(run.output.find(error_line("File already open")), std::string::npos) << run.output;
    EXPECT_EQ(files_but(board_, {"msgact.ism", "TABLE.LNK"}), files_before);
    // The first pass's counts were held back: the table is as it was.
    EXPECT_EQ(read_file(board_ + "/msgact.ism"), table_before);
    expect_same_rows(table_of(board_), rows_before);
    set_config_line(board_, 4, "USERS");
    set_config_line(board_, 5, "QORRPT.TXT");
  }
}

// A report named like a caller log that is missing is no match: the run
// completes and writes its report there.
TEST_F(SafetyTest, ReportNamedLikeAMissingCallerLogIsWritten) {
  ::unlink((board_ + "/CALLER3").c_str());
  set_config_line(board_, 5, "CALLER3");
  BoardRun run = run_board(board_, "x");
  EXPECT_EQ(run.status, 0) << run.output;
  const std::string report = read_file(board_ + "/CALLER3");
  EXPECT_EQ(report.substr(0, 4), "User");
  EXPECT_NE(report.find("ANN LEE"), std::string::npos);
}

// Case 3: a pipe, a socket's place or a device as USERS, backup or report
// is refused at once with "Path/File access error"; nothing is read from it
// or written to it, and no file grows.
TEST_F(SafetyTest, PipesAndDevicesAreRefusedAtOnce) {
  settle();
  struct Case {
    std::string label;
    int line;  // the configuration line set to `path`, 0: none
    std::string path;
    std::string make;  // "fifo" or a link target; made at `path`
  } cases[] = {
      {"USERS a pipe", 4, "USERS.FIFO", "fifo"},
      {"USERS linked to /dev/zero", 4, "USERS.ZERO", "/dev/zero"},
      {"report a pipe", 5, "REPORT.FIFO", "fifo"},
      {"report linked to /dev/zero", 5, "REPORT.ZERO", "/dev/zero"},
      {"backup a pipe", 0, "USERS.QOR", "fifo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string at = board_ + "/" + c.path;
    ::unlink(at.c_str());
    if (c.make == "fifo") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::symlink(c.make.c_str(), at.c_str()), 0);
    }
    if (c.line) set_config_line(board_, c.line, c.path);
    const auto rows_before = table_of(board_);
    const auto files_before = files_but(board_, {"msgact.ism"});
    const auto started = Clock::now();
    QorRun run = run_qor(board_);
    EXPECT_LT(Clock::now() - started, seconds(3)) << "the run waited on the open";
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_NE(run.output.find(error_line("Path/File access error")), std::string::npos)
        << run.output;
    EXPECT_EQ(files_but(board_, {"msgact.ism"}), files_before);
    expect_same_rows(table_of(board_), rows_before);
    EXPECT_FALSE(path_exists(at + ".QOR"));
    struct stat st;
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(c.make == "fifo" ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
    ::unlink(at.c_str());
    set_config_line(board_, 4, "USERS");
    set_config_line(board_, 5, "QORRPT.TXT");
  }
  // The board is whole: the next run completes.
  EXPECT_EQ(run_qor(board_).status, 0);
}

// Case 4: another program deletes the last row and inserts another name,
// which takes the same rowid, while the run holds its changes. The run's
// counts go to the row of its own caller, and the other name keeps its row.
TEST_F(SafetyTest, RowReplacedByAnotherProgramKeepsItsName) {
  settle();  // rows ANN LEE (rowid 1) and BOB STONE (rowid 2)
  // CAROL KING is a user now, with no row yet.
  const std::string carol = make_user_record("CAROL KING", 1, 4, 4);
  write_file(board_ + "/USERS", read_file(board_ + "/USERS") + carol);
  ::unlink((board_ + "/CALLER2").c_str());
  const auto rows_before = table_of(board_);
  ASSERT_EQ(rows_before.size(), 2u);

  LiveRun run(board_, dir_.path() + "/run.out");
  wait_for_the_pause(board_);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((board_ + "/msgact.ism").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const char* change =
      "BEGIN;"
      "DELETE FROM QOR WHERE rowid = 2;"
      "INSERT INTO QOR(NAME, TOTLMSGS, CRMSGS, UNCRMSGS, FLAG)"
      " VALUES('CAROL KING               ', 5, 0, 5, ' ');"
      "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, change, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT rowid FROM QOR WHERE NAME LIKE 'CAROL%'", -1, &stmt, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 2) << "the new name did not take the old rowid";
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  run.press_keys("x");
  ASSERT_EQ(run.wait(), 0) << run.output();
  const auto rows = table_of(board_);
  ASSERT_EQ(rows.size(), 3u);
  // ANN: 7 + 5 events, 12 credited. BOB: the run's 3 + 3 events (its row
  // as the run held it), 6 credited. CAROL: the other program's 5, 3 of
  // them credited.
  const ActivityRow& ann = rows.at("ANN LEE");
  EXPECT_EQ(ann.totlmsgs, 12);
  EXPECT_EQ(ann.crmsgs, 12);
  const ActivityRow& bob = rows.at("BOB STONE");
  EXPECT_EQ(bob.totlmsgs, 6);
  EXPECT_EQ(bob.crmsgs, 6);
  EXPECT_EQ(bob.uncrmsgs, 0);
  // CAROL: the run made her row in its second pass, before its first
  // commit met the other program's row of the same name: the run's row,
  // with no events, is the one the file keeps.
  const ActivityRow& c = rows.at("CAROL KING");
  EXPECT_EQ(c.totlmsgs, 0);
  EXPECT_EQ(c.crmsgs, 0);
  EXPECT_EQ(c.uncrmsgs, 0);
  const std::string users = read_file(board_ + "/USERS");
  EXPECT_EQ(users.size(), 4 * kRecordSize);
  EXPECT_EQ(credit_count_of(users, 2), 10 + 2 + 2);
  EXPECT_EQ(credit_count_of(users, 3), 1 + 1);
  EXPECT_EQ(credit_count_of(users, 4), 4);
}

// A store that lets another program change the USERS file at the first
// commit of the second pass, that is between the walk's read of the records
// and their writes.
class InterposingStore : public ForwardingStore {
 public:
  InterposingStore(std::unique_ptr<TableStore> inner, std::string users,
                   std::function<void()> change)
      : ForwardingStore(std::move(inner)), users_(std::move(users)), change_(std::move(change)) {}

  void commit_changes() override {
    ForwardingStore::commit_changes();
    // The backup is made at the start of the second pass.
    if (!changed_ && path_exists(users_ + ".QOR")) {
      changed_ = true;
      change_();
    }
  }

 private:
  std::string users_;
  std::function<void()> change_;
  bool changed_ = false;
};

// One whole run in the current directory on the SQLite store, with
// `change` made to the USERS file during the second pass.
void run_with_change(const std::string& users, std::function<void()> change) {
  FakeDisplay display;
  FakeKeyboard keyboard;
  Platform platform{display, keyboard, false, {}};
  platform.make_store = [&] {
    return std::make_unique<InterposingStore>(make_sqlite_store(), users, change);
  };
  EXPECT_EQ(run_qor(platform), kExitOk);
}

// Case 5: USERS cut short by another program while the second pass's
// records wait for the table: a record the file no longer holds whole, as
// it was read, is not written, and the file never grows again.
TEST_F(SafetyTest, UsersFileCutShortDuringTheSecondPassIsNotWrittenPastItsEnd) {
  struct Case {
    off_t length;
    std::string after;
  } cases[] = {
      // BOB's record is gone; ANN's is written with her 2 credits.
      {2 * kRecordSize, kSysop + with_credits(kAnn, 12)},
      // ANN's record is cut inside: neither is written.
      {kRecordSize + 100, kSysop + kAnn.substr(0, 100)},
      {0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    TempDir board(true);
    Board().write(board.path());
    const std::string users = board.file("USERS");
    run_with_change(users, [&] {
      if (::truncate(users.c_str(), c.length) != 0) ADD_FAILURE() << "truncate failed";
    });
    EXPECT_EQ(read_file(users), c.after);
    EXPECT_EQ(read_file(users + ".QOR"), kSysop + kAnn + kBob);
  }
}

// A record another name has taken the place of is not written either: its
// user earns nothing in this run, and the row keeps the messages uncredited
// for the next run, which pays them where the record stands then.
TEST_F(SafetyTest, UsersRecordMovedDuringTheSecondPassIsPaidByTheNextRun) {
  TempDir board(true);
  Board().write(board.path());
  const std::string users = board.file("USERS");
  const std::string newbie = make_user_record("NEW CALLER", 1, 0, 9);
  run_with_change(users, [&] { write_file(users, kSysop + kAnn + newbie + kBob); });
  EXPECT_EQ(read_file(users), kSysop + with_credits(kAnn, 12) + newbie + kBob);
  auto rows = table_of(board.path());
  EXPECT_EQ(rows.at("BOB STONE").crmsgs, 0);
  EXPECT_EQ(rows.at("BOB STONE").uncrmsgs, 3);
  EXPECT_EQ(rows.at("ANN LEE").crmsgs, 6);

  // The next run over new, empty logs pays BOB where his record is now.
  for (const char* log : {"CALLER1", "CALLER2", "CALLER3"}) write_file(board.file(log), "");
  QorRun next = run_qor(board.path());
  ASSERT_EQ(next.status, 0) << next.output;
  EXPECT_EQ(read_file(users), kSysop + with_credits(kAnn, 12) + newbie + with_credits(kBob, 1));
  rows = table_of(board.path());
  EXPECT_EQ(rows.at("BOB STONE").crmsgs, 3);
  EXPECT_EQ(rows.at("BOB STONE").uncrmsgs, 0);
}

// Case 6: a backup that cannot be made whole (a full disk) leaves the
// previous backup as it was, with its time stamps, and no temporary file;
// a temporary file that a killed run left is removed by the next run.
TEST_F(SafetyTest, BackupIsReplacedOnlyByAWholeCopy) {
  const std::string users_dir = dir_.path() + "/users";
  ASSERT_EQ(::mkdir(users_dir.c_str(), 0755), 0);
  ScopedMount disk = ScopedMount::tmpfs(users_dir, 64 << 10);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string users = users_dir + "/USERS";
  const std::string backup = users + ".QOR";
  std::string bytes = kSysop + kAnn + kBob;
  for (int i = 4; i <= 60; ++i) bytes += make_user_record("USER " + std::to_string(i), 1, 0, i);
  write_file(users, bytes);
  write_file(backup, "the previous run's backup");
  struct timespec stamps[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, backup.c_str(), stamps, 0), 0);
  set_config_line(board_, 4, users);
  fill_file_system(users_dir);

  BoardRun run = run_board(board_);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(read_file(backup), "the previous run's backup");
  struct stat st;
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_FALSE(path_exists(copy_temporary_name(backup)));
  // The records were updated in place, which needs no room.
  const std::string settled = read_file(users);
  EXPECT_EQ(settled.size(), bytes.size());
  EXPECT_EQ(credit_count_of(settled, 2), 12);

  // Room again, and what a killed copy leaves behind: the next run removes
  // it and replaces the backup with a whole copy.
  ::unlink((users_dir + "/filler").c_str());
  write_file(copy_temporary_name(backup), "a copy cut off by a kill");
  struct stat source;
  ASSERT_EQ(::stat(users.c_str(), &source), 0);
  run = run_board(board_);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(path_exists(copy_temporary_name(backup)));
  EXPECT_EQ(read_file(backup), settled);
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, source.st_mtim.tv_sec);
}

// Case 7: a board directory the run may not write in (the table cannot get
// its journal) is found at the table's opening: "Permission denied" before
// the first pass, every file as it was. Root may write anywhere, so the run
// is made as the user nobody.
TEST_F(SafetyTest, BoardDirectoryThatCannotBeWrittenStopsBeforeTheFirstPass) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  struct passwd_ids {
    uid_t uid;
    gid_t gid;
  } nobody{65534, 65534};
  settle();
  // The binary and every file are reachable and writable for nobody; the
  // directory is not.
  const std::string binary = dir_.path() + "/qor";
  write_file(binary, read_file(QOR_BINARY));
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  for (const auto& [name, bytes] : snapshot(board_))
    ASSERT_EQ(::chmod((board_ + "/" + name).c_str(), 0666), 0) << name;
  ASSERT_EQ(::chmod(board_.c_str(), 0755), 0);
  const auto before = snapshot(board_);
  const std::string output = dir_.path() + "/nobody.out";

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::chdir(board_.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(nobody.gid) != 0 ||
        ::setuid(nobody.uid) != 0)
      ::_exit(126);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const int status = wait_board(pid);
  if (status == 126) GTEST_SKIP() << "cannot become the user nobody";
  const std::string screen = read_file(output);
  EXPECT_EQ(status, 255) << screen;
  EXPECT_NE(screen.find(error_line("Permission denied")), std::string::npos) << screen;
  EXPECT_EQ(screen.find("First Pass"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Creating "), std::string::npos) << screen;
  EXPECT_EQ(snapshot(board_), before);
  EXPECT_FALSE(path_exists(board_ + "/msgact.ism-journal"));
}

// Case 8: a first pass that is killed or fails leaves the table exactly as
// the run found it, so the next run counts every event once.
TEST_F(SafetyTest, FirstPassKilledOrFailedLeavesTheTableAsFound) {
  settle();
  ::unlink((board_ + "/CALLER2").c_str());
  const std::string alone = twin("alone");
  ASSERT_EQ(run_board(alone, "x").status, 0);
  const std::string table = read_file(board_ + "/msgact.ism");

  {
    LiveRun run(board_, dir_.path() + "/killed.out");
    wait_for_the_pause(board_);  // the first log is read
    run.kill();
    EXPECT_EQ(run.wait(), -1);
  }
  EXPECT_EQ(read_file(board_ + "/msgact.ism"), table);
  EXPECT_FALSE(path_exists(board_ + "/msgact.ism-journal"));

  // A caller log that cannot be read after the first one was counted.
  ASSERT_EQ(::symlink("/proc/self/mem", (board_ + "/CALLER2").c_str()), 0);
  const auto files_before = files_but(board_, {"CALLER2"});
  QorRun failed = run_qor(board_);
  EXPECT_EQ(failed.status, 255) << failed.output;
  EXPECT_NE(failed.output.find(error_line("Device I/O error")), std::string::npos) << failed.output;
  EXPECT_EQ(files_but(board_, {"CALLER2"}), files_before);
  ::unlink((board_ + "/CALLER2").c_str());

  // The run after them counts each event once.
  BoardRun next = run_board(board_, "x");
  ASSERT_EQ(next.status, 0) << next.output;
  expect_same_rows(table_of(board_), table_of(alone));
  EXPECT_EQ(read_file(board_ + "/USERS"), read_file(alone + "/USERS"));
}

}  // namespace
}  // namespace qor::test

// A board directory shared with the nodes' users (mode 1777), tried as a
// hostile local user would: links planted at every name the run writes or
// creates, in any letter case; pipes and devices as caller logs on one or
// more cores; a file named for two of the run's purposes. Each case runs
// the real binary and checks the message, the exit status, the board and
// every file outside it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/board_run.h"
#include "e2e/e2e_support.h"
#include "support/test_support.h"

namespace qor::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string error_line(const std::string& message) {
  return message + " in module QOR320   at address ";
}

// Two nodes, three messages a credit: ANN LEE makes 4 counted messages.
void write_board(const std::string& dir) {
  write_file(dir + "/qor.cfg", crlf_lines({"CALLER", "2", "3", "USERS", "QORRPT.TXT",
                                           "O,Message left", "X,PRIVATE"}));
  write_file(dir + "/CALLER1",
             crlf_lines({"(1) ANN LEE (SPRINGFIELD) 2400 baud", "     Message left to ALL",
                         "     Message left to ALL", "(1) ANN LEE Off at 10:30"}));
  write_file(dir + "/CALLER2",
             crlf_lines({"(2) ANN LEE (SPRINGFIELD) 2400 baud", "     Message left to ALL",
                         "     Message left to ALL", "(2) ANN LEE Off at 11:30"}));
  write_file(dir + "/USERS", make_user_record("SYSOP", 1, 0, 1) +
                                 make_user_record("ANN LEE", 1, 10, 2) +
                                 make_user_record("BOB STONE", 1, 0, 3));
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ANN LEE's TOTLMSGS in a table's rows, -1 when she has no row.
int64_t ann_events(const std::vector<ActivityRow>& rows) {
  for (const ActivityRow& row : rows)
    if (row.name.rfind("ANN LEE ", 0) == 0) return row.totlmsgs;
  return -1;
}

// A board that one run has settled, copied afresh for every case into a
// directory of mode 1777, beside a directory "outside" that the links
// planted on the board lead into.
class SharedBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settled_ = dir_.file("settled");
    ASSERT_EQ(::mkdir(settled_.c_str(), 0755), 0);
    write_board(settled_);
    QorRun first = run_qor(settled_);
    ASSERT_EQ(first.status, 0) << first.output;
  }

  // A fresh copy of the settled board, mode 1777, and an empty "outside".
  std::string fresh_board(const std::string& name) {
    const std::string board = dir_.file(name);
    EXPECT_EQ(::mkdir(board.c_str(), 0755), 0);
    EXPECT_EQ(::chmod(board.c_str(), 01777), 0);
    for (const auto& [file, bytes] : snapshot(settled_)) write_file(board + "/" + file, bytes);
    outside_ = dir_.file(name + ".outside");
    EXPECT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    return board;
  }

  TempDir dir_;
  std::string settled_;
  std::string outside_;
};

// A link owned by another user at any name the run writes or creates, in
// the letter case the configuration gives or another: "Path/File access
// error", exit 255, the file it leads to unchanged (or still absent),
// nothing created outside the board, every file of the board as it was.
// The table may hold the completed first pass (the checks of the second
// pass come after it), never more.
TEST_F(SharedBoardTest, LinksOwnedByAnotherUserAreNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the planted links to another user";
  struct Case {
    std::string link;     // the name planted on the board
    std::string removed;  // the board's own file of that name, taken away first
  } cases[] = {
      {"QORRPT.TXT", "QORRPT.TXT"}, {"qorrpt.txt", "QORRPT.TXT"}, {"USERS", "USERS"},
      {"Users", "USERS"},           {"USERS.QOR", "USERS.QOR"},   {"users.qor", "USERS.QOR"},
      {"USERS.QOR.$$$", ""},        {"QORRPT.TXT.$$$", ""},       {"msgact.ism", "msgact.ism"},
      {"MSGACT.ISM", "msgact.ism"}, {"msgact.ism-journal", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool target_exists : {true, false}) {
      SCOPED_TRACE(c.link + (target_exists ? " -> a file outside" : " -> a free name outside"));
      const std::string board = fresh_board("board" + std::to_string(++n));
      if (!c.removed.empty()) {
        ASSERT_EQ(::unlink((board + "/" + c.removed).c_str()), 0);
      }
      const std::string target = outside_ + "/target";
      if (target_exists) {
        write_file(target, std::string(800, 'o'));
      }
      const std::string at = board + "/" + c.link;
      ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
      ASSERT_EQ(::lchown(at.c_str(), kNobody, kNogroup), 0);
      const auto outside_before = snapshot(outside_);
      auto board_before = snapshot(board);
      board_before.erase("msgact.ism");

      QorRun run = run_qor(board);
      EXPECT_EQ(run.status, 255) << run.output;
      EXPECT_NE(run.output.find(error_line("Path/File access error")), std::string::npos)
          << run.output;
      EXPECT_EQ(snapshot(outside_), outside_before);
      auto board_after = snapshot(board);
      board_after.erase("msgact.ism");
      EXPECT_EQ(board_after, board_before);
      EXPECT_TRUE(is_link(at));
      for (const char* companion : {"-journal", "-wal", "-shm"}) {
        EXPECT_FALSE(path_exists(target + companion)) << companion;
        EXPECT_FALSE(path_exists(board + "/msgact.ism" + companion) &&
                     c.link != "msgact.ism-journal")
            << companion;
      }
      if (c.removed == "msgact.ism") {
        EXPECT_TRUE(is_link(board + "/msgact.ism") || !path_exists(board + "/msgact.ism"))
            << "a table was made";
        EXPECT_EQ(run.output.find("First Pass"), std::string::npos) << run.output;
      }
    }
  }
}

// The same links owned by the user running (here root) are followed: the
// run completes and writes the files they lead to, and the links stay.
TEST_F(SharedBoardTest, LinksOwnedByTheRunningUserAreFollowed) {
  struct Case {
    std::string link;
    std::string moved;  // the board's file moved out to where the link leads
  } cases[] = {
      {"QORRPT.TXT", "QORRPT.TXT"}, {"qorrpt.txt", "QORRPT.TXT"}, {"USERS", "USERS"},
      {"Users", "USERS"},           {"USERS.QOR", "USERS.QOR"},   {"users.qor", "USERS.QOR"},
      {"msgact.ism", "msgact.ism"}, {"MSGACT.ISM", "msgact.ism"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string board = fresh_board("own" + std::to_string(++n));
    const std::string target = outside_ + "/" + c.moved;
    ASSERT_EQ(::rename((board + "/" + c.moved).c_str(), target.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), (board + "/" + c.link).c_str()), 0);
    const std::string users_before = read_file(c.moved == "USERS" ? target : board + "/USERS");

    QorRun run = run_qor(board);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(is_link(board + "/" + c.link));
    const std::string written = read_file(target);
    if (c.moved == "QORRPT.TXT") {
      EXPECT_EQ(written.substr(0, 4), "User");
    } else if (c.moved == "USERS") {
      EXPECT_EQ(credit_count_of(written, 2), 12);
    } else if (c.moved == "USERS.QOR") {
      EXPECT_EQ(written, users_before);
    }
    if (c.moved == "msgact.ism") {
      std::string error;
      const std::vector<ActivityRow> rows = read_activity(target, error);
      EXPECT_EQ(error, "");
      EXPECT_EQ(ann_events(rows), 8);
    }
    // Nothing but the file itself outside: no temporary file, no journal.
    EXPECT_EQ(snapshot(outside_).size(), 1u);
  }
}

// A table file that is a pipe, or that a trusted link leads to a device or
// a pipe: "Path/File access error" before the first pass, and no journal
// anywhere (SQLite would make one beside whatever the name leads to).
TEST_F(SharedBoardTest, TableThatIsNoRegularFileStopsBeforeTheFirstPass) {
  struct Case {
    std::string label;
    std::string link;  // empty: a pipe in the table's place
  } cases[] = {
      {"a pipe", ""}, {"a link to /dev/zero", "/dev/zero"}, {"a link to a pipe outside", "fifo"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string board = fresh_board("table" + std::to_string(++n));
    const std::string table = board + "/msgact.ism";
    ASSERT_EQ(::unlink(table.c_str()), 0);
    std::string journal_elsewhere;
    if (c.link.empty()) {
      ASSERT_EQ(::mkfifo(table.c_str(), 0666), 0);
    } else if (c.link == "fifo") {
      ASSERT_EQ(::mkfifo((outside_ + "/fifo").c_str(), 0666), 0);
      ASSERT_EQ(::symlink((outside_ + "/fifo").c_str(), table.c_str()), 0);
      journal_elsewhere = outside_ + "/fifo-journal";
    } else {
      ASSERT_FALSE(path_exists(c.link + "-journal")) << "left by an earlier run";
      ASSERT_EQ(::symlink(c.link.c_str(), table.c_str()), 0);
      journal_elsewhere = c.link + "-journal";
    }
    auto before = snapshot(board);
    QorRun run = run_qor(board);
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_NE(run.output.find(error_line("Path/File access error")), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("First Pass"), std::string::npos) << run.output;
    EXPECT_EQ(snapshot(board), before);
    EXPECT_FALSE(path_exists(table + "-journal"));
    if (!journal_elsewhere.empty()) {
      EXPECT_FALSE(path_exists(journal_elsewhere));
    }
  }
}

// The backup is made with the mode of USERS (whatever the mode and owner of
// the backup a node's user left), and owned as USERS is; a report that
// replaces an old one keeps its mode, a new one gets the umask's.
TEST_F(SharedBoardTest, BackupTakesTheModeOfUsersAndTheReportKeepsItsOwn) {
  for (const mode_t mode : {0600u, 0640u}) {
    SCOPED_TRACE(mode);
    const std::string board = fresh_board("mode" + std::to_string(mode));
    ASSERT_EQ(::chmod((board + "/USERS").c_str(), mode), 0);
    ASSERT_EQ(::chmod((board + "/USERS.QOR").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((board + "/QORRPT.TXT").c_str(), 0604), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((board + "/USERS.QOR").c_str(), kNobody, kNogroup), 0);
      ASSERT_EQ(::chown((board + "/USERS").c_str(), 1234, 4321), 0);
    }
    QorRun run = run_qor(board);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(mode_of(board + "/USERS.QOR"), mode);
    EXPECT_EQ(mode_of(board + "/QORRPT.TXT"), 0604u);
    if (::geteuid() == 0) {
      struct stat st {};
      ASSERT_EQ(::stat((board + "/USERS.QOR").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 4321u);
    }
  }
  const std::string board = fresh_board("new-report");
  ASSERT_EQ(::unlink((board + "/QORRPT.TXT").c_str()), 0);
  const mode_t mask = ::umask(0027);
  QorRun run = run_qor(board);
  ::umask(mask);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(mode_of(board + "/QORRPT.TXT"), 0640u);
}

// A run of the binary in `dir` on the first `cores` processors, the keys in
// its standard input (each byte ends one pause); killed after `limit`.
struct TimedRun {
  int status = -1;
  std::string output;
  Clock::duration took{};
};

TimedRun run_on_cores(const std::string& dir, int cores, const std::string& keys,
                      std::chrono::seconds limit) {
  const std::string out = dir + ".out";
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::sched_setaffinity(0, sizeof set, &set) != 0 || ::dup2(pipe_fds[0], 0) < 0 ||
        ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::close(pipe_fds[1]);
    ::execl(QOR_BINARY, QOR_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  if (::write(pipe_fds[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    ADD_FAILURE() << "keys not written";
  }
  ::close(pipe_fds[1]);
  TimedRun run;
  int wstatus = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (Clock::now() - started > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "the run hung; killed after " << limit.count() << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.took = Clock::now() - started;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.output = read_file(out);
  return run;
}

// A FIFO (no writer), a link to /dev/zero and one to /dev/full as caller
// logs, on 1, 2 and 4 cores: each is missing at its turn (its row 18 line
// and pause, ended here by a key each), none is read or waited on, and the
// logs around them are counted.
TEST_F(SharedBoardTest, PipesAndDevicesAsCallerLogsAreMissingOnAnyNumberOfCores) {
  const unsigned cpus = std::thread::hardware_concurrency();
  for (const int cores : {1, 2, 4}) {
    if (static_cast<unsigned>(cores) > cpus) continue;
    SCOPED_TRACE(std::to_string(cores) + " cores");
    const std::string board = fresh_board("cores" + std::to_string(cores));
    set_config_line(board, 2, "5");
    ASSERT_EQ(::unlink((board + "/CALLER2").c_str()), 0);
    write_file(board + "/CALLER5",
               crlf_lines({"(5) ANN LEE (SPRINGFIELD) 2400 baud", "     Message left to ALL",
                           "     Message left to ALL", "(5) ANN LEE Off at 11:30"}));
    ASSERT_EQ(::mkfifo((board + "/CALLER2").c_str(), 0666), 0);
    ASSERT_EQ(::symlink("/dev/zero", (board + "/CALLER3").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/full", (board + "/CALLER4").c_str()), 0);
    TimedRun run = run_on_cores(board, cores, "xxx", std::chrono::seconds(30));
    ASSERT_NE(run.status, 126) << "could not set the cores";
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("              Logfile CALLER4 - Not found.  Skipping..."),
              std::string::npos)
        << run.output;
    // Three pauses, each ended by its key: no pause ran out its 5 seconds.
    EXPECT_LT(run.took, std::chrono::seconds(5));
    std::string error;
    const std::vector<ActivityRow> rows = read_activity(board + "/msgact.ism", error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(ann_events(rows), 8);
  }
}

// Without keys the pauses run their time: three missing logs, fifteen
// seconds, and the run ends.
TEST_F(SharedBoardTest, PausesOfPipesAndDevicesRunTheirTime) {
  const std::string board = fresh_board("timed");
  set_config_line(board, 2, "4");
  ASSERT_EQ(::unlink((board + "/CALLER2").c_str()), 0);
  ASSERT_EQ(::mkfifo((board + "/CALLER2").c_str(), 0666), 0);
  ASSERT_EQ(::unlink((board + "/CALLER1").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (board + "/CALLER1").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/full", (board + "/CALLER3").c_str()), 0);
  write_file(board + "/CALLER4", "");
  TimedRun run = run_on_cores(board, 2, "", std::chrono::seconds(30));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_GE(run.took, std::chrono::milliseconds(14900));
  EXPECT_LT(run.took, std::chrono::seconds(25));
}

// A file named for two of the run's purposes: the backup (or the name its
// copy is written under) as any other file of the run, the report (or its
// temporary name) as one of the table's companions or a caller log. "File
// already open" before anything is written; every file of the board as it
// was, the table at most with the completed first pass.
TEST_F(SharedBoardTest, BackupAndReportInTwoRolesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string label;
    std::vector<std::pair<int, std::string>> lines;  // configuration lines set
    std::string alias;                               // made on the board: a hard link "name=target"
  } cases[] = {
      {"backup as qor.cfg", {}, "USERS.QOR=qor.cfg"},
      {"backup as the table", {}, "USERS.QOR=msgact.ism"},
      {"backup as a caller log", {}, "USERS.QOR=CALLER1"},
      {"backup as USERS", {}, "USERS.QOR=USERS"},
      {"caller log named as the backup", {{1, "USERS.QOR"}, {2, "1"}}, ""},
      {"caller log named as the backup's copy", {{1, "USERS.QOR.$$$"}, {2, "1"}}, ""},
      {"backup's copy as a caller log", {}, "USERS.QOR.$$$=CALLER2"},
      {"report as the table's journal", {{5, "msgact.ism-journal"}}, ""},
      {"report as the table's journal, other case", {{5, "MSGACT.ISM-Journal"}}, ""},
      {"report as the table's WAL", {{5, "msgact.ism-wal"}}, ""},
      {"report as the table's shared memory", {{5, "./msgact.ism-shm"}}, ""},
      {"report's copy as a caller log", {}, "QORRPT.TXT.$$$=CALLER1"},
      {"report as the journal of the table a link leads to",
       {{5, "TABLES/db-journal"}},
       "link:msgact.ism=TABLES/db"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string board = fresh_board("alias" + std::to_string(++n));
    for (const auto& [line, value] : c.lines) set_config_line(board, line, value);
    if (c.lines.size() == 2) {
      // One log, the one named as the backup (or its copy).
      write_file(board + "/" + c.lines[0].second, read_file(board + "/CALLER1"));
    }
    if (c.alias.rfind("link:", 0) == 0) {
      // The table moved into a directory of its own, the name a link to it.
      ASSERT_EQ(::mkdir((board + "/TABLES").c_str(), 0755), 0);
      ASSERT_EQ(::rename((board + "/msgact.ism").c_str(), (board + "/TABLES/db").c_str()), 0);
      ASSERT_EQ(::symlink("TABLES/db", (board + "/msgact.ism").c_str()), 0);
    } else if (!c.alias.empty()) {
      const size_t eq = c.alias.find('=');
      const std::string name = board + "/" + c.alias.substr(0, eq);
      ::unlink(name.c_str());
      ASSERT_EQ(::link((board + "/" + c.alias.substr(eq + 1)).c_str(), name.c_str()), 0);
    }
    // The table, and any name that is the table too, changes with the
    // first pass.
    const std::vector<std::string> table_names = {
        "msgact.ism", c.alias.find("=msgact.ism") != std::string::npos ? "USERS.QOR" : ""};
    auto before = snapshot(board);
    for (const std::string& name : table_names) before.erase(name);
    QorRun run = run_qor(board);
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_NE(run.output.find(error_line("File already open")), std::string::npos) << run.output;
    auto after = snapshot(board);
    for (const std::string& name : table_names) after.erase(name);
    EXPECT_EQ(after, before);
    std::string error;
    read_activity(board + "/msgact.ism", error);
    EXPECT_EQ(error, "");
  }
}

}  // namespace
}  // namespace qor::test

// qor-nightly, the nightly routine, run as a real process on real board
// directories, the way cron runs it: no terminal, an environment holding
// little more than a minimal PATH, standard output and error captured. Its
// clock is a `date` on PATH that reads the night from a file, so that
// several nights pass within one test.
//
// Most tests run the real qor. The rotation's finer cases (a log grown or
// written to while it is rotated, a check that answers nonsense) need
// answers the real qor gives only by chance, so those run the script beside
// a stand-in qor that gives scripted answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::path_exists;
using test::read_file;
using test::shell_quote;
using test::write_file;

struct NightlyRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Every file under `dir`, recursively: relative path -> bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    files[name] = entry.is_regular_file() ? read_file(entry.path().string()) : "<dir>";
  }
  return files;
}

// The counts of a user's line in the activity report: total, uncredited,
// credited; empty when the report has no line for the name.
std::vector<int> report_counts(const std::string& report, const std::string& name) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(name);
    if (at == std::string::npos) continue;
    std::istringstream numbers(line.substr(at + name.size()));
    std::vector<int> counts(3);
    numbers >> counts[0] >> counts[1] >> counts[2];
    return counts;
  }
  return {};
}

size_t line_count(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

class NightlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = tools_.file("board");
    fs::create_directory(board_);
    fs::create_directory(tools_.file("bin"));
    // The stub clock: the night from the file "now", any other use of date
    // left to the real one.
    write_file(tools_.file("bin/date"),
               "#!/bin/sh\n"
               "case $1 in +%Y-%m-%d.%H%M%S) cat " +
                   shell_quote(tools_.file("now")) + " ;; *) exec /bin/date \"$@\" ;; esac\n");
    ::chmod(tools_.file("bin/date").c_str(), 0755);
    set_night("2026-01-01.230000");
  }

  void set_night(const std::string& stamp) { write_file(tools_.file("now"), stamp + "\n"); }

  bool sample_board() { return test::copy_sample_board(board_); }

  // The command that runs `script` in the board as cron would: a new
  // session with no terminal, an emptied environment with a minimal PATH,
  // standard input from /dev/null, standard output and error to files.
  std::string cron_command(const std::string& script, const std::string& args) const {
    return "cd " + shell_quote(board_) + " && exec env -i PATH=" + shell_quote(tools_.file("bin")) +
           ":/usr/bin:/bin HOME=" + shell_quote(tools_.path()) +
           " LOGNAME=board SHELL=/bin/sh setsid -w " + shell_quote(script) + " " + args +
           " </dev/null >" + shell_quote(tools_.file("stdout")) + " 2>" +
           shell_quote(tools_.file("stderr"));
  }

  NightlyRun nightly(const std::string& args = "") { return run_script(script(), args); }

  NightlyRun run_script(const std::string& script, const std::string& args) {
    NightlyRun run;
    int wstatus = 0;
    test::run_command(cron_command(script, args), &wstatus);
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = read_file(tools_.file("stdout"));
    run.err = read_file(tools_.file("stderr"));
    return run;
  }

  // The summary lines of the archive's log (without the lines under them).
  std::string summaries() const {
    std::istringstream lines(read_file(file("qor-logs/qor-nightly.log")));
    std::string found;
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 20 && line[19] == ' ' && line[20] != ' ') found += line + "\n";
    }
    return found;
  }

  static std::string script() { return std::string(QOR_HELPER_DIR) + "/qor-nightly"; }
  std::string file(const std::string& name) const { return board_ + "/" + name; }

  // The captured screens of one night folder.
  std::vector<std::string> screens(const std::string& night) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(file("qor-logs/" + night))) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("qor-", 0) == 0) found.push_back(read_file(entry.path().string()));
    }
    return found;
  }

  test::TempDir tools_;
  std::string board_;
};

const char kNightTwoLog[] =
    "************************************************************\r\n"
    "(1) BOB STONE (RIVERTON) 2400 baud  03-05-91 09:00\r\n"
    "     Message left to ALL in MAIN\r\n"
    "     Replied to message 120 in MAIN\r\n"
    "(1) BOB STONE Off at 09:10\r\n";

TEST_F(NightlyTest, HelpAndVersionSayWhatItIs) {
  const NightlyRun run = nightly("--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* part :
       {"Usage: qor-nightly", "--keep DAYS", "--archive DIR", "--verbose", "--check", "--version",
        "qor --check --script", "byte-order mark", "LF line ends", "YYYY-MM-DD", "qor-nightly.log",
        "cut", "Exit status", "255", "owns the board"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(nightly("-h").out, run.out);
  const NightlyRun version = nightly("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("qor-nightly ") + QOR_VERSION + "\n");
  EXPECT_TRUE(fs::is_empty(board_));
}

TEST_F(NightlyTest, BadCommandLinesRunNothing) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  const auto before = tree(board_);
  for (const char* args : {"--keep 0", "--keep x", "--keep", "--keep 10000", "--keep=-1",
                           "--archive ''", "--archive", "--bogus", "tonight"}) {
    SCOPED_TRACE(args);
    const NightlyRun run = nightly(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("see qor-nightly --help"), std::string::npos) << run.err;
    EXPECT_EQ(tree(board_), before);
  }
}

// Several nights in a row, as cron runs them: every good night is silent
// and counts each log once.
TEST_F(NightlyTest, GoodNightsAreQuietAndCountEveryLogOnce) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  const std::map<std::string, std::string> logs = {{"CALLER1", read_file(file("CALLER1"))},
                                                   {"CALLER2", read_file(file("CALLER2"))},
                                                   {"CALLER3", read_file(file("CALLER3"))}};

  NightlyRun run = nightly();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  for (const auto& [name, bytes] : logs) {
    EXPECT_FALSE(path_exists(file(name))) << name;
    EXPECT_EQ(read_file(file("qor-logs/2026-01-01/" + name)), bytes) << name;
  }
  ASSERT_EQ(screens("2026-01-01").size(), 1u);
  EXPECT_TRUE(path_exists(file("qor-logs/2026-01-01/qor-230000.log")));
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{3, 0, 3}));
  EXPECT_EQ(summaries(),
            "2026-01-01 23:00:00 good: qor status 0; 3 moved, 0 cut, 0 left, 0 missing; "
            "screen qor-logs/2026-01-01/qor-230000.log\n");

  // A night with no caller log at all is a good night: qor runs, nothing
  // is moved, nothing is said.
  set_night("2026-01-02.230000");
  run = nightly();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(tree(file("qor-logs/2026-01-02")).size(), 1u);  // the screen alone
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{3, 0, 3}));

  // The next night two nodes have fresh logs; the second wrote none. With
  // --verbose the summary is printed too.
  set_night("2026-01-03.230500");
  write_file(file("CALLER1"), kNightTwoLog);
  write_file(file("CALLER3"), "");
  run = nightly("--verbose");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "2026-01-03 23:05:00 good: qor status 0; 2 moved, 0 cut, 0 left, 1 missing; "
            "screen qor-logs/2026-01-03/qor-230500.log\n");
  EXPECT_EQ(read_file(file("qor-logs/2026-01-03/CALLER1")), kNightTwoLog);
  EXPECT_EQ(read_file(file("qor-logs/2026-01-03/CALLER3")), "");
  EXPECT_FALSE(path_exists(file("CALLER1")));
  EXPECT_FALSE(path_exists(file("CALLER3")));
  // Night one's logs were not read again: BOB's total grows by night
  // three's two events only.
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{5, 2, 3}));
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER1")), logs.at("CALLER1"));
  EXPECT_EQ(line_count(summaries()), 3u);
}

// A second night in one day counts only what was written since the first,
// and archives it beside the first night's logs.
TEST_F(NightlyTest, SecondRunInOneNightCountsOnlyNewLogs) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  const std::string first_log = read_file(file("CALLER1"));
  ASSERT_EQ(nightly().status, 0);
  write_file(file("CALLER1"), kNightTwoLog);
  set_night("2026-01-01.231500");
  const NightlyRun run = nightly();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER1")), first_log);
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER1.231500")), kNightTwoLog);
  EXPECT_EQ(screens("2026-01-01").size(), 2u);
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{5, 2, 3}));
}

// Boards the night must not run on: one line on standard error naming the
// file and the fix, exit 1, nothing run, nothing created or moved.
TEST_F(NightlyTest, RefusedNightsRunNothingAndSayWhy) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  const std::string cfg = read_file(file("qor.cfg"));
  const std::string log1 = read_file(file("CALLER1"));
  std::string lf_log = log1;
  for (size_t at; (at = lf_log.find("\r\n")) != std::string::npos;) lf_log.erase(at, 1);
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // written over the sample board; "" removes
    std::vector<std::string> message;          // parts of the one line
  };
  const std::vector<Case> cases = {
      {"qor.cfg with a byte-order mark", {{"qor.cfg", "\xEF\xBB\xBF" + cfg}}, {"qor.cfg"}},
      {"a log with LF line ends only", {{"CALLER2", lf_log}}, {"CALLER2"}},
      {"no qor.cfg", {{"qor.cfg", ""}}, {"qor.cfg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(board_);
    fs::create_directory(board_);
    ASSERT_TRUE(sample_board());
    for (const auto& [name, bytes] : c.files) {
      if (bytes.empty()) {
        fs::remove(file(name));
      } else {
        write_file(file(name), bytes);
      }
    }
    const auto before = tree(board_);
    const NightlyRun run = nightly();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("qor-nightly: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("nothing was run"), std::string::npos) << run.err;
    for (const std::string& part : c.message) {
      EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
    }
    EXPECT_EQ(tree(board_), before);
  }
}

TEST_F(NightlyTest, UnwritableArchiveFolderRunsNothing) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  // A file where the archive folder should be: no folder can be made there.
  write_file(file("qor-logs"), "not a folder");
  auto before = tree(board_);
  NightlyRun run = nightly();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot be made or written"), std::string::npos) << run.err;
  EXPECT_EQ(tree(board_), before);

  // A folder that cannot be written: read-only for root (who may write
  // anywhere by permissions), mode 0555 for anyone else.
  fs::remove(file("qor-logs"));
  fs::create_directories(file("qor-logs/2026-01-01"));
  std::optional<test::ScopedMount> mount;
  if (::geteuid() == 0) {
    mount.emplace(test::ScopedMount::read_only_bind(file("qor-logs"), file("qor-logs")));
    if (!mount->mounted()) GTEST_SKIP() << "cannot mount read-only: " << mount->reason();
  } else {
    ::chmod(file("qor-logs/2026-01-01").c_str(), 0555);
  }
  before = tree(board_);
  run = nightly();
  ::chmod(file("qor-logs/2026-01-01").c_str(), 0755);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot be made or written"), std::string::npos) << run.err;
  EXPECT_EQ(tree(board_), before);
}

TEST_F(NightlyTest, FailureInTheFirstPassKeepsTheLogs) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  write_file(file("msgact.ism"), "this is no database");
  const auto logs_before = test::snapshot(board_);
  NightlyRun run = nightly();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(line_count(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("qor ended with status 255"), std::string::npos) << run.err;
  auto after = test::snapshot(board_);
  EXPECT_EQ(after.erase("qor-logs"), 1u);
  EXPECT_TRUE(after == logs_before) << "logs, USERS and the table must stay as they were";
  ASSERT_EQ(screens("2026-01-01").size(), 1u);
  EXPECT_NE(screens("2026-01-01")[0].find("Database needs repair"), std::string::npos);

  // Mended, the same night runs again and counts the logs once.
  fs::remove(file("msgact.ism"));
  set_night("2026-01-01.233000");
  run = nightly();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(path_exists(file("qor-logs/2026-01-01/CALLER2")));
  EXPECT_EQ(screens("2026-01-01").size(), 2u);
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{3, 0, 3}));
}

// A failure after the first pass but before USERS is written leaves the
// table as it was, so the logs are not counted and stay for the rerun.
TEST_F(NightlyTest, FailureBeforeUsersIsWrittenKeepsTheLogs) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  const std::string cfg = read_file(file("qor.cfg"));
  std::string bad_cfg = cfg;
  bad_cfg.replace(bad_cfg.find("USERS\r\n"), 7, "NOUSERS\r\n");
  write_file(file("qor.cfg"), bad_cfg);
  const std::string log2 = read_file(file("CALLER2"));
  NightlyRun run = nightly();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(line_count(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("qor ended with status 255"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(file("CALLER2")), log2);
  EXPECT_FALSE(path_exists(file("qor-logs/2026-01-01/CALLER2")));
  ASSERT_EQ(screens("2026-01-01").size(), 1u);
  EXPECT_NE(screens("2026-01-01")[0].find("File not found"), std::string::npos);

  write_file(file("qor.cfg"), cfg);
  set_night("2026-01-01.233000");
  run = nightly();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER2")), log2);
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{3, 0, 3}));
}

TEST_F(NightlyTest, KeepsTheLastDaysOnly) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  for (const char* folder :
       {"2025-12-29", "2025-12-30", "2025-12-31", "2024-02-29", "notes", "2025-13-01"}) {
    fs::create_directories(file(std::string("qor-logs/") + folder));
    write_file(file(std::string("qor-logs/") + folder + "/CALLER1"), "old\r\n");
  }
  const NightlyRun run = nightly("--keep 3");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Today is 2026-01-01: the last three days are 2025-12-30 to 2026-01-01.
  EXPECT_FALSE(path_exists(file("qor-logs/2025-12-29")));
  EXPECT_FALSE(path_exists(file("qor-logs/2024-02-29")));
  EXPECT_TRUE(path_exists(file("qor-logs/2025-12-30/CALLER1")));
  EXPECT_TRUE(path_exists(file("qor-logs/2025-12-31/CALLER1")));
  EXPECT_TRUE(path_exists(file("qor-logs/2026-01-01/CALLER1")));
  EXPECT_TRUE(path_exists(file("qor-logs/notes/CALLER1")));
  EXPECT_TRUE(path_exists(file("qor-logs/2025-13-01/CALLER1")));
  EXPECT_NE(read_file(file("qor-logs/qor-nightly.log")).find("2 old night folder(s) removed"),
            std::string::npos);
}

TEST_F(NightlyTest, ArchiveFolderAndSingleLogBoard) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  // One node: line 2 exactly "1", the log named by line 1 alone.
  std::string cfg = read_file(file("qor.cfg"));
  cfg.replace(0, cfg.find("\r\n3\r\n") + 5, "CALLER2\r\n1\r\n");
  write_file(file("qor.cfg"), cfg);
  const NightlyRun run = nightly("--archive=old/logs");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(path_exists(file("old/logs/2026-01-01/CALLER2")));
  EXPECT_TRUE(path_exists(file("CALLER1")));  // not a log of this board
  EXPECT_TRUE(path_exists(file("CALLER3")));
}

// The logs are the ones qor resolves, not a second reading of qor.cfg.
TEST_F(NightlyTest, MovesTheLogsQorFinds) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  // Line 1 "logs\Caller": the logs are in LOGS/, in upper case, and node 2
  // has two case variants, of which qor reads the smallest, CALLER2.
  std::string cfg = read_file(file("qor.cfg"));
  cfg.replace(0, 6, "logs\\Caller");
  write_file(file("qor.cfg"), cfg);
  fs::create_directory(file("LOGS"));
  for (const char* name : {"CALLER1", "CALLER2", "CALLER3"}) {
    fs::rename(file(name), file(std::string("LOGS/") + name));
  }
  write_file(file("LOGS/caller2"), kNightTwoLog);
  const NightlyRun run = nightly();
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* name : {"CALLER1", "CALLER2", "CALLER3"}) {
    EXPECT_TRUE(path_exists(file(std::string("qor-logs/2026-01-01/") + name))) << name;
    EXPECT_FALSE(path_exists(file(std::string("LOGS/") + name))) << name;
  }
  EXPECT_EQ(read_file(file("LOGS/caller2")), kNightTwoLog);
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{3, 0, 3}));
}

// Logs a run of qor by hand counted and left in the board are rotated
// before the night's run, which then does not count them again.
TEST_F(NightlyTest, LogsCountedByAnEarlierRunAreRotatedFirst) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  const std::string log1 = read_file(file("CALLER1"));
  ASSERT_EQ(test::run_qor(board_).status, 0);
  ASSERT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{3, 0, 3}));
  const NightlyRun run = nightly();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER1")), log1);
  EXPECT_FALSE(path_exists(file("CALLER1")));
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{3, 0, 3}));
}

// A node that writes to its log after qor has read it: the real table's
// record says the log has grown, so it is cut, and the next night counts
// only what was written after the cut. The qor beside this copy of the
// script is the real one, followed, on a run, by a node's write.
TEST_F(NightlyTest, GrownLogIsCutAndCountedOnce) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  const std::string dir = tools_.file("wrapped");
  fs::create_directory(dir);
  fs::copy_file(script(), dir + "/qor-nightly");
  const std::string append = tools_.file("append");
  write_file(dir + "/qor", "#!/bin/sh\n" + shell_quote(QOR_BINARY) +
                               " \"$@\"\nstatus=$?\n"
                               "if [ $# -eq 0 ] && [ -f " +
                               shell_quote(append) +
                               " ]; then\n"
                               "  cat " +
                               shell_quote(append) + " >>CALLER1 && rm " + shell_quote(append) +
                               "\n"
                               "fi\nexit $status\n");
  ::chmod((dir + "/qor").c_str(), 0755);
  const std::string log1 = read_file(file("CALLER1"));
  write_file(append, kNightTwoLog);

  NightlyRun run = run_script(dir + "/qor-nightly", "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER1")), log1);
  EXPECT_EQ(read_file(file("CALLER1")), kNightTwoLog);
  EXPECT_NE(summaries().find("2 moved, 1 cut, 0 left"), std::string::npos) << summaries();
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{3, 0, 3}));

  set_night("2026-01-02.230000");
  run = run_script(dir + "/qor-nightly", "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(file("qor-logs/2026-01-02/CALLER1")), kNightTwoLog);
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"), (std::vector<int>{5, 2, 3}));
}

// A second qor-nightly while one runs in the same board exits at once.
// The first is held in qor's 5-second pause for a missing log.
TEST_F(NightlyTest, SecondNightlyExitsAtOnce) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  fs::remove(file("CALLER2"));
  NightlyRun first;
  std::thread night([&] { first = nightly(); });
  const std::string screen = file("qor-logs/2026-01-01/qor-230000.log");
  for (int i = 0; i < 500 && !path_exists(screen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string err2 = tools_.file("stderr2");
  const auto start = std::chrono::steady_clock::now();
  int wstatus = 0;
  test::run_command("cd " + shell_quote(board_) + " && env -i PATH=/usr/bin:/bin " +
                        shell_quote(script()) + " </dev/null 2>" + shell_quote(err2),
                    &wstatus);
  const auto took = std::chrono::steady_clock::now() - start;
  night.join();
  ASSERT_TRUE(path_exists(screen));
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(line_count(read_file(err2)), 1u) << read_file(err2);
  EXPECT_NE(read_file(err2).find("another qor-nightly is running in "), std::string::npos)
      << read_file(err2);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(path_exists(file("qor-logs/2026-01-01/CALLER1")));
  EXPECT_TRUE(path_exists(file("qor-logs/2026-01-01/CALLER3")));
}

// qor-nightly --check is qor --check on the board, with its exit status.
TEST_F(NightlyTest, CheckRunsQorCheck) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  const auto before = tree(board_);
  const NightlyRun run = nightly("--check");
  const test::QorRun check = test::run_program(QOR_BINARY, board_, {"--check"});
  EXPECT_EQ(run.status, check.status);
  EXPECT_EQ(run.out, check.output);
  EXPECT_EQ(tree(board_), before);
}

// The script beside a stand-in qor: answer N of `qor --check --script` is
// the file check<N> of the control folder, with exit status status<N>; the
// shell text after<N>, when there, runs right after that answer (a node
// writing to a log just then). A run (no argument) notes itself in "runs".
class StandInNightlyTest : public NightlyTest {
 protected:
  void SetUp() override {
    NightlyTest::SetUp();
    ctl_ = tools_.file("ctl");
    fs::create_directory(ctl_);
    fs::create_directory(tools_.file("stand-in"));
    fs::copy_file(script(), standin_script());
    const std::string c = shell_quote(ctl_);
    write_file(
        tools_.file("stand-in/qor"),
        "#!/bin/sh\n"
        "c=" +
            c +
            "\n"
            "if [ \"$*\" = '--check --script' ]; then\n"
            "  n=$(($(cat \"$c/checks\" 2>/dev/null || echo 0) + 1)); echo $n >\"$c/checks\"\n"
            "  cat \"$c/check$n\"\n"
            "  [ ! -f \"$c/after$n\" ] || . \"$c/after$n\"\n"
            "  exit $(cat \"$c/status$n\")\n"
            "fi\n"
            "[ $# -eq 0 ] || exit 2\n"
            "echo run >>\"$c/runs\"\n"
            "[ ! -e CALLER1 ] || echo CALLER1 >>\"$c/seen-by-run\"\n"
            "echo 'the screen'\n"
            "exit $(cat \"$c/run-status\")\n");
    ::chmod(tools_.file("stand-in/qor").c_str(), 0755);
    ::chmod(standin_script().c_str(), 0755);
    set_run_status(0);
  }

  std::string standin_script() const { return tools_.file("stand-in/qor-nightly"); }

  // A whole answer: the given records between the header and the end.
  static std::string answer(const std::string& records, int end = 0, bool lock_held = false) {
    return "qor-check\t1\n" + records + "lock\t" + (lock_held ? "held" : "free") + "\nend\t" +
           std::to_string(end) + "\n";
  }
  static std::string log(int node, const std::string& state, size_t bytes,
                         const std::string& name) {
    return "log\t" + std::to_string(node) + "\t" + state + "\t" + std::to_string(bytes) + "\t" +
           name + "\n";
  }

  void set_check(int n, const std::string& text, int status, const std::string& after = "") {
    write_file(ctl_ + "/check" + std::to_string(n), text);
    write_file(ctl_ + "/status" + std::to_string(n), std::to_string(status));
    if (!after.empty()) write_file(ctl_ + "/after" + std::to_string(n), after);
  }
  void set_run_status(int status) { write_file(ctl_ + "/run-status", std::to_string(status)); }
  bool qor_ran() const { return path_exists(ctl_ + "/runs"); }

  NightlyRun standin_nightly(const std::string& args = "") {
    return run_script(standin_script(), args);
  }

  std::string ctl_;
};

// What the second check says of each log decides what happens to it.
TEST_F(StandInNightlyTest, RotatesExactlyWhatTheTableCounted) {
  const std::string night = "qor-logs/2026-01-01/";
  struct Case {
    const char* what;
    std::map<std::string, std::string> logs;  // the board's logs before the night
    std::string records;                      // the second check's log records
    std::string after;                        // shell text run right after it
    int qor_status;
    int status;
    std::map<std::string, std::string> board;    // the board's logs after the night
    std::map<std::string, std::string> archive;  // the night folder's logs
    std::string message;                         // in the one line on stderr ("" none)
  };
  const std::string a = "AAA\r\n", b = "BBB\r\n", c = "CCC\r\n";
  const std::string append_c = "printf 'CCC\\r\\n' >>CALLER1\n";
  const std::vector<Case> cases = {
      {"counted: moved whole",
       {{"CALLER1", a}},
       log(1, "counted", 5, "CALLER1"),
       "",
       0,
       0,
       {},
       {{"CALLER1", a}},
       ""},
      {"grown: cut at the counted bytes",
       {{"CALLER1", a + b}},
       log(1, "grown", 5, "CALLER1"),
       "",
       0,
       0,
       {{"CALLER1", b}},
       {{"CALLER1", a}},
       ""},
      {"grown, written to after the check: the new bytes stay in the board",
       {{"CALLER1", a + b}},
       log(1, "grown", 5, "CALLER1"),
       append_c,
       0,
       0,
       {{"CALLER1", b + c}},
       {{"CALLER1", a}},
       ""},
      {"counted, written to after the check: the new bytes set apart and named",
       {{"CALLER1", a}},
       log(1, "counted", 5, "CALLER1"),
       append_c,
       0,
       1,
       {},
       {{"CALLER1", a}, {"CALLER1.late", c}},
       "CALLER1.late, not counted"},
      {"uncounted: left and named",
       {{"CALLER1", a}, {"CALLER2", b}},
       log(1, "counted", 5, "CALLER1") + log(2, "uncounted", 0, "CALLER2"),
       "",
       0,
       1,
       {{"CALLER2", b}},
       {{"CALLER1", a}},
       "CALLER2 is not what the table holds as counted"},
      {"missing: nothing to do",
       {{"CALLER1", a}},
       log(1, "counted", 5, "CALLER1") + log(2, "missing", 0, "CALLER2"),
       "",
       0,
       0,
       {},
       {{"CALLER1", a}},
       ""},
      {"qor failed: its status, the counted log still moved",
       {{"CALLER1", a}, {"CALLER2", b}},
       log(1, "counted", 5, "CALLER1") + log(2, "uncounted", 0, "CALLER2"),
       "",
       255,
       255,
       {{"CALLER2", b}},
       {{"CALLER1", a}},
       "qor ended with status 255"},
      {"a log in a folder",
       {{"logs/CALLER1", a + b}},
       log(1, "grown", 5, "logs/CALLER1"),
       "",
       0,
       0,
       {{"logs/CALLER1", b}},
       {{"CALLER1", a}},
       ""},
      {"a name already in tonight's folder",
       {{"CALLER1", a}},
       log(1, "counted", 5, "CALLER1"),
       "",
       0,
       0,
       {},
       {{"CALLER1", c}, {"CALLER1.230000", a}},
       ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    fs::remove_all(board_);
    fs::remove_all(ctl_);
    fs::create_directories(ctl_);
    fs::create_directories(file("logs"));
    write_file(file("qor.cfg"), "CALLER\r\n");
    for (const auto& [name, bytes] : t.logs) write_file(file(name), bytes);
    if (t.archive.count("CALLER1.230000")) {
      fs::create_directories(file(night));
      write_file(file(night + "CALLER1"), c);
    }
    ::chmod(file("CALLER1").c_str(), 0640);
    set_check(1, answer(log(1, "uncounted", 0, "CALLER1")), 0);
    set_check(2, answer(t.records), 0, t.after);
    set_run_status(t.qor_status);
    const NightlyRun run = standin_nightly();
    EXPECT_EQ(run.status, t.status);
    EXPECT_EQ(run.out, "");
    if (t.message.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(line_count(run.err), 1u) << run.err;
      EXPECT_NE(run.err.find(t.message), std::string::npos) << run.err;
    }
    std::map<std::string, std::string> board, archive;
    for (const auto& [name, bytes] : tree(board_)) {
      if (name.rfind("qor-logs/", 0) == 0) {
        if (name.rfind(night, 0) == 0 && name.find("/qor-") == std::string::npos) {
          archive[name.substr(night.size())] = bytes;
        }
      } else if (name != "qor.cfg" && name != "logs" && name != "qor-logs") {
        board[name] = bytes;
      }
    }
    EXPECT_EQ(board, t.board);
    EXPECT_EQ(archive, t.archive);
    if (t.board.count("CALLER1")) {
      struct stat st {};
      ASSERT_EQ(::stat(file("CALLER1").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << "the cut log keeps its permissions";
    }
    EXPECT_EQ(read_file(file("qor-logs/qor-nightly.log")).find(t.status ? " bad: " : " good: "),
              19u);
  }
}

// A counted log is moved by a rename: the archived file is the board's.
TEST_F(StandInNightlyTest, CountedLogIsRenamed) {
  write_file(file("CALLER1"), "AAA\r\n");
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(file("CALLER1").c_str(), &before), 0);
  set_check(1, answer(log(1, "uncounted", 0, "CALLER1")), 0);
  set_check(2, answer(log(1, "counted", 5, "CALLER1")), 0);
  ASSERT_EQ(standin_nightly().status, 0);
  ASSERT_EQ(::stat(file("qor-logs/2026-01-01/CALLER1").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// A node that writes to a grown log between the copy of its tail and the
// rename that puts the tail in place writes into the old file: those bytes
// are found there and set apart, not lost. A `mv` on PATH writes them just
// then.
TEST_F(StandInNightlyTest, BytesWrittenDuringTheCutAreSetApart) {
  write_file(tools_.file("bin/mv"),
             "#!/bin/sh\n"
             "case $3 in */.CALLER1.qor-nightly.*) printf 'LATE\\r\\n' >>CALLER1 ;; esac\n"
             "exec /bin/mv \"$@\"\n");
  ::chmod(tools_.file("bin/mv").c_str(), 0755);
  write_file(file("CALLER1"), "AAA\r\nBBB\r\n");
  set_check(1, answer(log(1, "uncounted", 0, "CALLER1")), 0);
  set_check(2, answer(log(1, "grown", 5, "CALLER1")), 0);
  const NightlyRun run = standin_nightly();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(line_count(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("qor-logs/2026-01-01/CALLER1.late, not counted"), std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(file("CALLER1")), "BBB\r\n");
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER1")), "AAA\r\n");
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER1.late")), "LATE\r\n");
}

// A log the first check finds counted is rotated before qor runs; one
// that cannot be rotated then stops the night before the run.
TEST_F(StandInNightlyTest, CountedBeforeTheRunIsRotatedFirst) {
  write_file(file("CALLER1"), "AAA\r\nBBB\r\n");
  set_check(1, answer(log(1, "grown", 5, "CALLER1")), 0);
  set_check(2, answer(log(1, "uncounted", 0, "CALLER1")), 0);
  NightlyRun run = standin_nightly();
  EXPECT_EQ(run.status, 1);  // the tail is not counted by this stand-in
  EXPECT_TRUE(qor_ran());
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER1")), "AAA\r\n");
  EXPECT_EQ(read_file(file("CALLER1")), "BBB\r\n");

  fs::remove_all(ctl_);
  fs::create_directories(ctl_);
  set_run_status(0);
  set_night("2026-01-01.231500");
  // A counted log that is gone by the time it is moved: the move fails.
  set_check(1, answer(log(1, "counted", 5, "CALLER1") + log(2, "counted", 5, "CALLER2")), 0);
  const auto before = tree(board_);
  run = standin_nightly();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(line_count(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("cannot move CALLER2"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nothing was run"), std::string::npos) << run.err;
  EXPECT_FALSE(qor_ran());
  // CALLER1, counted, is moved all the same; nothing else changes.
  auto after = tree(board_);
  EXPECT_EQ(after.erase("qor-logs/2026-01-01/CALLER1.231500"), 1u);
  auto expected = before;
  expected.erase("CALLER1");
  EXPECT_EQ(after, expected);
}

// Answers of the first check that refuse the night, and answers qor-nightly
// cannot read: exit 1, one line, qor not run, nothing created.
TEST_F(StandInNightlyTest, RefusesBeforeTheRun) {
  const std::string one_log = log(1, "uncounted", 0, "CALLER1");
  struct Case {
    const char* what;
    std::string text;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"byte-order mark",
       answer(one_log + "warning\tbom\tqor.cfg\tstarts with a byte-order mark: save it without\n",
              1),
       1,
       "qor-nightly: qor.cfg: starts with a byte-order mark: save it without; nothing was run\n"},
      {"two LF-only logs",
       answer(one_log + "warning\tlf-only\tCALLER1\tLF line ends only: convert it\n"
                        "warning\tlf-only\tCALLER2\tLF line ends only: convert it\n",
              1),
       1,
       "qor-nightly: CALLER1: LF line ends only: convert it; nothing was run (1 more: see "
       "qor-nightly --check)\n"},
      {"a qor run holds the board", answer(one_log, 0, true), 0, "a qor run holds this board"},
      {"no log, a warning", answer("warning\tno-cfg\tqor.cfg\tnot found: run it in the board\n", 1),
       1, "qor.cfg: not found: run it in the board; nothing was run"},
      {"no log, no warning", answer(""), 0, "qor finds no caller log named in qor.cfg"},
      {"a qor without --check", "qor: takes no arguments\n", 2, "does not take --check --script"},
      {"status and end disagree", answer(one_log, 0), 1, "no answer qor-nightly can read"},
      {"no end record", "qor-check\t1\n" + one_log, 0, "no answer qor-nightly can read"},
      {"an unknown record", answer(one_log + "bogus\t1\n"), 0, "no answer qor-nightly can read"},
      {"another version", "qor-check\t2\n" + one_log + "lock\tfree\nend\t0\n", 0,
       "no answer qor-nightly can read"},
  };
  write_file(file("qor.cfg"), "CALLER\r\n");
  write_file(file("CALLER1"), "AAA\r\n");
  const auto before = tree(board_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ctl_);
    fs::create_directories(ctl_);
    set_run_status(0);
    set_check(1, c.text, c.status);
    const NightlyRun run = standin_nightly();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was run"), std::string::npos) << run.err;
    EXPECT_FALSE(qor_ran());
    EXPECT_EQ(tree(board_), before);
  }
}

// A second check that cannot be read, or that finds a qor run started
// meanwhile, moves nothing.
TEST_F(StandInNightlyTest, UnreadableSecondCheckMovesNothing) {
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"garbage\n", "nothing was moved"},
           {answer(log(1, "counted", 5, "CALLER1"), 0, true), "holds the board"}}) {
    SCOPED_TRACE(message);
    fs::remove_all(board_);
    fs::remove_all(ctl_);
    fs::create_directories(ctl_);
    fs::create_directories(board_);
    write_file(file("qor.cfg"), "CALLER\r\n");
    write_file(file("CALLER1"), "AAA\r\n");
    set_run_status(0);
    set_check(1, answer(log(1, "uncounted", 0, "CALLER1")), 0);
    set_check(2, text, 0);
    const NightlyRun run = standin_nightly();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_TRUE(qor_ran());
    EXPECT_EQ(read_file(file("CALLER1")), "AAA\r\n");
  }
}

}  // namespace
}  // namespace qor

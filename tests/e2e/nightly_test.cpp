// qor-nightly, the nightly routine, run as a real process on real board
// directories with the real qor. Its clock is a `date` on PATH that reads
// the night from a file, so that two nights pass within one test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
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

constexpr char kComplete[] =
    "       First Pass Complete - QOR ISAM table updated from callers logs";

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

  NightlyRun nightly(const std::string& args = "") {
    const std::string err = tools_.file("stderr");
    const std::string command = "cd " + shell_quote(board_) + " && PATH=" +
                                shell_quote(tools_.file("bin")) + ":\"$PATH\" " +
                                shell_quote(script()) + " " + args + " </dev/null 2>" +
                                shell_quote(err);
    NightlyRun run;
    int wstatus = 0;
    run.out = test::run_command(command, &wstatus);
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.err = path_exists(err) ? read_file(err) : "";
    return run;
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

TEST_F(NightlyTest, HelpSaysWhatItDoes) {
  const NightlyRun run = nightly("--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* part : {"Usage: qor-nightly", "--keep DAYS", "--archive DIR",
                           "First Pass Complete", "row 13", "YYYY-MM-DD", "plain decimal",
                           "1E3", "letter case", "nodes are down", "Exit status", "255"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(nightly("-h").out, run.out);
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

TEST_F(NightlyTest, TwoNightsCountEveryLogOnce) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  const std::map<std::string, std::string> logs = {
      {"CALLER1", read_file(file("CALLER1"))},
      {"CALLER2", read_file(file("CALLER2"))},
      {"CALLER3", read_file(file("CALLER3"))}};

  NightlyRun run = nightly();
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& [name, bytes] : logs) {
    EXPECT_FALSE(path_exists(file(name))) << name;
    EXPECT_EQ(read_file(file("qor-logs/2026-01-01/" + name)), bytes) << name;
  }
  ASSERT_EQ(screens("2026-01-01").size(), 1u);
  EXPECT_NE(screens("2026-01-01")[0].find(kComplete), std::string::npos);
  EXPECT_TRUE(path_exists(file("qor-logs/2026-01-01/qor-230000.log")));
  EXPECT_NE(run.err.find("moved into qor-logs/2026-01-01"), std::string::npos) << run.err;
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"),
            (std::vector<int>{3, 0, 3}));

  // The next night two nodes have fresh logs; the second wrote none.
  set_night("2026-01-02.230500");
  write_file(file("CALLER1"), kNightTwoLog);
  write_file(file("CALLER3"), "");
  run = nightly();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("no caller log CALLER2"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(file("qor-logs/2026-01-02/CALLER1")), kNightTwoLog);
  EXPECT_EQ(read_file(file("qor-logs/2026-01-02/CALLER3")), "");
  EXPECT_FALSE(path_exists(file("CALLER1")));
  EXPECT_FALSE(path_exists(file("CALLER3")));
  // Night one's logs were not read again: BOB's total grows by night two's
  // two events only.
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"),
            (std::vector<int>{5, 2, 3}));
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER1")), logs.at("CALLER1"));
}

TEST_F(NightlyTest, SecondRunInOneNightRunsNothing) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  ASSERT_EQ(nightly().status, 0);
  write_file(file("CALLER1"), kNightTwoLog);
  set_night("2026-01-01.231500");
  const auto before = tree(board_);
  const NightlyRun run = nightly();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("already got past its first pass"), std::string::npos) << run.err;
  EXPECT_EQ(tree(board_), before);
}

TEST_F(NightlyTest, RefusesBoardsItCannotRotate) {
  struct Case {
    const char* what;
    std::string cfg;  // empty: no qor.cfg at all
    std::vector<std::string> logs;
    std::string message;
  };
  const std::string tail = "\r\n3\r\nUSERS\r\n\r\nO,Message left\r\n";
  const std::vector<Case> cases = {
      {"no qor.cfg", "", {"CALLER1"}, "no qor.cfg in"},
      {"LF line ends", "CALLER\n1\n3\nUSERS\n\n", {"CALLER"}, "ending in CR LF"},
      {"no log there", "CALLER\r\n2" + tail, {"OTHER1"}, "none of the 2 caller log(s)"},
      {"single log missing", "CALLER\r\n1" + tail, {"CALLER1"}, "none of the 1 caller log(s)"},
      {"node count 1 000", "CALLER\r\n1 000" + tail, {"CALLER1"}, "not a number of nodes"},
      {"node count 1E1", "CALLER\r\n1E1" + tail, {"CALLER1"}, "not a number of nodes"},
      {"node count &H3", "CALLER\r\n&H3" + tail, {"CALLER1"}, "not a number of nodes"},
      {"node count empty", "CALLER\r\n" + tail, {"CALLER1"}, "not a number of nodes"},
      {"node count 0", "CALLER\r\n0" + tail, {"CALLER1"}, "gives no node"},
      {"node count 40000", "CALLER\r\n40000" + tail, {"CALLER1"}, "more than 32767"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(board_);
    fs::create_directory(board_);
    if (!c.cfg.empty()) write_file(file("qor.cfg"), c.cfg);
    for (const std::string& log : c.logs) write_file(file(log), "(1) ANN LEE (X) 1\r\n");
    const auto before = tree(board_);
    const NightlyRun run = nightly();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was run"), std::string::npos) << run.err;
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
  EXPECT_NE(run.err.find("before its first pass completed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("every log stays in place"), std::string::npos) << run.err;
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
  EXPECT_TRUE(path_exists(file("qor-logs/2026-01-01/CALLER2")));
  EXPECT_EQ(screens("2026-01-01").size(), 2u);
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"),
            (std::vector<int>{3, 0, 3}));
}

TEST_F(NightlyTest, FailureInTheSecondPassMovesTheCountedLogs) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  // The USERS path names no file: the second pass stops with "File not
  // found" after the first pass has counted the logs.
  std::string cfg = read_file(file("qor.cfg"));
  cfg.replace(cfg.find("USERS\r\n"), 7, "NOUSERS\r\n");
  write_file(file("qor.cfg"), cfg);
  const std::string log2 = read_file(file("CALLER2"));
  const NightlyRun run = nightly();
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("after its first pass"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("next run settles"), std::string::npos) << run.err;
  EXPECT_FALSE(path_exists(file("CALLER2")));
  EXPECT_EQ(read_file(file("qor-logs/2026-01-01/CALLER2")), log2);
  ASSERT_EQ(screens("2026-01-01").size(), 1u);
  EXPECT_NE(screens("2026-01-01")[0].find("File not found"), std::string::npos);
}

TEST_F(NightlyTest, KeepsTheLastDaysOnly) {
  ASSERT_TRUE(sample_board()) << "make_users not built";
  for (const char* folder : {"2025-12-29", "2025-12-30", "2025-12-31", "2024-02-29", "notes",
                             "2025-13-01"}) {
    fs::create_directories(file(std::string("qor-logs/") + folder));
    write_file(file(std::string("qor-logs/") + folder + "/CALLER1"), "old\r\n");
  }
  const NightlyRun run = nightly("--keep 3");
  ASSERT_EQ(run.status, 0) << run.err;
  // Today is 2026-01-01: the last three days are 2025-12-30 to 2026-01-01.
  EXPECT_FALSE(path_exists(file("qor-logs/2025-12-29")));
  EXPECT_FALSE(path_exists(file("qor-logs/2024-02-29")));
  EXPECT_TRUE(path_exists(file("qor-logs/2025-12-30/CALLER1")));
  EXPECT_TRUE(path_exists(file("qor-logs/2025-12-31/CALLER1")));
  EXPECT_TRUE(path_exists(file("qor-logs/2026-01-01/CALLER1")));
  EXPECT_TRUE(path_exists(file("qor-logs/notes/CALLER1")));
  EXPECT_TRUE(path_exists(file("qor-logs/2025-13-01/CALLER1")));
  EXPECT_NE(run.err.find("removed qor-logs/2025-12-29"), std::string::npos) << run.err;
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

TEST_F(NightlyTest, FindsLogsAsQorDoes) {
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
  // qor counted what was moved: BOB's events of CALLER2, not of caller2.
  EXPECT_EQ(report_counts(read_file(file("QORRPT.TXT")), "BOB STONE"),
            (std::vector<int>{3, 0, 3}));
}

// With a stand-in qor that shows a given screen and exits with a given
// status: what qor-nightly makes of screens the real qor leaves only in
// rare failures.
TEST_F(NightlyTest, ScreensShortOfTheFirstPassOrDisagreeingKeepTheLogs) {
  const std::string bin = tools_.file("stand-in");
  fs::create_directory(bin);
  fs::copy_file(script(), bin + "/qor-nightly");
  write_file(bin + "/qor", "#!/bin/sh\ncat " + shell_quote(tools_.file("screen")) + "\nexit $(cat " +
                               shell_quote(tools_.file("status")) + ")\n");
  ::chmod(bin.c_str(), 0755);
  ::chmod((bin + "/qor").c_str(), 0755);
  ::chmod((bin + "/qor-nightly").c_str(), 0755);
  const std::string rows_1_to_12(12, '\n');
  struct Case {
    const char* what;
    std::string screen;
    int qor_status;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"killed, no screen", "", 137, 137, "left no screen"},
      {"status 0 without the first pass", rows_1_to_12 + "Abnormal End of QOR.CFG file\n", 0, 1,
       "short of its first pass"},
      {"a found log reported missing",
       rows_1_to_12 + kComplete + "\n\n\n\n\n              Logfile CALLER3 - Not found.  Skipping...\n",
       0, 1, "disagree about its name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(board_);
    fs::create_directory(board_);
    write_file(file("qor.cfg"), "CALLER\r\n3\r\n3\r\nUSERS\r\n\r\n");
    for (const char* log : {"CALLER1", "CALLER2", "CALLER3"}) write_file(file(log), log);
    write_file(tools_.file("screen"), c.screen);
    write_file(tools_.file("status"), std::to_string(c.qor_status));
    const std::string err = tools_.file("stderr");
    int wstatus = 0;
    test::run_command("cd " + shell_quote(board_) + " && PATH=" + shell_quote(tools_.file("bin")) +
                          ":\"$PATH\" " + shell_quote(bin + "/qor-nightly") + " 2>" +
                          shell_quote(err),
                      &wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), c.status);
    EXPECT_NE(read_file(err).find(c.message), std::string::npos) << read_file(err);
    for (const char* log : {"CALLER1", "CALLER2", "CALLER3"}) {
      EXPECT_EQ(read_file(file(log)), log);
      EXPECT_FALSE(path_exists(file(std::string("qor-logs/2026-01-01/") + log)));
    }
  }
}

}  // namespace
}  // namespace qor

// The real binary with each kind of command line, in a directory holding the
// sample board: the answer, the exit status, and a directory left exactly as
// it was (names, bytes and modification times) whenever no run was asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "e2e/e2e_support.h"
#include "support/test_support.h"

namespace qor {
namespace {

// Name -> modification time in nanoseconds, of every entry of `dir`.
std::map<std::string, long long> modification_times(const std::string& dir) {
  std::map<std::string, long long> times;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    times[entry.path().filename().string()] =
        static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  }
  return times;
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;  // exact standard output
  std::string err;  // exact standard error
};

TEST(CommandLineRun, AnswersWithoutTouchingTheBoard) {
  test::TempDir board;
  if (!test::copy_sample_board(board.path())) FAIL() << "make_users not built";
  const std::string usage = usage_text("");
  const std::string refused =
      "qor: takes no arguments but --check or --dry-run; run it in the board's directory "
      "(see qor --help)\n";
  const std::vector<Case> cases = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"-?"}, 0, usage, ""},
      {{"/?"}, 0, usage, ""},
      {{"--version"}, 0, std::string("qor ") + QOR_VERSION + "\n", ""},
      {{"x"}, 2, "", refused},
      {{"qor.cfg"}, 2, "", refused},
      {{"--HELP"}, 2, "", refused},
      {{"-v"}, 2, "", refused},
      {{""}, 2, "", refused},
      {{"--help", "-h"}, 2, "", refused},
      {{"--version", "x"}, 2, "", refused},
      {{"a", "b"}, 2, "", refused},
  };
  const auto files_before = test::snapshot(board.path());
  const auto times_before = modification_times(board.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
    const test::QorRun run = test::run_program(QOR_BINARY, board.path(), c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.out);
    EXPECT_EQ(run.errors, c.err);
    EXPECT_EQ(test::snapshot(board.path()), files_before);
    EXPECT_EQ(modification_times(board.path()), times_before);
  }
  EXPECT_FALSE(test::path_exists(board.file("msgact.ism")));
}

TEST(CommandLineRun, NoArgumentStillRunsTheBoard) {
  test::TempDir board;
  if (!test::copy_sample_board(board.path())) FAIL() << "make_users not built";
  const test::QorRun run = test::run_program(QOR_BINARY, board.path(), {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.row(15), "                Third Pass Complete - QOR ISAM Tables Packed");
  EXPECT_TRUE(test::path_exists(board.file("msgact.ism")));
}

}  // namespace
}  // namespace qor

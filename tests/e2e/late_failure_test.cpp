// A sysop's mistakes that a run finds only after its first pass, each made
// on a board on its second night and run with the real binary: the run ends
// with the mistake's message and exit 255 having changed nothing in
// "msgact.ism"; once the mistake is fixed, the next run leaves every file
// as one clean run of the board leaves it, so nothing is counted twice. And
// a second run started while one holds the board: refused at once with
// "Permission denied", changing nothing, and the first run's results are
// those of a run alone.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "e2e/board_run.h"
#include "e2e/e2e_support.h"
#include "e2e/fault_run.h"
#include "support/test_support.h"

namespace qor::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::vector<std::string> kSmallBoard = {"--nodes=2", "--log-bytes=20000", "--users=60",
                                              "--callers=30", "--per-credit=3"};

// What a run's table holds that two boards can share: table QOR, and of
// the record of counted logs each log's node, name (the last part: the
// boards lie in different directories), size and hash.
std::string table_contents(const std::string& dir) {
  std::string error;
  std::vector<ActivityRow> rows = read_activity(dir + "/msgact.ism", error);
  std::string out = error;
  std::map<std::string, std::string> sorted;
  for (const ActivityRow& row : rows)
    sorted[text_key(row.name)] = row.name + " " + std::to_string(row.totlmsgs) + "/" +
                                 std::to_string(row.crmsgs) + "/" + std::to_string(row.uncrmsgs) +
                                 " " + row.flag;
  for (const auto& [key, line] : sorted) out += line + "\n";
  for (const CountedLogRow& log : read_counted_log_rows(dir + "/msgact.ism")) {
    out += "log " + std::to_string(log.node) + " " +
           std::filesystem::path(log.name).filename().string() + " " + std::to_string(log.size) +
           " " + log.hash + "\n";
  }
  out += "intents " + std::to_string(count_intents(dir + "/msgact.ism")) + "\n";
  return out;
}

// Every file of two boards the same: the table by its contents, every other
// file byte for byte, and no file in one that the other lacks.
void expect_same_board(const std::string& dir, const std::string& clean) {
  std::map<std::string, std::string> files = snapshot(dir);
  std::map<std::string, std::string> expected = snapshot(clean);
  EXPECT_EQ(table_contents(dir), table_contents(clean));
  files.erase("msgact.ism");
  expected.erase("msgact.ism");
  for (const auto& [name, bytes] : expected) {
    auto it = files.find(name);
    if (it == files.end()) {
      ADD_FAILURE() << name << " is missing";
      continue;
    }
    EXPECT_TRUE(it->second == bytes) << name << " differs from the clean run's";
  }
  for (const auto& [name, bytes] : files)
    EXPECT_TRUE(expected.count(name)) << name << " was left in the board";
}

struct RunResult {
  int status = -1;
  std::string output;
};

// A run of qor in `dir` as the user `uid` (when the tests run as root), its
// output through a file in `scratch`. The binary is run from a copy there
// that the user may run.
RunResult run_as(const std::string& dir, const std::string& scratch, uid_t uid, gid_t gid) {
  const std::string out_path = scratch + "/run.out";
  const std::string binary = scratch + "/qor";
  if (!path_exists(binary)) {
    write_file(binary, read_file(QOR_BINARY));
    if (::chmod(binary.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(126);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  RunResult result;
  result.status = wait_board(pid);
  result.output = read_file(out_path);
  return result;
}

// One mistake on line 4 or 5, and what the run says about it.
struct Mistake {
  const char* label;
  int line;
  const char* wrong;  // the line's text; empty: USERS made read-only
  const char* message;
};

const Mistake kMistakes[] = {
    {"USERS missing", 4, "NOUSERS", "File not found"},
    {"report folder missing", 5, "nodir/QORRPT.TXT", "Path not found"},
    {"drive letter", 4, "C:\\BBS\\USERS", "Path not found"},
    {"report naming USERS", 5, "USERS", "File already open"},
    {"USERS that may not be written", 4, "", "Permission denied"},
};

void PrintTo(const Mistake& m, std::ostream* os) { *os << m.label; }

class LateFailureTest : public ::testing::TestWithParam<Mistake> {};

TEST_P(LateFailureTest, FixedAndRunAgainCountsOnce) {
  ASSERT_FALSE(bench_board_tool().empty()) << "make_bench_board is not built";
  const Mistake& m = GetParam();
  TempDir root;
  const std::string base = root.path() + "/base";
  ASSERT_TRUE(make_second_night_board(base, kSmallBoard));
  const std::string clean = root.path() + "/clean";
  copy_board(base, clean);
  ASSERT_EQ(run_board(clean).status, 0);

  const std::string board = root.path() + "/board";
  copy_board(base, board);
  // A file that its owner may not write is no obstacle to root: the runs
  // are then made as the user nobody, who owns nothing here.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  const bool read_only_users = *m.wrong == '\0';
  if (::geteuid() == 0) {
    uid = 65534;
    gid = 65534;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(board.c_str(), 0777), 0);
    for (const auto& [name, bytes] : snapshot(board))
      ASSERT_EQ(::chmod((board + "/" + name).c_str(), 0666), 0) << name;
  }
  const std::string cfg = read_file(board + "/qor.cfg");
  if (read_only_users) {
    ASSERT_EQ(::chmod((board + "/USERS").c_str(), 0444), 0);
  } else {
    set_config_line(board, m.line, m.wrong);
  }
  const std::string table = read_file(board + "/msgact.ism");
  const std::string users = read_file(board + "/USERS");

  const RunResult failed = run_as(board, root.path(), uid, gid);
  ASSERT_NE(failed.status, 126) << "cannot become the user nobody";
  EXPECT_EQ(failed.status, 255) << failed.output;
  EXPECT_EQ(failure_message(failed.output), m.message) << failed.output;
  EXPECT_NE(failed.output.find("First Pass Complete"), std::string::npos)
      << "the mistake was found before the first pass: " << failed.output;
  // Needs the first pass's changes held until the run can pay.
  EXPECT_TRUE(read_file(board + "/msgact.ism") == table) << "the table was changed";
  EXPECT_FALSE(path_exists(board + "/msgact.ism-journal"));
  EXPECT_TRUE(read_file(board + "/USERS") == users) << "USERS was changed";

  // The mistake mended, the run made again.
  if (read_only_users) {
    ASSERT_EQ(::chmod((board + "/USERS").c_str(), 0666), 0);
  } else {
    write_file(board + "/qor.cfg", cfg);
  }
  const RunResult fixed = run_as(board, root.path(), uid, gid);
  ASSERT_EQ(fixed.status, 0) << fixed.output;
  expect_same_board(board, clean);
}

INSTANTIATE_TEST_SUITE_P(Mistakes, LateFailureTest, ::testing::ValuesIn(kMistakes),
                         [](const ::testing::TestParamInfo<Mistake>& info) {
                           std::string name;
                           for (const char* c = info.param.label; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// A second run started while the first waits in its pause for a missing
// log: refused within a second, nothing changed, and the first completes
// as if it had run alone.
TEST(SecondRunTest, RefusedAtOnceWhileAnotherRunHoldsTheBoard) {
  ASSERT_FALSE(bench_board_tool().empty()) << "make_bench_board is not built";
  TempDir root;
  const std::string board = root.path() + "/board";
  ASSERT_TRUE(make_second_night_board(board, kSmallBoard));
  // Node 2's log is missing: the run pauses five seconds for it, unless a
  // key ends the pause.
  ::unlink((board + "/CALLER2").c_str());
  const std::string alone = root.path() + "/alone";
  copy_board(board, alone);
  ASSERT_EQ(run_board(alone, "x").status, 0);

  int keys[2];
  ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
  const std::string first_out = root.path() + "/first.out";
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    const int out = ::open(first_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(keys[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::chdir(board.c_str()) != 0)
      ::_exit(127);
    ::execl(QOR_BINARY, QOR_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(keys[0]);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!board_locked(board) && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(board_locked(board)) << "the first run never took the board";
  // By now it has read node 1's log and waits for node 2's.
  std::this_thread::sleep_for(milliseconds(500));

  const auto before = snapshot(board);
  const auto started = Clock::now();
  QorRun second = run_qor(board);
  const auto took = Clock::now() - started;
  EXPECT_EQ(second.status, 255) << second.output;
  EXPECT_EQ(failure_message(second.output), "Permission denied") << second.output;
  EXPECT_LT(took, std::chrono::seconds(1)) << "the second run waited";
  EXPECT_TRUE(snapshot(board) == before) << "the second run changed the board";
  EXPECT_TRUE(board_locked(board)) << "the first run lost the board";

  EXPECT_EQ(::write(keys[1], "x", 1), 1) << "the first run no longer waits for its key";
  ::close(keys[1]);
  EXPECT_EQ(wait_board(first), 0) << read_file(first_out);
  EXPECT_TRUE(read_file(board + "/USERS") == read_file(alone + "/USERS")) << "credits differ";
  EXPECT_TRUE(read_file(board + "/QORRPT.TXT") == read_file(alone + "/QORRPT.TXT"));
  EXPECT_EQ(table_contents(board), table_contents(alone));
}

}  // namespace
}  // namespace qor::test

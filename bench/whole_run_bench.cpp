// Whole runs on the benchmark board, with their baselines:
//
//   whole_run_bench BOARD_DIR
//
// 1. the real qor binary on the board (fresh table, pristine USERS), output
//    to /dev/null: wall time, and peak memory from wait4's rusage;
// 2. the three passes called in this process on the same board, each timed
//    on its own (after a fresh table and USERS again);
// 3. baselines: grep -c -i -F -f scan.txt over the same logs, and a bare
//    loop that reads and writes every USERS record once.
// The board is made by make_bench_board (run-bench.sh does it); its pristine
// USERS file is kept beside it as USERS.orig. Without BOARD_DIR it does
// nothing, so a run of every bench executable passes over it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "config/config.h"
#include "base/int16.h"
#include "console/console.h"
#include "logpass/caller_log_pass.h"
#include "pack/pack_pass.h"
#include "settlement/settlement_pass.h"
#include "fileutil/users_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void fresh_board(const std::string& dir) {
  std::filesystem::remove(dir + "/msgact.ism");
  std::filesystem::remove(dir + "/USERS.QOR");
  std::filesystem::copy_file(dir + "/USERS.orig", dir + "/USERS",
                             std::filesystem::copy_options::overwrite_existing);
}

struct ChildRun {
  int status = -1;
  double seconds = 0;
  long peak_kb = 0;
};

// Runs argv in `dir`, output to /dev/null (or to `out` when given).
ChildRun run_child(const std::string& dir, const std::vector<std::string>& argv,
                   const std::string& out = "/dev/null") {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ChildRun run;
  int wstatus = 0;
  struct rusage usage {};
  ::wait4(pid, &wstatus, 0, &usage);
  run.seconds = seconds_since(start);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.peak_kb = usage.ru_maxrss;
  return run;
}

struct PassTimes {
  double first = 0, second = 0, third = 0;
};

PassTimes run_passes_in_process(const std::string& dir) {
  fresh_board(dir);
  const std::string old = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
  qor::NullDisplay display;
  qor::NullKeyboard keyboard;
  qor::Console console(display, keyboard);
  std::optional<qor::Config> config = qor::read_configuration(console);
  if (!config) throw std::runtime_error("board has no qor.cfg");
  const int16_t per_credit =
      qor::round_to_int16(qor::text_to_number(config->messages_per_credit_text));
  const int16_t nodes = qor::round_to_int16(qor::text_to_number(config->node_count_text));
  auto store = qor::make_sqlite_store();
  qor::open_activity_table(console, *store);
  qor::UsersFile users;
  PassTimes t;
  auto start = Clock::now();
  qor::run_caller_log_pass(*config, nodes, *store, console);
  t.first = seconds_since(start);
  start = Clock::now();
  qor::run_settlement_pass(*config, per_credit, *store, users, console);
  t.second = seconds_since(start);
  start = Clock::now();
  qor::run_pack_pass(*store, users, console);
  t.third = seconds_since(start);
  std::filesystem::current_path(old);
  return t;
}

// Reads and writes every USERS record once, as plainly as it can be done.
double bare_users_loop(const std::string& dir) {
  const std::string path = dir + "/USERS.loop";
  std::filesystem::copy_file(dir + "/USERS.orig", path,
                             std::filesystem::copy_options::overwrite_existing);
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDWR);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  char record[qor::kUserRecordSize];
  for (off_t at = qor::kUserRecordSize; at + 400 <= size; at += 400) {
    if (::pread(fd, record, sizeof record, at) != 400) break;
    record[qor::kCreditCountOffset] ^= 0;
    if (::pwrite(fd, record, sizeof record, at) != 400) break;
  }
  ::close(fd);
  const double s = seconds_since(start);
  std::filesystem::remove(path);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  const std::string dir = argv[1];
  std::vector<std::string> logs;
  for (int n = 1; std::filesystem::exists(dir + "/CALLER" + std::to_string(n)); ++n) {
    logs.push_back("CALLER" + std::to_string(n));
  }

  fresh_board(dir);
  const ChildRun whole = run_child(dir, {QOR_BINARY});
  if (whole.status != 0) {
    std::fprintf(stderr, "whole run failed with status %d\n", whole.status);
    return 1;
  }
  const PassTimes passes = run_passes_in_process(dir);

  std::vector<std::string> grep = {"grep", "-c", "-i", "-F", "-f", "scan.txt"};
  grep.insert(grep.end(), logs.begin(), logs.end());
  // Its counts go to a file: with output to /dev/null grep stops at the
  // first match.
  const std::string counts = dir + "/grep.counts";
  run_child(dir, grep, counts);  // warm the page cache for both alike
  const ChildRun grep_run = run_child(dir, grep, counts);
  std::filesystem::remove(counts);
  const double loop = bare_users_loop(dir);
  fresh_board(dir);

  const double mb = 1.0 / 1024;
  std::printf("whole run (qor binary, output to /dev/null): %.3f s, peak memory %.1f MB "
              "(target < 32 MB)\n",
              whole.seconds, whole.peak_kb * mb);
  std::printf("passes called in-process on the same board: first %.3f s, second %.3f s, "
              "third %.3f s\n",
              passes.first, passes.second, passes.third);
  std::printf("first pass %.3f s vs grep -c -i -F -f scan.txt %.3f s: ratio %.2f "
              "(target <= 2)\n",
              passes.first, grep_run.seconds, passes.first / grep_run.seconds);
  std::printf("second pass %.3f s vs bare read+write loop over USERS %.3f s: ratio %.2f "
              "(target <= 3)\n",
              passes.second, loop, passes.second / loop);
  return 0;
}

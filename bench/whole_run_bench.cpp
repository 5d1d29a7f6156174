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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_runs.h"
#include "fileutil/users_file.h"

namespace {

using qor::bench::Child;
using qor::bench::Clock;
using qor::bench::fresh_board;
using qor::bench::PassTimes;
using qor::bench::run_child;
using qor::bench::run_passes_in_process;
using qor::bench::Sample;
using qor::bench::seconds_since;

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

int run(int argc, char** argv) {
  if (argc < 2) return 0;
  const std::string dir = argv[1];
  std::vector<std::string> logs;
  for (int n = 1; std::filesystem::exists(dir + "/CALLER" + std::to_string(n)); ++n) {
    logs.push_back("CALLER" + std::to_string(n));
  }

  fresh_board(dir);
  const Sample whole = run_child(Child{{QOR_BINARY}, dir});
  fresh_board(dir);
  const PassTimes passes = run_passes_in_process(dir);

  std::vector<std::string> grep = {"grep", "-c", "-i", "-F", "-f", "scan.txt"};
  grep.insert(grep.end(), logs.begin(), logs.end());
  // Its counts go to a file: with output to /dev/null grep stops at the
  // first match.
  const std::string counts = dir + "/grep.counts";
  run_child(Child{grep, dir, counts});  // warm the page cache for both alike
  const Sample grep_run = run_child(Child{grep, dir, counts});
  std::filesystem::remove(counts);
  const double loop = bare_users_loop(dir);
  fresh_board(dir);

  const double mb = 1.0 / 1024;
  std::printf(
      "whole run (qor binary, output to /dev/null): %.3f s, peak memory %.1f MB "
      "(target < 32 MB)\n",
      whole.seconds, whole.peak_kb * mb);
  std::printf(
      "passes called in-process on the same board: first %.3f s, second %.3f s, "
      "third %.3f s\n",
      passes.first, passes.second, passes.third);
  std::printf(
      "first pass %.3f s vs grep -c -i -F -f scan.txt %.3f s: ratio %.2f "
      "(target <= 2)\n",
      passes.first, grep_run.seconds, passes.first / grep_run.seconds);
  std::printf(
      "second pass %.3f s vs bare read+write loop over USERS %.3f s: ratio %.2f "
      "(target <= 3)\n",
      passes.second, loop, passes.second / loop);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "whole_run_bench: %s\n", e.what());
    return 1;
  }
}

// What the whole-run benchmarks share: a fresh benchmark board, a child
// process timed with its CPU time and peak memory, and the three passes
// called in this process, each timed on its own.
#ifndef QOR_BENCH_BENCH_RUNS_H_
#define QOR_BENCH_BENCH_RUNS_H_

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "base/int16.h"
#include "config/config.h"
#include "console/console.h"
#include "fileutil/users_file.h"
#include "logpass/caller_log_pass.h"
#include "pack/pack_pass.h"
#include "settlement/settlement_pass.h"

namespace qor::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The CPU time this process has used so far.
inline double own_cpu() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A board as before any run: no table, no backup, its pristine USERS
// (kept beside it as USERS.orig), on the disk. A USERS file copied just
// before the run and not yet written back would be written by the run's
// first sync (the file system writes a journal's data first), a cost no
// board's run has and no peer pays.
inline void fresh_board(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::remove(dir + "/msgact.ism");
  fs::remove(dir + "/USERS.QOR");
  fs::copy_file(dir + "/USERS.orig", dir + "/USERS", fs::copy_options::overwrite_existing);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

// One timed thing: wall seconds, CPU seconds, peak memory in kB (0: none
// of its own, as for work done in this process).
struct Sample {
  double seconds = 0;
  double cpu = 0;
  long peak_kb = 0;
};

struct Child {
  std::vector<std::string> argv;
  std::string dir;
  std::string out = "/dev/null";
  bool one_core = false;  // pinned to CPU 0
};

// Runs the child in its directory, input from /dev/null, output to `out`.
// A status other than 0 is an error, but for grep and rg, whose 1 says
// that nothing matched.
inline Sample run_child(const Child& c) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (c.one_core) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(0, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::chdir(c.dir.c_str()) != 0)
      ::_exit(127);
    std::vector<char*> args;
    for (const std::string& a : c.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Sample s;
  s.seconds = seconds_since(start);
  s.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  s.peak_kb = usage.ru_maxrss;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const bool peer = c.argv[0] == "grep" || c.argv[0] == "rg";
  if (code != 0 && !(peer && code == 1))
    throw std::runtime_error(c.argv[0] + " in " + c.dir + " ended with status " +
                             std::to_string(code));
  return s;
}

struct PassTimes {
  double first = 0, second = 0, third = 0;
  double cpu_second_third = 0;  // CPU time of the second and third passes
};

// The three passes of a run on the board as it is, called in this process
// on the SQLite store, its echoes on a console with no display.
inline PassTimes run_passes_in_process(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  NullDisplay display;
  NullKeyboard keyboard;
  Console console(display, keyboard);
  std::optional<Config> config = read_configuration(console);
  if (!config) throw std::runtime_error(dir + " has no qor.cfg");
  const int16_t per_credit = round_to_int16(text_to_number(config->messages_per_credit_text));
  const int16_t nodes = round_to_int16(text_to_number(config->node_count_text));
  auto store = make_sqlite_store();
  open_activity_table(console, *store);
  UsersFile users;
  PassTimes t;
  auto start = Clock::now();
  run_caller_log_pass(*config, nodes, *store, console);
  t.first = seconds_since(start);
  const double cpu = own_cpu();
  start = Clock::now();
  run_settlement_pass(*config, per_credit, *store, users, console);
  t.second = seconds_since(start);
  start = Clock::now();
  run_pack_pass(*store, users, console);
  t.third = seconds_since(start);
  t.cpu_second_third = own_cpu() - cpu;
  fs::current_path(old);
  return t;
}

}  // namespace qor::bench

#endif  // QOR_BENCH_BENCH_RUNS_H_

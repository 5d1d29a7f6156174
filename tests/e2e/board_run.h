// Runs of the real qor binary on generated boards, for the crash and fault
// tests: a board made by the make_bench_board tool, runs with scripted
// standard input, runs killed at a chosen moment, and readers of what a run
// leaves on disk (the activity table through the SQLite C API, the USERS
// file's records).
#ifndef QOR_TESTS_E2E_BOARD_RUN_H_
#define QOR_TESTS_E2E_BOARD_RUN_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qor::test {

// The board tool built next to qor; empty when it is not there.
std::string bench_board_tool();

// Makes a board in `dir` with the tool's options ("--nodes=3", ...). False
// when the tool is missing.
bool make_board(const std::string& dir, const std::vector<std::string>& options);

struct BoardRun {
  int status = -1;  // exit status; -1 when killed or not exited
  int signal = 0;   // the signal that ended the run
  std::string output;
  std::chrono::nanoseconds duration{0};
};

// Runs qor in `dir`, standard input a pipe holding `input` (then closed),
// standard output and error redirected to a pipe that is read whole. With
// an `environment` ("NAME=value" entries) the program gets that one instead
// of the tests' own.
BoardRun run_board(const std::string& dir, const std::string& input = std::string(),
                   const std::vector<std::string>& environment = {});

// Starts qor in `dir` with standard input from /dev/null and output to
// /dev/null; returns its process id.
pid_t start_board(const std::string& dir);
// Waits for the process; its exit status, or -1 when a signal ended it.
int wait_board(pid_t pid);

// One row of table "QOR".
struct ActivityRow {
  std::string name;
  int64_t totlmsgs = 0;
  int64_t crmsgs = 0;
  int64_t uncrmsgs = 0;
  std::string flag;
};

// Opens the store file with the SQLite C API (which rolls back a journal a
// killed run left) and reads table QOR. `error` gets what went wrong: the
// file does not open, fails its integrity check, or has no table QOR.
std::vector<ActivityRow> read_activity(const std::string& path, std::string& error);

// The credit count of USERS record n (1-based) in a file's bytes.
int16_t credit_count_of(const std::string& users, size_t n);

}  // namespace qor::test

#endif  // QOR_TESTS_E2E_BOARD_RUN_H_

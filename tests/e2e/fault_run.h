// Runs of the real qor binary with the fault library loaded into it
// (tests/support/fault_preload.c): a file call failed, or the process killed
// or signalled, at the N-th call that matches, numbered the same way in a
// run that only counts and traces the calls. And what a sysop does after a
// run that failed or was killed, done the same way every time: the caller
// logs are moved aside when the table records them as counted, and the run
// is repeated until one completes with them aside; then the board's files
// are compared with those of a board that ran without any fault.
#ifndef QOR_TESTS_E2E_FAULT_RUN_H_
#define QOR_TESTS_E2E_FAULT_RUN_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "e2e/board_run.h"

namespace qor::test {

// What the fault library is to do in one run.
struct FaultPlan {
  std::string calls = "any";    // write, pwrite, read, pread, open, fsync, fdatasync,
                                // rename, any; or several, separated by commas
  std::string file;             // a text the path contains; "...$": ends with
  int64_t at = 0;               // the matching call to act at; 0: none
  std::string error = "EIO";    // EIO or ENOSPC
  std::string action = "fail";  // fail, kill, term, hup
  std::string count_file;       // where the number of matching calls goes
  std::string trace_file;       // where one line per matching call goes
  int64_t clock_step_ns = 0;    // a monotonic clock moved on by this at every
                                // reading; 0: the real clock
};

using FaultRun = BoardRun;

// Runs qor in `dir` with the library loaded (after the sanitizer runtime in
// a sanitizer build), standard input a pipe holding keys for any pause,
// standard output and error to a pipe read whole.
FaultRun run_with_faults(const std::string& dir, const FaultPlan& plan);

// One traced call.
struct TracedCall {
  int64_t number = 0;
  std::string call;
  std::string path;
};
std::vector<TracedCall> read_trace(const std::string& path);

// The message line of an unhandled failure, empty when the output holds none.
std::string failure_message(const std::string& output);

// The caller logs of a board: the files its qor.cfg names for nodes 1 to n.
std::vector<std::string> caller_log_names(const std::string& dir);

// One row of table QOR_LOGS.
struct CountedLogRow {
  int64_t node = 0;
  std::string name;
  int64_t size = 0;
  std::string hash;
};
// The table's record of counted logs; empty when the file or table is
// missing. Read as the next run would find it (a journal left by a killed
// run rolled back first).
std::vector<CountedLogRow> read_counted_log_rows(const std::string& table_file);
// How many intents the table holds; 0 when it has no table of them.
int64_t count_intents(const std::string& table_file);

// The caller logs present in the board that QOR_LOGS records with their
// size and the hash of their bytes as they stand: the ones counted.
std::vector<std::string> counted_logs(const std::string& dir);

// What a sysop does after a run, until the board is settled: every log the
// table records as counted is moved into `archive`; the run is repeated
// while the last one did not complete or some log was still in the board.
// Missing logs pause the run until a key, so every run is given keys.
// Returns the number of runs made, -1 when `max_runs` did not settle it.
int settle_board(const std::string& dir, const std::string& archive, int max_runs = 4);

// A board for a second night: made by the board tool with `options`, a
// first night run over the first third of each caller log (cut at a line
// end), then the whole logs put in place, as the nodes leave them the next
// night. False when the tool is missing.
bool make_second_night_board(const std::string& dir, const std::vector<std::string>& options);

// The files of a settled board that must equal those of a board that ran
// without faults: USERS, its backup, the report, table QOR, and the
// leftovers (a journal, a copy's temporary file) that must not be there.
struct BoardImage {
  std::string users;
  std::string backup;
  std::string report;
  std::vector<ActivityRow> rows;  // sorted by folded name
  std::string table_error;
  int64_t intents = 0;
  std::vector<std::string> files;  // every file name in the board
};
BoardImage image_of(const std::string& dir);
// Empty when equal; else what differs first, for a failure message.
std::string difference(const BoardImage& actual, const BoardImage& expected);

// What one clean run of the board in `dir` (a copy of it, in `work`) and a
// run after that with the logs moved aside leave.
BoardImage clean_image(const std::string& dir, const std::string& work);

// Copies every regular file of `from` into `to` (made when missing).
void copy_board(const std::string& from, const std::string& to);

}  // namespace qor::test

#endif  // QOR_TESTS_E2E_FAULT_RUN_H_

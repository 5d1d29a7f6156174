// logpass/: the first pass, every node's caller log into the activity table:
// the walk over the logs, the meaning of a log line, the search for the
// configured texts. May use base/, fileutil/, console/, config/, activity/.
//
// Node 1, 2, ... node_count in turn: a log that the existence test does not
// find is reported on row 18, followed by a 5-second pause that a key ends,
// and passed over; every other log is opened read-only with no lock (the
// nodes may go on writing it), the pass title goes on row 13, and each of
// its lines goes to interpret_log_line with the node marker "(" + node + ")".
// One LogPassState serves every log, so the caller current at the end of one
// log is current at the head of the next. A log is read line by line: memory
// grows with its longest line, never with its size.
//
// The logs are read in parallel, at most one worker thread per core, a log
// whole or, when it is larger than its share of the work, cut into chunks
// at sure line starts, a worker per chunk: a worker tallies its log or
// chunk with no table and no console (log_tally.h), and the pass applies
// the tallies in node order, the chunks of a log in order as one log, so
// that the rows, their counts and order, every screen the run shows and every failure
// are those of reading the logs one after another. Each log's existence is
// still tested when its turn comes: a log read ahead that is gone by then is
// missing, and a log that a worker could not open or read is read again
// line by line at its turn (so it gets its own failure, or is read after
// all when it appeared during an earlier pause).
#ifndef QOR_LOGPASS_CALLER_LOG_PASS_H_
#define QOR_LOGPASS_CALLER_LOG_PASS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "activity/counted_logs.h"

namespace qor {

class Console;
class TableStore;
struct Config;

// Line 1 alone when line 2 is exactly "1", else line 1 + the node number in
// decimal; trailing blanks of the whole name removed. `node` is 1 or more.
std::string caller_log_name(const Config& config, int16_t node);

enum class LogReading {
  kAuto,        // tallies by worker threads; with one worker, on this thread
  kParallel,    // tallies by worker threads (one at least), applied in node order
  kLineByLine,  // every line straight to interpret_log_line: the reference
};

struct LogPassOptions {
  LogReading reading = LogReading::kAuto;
  // Worker threads: 0 means one per core the process may run on; never more
  // than there are pieces to read.
  int workers = 0;
  // Logs read by workers in chunks of about this many bytes, each chunk by
  // a worker of its own. 0: the pass chooses (with more than one worker,
  // every log larger than its share of the work is cut, so that every
  // worker has some to the end).
  uint64_t chunk_bytes = 0;
};

// The logs' reading started ahead of the pass, so that the workers read
// while the run opens its table: each node's log as it stands now, its
// pieces planned and taken up by the worker threads at once. A log that is
// not there now is read at its turn, should it be there by then; what the
// workers read is used only when the log is unchanged at its turn, as for
// any log read ahead. Nothing is shown and nothing fails here: a reading
// that cannot be prepared is left to the pass. Dropped, it stops the
// workers and waits for them.
class LogReadAhead {
 public:
  LogReadAhead(const Config& config, int16_t node_count, const LogPassOptions& options = {});
  ~LogReadAhead();
  LogReadAhead(const LogReadAhead&) = delete;
  LogReadAhead& operator=(const LogReadAhead&) = delete;

  struct State;  // the nodes, the pass's state and its workers
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Runs the whole first pass on the open, indexed activity table. A log that
// exists but cannot be opened or read, and every table failure, is raised as
// QorError. Nothing is looked for when node_count is below 1.
//
// Returns one CountedLog for every log whose lines the pass counted, in node
// order (a missing log has none): the bytes read from its start, to its end
// or through the Ctrl-Z that ended it, their ContentHash, and the identity
// and time stamps of the open file they were read from, as they stood once
// they were read. Every way of reading gives the same record.
std::vector<CountedLog> run_caller_log_pass(const Config& config, int16_t node_count,
                                            TableStore& table, Console& console,
                                            const LogPassOptions& options = {});
// The same, over logs whose reading `ahead` started (for the same config).
std::vector<CountedLog> run_caller_log_pass(LogReadAhead& ahead, const Config& config,
                                            TableStore& table, Console& console);

// The cores this process may run on (at least 1).
int usable_cores();

}  // namespace qor

#endif  // QOR_LOGPASS_CALLER_LOG_PASS_H_

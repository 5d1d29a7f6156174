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
#ifndef QOR_LOGPASS_CALLER_LOG_PASS_H_
#define QOR_LOGPASS_CALLER_LOG_PASS_H_

#include <cstdint>
#include <string>

namespace qor {

class Console;
class TableStore;
struct Config;

// Line 1 alone when line 2 is exactly "1", else line 1 + the node number in
// decimal; trailing blanks of the whole name removed. `node` is 1 or more.
std::string caller_log_name(const Config& config, int16_t node);

// Runs the whole first pass on the open, indexed activity table. A log that
// exists but cannot be opened or read, and every table failure, is raised as
// QorError. Nothing is looked for when node_count is below 1.
void run_caller_log_pass(const Config& config, int16_t node_count, TableStore& table,
                         Console& console);

}  // namespace qor

#endif  // QOR_LOGPASS_CALLER_LOG_PASS_H_

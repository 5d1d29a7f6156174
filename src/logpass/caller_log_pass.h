// The first pass: every node's caller log into the activity table.
#ifndef QOR_LOGPASS_CALLER_LOG_PASS_H_
#define QOR_LOGPASS_CALLER_LOG_PASS_H_

#include <cstdint>
#include <string>

namespace qor {

class Console;
class TableStore;
struct Config;

// Line 1 alone when line 2 is exactly "1", else line 1 + the node number;
// trailing spaces removed.
std::string caller_log_name(const Config& config, int16_t node);

void run_caller_log_pass(const Config& config, int16_t node_count, TableStore& table,
                         Console& console);

}  // namespace qor

#endif  // QOR_LOGPASS_CALLER_LOG_PASS_H_

// The second pass: the USERS file backed up, every active record settled
// (full blocks of uncredited messages become credits), the optional report.
#ifndef QOR_SETTLEMENT_SETTLEMENT_PASS_H_
#define QOR_SETTLEMENT_SETTLEMENT_PASS_H_

#include <cstdint>

namespace qor {

class Console;
class TableStore;
class UsersFile;
struct Config;

// Leaves `users` open for the third pass and the report closed.
void run_settlement_pass(const Config& config, int16_t messages_per_credit,
                         TableStore& table, UsersFile& users, Console& console);

}  // namespace qor

#endif  // QOR_SETTLEMENT_SETTLEMENT_PASS_H_

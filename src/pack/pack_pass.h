// pack/: the third pass, the rows of active users marked, every other row
// deleted, every file closed. May use every folder but driver/.
#ifndef QOR_PACK_PACK_PASS_H_
#define QOR_PACK_PACK_PASS_H_

namespace qor {

class Console;
class TableStore;
class UsersFile;

// Closes the table and the USERS file; the completion text ends on row 15.
void run_pack_pass(TableStore& table, UsersFile& users, Console& console);

}  // namespace qor

#endif  // QOR_PACK_PACK_PASS_H_

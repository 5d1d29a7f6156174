// Placeholder until the second pass lands.
#include "settlement/settlement_pass.h"
#include "settlement/users_file.h"
#include "config/config.h"
#include "driver/failure.h"
namespace qor {
// The suffix goes after the whole path, extension included: "USERS" gives "USERS.QOR" and
// "USERS.DAT" gives "USERS.DAT.QOR".
std::string backup_path(const Config& c) { return c.users_path + ".QOR"; }
void backup_users_file(const Config&, Console&) {}
UsersFile::~UsersFile() {}
void UsersFile::open(const std::string&) {}
void UsersFile::close() {}
// With a count of 0, a walk that starts at record 2 visits nothing.
int16_t UsersFile::compute_record_count() { return 0; }
void UsersFile::read_user_record(int16_t, UserRecord&) {}
void UsersFile::write_user_record(int16_t, const UserRecord&) {}
void run_settlement_pass(const Config&, int16_t, TableStore&, UsersFile&, Console&) {}
}  // namespace qor

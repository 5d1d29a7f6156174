// The backup of the USERS file in two steps: internal to settlement/.
#ifndef QOR_SETTLEMENT_USERS_BACKUP_H_
#define QOR_SETTLEMENT_USERS_BACKUP_H_

#include <string>

#include "fileutil/copy_file.h"

namespace qor {

class Console;
struct Config;

// backup_users_file (settlement_pass.h) with its copy left to finish: the
// constructor shows "Creating " and the backup's name and copies the bytes;
// finish() syncs the copy and puts it in place, before the first USERS
// record is written, so that the disk writes the copy back meanwhile. The
// copy's outcome is not examined. A failure or a stop in between finishes
// it too, as the pass ends: the backup is made whatever follows the copy.
class UsersBackup {
 public:
  UsersBackup(const Config& config, Console& console);
  ~UsersBackup();
  UsersBackup(const UsersBackup&) = delete;
  UsersBackup& operator=(const UsersBackup&) = delete;

  void finish();

 private:
  std::string buffer_;
  FileCopy copy_;
  bool finished_ = false;
};

}  // namespace qor

#endif  // QOR_SETTLEMENT_USERS_BACKUP_H_

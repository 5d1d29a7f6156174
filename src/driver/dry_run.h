// The trial run: the whole run, with its screen, pauses and key waits, on
// private copies. msgact.ism and the USERS file are copied into a new
// temporary folder, and every file the run writes (the table, USERS, its
// backup, the report) is reached there through the name seam of
// fileutil/names.h: the run's own code runs unchanged, and only reads the
// caller logs and qor.cfg in the board. Afterwards the copies, compared
// with the board's files, say what the real run would have done.
#ifndef QOR_DRIVER_DRY_RUN_H_
#define QOR_DRIVER_DRY_RUN_H_

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "activity/activity_table.h"

namespace qor {

class DryRun {
 public:
  explicit DryRun(bool keep) : keep_(keep) {}
  // Points the names back at the board and removes the copies unless kept.
  ~DryRun();
  DryRun(const DryRun&) = delete;
  DryRun& operator=(const DryRun&) = delete;

  // Makes the copies in the current directory's board and points the run's
  // names at them. False, with the reason on `err`, when no private folder
  // can be made; the board is then untouched and no run may follow.
  bool prepare(std::ostream& err);
  // After the run: the credits per user (before -> after), the rows created,
  // the names lost, the totals and where the copies were kept.
  void report(std::ostream& out);

  const std::string& folder() const { return folder_; }

 private:
  struct UserCredits {
    std::string name;
    int16_t credits = 0;
  };
  void copy_into_folder(const std::vector<std::string>& names,
                        const std::vector<std::string>& read_only);
  static std::vector<UserCredits> read_users(const std::string& file);

  bool keep_;
  std::string folder_;
  std::string table_copy_;
  std::string users_copy_;
  std::vector<ActivityRecord> rows_before_;
  std::vector<UserCredits> users_before_;
  std::map<std::string, std::string> redirects_;
};

}  // namespace qor

#endif  // QOR_DRIVER_DRY_RUN_H_

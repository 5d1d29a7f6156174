#include "settlement/pass_files.h"

#include <string>

#include "activity/activity_table.h"
#include "config/config.h"
#include "fileutil/copy_file.h"
#include "fileutil/names.h"
#include "fileutil/safe_open.h"
#include "settlement/settlement_pass.h"

namespace qor {

PassFiles check_pass_files(const Config& config, const RunFiles& run_files) {
  RunFiles shared = run_files;
  // SQLite makes these beside the table whenever it needs them: beside the
  // file the table's name leads to.
  const std::string table = trusted_path(resolve_path(kActivityFile));
  for (const char* suffix : {"-journal", "-wal", "-shm"}) shared.reserve(table + suffix);

  // The backup and the name it is written under: neither may be the USERS
  // file or any other file of the run, which the copy would replace.
  const std::string backup = backup_path(config);
  RunFiles backup_others = shared;
  backup_others.add(config.users_path);
  const FileFacts backup_facts = check_output_file(backup, backup_others, true);
  const std::string backup_temporary = copy_temporary_name(backup_facts.name);
  backup_others.add(backup_facts.name);
  check_output_name(backup_temporary, backup_others, true);

  PassFiles files;
  files.users_others = shared;
  files.users_others.add(backup_facts.name);
  files.users_others.add(backup_temporary);
  check_output_file(config.users_path, files.users_others, true);

  files.report_others = files.users_others;
  files.report_others.add(config.users_path);
  // An exact comparison: a path of one blank names a report file.
  if (!config.report_path.empty()) {
    const FileFacts report = check_output_file(config.report_path, files.report_others, true);
    RunFiles report_temporary_others = files.report_others;
    report_temporary_others.add(report.name);
    check_output_name(copy_temporary_name(report.name), report_temporary_others, true);
  }
  return files;
}

}  // namespace qor

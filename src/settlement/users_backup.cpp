#include "settlement/users_backup.h"

#include <cstdint>
#include <string>

#include "config/config.h"
#include "console/console.h"
#include "console/layout.h"
#include "fileutil/copy_file.h"
#include "fileutil/names.h"
#include "settlement/settlement_pass.h"

namespace qor {

namespace {

constexpr size_t kCopyBufferLength = 4096;

// "Creating " is on the screen before the copy begins.
std::string shown_backup_name(const Config& config, Console& console) {
  const std::string destination = backup_path(config);
  console.write_row(kSecondPassRow, "Creating " + destination);
  return destination;
}

}  // namespace

std::string backup_path(const Config& config) { return config.users_path + ".QOR"; }

UsersBackup::UsersBackup(const Config& config, Console& console)
    : buffer_(kCopyBufferLength, ' '),
      copy_(resolve_path(config.users_path), resolve_path(shown_backup_name(config, console)),
            buffer_, [&console] { console.discard_typeahead(); }) {}

// The run goes on whatever the copy's outcome; its status is not looked at.
void UsersBackup::finish() {
  if (finished_) return;
  finished_ = true;
  int16_t status = 0;
  copy_.finish(status);
}

UsersBackup::~UsersBackup() { finish(); }

void backup_users_file(const Config& config, Console& console) {
  UsersBackup backup(config, console);
  backup.finish();
}

}  // namespace qor

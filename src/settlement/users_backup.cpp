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

}  // namespace

std::string backup_path(const Config& config) { return config.users_path + ".QOR"; }

void backup_users_file(const Config& config, Console& console) {
  const std::string destination = backup_path(config);
  console.write_row(kSecondPassRow, "Creating " + destination);
  // The run goes on whatever the copy's outcome; its status is not looked at.
  std::string buffer(kCopyBufferLength, ' ');
  int16_t status = 0;
  copy_file(resolve_path(config.users_path), resolve_path(destination), buffer, status,
            [&console] { console.discard_typeahead(); });
}

}  // namespace qor

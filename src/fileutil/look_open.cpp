#include "fileutil/look_open.h"

#include <cerrno>

#include "base/error.h"
#include "fileutil/safe_open.h"

namespace qor {

int open_to_look(const std::string& name) {
  const int fd = open_regular_for_reading(name);
  // A directory, pipe, socket or device is refused as the run refuses it.
  if (fd < 0 && errno == ENXIO) throw QorError(ErrorCode::kPathFileAccessError);
  if (fd < 0) raise_errno(errno, name);
  return fd;
}

}  // namespace qor

#include "fileutil/look_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/file_io.h"

namespace qor {

int open_to_look(const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  int fd = open_file(name.c_str(), kFlags | O_NOATIME);
  // O_NOATIME is only for the file's owner.
  if (fd < 0 && errno == EPERM) fd = open_file(name.c_str(), kFlags);
  if (fd < 0 && errno == ENXIO) throw QorError(ErrorCode::kPathFileAccessError);
  if (fd < 0) raise_errno(errno, name);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    close_file(fd);
    raise_errno(err, name);
  }
  if (!S_ISREG(st.st_mode)) {
    close_file(fd);
    if (S_ISDIR(st.st_mode)) raise_errno(EISDIR, name);
    throw QorError(ErrorCode::kPathFileAccessError);
  }
  // Reads of a regular file never block; the flag is dropped all the same.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace qor

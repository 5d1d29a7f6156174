#include "fileutil/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "fileutil/safe_open.h"

namespace qor {

namespace {

int open_for_lock(const std::string& path) {
  int fd;
  do {
    // Through trusted links only, and a regular file only: the table's own
    // open reports anything else.
    fd = open_trusted_regular(path, O_RDWR | O_CREAT, 0644);
  } while (fd < 0 && errno == EINTR);
  // A link that is not trusted, or a file that is no regular one, is the
  // failure itself.
  if (fd >= 0 || errno == ELOOP || errno == ENXIO) return fd;
  // A file that may only be read (a read-only mount) still takes the lock;
  // when that fails too, the first failure is the one that counts.
  const int first_errno = errno;
  do {
    fd = open_trusted_regular(path, O_RDONLY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) errno = first_errno;
  return fd;
}

}  // namespace

void RunLock::acquire(const std::string& path) {
  release();
  const int fd = open_for_lock(path);
  // A link that is not trusted, or a table file that is no regular file,
  // is refused as the table's own open refuses it.
  if (fd < 0 && (errno == ELOOP || errno == ENXIO)) throw QorError(ErrorCode::kPathFileAccessError);
  if (fd < 0) raise_errno(errno, path);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    // A file system without flock() has no other run to keep out of the way
    // either; anything else is another run holding the board.
    if (err == ENOLCK || err == EINVAL || err == EOPNOTSUPP) return;
    throw QorError(ErrorCode::kPermissionDenied);
  }
}

void RunLock::release() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  ::close(fd);
}

}  // namespace qor

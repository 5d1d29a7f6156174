#include "fileutil/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/error.h"
#include "fileutil/safe_open.h"

namespace qor {

namespace {

constexpr std::chrono::milliseconds kRetryStep{50};

int open_for_lock(const std::string& path) {
  int fd;
  do {
    // Through trusted links only, and a regular file only: the table's own
    // open reports anything else.
    fd = open_trusted_regular(path, O_RDWR | O_CREAT, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno == ELOOP || errno == ENXIO) return fd;
  // A file that may only be read (a read-only mount) still takes the lock.
  do {
    fd = open_trusted_regular(path, O_RDONLY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void RunLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  release();
  const int fd = open_for_lock(path);
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      // A file system without flock() has no other run to keep out of the way
      // either; anything else is another run holding the board.
      if (err == ENOLCK || err == EINVAL || err == EOPNOTSUPP) return;
      throw QorError(ErrorCode::kPermissionDenied);
    }
    std::this_thread::sleep_for(kRetryStep);
  }
}

void RunLock::release() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  ::close(fd);
}

}  // namespace qor

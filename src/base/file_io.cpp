/*
 * Wraps POSIX file calls so that an interrupting signal stays hidden from callers. Opening,
 * reading and writing share one retry loop and leave errno for the caller to read, while closing
 * and syncing return the error number itself.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qor {

namespace {

// Calls `op` again for as long as a signal interrupts it.
template <typename Op>
auto retrying(Op op) {
  for (;;) {
    auto result = op();
    // errno means something only after a negative result, so it is tested second; a read that
    // returns 0 at end of file leaves at once.
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace

int open_file(const char* path, int flags, mode_t mode) {
  return retrying([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

ssize_t read_some(int fd, void* data, size_t size) {
  return retrying([&] { return ::read(fd, data, size); });
}

ssize_t write_some(int fd, const void* data, size_t size) {
  return retrying([&] { return ::write(fd, data, size); });
}

ssize_t pread_some(int fd, void* data, size_t size, off_t offset) {
  return retrying([&] { return ::pread(fd, data, size, offset); });
}

ssize_t pwrite_some(int fd, const void* data, size_t size, off_t offset) {
  return retrying([&] { return ::pwrite(fd, data, size, offset); });
}

int close_file(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

int sync_file(int fd) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno == EINVAL || errno == EROFS) return 0;
  return errno;
}

bool is_disk_full(int err) {
  return err == ENOSPC || err == EFBIG
#ifdef EDQUOT
         || err == EDQUOT
#endif
      ;
}

std::string directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Cutting at a slash in position 0 would leave an empty string, so "/a" gives "/", while
  // "data/a" gives "data".
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

}  // namespace qor

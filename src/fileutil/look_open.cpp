#include "fileutil/look_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/file_io.h"
#include "fileutil/safe_open.h"

namespace qor {

int open_to_look(const std::string& name) {
  const int fd = open_regular_for_reading(name);
  // A directory, pipe, socket or device is refused as the run refuses it.
  if (fd < 0 && errno == ENXIO) throw QorError(ErrorCode::kPathFileAccessError);
  if (fd < 0) raise_errno(errno, name);
  return fd;
}

// A byte-for-byte copy with the source's permission bits; the source is
// only read (and its access time left alone where allowed).
void copy_looked_at(const std::string& source, const std::string& destination, mode_t mode) {
  const int in = open_to_look(source);
  const int out = open_file(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
  if (out < 0) {
    const int err = errno;
    close_file(in);
    raise_errno(err, destination);
  }
  char block[64 * 1024];
  int err = 0;
  for (;;) {
    const ssize_t n = read_some(in, block, sizeof block);
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t put = write_some(out, block + done, static_cast<size_t>(n - done));
      if (put <= 0) err = put < 0 ? errno : ENOSPC;
      if (put > 0) done += put;
    }
    if (err) break;
  }
  close_file(in);
  if (::fchmod(out, mode & 07777) != 0 && err == 0) err = errno;
  if (const int close_err = close_file(out); close_err && err == 0) err = close_err;
  if (err) raise_errno(err, destination);
}

}  // namespace qor

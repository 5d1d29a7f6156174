// The operating system's file calls as the system uses them: each call that
// an arriving signal can interrupt (EINTR) is retried here, so no caller
// writes its own retry loop, and the few facts about OS errors and paths
// that several subsystems need live here once.
#ifndef QOR_BASE_FILE_IO_H_
#define QOR_BASE_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qor {

// open(2) with O_CLOEXEC added; -1 with errno set on failure.
int open_file(const char* path, int flags, mode_t mode = 0);
// One read(2) / write(2) / pread(2) / pwrite(2): the byte count, or -1 with
// errno set. A short count is returned as it is.
ssize_t read_some(int fd, void* data, size_t size);
ssize_t write_some(int fd, const void* data, size_t size);
ssize_t pread_some(int fd, void* data, size_t size, off_t offset);
ssize_t pwrite_some(int fd, const void* data, size_t size, off_t offset);
// close(2); 0 or the errno of a failure. An interrupted close has released
// the descriptor already, so EINTR counts as done and is never retried.
int close_file(int fd);

// fdatasync(2): the file's data on the disk; 0 or the errno of a failure.
// A file that cannot be synced at all (EINVAL, EROFS: a pipe, a special
// file) has nothing to make durable and counts as done.
int sync_file(int fd);

// The errno values that mean the disk has no room left for the data.
bool is_disk_full(int err);

// The directory part of `path`: "." for a bare name, "/" for a name in the
// root directory.
std::string directory_of(std::string_view path);

}  // namespace qor

#endif  // QOR_BASE_FILE_IO_H_

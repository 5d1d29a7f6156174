/*
 * Ties a mount to the life of an object and adds helpers for filling a file system and counting
 * descriptors. A failed mount does not throw: the object comes back unmounted, with the reason as
 * text.
 */
#include "support/scoped_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qor::test {

ScopedMount ScopedMount::tmpfs(const std::string& dir, long bytes) {
  ScopedMount m;
  m.dir_ = dir;
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    m.mounted_ = true;
  } else {
    m.reason_ = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + ")";
  }
  return m;
}

ScopedMount ScopedMount::read_only_bind(const std::string& source, const std::string& dir) {
  ScopedMount m;
  m.dir_ = dir;
  if (::mount(source.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    m.reason_ = std::string("cannot bind-mount here (") + std::strerror(errno) + ")";
    return m;
  }
  m.mounted_ = true;
  // Linux ignores the read-only flag when a bind mount is first made, so a remount has to set it.
  // If that fails, the writable mount is taken away again.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    m.reason_ = std::string("cannot make a bind mount read-only (") + std::strerror(errno) + ")";
    ::umount2(dir.c_str(), MNT_DETACH);
    m.mounted_ = false;
  }
  return m;
}

ScopedMount::ScopedMount(ScopedMount&& other) noexcept
    : dir_(std::move(other.dir_)), mounted_(other.mounted_), reason_(std::move(other.reason_)) {
  // Leaves one owner, so the moved-from object's destructor does not unmount the directory.
  other.mounted_ = false;
}

ScopedMount::~ScopedMount() {
  // MNT_DETACH lets the unmount succeed while files there are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void fill_file_system(const std::string& dir) {
  const std::string path = dir + "/filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::vector<char> block(4096, 'F');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // Then the last few bytes a partial block may still take.
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

// With only descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3; -1
// means /proc/self/fd could not be opened.
int open_descriptor_count() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count - 1;  // the directory stream itself
}

}  // namespace qor::test

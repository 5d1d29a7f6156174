#include "fileutil/safe_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"

namespace qor {

namespace {

// As many links as the kernel follows in one name before it gives up.
constexpr int kMostLinks = 40;

// The parts of a name between its slashes, empty parts dropped.
void push_components(const std::string& name, std::deque<std::string>& into) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    if (end > pos) parts.push_back(name.substr(pos, end - pos));
    pos = end + 1;
  }
  // In front of what is left of the name, in their order.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) into.push_front(*it);
}

// `walked` is a name that holds no link and ends in "/" ("" for the
// current directory, "/" for the root): it becomes the directory above.
void step_up(std::string& walked) {
  if (walked == "/") return;
  if (walked.empty()) {
    walked = "../";
    return;
  }
  const size_t end = walked.size() - 1;
  const size_t slash = end == 0 ? std::string::npos : walked.find_last_of('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  // Above the current directory: a ".." is kept, as written.
  if (walked.compare(start, end - start, "..") == 0) {
    walked += "../";
  } else {
    walked.erase(start);
  }
}

std::string readlink_of(const std::string& path, size_t size_hint) {
  std::string target(size_hint + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) raise_errno(errno, path);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// `fd` when it is open on a regular file (made blocking again unless
// `non_blocking`); otherwise it is closed and -1 returned, errno ENXIO.
int keep_if_regular(int fd, bool non_blocking) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    close_file(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close_file(fd);
    errno = ENXIO;
    return -1;
  }
  const int now = ::fcntl(fd, F_GETFL);
  if (now >= 0 && !non_blocking) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool trusted_link_owner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string trusted_path(const std::string& fs_name) {
  if (fs_name.empty() || fs_name.find('\0') != std::string::npos) return fs_name;
  // Each directory reached so far ends in "/" (or is "" for the current one).
  std::string walked = fs_name[0] == '/' ? "/" : "";
  std::deque<std::string> left;
  push_components(fs_name, left);
  const bool ends_in_slash = fs_name.back() == '/';
  int links = 0;
  while (!left.empty()) {
    std::string part = std::move(left.front());
    left.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      step_up(walked);
      continue;
    }
    const std::string here = walked + part;
    struct stat st;
    if (::lstat(here.c_str(), &st) != 0) {
      // Nothing of that name: it and the rest are as written.
      std::string rest = here;
      for (const std::string& p : left) rest += "/" + p;
      if (ends_in_slash) rest += "/";
      return rest;
    }
    if (!S_ISLNK(st.st_mode)) {
      walked = here;
      if (!left.empty() || ends_in_slash) walked += "/";
      continue;
    }
    if (!trusted_link_owner(st.st_uid) || ++links > kMostLinks)
      throw QorError(ErrorCode::kPathFileAccessError);
    const std::string target = readlink_of(here, static_cast<size_t>(st.st_size));
    if (target.empty()) throw QorError(ErrorCode::kPathFileAccessError);
    if (target[0] == '/') walked = "/";
    push_components(target, left);
  }
  if (walked.empty()) return ".";
  // A name that ends in a directory is handed on without its last slash,
  // unless it was written with one.
  if (walked.size() > 1 && walked.back() == '/' && !ends_in_slash) walked.pop_back();
  return walked;
}

int open_without_links(const std::string& link_free, int flags, mode_t mode) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, link_free.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    // A kernel without the call (or a sandbox that refuses it) falls back.
    if (errno != ENOSYS && errno != EPERM) return -1;
    break;
  }
#endif
  return open_file(link_free.c_str(), flags | O_NOFOLLOW, mode);
}

int open_trusted_regular(const std::string& fs_name, int flags, mode_t mode) {
  std::string name;
  try {
    name = trusted_path(fs_name);
  } catch (const QorError&) {
    errno = ELOOP;
    return -1;
  }
  const int fd = open_without_links(name, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return -1;
  return keep_if_regular(fd, (flags & O_NONBLOCK) != 0);
}

int open_regular_for_reading(const std::string& fs_name) {
  // A file that is only read keeps its access time where the file system
  // lets us (the owner's files): a run, a trial run and a check leave the
  // time stamps of the logs and qor.cfg as they were.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  int fd = open_file(fs_name.c_str(), kFlags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open_file(fs_name.c_str(), kFlags);
  if (fd < 0) return -1;
  return keep_if_regular(fd, false);
}

void sync_directory_of(const std::string& path) {
  const int fd = open_file(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  close_file(fd);
}

}  // namespace qor

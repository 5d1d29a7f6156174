#include "fileutil/file_exists.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "fileutil/names.h"

namespace qor {

namespace {

// A regular file, or a link that leads to one. Directories, devices, pipes,
// sockets and dangling links never count.
bool is_regular(int dir_fd, const char* name) {
  struct stat st;
  return ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool any_match(const std::string& directory, std::string_view pattern) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return false;
  bool found = false;
  int dir_fd = ::dirfd(dir);
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;  // the end of the directory, or a failure to read it
    if (name_pattern_match(pattern, entry->d_name)) found = is_regular(dir_fd, entry->d_name);
  }
  ::closedir(dir);
  return found;
}

}  // namespace

int16_t file_exists(std::string_view name) {
  // Every failure is an ordinary result here: no error leaves this routine.
  try {
    if (name.empty() || name.size() > kMaxFileNameLength) return 0;
    // A name is handed on up to a NUL; one that holds a NUL names nothing.
    if (name.find('\0') != std::string_view::npos) return 0;
    // The length rule above is the one of the name as written; the lookup
    // is of the name as the board's DOS software means it.
    const size_t separator = name.find_last_of("/\\");
    const std::string_view last =
        separator == std::string_view::npos ? name : name.substr(separator + 1);
    bool found;
    if (last.find_first_of("?*") == std::string_view::npos) {
      std::string exact(name);
      std::replace(exact.begin(), exact.end(), '\\', '/');
      // One stat when the name is spelt as the file system spells it.
      found =
          is_regular(AT_FDCWD, exact.c_str()) || is_regular(AT_FDCWD, resolve_path(name).c_str());
    } else {
      const std::string directory =
          separator == std::string_view::npos ? "." : resolve_path(name.substr(0, separator + 1));
      found = any_match(directory, last);
    }
    return found ? -1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace qor

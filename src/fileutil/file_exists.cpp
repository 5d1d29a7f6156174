#include "fileutil/file_exists.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/file_io.h"
#include "fileutil/names.h"

namespace qor {

namespace {

// "?" matches any one character and "*" any run of characters, the empty
// run included; every other character (brackets and backslashes too)
// matches only itself. Backtracking to the last "*" only keeps this linear
// in practice and bounded by name length times pattern length.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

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
    if (wildcard_match(pattern, entry->d_name)) found = is_regular(dir_fd, entry->d_name);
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
    const std::string path = resolve_path(name);
    const size_t slash = path.rfind('/');
    const std::string_view last =
        slash == std::string::npos ? std::string_view(path)
                                   : std::string_view(path).substr(slash + 1);
    bool found;
    if (last.find_first_of("?*") == std::string_view::npos) {
      found = is_regular(AT_FDCWD, path.c_str());
    } else {
      found = any_match(directory_of(path), last);
    }
    return found ? -1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace qor

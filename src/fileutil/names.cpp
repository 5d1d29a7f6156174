#include "fileutil/names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/bytes.h"

namespace qor {

namespace {

// Only the 26 ASCII letters have a case; code page 437's accented letters
// and every other byte compare exactly.
inline bool same_char(char pattern, char c) {
  return pattern == '?' || fold_byte(pattern) == fold_byte(c);
}

// Backtracking to the last "*" only keeps this linear in practice and
// bounded by name length times pattern length.
bool plain_pattern_match(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] != '*' && same_char(pattern[p], name[n])) {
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

// The entry of `directory` equal to `component` with letter case ignored;
// of several, the smallest in byte order (std::string compares bytes as
// unsigned). Empty when none matches or the directory cannot be read.
std::string find_case_variant(const std::string& directory, std::string_view component) {
  std::string best;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return best;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view entry_name(entry->d_name);
    if (!same_folded(entry_name, component)) continue;
    if (best.empty() || entry_name < std::string_view(best)) best.assign(entry_name);
  }
  ::closedir(dir);
  return best;
}

bool exists_exactly(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names a dry run points elsewhere; read-only once the run starts.
std::map<std::string, std::string>& redirects() {
  static std::map<std::string, std::string> table;
  return table;
}

std::string resolve_on_disk(std::string_view name);

}  // namespace

void set_path_redirects(std::map<std::string, std::string> table) {
  redirects() = std::move(table);
}

std::string resolve_path(std::string_view name) {
  std::string resolved = resolve_on_disk(name);
  const auto& table = redirects();
  if (table.empty()) return resolved;
  const auto it = table.find(resolved);
  return it == table.end() ? resolved : it->second;
}

bool name_pattern_match(std::string_view pattern, std::string_view name) {
  if (plain_pattern_match(pattern, name)) return true;
  // DOS keeps a name and its extension apart, so "NAME.*" covers a name
  // without any extension as well.
  constexpr std::string_view kAnyExtension = ".*";
  if (pattern.size() >= kAnyExtension.size() &&
      pattern.substr(pattern.size() - kAnyExtension.size()) == kAnyExtension &&
      name.find('.') == std::string_view::npos) {
    return plain_pattern_match(pattern.substr(0, pattern.size() - kAnyExtension.size()), name);
  }
  return false;
}

namespace {

std::string resolve_on_disk(std::string_view name) {
  std::string posix(name);
  if (posix.empty() || posix.find('\0') != std::string::npos) return posix;
  std::replace(posix.begin(), posix.end(), '\\', '/');
  // The common case: the board's files are named as the file system spells
  // them, and one lstat settles it.
  if (exists_exactly(posix)) return posix;

  std::string resolved;
  size_t pos = 0;
  if (posix[0] == '/') {
    resolved = "/";
    pos = posix.find_first_not_of('/');
  }
  // Once a component matches nothing, nothing below it exists either.
  bool directory_found = true;
  while (pos != std::string::npos && pos < posix.size()) {
    size_t end = posix.find('/', pos);
    std::string_view component = std::string_view(posix).substr(
        pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!component.empty()) {
      std::string exact = resolved;
      exact.append(component);
      bool dot = component == "." || component == "..";
      if (directory_found && !dot && !exists_exactly(exact)) {
        std::string variant = find_case_variant(resolved.empty() ? "." : resolved, component);
        if (variant.empty()) {
          directory_found = false;
        } else {
          exact = resolved + variant;
        }
      }
      resolved = std::move(exact);
      if (end != std::string::npos) resolved += '/';
    }
    pos = end == std::string::npos ? end : end + 1;
  }
  return resolved;
}

}  // namespace

}  // namespace qor

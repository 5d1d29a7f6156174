/*
 * Turns a directory tree into a map of text entries, so that two snapshots taken around a run can
 * be compared as strings. full_state fills the map through the recursive walk, and state_diff
 * lists what differs; run_in starts the program through the shell between the two.
 */
#include "e2e/check_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/test_support.h"

namespace qor::test {

namespace {

// The nanoseconds are not zero-padded: 5 s and 7 ns give "5.7". That is enough to tell two times
// apart, but it is no decimal number.
std::string ns(const struct timespec& t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

// Read without moving the access time, which is part of the state.
std::string bytes_of(const std::string& path) {
  std::string bytes;
  // Linux grants O_NOATIME only to the file's owner or a privileged process. When the open fails,
  // the marker text is hashed instead of the contents.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) return "(unreadable)";
  char block[65536];
  ssize_t n;
  while ((n = ::read(fd, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
  ::close(fd);
  return bytes;
}

// lstat records a symbolic link as itself and does not follow it. Listing a directory can move its
// access time, so only regular files have theirs in the entry.
void walk(const std::string& root, const std::string& rel,
          std::map<std::string, std::string>& state) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " m" +
                      ns(st.st_mtim) + " c" + ns(st.st_ctim);
  if (S_ISREG(st.st_mode))
    entry += " a" + ns(st.st_atim) + " bytes#" +
             std::to_string(std::hash<std::string>()(bytes_of(path)));
  state[rel] = entry;
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") walk(root, rel.empty() ? name : rel + "/" + name, state);
  }
  ::closedir(dir);
}

}  // namespace

std::map<std::string, std::string> full_state(const std::string& dir) {
  std::map<std::string, std::string> state;
  walk(dir, "", state);
  return state;
}

std::string state_diff(const std::map<std::string, std::string>& before,
                       const std::map<std::string, std::string>& after) {
  std::string diff;
  for (const auto& [name, state] : before) {
    auto it = after.find(name);
    if (it == after.end())
      diff += "gone: " + name + "\n";
    else if (it->second != state)
      diff += name + ": " + state + " -> " + it->second + "\n";
  }
  for (const auto& [name, state] : after)
    if (!before.count(name)) diff += "new: " + name + " " + state + "\n";
  return diff;
}

ToolRun run_in(const std::string& dir, const std::string& args) {
  ToolRun run;
  // `args` stays unquoted so that the shell splits "--check --script" into two arguments.
  run.out = run_command("cd " + shell_quote(dir) + " && timeout 60 " + shell_quote(QOR_BINARY) +
                            " " + args + " </dev/null 2>&1",
                        &run.status);
  run.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  return run;
}

void copy_tree(const std::string& from, const std::string& to) {
  // The "/." copies the contents into the existing `to` instead of making a subdirectory there.
  run_command("cp -a " + shell_quote(from) + "/. " + shell_quote(to));
}

}  // namespace qor::test

// Shared by the tests of qor --check and qor --dry-run: a board directory's
// complete state (names, kinds, bytes, time stamps) to show that a run left
// it exactly as it was, and runs of the real binary with a time limit.
#ifndef QOR_TESTS_E2E_CHECK_SUPPORT_H_
#define QOR_TESTS_E2E_CHECK_SUPPORT_H_

#include <map>
#include <string>
#include <vector>

namespace qor::test {

// Every entry under `dir` (recursive), path -> kind, mode, size, bytes of a
// regular file, modification and change times (and a regular file's access
// time); the directory's own times under "". Bytes are kept as a hash, so
// that a difference prints short.
std::map<std::string, std::string> full_state(const std::string& dir);

// The entries that differ between two states, one a line ("" when none).
std::string state_diff(const std::map<std::string, std::string>& before,
                       const std::map<std::string, std::string>& after);

struct ToolRun {
  int status = -1;
  std::string out;
};
// Runs qor with `args` in `dir`, standard input from /dev/null, standard
// error to standard output; ended after 60 seconds (status 124).
ToolRun run_in(const std::string& dir, const std::string& args);

// Copies a directory tree with everything in it (cp -a).
void copy_tree(const std::string& from, const std::string& to);

}  // namespace qor::test

#endif  // QOR_TESTS_E2E_CHECK_SUPPORT_H_

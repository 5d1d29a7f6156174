// Runs of the real qor binary in a board directory, with standard input from
// /dev/null and standard output to a pipe: the program then prints its final
// screen once at the end.
#ifndef QOR_TESTS_E2E_E2E_SUPPORT_H_
#define QOR_TESTS_E2E_E2E_SUPPORT_H_

#include <map>
#include <string>
#include <vector>

namespace qor::test {

struct QorRun {
  int status = -1;  // exit status, or -1 when the program did not exit
  std::string output;
  std::string errors;  // standard error
  // Rows 1 to 25 (index 0 is row 1), trailing blanks removed.
  std::vector<std::string> rows;
  const std::string& row(int r) const { return rows.at(static_cast<size_t>(r - 1)); }
};

// Runs `program` with `args` (none by default) in `dir`.
QorRun run_program(const std::string& program, const std::string& dir,
                   const std::vector<std::string>& args = {});
inline QorRun run_qor(const std::string& dir) { return run_program(QOR_BINARY, dir); }

// Every regular file of a directory (not recursive), name -> bytes.
std::map<std::string, std::string> snapshot(const std::string& dir);

// The tool that makes a USERS file from a text description, built next to
// qor; empty when it is not there.
std::string make_users_tool();

// Copies the sample board (configuration, caller logs, USERS made by the
// tool) into `dir`. False when the tool is missing.
bool copy_sample_board(const std::string& dir);

// The board's qor.cfg (CR LF lines) with line `line` (1 on) replaced.
void set_config_line(const std::string& dir, int line, const std::string& value);

// Whether some process holds the run lock of the board's table.
bool board_locked(const std::string& board);

}  // namespace qor::test

#endif  // QOR_TESTS_E2E_E2E_SUPPORT_H_

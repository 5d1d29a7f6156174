// The sample board run under a real terminal (tmux, 80x25): the final screen
// and where the cursor is left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::run_command;
using test::shell_quote;
using test::TempDir;

bool have_tmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// A private tmux server on a socket inside the test's directory, so that no
// session of the user's is touched; killed when the object goes.
class TmuxServer {
 public:
  explicit TmuxServer(const std::string& socket) : socket_(socket) {}
  ~TmuxServer() { std::system((tmux() + " kill-server >/dev/null 2>&1").c_str()); }
  std::string tmux() const {
    return "SHELL=/bin/sh tmux -S " + shell_quote(socket_) + " -f /dev/null";
  }

 private:
  std::string socket_;
};

// The pane's 25 rows, trailing blanks removed.
std::vector<std::string> pane_rows(const TmuxServer& server) {
  std::string screen = run_command(server.tmux() + " capture-pane -p");
  std::vector<std::string> rows;
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    rows.push_back(test::rstrip(screen.substr(start, end - start)));
    start = end + 1;
  }
  rows.resize(25);
  return rows;
}

std::string box_line(int indent, const char* left, const char* fill, int width, const char* right) {
  std::string line = std::string(indent, ' ') + left;
  for (int i = 0; i < width; ++i) line += fill;
  return line + right;
}

// Rows 1 and 11 of the banner: its top and bottom lines.
std::string banner_top() { return box_line(24, "\u250C", "\u2500", 30, "\u2510"); }
std::string banner_bottom() { return box_line(28, "\u255A", "\u2550", 22, "\u255D"); }

bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 600 && !test::path_exists(path); ++i) ::usleep(50 * 1000);
  return test::path_exists(path);
}

TEST(DemoTerminalTest, RunEndsWithCompletionTextsAndCursorBelowTheLastStatusRow) {
  if (!have_tmux()) GTEST_SKIP() << "tmux not installed";
  TempDir dir;
  const std::string board = dir.file("board");
  ASSERT_EQ(::mkdir(board.c_str(), 0700), 0);
  if (!test::copy_sample_board(board)) GTEST_SKIP() << "make_users not built";

  // The pane's shell records qor's exit status and then stays silent, so
  // the screen and the cursor remain as qor left them.
  const std::string status_file = dir.file("status");
  const std::string pane_command =
      shell_quote(QOR_BINARY) + "; echo $? > " + shell_quote(status_file) + "; exec sleep 600";
  TmuxServer server(dir.file("tmux.sock"));
  ASSERT_EQ(std::system((server.tmux() + " new-session -d -x 80 -y 25 -c " + shell_quote(board) +
                         " " + shell_quote(pane_command))
                            .c_str()),
            0);

  // qor needs no input and never waits on the sample board (no missing log);
  // allow a slow machine plenty of time.
  ASSERT_TRUE(wait_for_file(status_file)) << "qor did not finish";
  ::usleep(100 * 1000);  // the status is written after qor's last output
  EXPECT_EQ(test::read_file(status_file), "0\n");

  const std::vector<std::string> rows = pane_rows(server);
  const std::string screen = run_command(server.tmux() + " capture-pane -p");
  EXPECT_EQ(rows[12], "       First Pass Complete - QOR ISAM table updated from callers logs")
      << screen;
  EXPECT_EQ(rows[13], "       Second Pass Complete - USERS File updated from QOR ISAM Tables");
  EXPECT_EQ(rows[14], "                Third Pass Complete - QOR ISAM Tables Packed");
  EXPECT_EQ(rows[15], "");
  EXPECT_EQ(rows[19], "Inactive ISAM:GUEST CALLER");
  EXPECT_EQ(rows[0], banner_top());

  // The program leaves the cursor below the lowest row holding text (row
  // 20), at column 1 of row 21, where the shell's next output goes.
  EXPECT_EQ(run_command(server.tmux() + " display -p '#{cursor_x} #{cursor_y}'"), "0 20\n");
}

// make demo's script in an 80x25 terminal, followed by a shell prompt: the
// script's own lines and the prompt fit below the run's final screen, so
// the banner stays on row 1 and every status row where qor put it.
TEST(DemoTerminalTest, DemoScriptLeavesTheWholeFinalScreenVisible) {
  if (!have_tmux()) GTEST_SKIP() << "tmux not installed";
  if (test::make_users_tool().empty()) GTEST_SKIP() << "make_users not built";
  TempDir dir;
  // A build directory of its own, so the real one's demo board is not touched.
  const std::string bin = dir.file("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(QOR_BINARY, (bin + "/qor").c_str()), 0);
  ASSERT_EQ(::symlink(test::make_users_tool().c_str(), (bin + "/make_users").c_str()), 0);

  const std::string status_file = dir.file("status");
  const std::string script = std::string(QOR_SOURCE_DIR) + "/examples/run-demo.sh";
  const std::string pane_command = "sh " + shell_quote(script) + " bin; echo $? > " +
                                   shell_quote(status_file) + "; printf '$ '; exec sleep 600";
  TmuxServer server(dir.file("tmux.sock"));
  ASSERT_EQ(std::system((server.tmux() + " new-session -d -x 80 -y 25 -c " +
                         shell_quote(dir.path()) + " " + shell_quote(pane_command))
                            .c_str()),
            0);
  ASSERT_TRUE(wait_for_file(status_file)) << "the demo did not finish";
  ::usleep(200 * 1000);  // the prompt is written after the status
  EXPECT_EQ(test::read_file(status_file), "0\n");

  const std::vector<std::string> rows = pane_rows(server);
  const std::string screen = run_command(server.tmux() + " capture-pane -p");
  EXPECT_EQ(rows[0], banner_top()) << screen;
  EXPECT_EQ(rows[10], banner_bottom());
  EXPECT_EQ(rows[12], "       First Pass Complete - QOR ISAM table updated from callers logs");
  EXPECT_EQ(rows[13], "       Second Pass Complete - USERS File updated from QOR ISAM Tables");
  EXPECT_EQ(rows[14], "                Third Pass Complete - QOR ISAM Tables Packed");
  EXPECT_EQ(rows[19], "Inactive ISAM:GUEST CALLER");
  EXPECT_EQ(rows[20], "qor ended with exit status 0 in bin/demo-board");
  EXPECT_EQ(rows[21], "Activity report: bin/demo-board/QORRPT.TXT");
  EXPECT_EQ(rows[22], "USERS backup:    bin/demo-board/USERS.QOR");
  EXPECT_EQ(rows[23], "$");
}

}  // namespace
}  // namespace qor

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
  std::string tmux() const { return "SHELL=/bin/sh tmux -S " + shell_quote(socket_) + " -f /dev/null"; }

 private:
  std::string socket_;
};

TEST(DemoTerminalTest, RunEndsWithCompletionTextsAndCursorOnRowSixteen) {
  if (!have_tmux()) GTEST_SKIP() << "tmux not installed";
  TempDir dir;
  const std::string board = dir.file("board");
  ASSERT_EQ(::mkdir(board.c_str(), 0700), 0);
  if (!test::copy_sample_board(board)) GTEST_SKIP() << "make_users not built";

  // The pane's shell records qor's exit status and then stays silent, so
  // the screen and the cursor remain as qor left them.
  const std::string status_file = dir.file("status");
  const std::string pane_command = shell_quote(QOR_BINARY) + "; echo $? > " +
                                   shell_quote(status_file) + "; exec sleep 600";
  TmuxServer server(dir.file("tmux.sock"));
  ASSERT_EQ(std::system((server.tmux() + " new-session -d -x 80 -y 25 -c " +
                         shell_quote(board) + " " + shell_quote(pane_command))
                            .c_str()),
            0);

  // qor needs no input and never waits on the sample board (no missing log);
  // allow a slow machine plenty of time.
  for (int i = 0; i < 600 && !test::path_exists(status_file); ++i) ::usleep(50 * 1000);
  ASSERT_TRUE(test::path_exists(status_file)) << "qor did not finish";
  ::usleep(100 * 1000);  // the status is written after qor's last output
  EXPECT_EQ(test::read_file(status_file), "0\n");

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
  EXPECT_EQ(rows[12], "       First Pass Complete - QOR ISAM table updated from callers logs")
      << screen;
  EXPECT_EQ(rows[13], "       Second Pass Complete - USERS File updated from QOR ISAM Tables");
  EXPECT_EQ(rows[14], "                Third Pass Complete - QOR ISAM Tables Packed");
  EXPECT_EQ(rows[15], "");
  EXPECT_EQ(rows[19], "Inactive ISAM:GUEST CALLER");
  EXPECT_EQ(rows[0], std::string(24, ' ') + "\u250C" + [] {
    std::string line;
    for (int i = 0; i < 30; ++i) line += "\u2500";
    return line;
  }() + "\u2510");

  // Row 16, column 1.
  EXPECT_EQ(run_command(server.tmux() + " display -p '#{cursor_x} #{cursor_y}'"), "0 15\n");
}

}  // namespace
}  // namespace qor

// qor: the message activity accounting run of a bulletin board, run with no
// arguments from the board's directory.
#include <signal.h>
#include <unistd.h>

#include "console/platform.h"
#include "driver/run.h"

int main() {
  qor::ignore_break_keys();
  // Output piped into a reader that has gone must not turn a finished run's
  // exit status into a death by signal: the final screen is simply lost.
  ::signal(SIGPIPE, SIG_IGN);
  const bool tty_out = ::isatty(STDOUT_FILENO) == 1;
  const bool tty_in = ::isatty(STDIN_FILENO) == 1;
  auto display = tty_out ? qor::make_terminal_display(STDOUT_FILENO)
                         : qor::make_redirected_display(STDOUT_FILENO);
  auto keyboard = qor::make_keyboard(STDIN_FILENO);
  qor::Platform platform{*display, *keyboard, tty_in && tty_out, {}};
  return qor::run_qor(platform);
}

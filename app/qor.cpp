// qor: the message activity accounting run of a bulletin board, run with no
// arguments from the board's directory.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "console/platform.h"
#include "console/stop_signals.h"
#include "driver/command_line.h"
#include "driver/run.h"

namespace {

std::string own_executable() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  // A command line is answered before anything of the run happens: the
  // screen is not cleared and no file is opened.
  if (argc > 1) {
    const std::optional<int> status = qor::answer_command_line(
        argc, argv, qor::installed_readme(own_executable()), std::cout, std::cerr);
    if (status) return *status;
  }
  qor::ignore_break_keys();
  // Output piped into a reader that has gone must not turn a finished run's
  // exit status into a death by signal: the final screen is simply lost.
  ::signal(SIGPIPE, SIG_IGN);
  const bool tty_out = ::isatty(STDOUT_FILENO) == 1;
  const bool tty_in = ::isatty(STDIN_FILENO) == 1;
  auto display = tty_out ? qor::make_terminal_display(STDOUT_FILENO)
                         : qor::make_redirected_display(STDOUT_FILENO);
  auto keyboard = qor::make_keyboard(STDIN_FILENO);
  // SIGTERM and SIGHUP stop the run at its next safe point.
  qor::catch_stop_signals();
  qor::Platform platform{*display, *keyboard, tty_in && tty_out, {}};
  return qor::run_qor(platform);
}

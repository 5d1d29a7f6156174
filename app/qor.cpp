// qor: the message activity accounting run of a bulletin board, run from
// the board's directory: with no arguments the run, with --check a look at
// the board that changes nothing, with --dry-run the run on private copies.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "base/allocator.h"
#include "console/platform.h"
#include "console/stop_signals.h"
#include "driver/check.h"
#include "driver/command_line.h"
#include "driver/dry_run.h"
#include "driver/run.h"

namespace {

std::string own_executable() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  // The first pass's large tallies are given back as they are freed.
  qor::tune_allocator_for_the_run();
  // A command line is answered before anything of the run happens: the
  // screen is not cleared and no file is opened.
  const std::optional<qor::RunRequest> request = qor::run_request(argc, argv);
  if (!request) {
    const std::optional<int> status = qor::answer_command_line(
        argc, argv, qor::installed_readme(own_executable()), std::cout, std::cerr);
    if (status) return *status;
  }
  // Output piped into a reader that has gone must not turn a finished run's
  // exit status into a death by signal: the final screen is simply lost.
  ::signal(SIGPIPE, SIG_IGN);
  if (request && request->mode == qor::RunMode::kCheck)
    return qor::run_check(request->script, std::cout);

  qor::ignore_break_keys();
  std::optional<qor::DryRun> dry_run;
  if (request && request->mode == qor::RunMode::kDryRun) {
    dry_run.emplace(request->keep);
    if (!dry_run->prepare(std::cerr)) return qor::kExitUnhandledError;
  }
  const bool tty_out = ::isatty(STDOUT_FILENO) == 1;
  const bool tty_in = ::isatty(STDIN_FILENO) == 1;
  auto display = tty_out ? qor::make_terminal_display(STDOUT_FILENO)
                         : qor::make_redirected_display(STDOUT_FILENO);
  auto keyboard = qor::make_keyboard(STDIN_FILENO);
  // SIGTERM and SIGHUP stop the run at its next safe point.
  qor::catch_stop_signals();
  qor::Platform platform{*display, *keyboard, tty_in && tty_out, {}};
  const int status = qor::run_qor(platform);
  display->leave();
  if (dry_run) {
    // The terminal back in its own mode, and its cursor below the final
    // screen, before more is written.
    keyboard.reset();
    dry_run->report(std::cout);
  }
  return status;
}

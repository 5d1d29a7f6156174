// SIGTERM and SIGHUP ask for a stop instead of ending the process; a second
// one ends it. Run in a child process, so the test binary's own signal
// handling stays as it was.
#include "console/stop_signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.h"

namespace qor {
namespace {

// The child's wait status.
int in_child(int sig) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    catch_stop_signals();
    if (stop_requested()) ::_exit(10);
    ::raise(sig);
    if (!stop_requested()) ::_exit(11);
    try {
      stop_if_requested();
      ::_exit(12);
    } catch (const QorError& e) {
      if (e.code() != ErrorCode::kDiskNotReady) ::_exit(13);
    }
    ::raise(sig);  // the second one ends the process
    ::_exit(14);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(StopSignalsTest, FirstSignalAsksSecondEnds) {
  for (int sig : {SIGTERM, SIGHUP}) {
    const int status = in_child(sig);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

// A signal the caller chose to ignore (nohup) stays ignored.
TEST(StopSignalsTest, IgnoredSignalStaysIgnored) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    catch_stop_signals();
    ::raise(SIGHUP);
    ::_exit(stop_requested() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qor

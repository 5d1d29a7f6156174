#include "console/stop_signals.h"

#include <signal.h>

#include <cerrno>

#include "base/error.h"

namespace qor {
namespace {

volatile sig_atomic_t g_stop = 0;
struct sigaction g_previous[2];
constexpr int kStopSignals[2] = {SIGTERM, SIGHUP};

void on_stop_signal(int sig) {
  const int saved_errno = errno;
  const int i = sig == SIGTERM ? 0 : 1;
  if (!g_stop) {
    g_stop = 1;
  } else {
    // Asked twice: the handler from before (or the default) ends the
    // process now.
    ::sigaction(sig, &g_previous[i], nullptr);
    ::raise(sig);
  }
  errno = saved_errno;
}

}  // namespace

void catch_stop_signals() {
  for (int i = 0; i < 2; ++i) {
    const int sig = kStopSignals[i];
    struct sigaction old_action {};
    if (::sigaction(sig, nullptr, &old_action) != 0) continue;
    if (old_action.sa_handler == SIG_IGN) continue;
    g_previous[i] = old_action;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in hand returns at once
    ::sigaction(sig, &action, nullptr);
  }
}

bool stop_requested() { return g_stop != 0; }
void request_stop() { g_stop = 1; }
void clear_stop_request() { g_stop = 0; }

void stop_if_requested() {
  if (g_stop) throw QorError(ErrorCode::kDiskNotReady);
}

}  // namespace qor

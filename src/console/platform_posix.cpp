// The console devices on a POSIX system: the terminal or redirected output
// on a file descriptor, the terminal's raw mode and its restoration, and the
// keyboards.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/file_io.h"
#include "console/platform.h"
#include "console/stop_signals.h"

namespace qor {

namespace {

// ---------------------------------------------------------------------------
// What must be put back on the terminal however the process ends. Kept in
// plain globals so that a signal handler may read them.

// The terminal whose mode a keyboard changed, and its original mode.
volatile sig_atomic_t g_raw_active = 0;
int g_raw_fd = -1;
struct termios g_raw_original;

// The descriptor a frame is being written to (-1: none). A frame switches
// autowrap off at its start and on at its end; a process ended in the
// middle must switch it on again.
volatile sig_atomic_t g_frame_fd = -1;

constexpr char kAutowrapOn[] = "\x1b[?7h";

// Async-signal-safe: only write(2) and tcsetattr(3).
void restore_terminal_state() {
  const int frame_fd = g_frame_fd;
  if (frame_fd >= 0) {
    ssize_t ignored = ::write(frame_fd, kAutowrapOn, sizeof kAutowrapOn - 1);
    (void)ignored;
    g_frame_fd = -1;
  }
  if (g_raw_active) {
    ::tcsetattr(g_raw_fd, TCSANOW, &g_raw_original);
    g_raw_active = 0;
  }
}

// Installed with SA_RESETHAND: the signal raised again here is delivered with
// its default action as soon as the handler returns.
void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  restore_terminal_state();
  ::raise(sig);
  errno = saved_errno;
}

void install_restore_guards() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(restore_terminal_state);
  for (int sig : {SIGTERM, SIGHUP, SIGABRT}) {
    struct sigaction old_action {};
    if (::sigaction(sig, nullptr, &old_action) != 0) continue;
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (old_action.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &action, nullptr);
  }
}

int64_t monotonic_ms(clockid_t clock) {
  struct timespec ts;
  ::clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void sleep_for_ms(int64_t ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

PauseClock with_system_defaults(PauseClock clock) {
  if (!clock.now_ms) clock.now_ms = [] { return monotonic_ms(CLOCK_MONOTONIC); };
  if (!clock.sleep_ms) clock.sleep_ms = sleep_for_ms;
  return clock;
}

// False when the descriptor takes no more output (closed pipe, terminal
// gone): there is nowhere left to show anything.
bool write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write_some(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Displays.

class RedirectedDisplay : public Display {
 public:
  explicit RedirectedDisplay(int fd) : fd_(fd) {}
  void update(const Screen&) override {}
  void present(const Screen&) override {}
  void finish(const Screen& screen) override {
    if (finished_) return;
    finished_ = true;
    write_all(fd_, screen.dump_utf8());
  }

 private:
  int fd_;
  bool finished_ = false;
};

TerminalPort terminal_port_on(int fd) {
  TerminalPort port;
  auto broken = std::make_shared<bool>(false);
  port.write = [fd, broken](std::string_view frame) {
    if (*broken) return;
    g_frame_fd = fd;
    *broken = !write_all(fd, frame);
    g_frame_fd = -1;
  };
  // The coarse clock costs a few nanoseconds: cheap enough to read on every
  // change of the model, and fine enough for frames 33 ms apart.
  port.now_ms = [] { return monotonic_ms(CLOCK_MONOTONIC_COARSE); };
  port.size = [fd] {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::pair<int, int>{0, 0};
    return std::pair<int, int>{ws.ws_row, ws.ws_col};
  };
  return port;
}

// ---------------------------------------------------------------------------
// Keyboards.

// What the two keyboards share: keys read one byte at a time from a polled
// descriptor, and the timed pause. Once no key can come any more (the end of
// the input, a hung-up terminal) `no_more_keys_` is set.
class PolledKeyboard : public Keyboard {
 public:
  PolledKeyboard(int fd, PauseClock clock) : fd_(fd), clock_(std::move(clock)) {}

  // A key ends the pause early; once no key can come any more the rest of
  // the time is waited out.
  void pause(int seconds) override {
    const int64_t deadline = clock_.now_ms() + int64_t{seconds} * 1000;
    for (;;) {
      const int64_t left = deadline - clock_.now_ms();
      if (left <= 0) return;
      // A run asked to stop waits no longer.
      if (stop_requested()) return;
      if (no_more_keys_) {
        clock_.sleep_ms(left);
        continue;
      }
      if (read_key(static_cast<int>(std::min<int64_t>(left, INT_MAX)))) return;
    }
  }

 protected:
  // True when a key was read within the timeout (-1: no timeout). The end of
  // the input, and a read error, set no_more_keys_.
  bool read_key(int timeout_ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) {
      if (errno != EINTR || stop_requested()) no_more_keys_ = true;
      return false;
    }
    if (r == 0) return false;
    unsigned char ch;
    ssize_t n = ::read(fd_, &ch, 1);
    if (n == 1) {
      if (!is_key(ch)) return false;
      rest_of_key(ch);
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // A read of nothing is the end of a stream; on a terminal in raw mode it,
    // or EIO, means the terminal hung up.
    no_more_keys_ = true;
    return false;
  }

  // Whether a byte read is a key at all; one that is not is dropped.
  virtual bool is_key(unsigned char /*first*/) const { return true; }
  // Called with the first byte of every key read.
  virtual void rest_of_key(unsigned char /*first*/) {}

  const int fd_;
  PauseClock clock_;
  bool no_more_keys_ = false;
};

// Standard input that is not a terminal: every byte is a key; the end of
// the stream is never a key.
class StreamKeyboard : public PolledKeyboard {
 public:
  StreamKeyboard(int fd, PauseClock clock) : PolledKeyboard(fd, std::move(clock)) {}

  void discard_typeahead() override {
    // A pipe or file holds no type-ahead: its bytes are keys still to come.
  }

  void wait_key() override {
    while (!no_more_keys_) {
      if (read_key(-1)) return;
    }
    // No key can come any more; a signal ends the run.
    while (!stop_requested()) ::pause();
  }
};

constexpr unsigned char kCtrlC = 0x03;

// A terminal on standard input, in raw mode for the keyboard's lifetime.
class TerminalKeyboard : public PolledKeyboard {
 public:
  TerminalKeyboard(int fd, const struct termios& original, PauseClock clock)
      : PolledKeyboard(fd, std::move(clock)), original_(original) {
    struct termios raw = original;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    // Ctrl-Break on a line that can send one is a break condition: ignored.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | BRKINT);
    raw.c_iflag |= IGNBRK;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw_active = 0;
    g_raw_fd = fd;
    g_raw_original = original;
    g_raw_active = 1;
    install_restore_guards();
    ::tcsetattr(fd_, TCSANOW, &raw);
  }

  ~TerminalKeyboard() override {
    g_raw_active = 0;
    ::tcsetattr(fd_, TCSANOW, &original_);
  }

  TerminalKeyboard(const TerminalKeyboard&) = delete;
  TerminalKeyboard& operator=(const TerminalKeyboard&) = delete;

  void discard_typeahead() override { ::tcflush(fd_, TCIFLUSH); }

  void wait_key() override {
    while (!no_more_keys_) {
      if (read_key(-1)) return;
    }
  }

 private:
  // Ctrl-C arrives as a byte in raw mode. It is ignored for the whole run:
  // it ends neither the pause nor the key wait.
  bool is_key(unsigned char first) const override { return first != kCtrlC; }

  // A function or cursor key sends an escape sequence; its remaining bytes
  // belong to the same key press and must not be left for the shell.
  void rest_of_key(unsigned char first) override {
    const int follow_ms = first == 0x1B ? 50 : 0;
    for (int i = 0; i < 64; ++i) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, follow_ms) <= 0) return;
      unsigned char buf[16];
      if (::read(fd_, buf, sizeof buf) <= 0) return;
    }
  }

  struct termios original_;
};

}  // namespace

std::unique_ptr<Display> make_redirected_display(int fd) {
  return std::make_unique<RedirectedDisplay>(fd);
}

std::unique_ptr<Display> make_terminal_display(int fd) {
  return make_terminal_display(terminal_port_on(fd));
}

std::unique_ptr<Keyboard> make_keyboard(int fd) { return make_keyboard(fd, PauseClock{}); }

std::unique_ptr<Keyboard> make_keyboard(int fd, PauseClock clock) {
  clock = with_system_defaults(std::move(clock));
  struct termios original;
  // The terminal's mode is changed only by the job in its foreground: a run
  // started in the background must not switch the sysop's shell to raw mode.
  if (::isatty(fd) == 1 && ::tcgetattr(fd, &original) == 0) {
    const pid_t foreground = ::tcgetpgrp(fd);
    if (foreground != -1 && foreground != ::getpgrp()) {
      return std::make_unique<StreamKeyboard>(fd, std::move(clock));
    }
    return std::make_unique<TerminalKeyboard>(fd, original, std::move(clock));
  }
  return std::make_unique<StreamKeyboard>(fd, std::move(clock));
}

void ignore_break_keys() {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGTSTP, SIG_IGN);
}

}  // namespace qor

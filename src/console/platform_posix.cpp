#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "console/platform.h"

namespace qor {

namespace {

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    done += static_cast<size_t>(n);
  }
}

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

// Standard input that is not a terminal: every byte is a key; the end of
// the stream is never a key.
class StreamKeyboard : public Keyboard {
 public:
  explicit StreamKeyboard(int fd) : fd_(fd) {}
  void discard_typeahead() override {
    // A pipe or file holds no "type-ahead": its bytes are keys still to come.
  }
  void wait_key() override {
    for (;;) {
      if (!eof_ && read_key(-1)) return;
      if (eof_) ::pause();
    }
  }
  void pause(int seconds) override {
    if (eof_) {
      ::sleep(static_cast<unsigned>(seconds));
      return;
    }
    read_key(seconds * 1000);
  }

 private:
  // True when a byte was read within the timeout (-1: no timeout).
  bool read_key(int timeout_ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    char ch;
    ssize_t n = ::read(fd_, &ch, 1);
    if (n == 1) return true;
    eof_ = true;
    return false;
  }

  int fd_;
  bool eof_ = false;
};

}  // namespace

std::unique_ptr<Display> make_redirected_display(int fd) {
  return std::make_unique<RedirectedDisplay>(fd);
}

std::unique_ptr<Keyboard> make_keyboard(int fd) {
  return std::make_unique<StreamKeyboard>(fd);
}

std::unique_ptr<Display> make_terminal_display(int fd) {
  return std::make_unique<RedirectedDisplay>(fd);
}

void ignore_break_keys() {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGTSTP, SIG_IGN);
}

}  // namespace qor

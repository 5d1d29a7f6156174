// The keyboards: a terminal (on a pseudo-terminal) and a stream (on a pipe).
// A fake clock lets a pause "sleep" without waiting for real.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "console/platform.h"

namespace qor::test {

// A keyboard a child process keeps until it exits (reachable from a global
// with external linkage, so the store stays and no leak is reported).
Keyboard* g_kept_keyboard = nullptr;

namespace {

// Time moves only when the keyboard sleeps.
struct FakePauseClock {
  int64_t now = 0;
  int64_t slept = 0;
  int reads = 0;
  PauseClock clock() {
    return PauseClock{[this] {
                        ++reads;
                        return now;
                      },
                      [this](int64_t ms) {
                        slept += ms;
                        now += ms;
                      }};
  }
};

bool readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

class PtyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(::tcgetattr(slave, &original), 0);
  }
  void TearDown() override {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }

  // Types keys and waits until the terminal side can read them.
  void type(const std::string& keys) {
    ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    ASSERT_TRUE(readable(slave, 5000));
  }

  int master = -1;
  int slave = -1;
  struct termios original {};
  FakePauseClock fake;
};

TEST_F(PtyFixture, RawModeForTheKeyboardsLifetimeThenTheOriginalMode) {
  ASSERT_TRUE(original.c_lflag & ICANON);
  {
    auto keyboard = make_keyboard(slave, fake.clock());
    struct termios now {};
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_FALSE(now.c_lflag & ICANON);
    EXPECT_FALSE(now.c_lflag & ECHO);
    EXPECT_FALSE(now.c_lflag & ISIG);    // Ctrl-C is a byte, never a signal
    EXPECT_FALSE(now.c_iflag & IXON);    // Ctrl-S cannot freeze the run's output
    EXPECT_TRUE(now.c_iflag & IGNBRK);   // a break (Ctrl-Break) is ignored
    EXPECT_FALSE(now.c_iflag & BRKINT);  // ... and raises no signal
  }
  struct termios after {};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, original.c_lflag);
  EXPECT_EQ(after.c_iflag, original.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], original.c_cc[VMIN]);
}

TEST_F(PtyFixture, AKeyEndsThePauseAndIsConsumedWithItsEscapeSequence) {
  auto keyboard = make_keyboard(slave, fake.clock());
  for (const std::string keys : {"x", "\x1b[A", "\x03x", "\x03\x03\x1b[B"}) {
    type(keys);
    keyboard->pause(5);
    EXPECT_EQ(fake.slept, 0) << keys;
    EXPECT_FALSE(readable(slave, 0)) << "left over after " << keys;
  }
}

// Ctrl-C is no key: neither a pause nor a key wait ends on it; the key
// typed after it ends each.
TEST_F(PtyFixture, CtrlCEndsNeitherAPauseNorAKeyWait) {
  auto keyboard = make_keyboard(slave, fake.clock());
  for (bool pause : {true, false}) {
    type("\x03");
    std::atomic<bool> key_sent{false};
    std::thread typist([&] {
      ::usleep(100000);
      ssize_t n = ::write(master, "\x03", 1);
      ::usleep(100000);
      key_sent = true;
      n = ::write(master, "k", 1);
      (void)n;
    });
    if (pause) {
      keyboard->pause(5);
    } else {
      keyboard->wait_key();
    }
    EXPECT_TRUE(key_sent) << (pause ? "the pause" : "the key wait") << " ended on Ctrl-C";
    typist.join();
    EXPECT_EQ(fake.slept, 0);
    EXPECT_FALSE(readable(slave, 0));
  }
}

TEST_F(PtyFixture, DiscardDropsTypeAheadThenAWaitTakesTheNextKey) {
  auto keyboard = make_keyboard(slave, fake.clock());
  type("abc");
  keyboard->discard_typeahead();
  EXPECT_FALSE(readable(slave, 0));
  std::thread typist([this] {
    ::usleep(20000);
    ssize_t n = ::write(master, "k", 1);
    (void)n;
  });
  keyboard->wait_key();
  typist.join();
  EXPECT_FALSE(readable(slave, 0));
}

TEST_F(PtyFixture, AHungUpTerminalEndsAKeyWaitAndLetsAPauseRunOut) {
  auto keyboard = make_keyboard(slave, fake.clock());
  ::close(master);
  master = -1;
  keyboard->wait_key();  // returns: no key can come from a terminal that is gone
  keyboard->pause(5);
  EXPECT_EQ(fake.slept, 5000);
}

// A child process puts its terminal in raw mode and is ended by a signal,
// or exits without the keyboard going: the terminal is restored either way.
TEST_F(PtyFixture, TheTerminalModeIsRestoredOnSignalAndAtExit) {
  for (bool by_signal : {true, false}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto keyboard = make_keyboard(slave);
      if (by_signal) ::raise(SIGTERM);
      g_kept_keyboard = keyboard.release();
      std::exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (by_signal) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 3);
    }
    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, original.c_lflag) << "by signal: " << by_signal;
  }
}

class PipeFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds), 0); }
  void TearDown() override {
    close_writer();
    ::close(fds[0]);
  }
  void close_writer() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int fds[2] = {-1, -1};
  FakePauseClock fake;
};

// Every byte is a key, kept however often type-ahead is discarded; the end
// of the stream never is a key.
TEST_F(PipeFixture, EachByteIsAKeyAndTheEndOfTheStreamNever) {
  auto keyboard = make_keyboard(fds[0], fake.clock());
  send("ab");
  close_writer();
  keyboard->discard_typeahead();
  keyboard->pause(5);
  keyboard->pause(5);
  EXPECT_EQ(fake.slept, 0);
  keyboard->pause(5);
  EXPECT_EQ(fake.slept, 5000);
  keyboard->pause(2);
  EXPECT_EQ(fake.slept, 7000);
}

// The stream ends while a pause is waiting: the pause still waits out its
// time, without spinning.
TEST_F(PipeFixture, EndOfStreamInTheMiddleOfAPauseWaitsOutTheTime) {
  auto keyboard = make_keyboard(fds[0], fake.clock());
  std::thread closer([this] {
    ::usleep(20000);
    close_writer();
  });
  keyboard->pause(5);
  closer.join();
  EXPECT_EQ(fake.slept, 5000);
  EXPECT_LT(fake.reads, 10);
}

// Ctrl-C, Ctrl-\ and Ctrl-Z neither end nor stop the run.
TEST(BreakKeys, AreIgnored) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ignore_break_keys();
    ::raise(SIGINT);
    ::raise(SIGQUIT);
    ::raise(SIGTSTP);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qor::test

// The cost of drawing on a terminal: a million rewrites of the first pass's
// echo row (blank row 20, a 25-character name, three numbers) drawn on a
// pseudo-terminal, against the same run with output redirected. The ratio
// should stay at or below 1.2: coalesced redraws cost next to nothing.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "console/console.h"
#include "console/platform.h"

namespace {

class NoKeyboard : public qor::Keyboard {
 public:
  void discard_typeahead() override {}
  void wait_key() override {}
  void pause(int) override {}
};

// A pseudo-terminal of 80x25 whose master side is read empty by a thread,
// so that writes to the terminal side never block.
class DrainedTerminal {
 public:
  DrainedTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) std::abort();
    struct winsize ws {};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ::ioctl(master_, TIOCSWINSZ, &ws);
    drain_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        struct pollfd p = {master_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          ssize_t n = ::read(master_, buf, sizeof buf);
          if (n > 0) drained_ += static_cast<size_t>(n);
        }
      }
    });
  }
  ~DrainedTerminal() {
    stop_ = true;
    drain_.join();
    ::close(slave_);
    ::close(master_);
  }
  int fd() const { return slave_; }
  size_t drained() const { return drained_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> drained_{0};
  std::thread drain_;
};

// One echo line, as the first pass writes it for a counted event.
void echo(qor::Console& console, const std::string& name, int i) {
  console.clear_status_row(20, 20);
  console.print_text(name, qor::Sep::kComma);
  console.print_number(static_cast<int16_t>(i & 0x7FFF), qor::Sep::kComma);
  console.print_number(0, qor::Sep::kComma);
  console.print_number(static_cast<int16_t>(i & 0x7FFF), qor::Sep::kEndLine);
}

const std::string kName = "ALEXANDRA VAN DER BERGHE";  // padded to 25 below

std::string padded_name() {
  std::string name = kName;
  name.resize(25, ' ');
  return name;
}

// Seconds for `count` echo lines on the given display, finish included.
double time_echoes(qor::Display& display, long count) {
  NoKeyboard keyboard;
  qor::Console console(display, keyboard);
  const std::string name = padded_name();
  const auto start = std::chrono::steady_clock::now();
  console.clear_screen();
  for (long i = 0; i < count; ++i) echo(console, name, static_cast<int>(i));
  console.finish();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int dev_null() {
  static int fd = ::open("/dev/null", O_WRONLY);
  return fd;
}

void BM_EchoRowRedirected(benchmark::State& state) {
  auto display = qor::make_redirected_display(dev_null());
  NoKeyboard keyboard;
  qor::Console console(*display, keyboard);
  const std::string name = padded_name();
  int i = 0;
  for (auto _ : state) echo(console, name, ++i);
  console.finish();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoRowRedirected);

void BM_EchoRowOnTerminal(benchmark::State& state) {
  DrainedTerminal terminal;
  auto display = qor::make_terminal_display(terminal.fd());
  NoKeyboard keyboard;
  qor::Console console(*display, keyboard);
  const std::string name = padded_name();
  int i = 0;
  for (auto _ : state) echo(console, name, ++i);
  console.finish();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoRowOnTerminal);

// A million echo lines each way, best of five, alternating.
void report_ratio() {
  constexpr long kRewrites = 1000000;
  double best_redirected = 1e9;
  double best_terminal = 1e9;
  size_t terminal_bytes = 0;
  for (int round = 0; round < 5; ++round) {
    auto redirected = qor::make_redirected_display(dev_null());
    best_redirected = std::min(best_redirected, time_echoes(*redirected, kRewrites));
    DrainedTerminal terminal;
    auto display = qor::make_terminal_display(terminal.fd());
    best_terminal = std::min(best_terminal, time_echoes(*display, kRewrites));
    ::usleep(50000);  // let the drain catch up before counting
    terminal_bytes = terminal.drained();
  }
  std::printf("\nA million echo-row rewrites (best of 5):\n");
  std::printf("  redirected output   %8.3f s\n", best_redirected);
  std::printf("  on a terminal       %8.3f s  (%zu bytes reached the terminal)\n", best_terminal,
              terminal_bytes);
  std::printf("  ratio terminal / redirected = %.3f (target <= 1.2)\n",
              best_terminal / best_redirected);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_ratio();
  return 0;
}

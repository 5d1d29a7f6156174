// driver/: one run of the program, from the banner to the exit status: the
// passes in their order, and the one place that catches the unhandled error.
// May use every folder; only the executable and the tests include it.
#ifndef QOR_DRIVER_RUN_H_
#define QOR_DRIVER_RUN_H_

#include <functional>
#include <memory>

namespace qor {

class Display;
class Keyboard;
class TableStore;

constexpr int kExitOk = 0;
constexpr int kExitUnhandledError = 255;

// The platform services a run uses. Tests hand in a scripted keyboard and a
// display that records, so a whole run needs no terminal and never waits.
struct Platform {
  Display& display;
  Keyboard& keyboard;
  // "Hit any key to return to system" is shown and waited for only when
  // neither standard input nor standard output is redirected.
  bool interactive = false;
  // Makes the table store; the SQLite store when empty.
  std::function<std::unique_ptr<TableStore>()> make_store;
};

// Runs in the current directory and returns the exit status: 0 after a
// completed run and after the two orderly configuration stops, 255 after an
// unhandled error.
int run_qor(Platform& platform);

}  // namespace qor

#endif  // QOR_DRIVER_RUN_H_

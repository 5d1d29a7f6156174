// term_demo: draws a known screen on the real console devices, for the
// end-to-end tests that run it on a terminal.
//
//   term_demo draw   boxes, a name full of control bytes on row 5, row 20
//                    rewritten 200000 times, the cursor left at row 16, column 1
//   term_demo wait   the same, then "Hit any key to return to system" on row 22
//                    and a key wait; "Key pressed" on row 23 afterwards
#include <unistd.h>

#include <cstring>
#include <string>

#include "console/console.h"
#include "console/platform.h"

int main(int argc, char** argv) {
  const bool wait = argc > 1 && std::strcmp(argv[1], "wait") == 0;
  qor::ignore_break_keys();
  auto display = ::isatty(STDOUT_FILENO) == 1 ? qor::make_terminal_display(STDOUT_FILENO)
                                              : qor::make_redirected_display(STDOUT_FILENO);
  auto keyboard = qor::make_keyboard(STDIN_FILENO);
  qor::Console console(*display, *keyboard);

  console.clear_screen();
  console.print_text("\xDA" + std::string(30, '\xC4') + "\xBF");
  console.print_text("\xB3" + std::string(11, ' ') + "Quorvane" + std::string(11, ' ') + "\xB3");
  console.print_text("\xC0" + std::string(30, '\xC4') + "\xD9");
  console.print_text("\xC9\xCD\xCD\xBB \xBA\xBA \xC8\xCD\xCD\xBC");
  static const char kName[] = "NAME\x1b[2J\r\n\x07\x9b\x1b]0;title\x07<END";
  console.write_row(5, std::string(kName, sizeof kName - 1));
  for (int i = 0; i < 200000; ++i) {
    console.clear_status_row(20, 20);
    console.print_text("ECHO " + std::to_string(i), qor::Sep::kComma);
    console.print_number(static_cast<int16_t>(i % 1000), qor::Sep::kComma);
    console.print_number(0);
  }
  console.locate(25, 1);
  console.write(std::string(79, '-') + "+");  // the last cell of the screen
  if (wait) {
    console.write_row(22, "Hit any key to return to system");
    console.wait_key();
    console.write_row(23, "Key pressed");
  }
  console.locate(16, 1);
  console.finish();
  return 0;
}

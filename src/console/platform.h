// The real console devices of a run: a display and a keyboard over the
// process's standard output and standard input.
#ifndef QOR_CONSOLE_PLATFORM_H_
#define QOR_CONSOLE_PLATFORM_H_

#include <memory>

#include "console/console.h"

namespace qor {

// Standard output is a terminal: the model is drawn on it with ECMA-48
// sequences, code page 437 as UTF-8, redraws coalesced, no alternate screen.
std::unique_ptr<Display> make_terminal_display(int fd);

// Standard output is redirected: nothing is drawn during the run; at the end
// the final screen is written once (rows as UTF-8, trailing blanks removed,
// trailing empty rows left out).
std::unique_ptr<Display> make_redirected_display(int fd);

// A terminal keyboard (raw mode while waiting, restored on every way out),
// or, when `fd` is not a terminal, a stream in which each byte read is a key
// and the end of the stream never is.
std::unique_ptr<Keyboard> make_keyboard(int fd);

// Ctrl-C and Ctrl-Break (SIGINT, SIGQUIT, SIGTSTP) are ignored for the run.
void ignore_break_keys();

}  // namespace qor

#endif  // QOR_CONSOLE_PLATFORM_H_

// The real console devices of a run: a display and a keyboard over the
// process's standard output and standard input.
#ifndef QOR_CONSOLE_PLATFORM_H_
#define QOR_CONSOLE_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "console/console.h"

namespace qor {

// Frames a terminal display draws on `update`: a burst of up to kFrameBurst
// at once, then at most one per kFrameIntervalMs (about 30 a second).
// `present` and `finish` always draw the current state at once. The burst
// holds the whole start of a run (the screen cleared, the 11 banner rows, the
// table opening and the first pass's title, about 17 changes): a long log
// without a single event may follow it, and until the next change nothing
// else gets the screen drawn.
constexpr int kFrameIntervalMs = 33;
constexpr int kFrameBurst = 32;

// What a terminal display draws on. The real one is a terminal's file
// descriptor; tests hand in a memory buffer, a fake clock and a size.
struct TerminalPort {
  // Takes the bytes of one frame.
  std::function<void(std::string_view)> write;
  // A monotonic clock in milliseconds.
  std::function<int64_t()> now_ms;
  // The terminal's size as {rows, columns}; a 0 means unknown (then 25 rows
  // and 80 columns are assumed).
  std::function<std::pair<int, int>()> size;
};

// Standard output is a terminal: the model is drawn on it with ECMA-48
// sequences, code page 437 as UTF-8, in the top-left 80x25 cells; no
// alternate screen, so the final screen stays visible after the run.
//
// The first frame clears the terminal and draws every row; later frames
// write only the cells that changed since the last frame, then place the
// cursor where the model's cursor is (the "after column 80" state of the
// model shows at column 80 of its row). Autowrap is off while a frame is
// drawn and on again at its end, so no cell ever scrolls the terminal.
// Every cell goes out as its code page 437 glyph: a control byte in a text
// never reaches the terminal as a control code. A terminal smaller than
// 80x25 gets the part that fits; a change of size redraws everything.
// `leave`, after the final screen (finish), puts the terminal's cursor at
// column 1 of the row below the lowest row holding text (on the terminal's
// last row a line feed scrolls it up one row first), so that the shell's
// next line starts below the status rows.
std::unique_ptr<Display> make_terminal_display(int fd);
std::unique_ptr<Display> make_terminal_display(TerminalPort port);

// Standard output is redirected: nothing is drawn during the run; at the end
// the final screen is written once (rows as UTF-8, trailing blanks removed,
// trailing empty rows left out).
std::unique_ptr<Display> make_redirected_display(int fd);

// The clock of a keyboard's timed pause; tests replace it so that no test
// waits for real. Empty members mean the system's monotonic clock and sleep.
struct PauseClock {
  std::function<int64_t()> now_ms;
  std::function<void(int64_t)> sleep_ms;
};

// A terminal keyboard, or, when `fd` is not a terminal, a stream in which
// each byte read is a key and the end of the stream never is.
//
// Terminal: from construction to destruction the terminal is in raw mode
// (no line editing, no echo, no signal keys, no flow control), so that a
// key typed during the run is never echoed into the drawn screen and Ctrl-C
// is a plain key. The original mode is restored when the keyboard goes, at
// exit, and on SIGTERM, SIGHUP and SIGABRT (then the signal goes on to end
// the process). `discard_typeahead` flushes the terminal's input queue; a
// key press and the rest of its escape sequence are consumed together. A
// terminal that hangs up ends a key wait (no key can come any more) and
// lets a pause run out its time.
//
// Stream: `discard_typeahead` drops nothing (every byte is a scripted key
// still to come); at the end of the stream a pause waits out its time and a
// key wait never returns.
std::unique_ptr<Keyboard> make_keyboard(int fd);
std::unique_ptr<Keyboard> make_keyboard(int fd, PauseClock clock);

// Ctrl-C and Ctrl-Break (SIGINT, SIGQUIT, SIGTSTP) are ignored for the run.
void ignore_break_keys();

}  // namespace qor

#endif  // QOR_CONSOLE_PLATFORM_H_

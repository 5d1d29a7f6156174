// console/: the screen model, the displays that draw it, the keyboards, and
// where each text stands on the screen (layout.h). May use base/ and
// fileutil/.
//
// The console of the run: the screen model, the display that draws it, and
// the keyboard. Every text the run shows is printed through here.
#ifndef QOR_CONSOLE_CONSOLE_H_
#define QOR_CONSOLE_CONSOLE_H_

#include <cstdint>
#include <string_view>

#include "base/printer.h"
#include "console/screen.h"

namespace qor {

// The keyboard seam. Real keyboards read the terminal or standard input;
// tests use a scripted one, so that no run ever waits for real.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Keys typed so far are dropped.
  virtual void discard_typeahead() = 0;
  // Waits for one key press (an end of input never counts as a key).
  virtual void wait_key() = 0;
  // Waits `seconds`, or until a key is pressed if that comes first.
  virtual void pause(int seconds) = 0;
};

// Draws the screen model somewhere.
class Display {
 public:
  virtual ~Display() = default;
  // The model has changed; a display may draw now or later (coalescing).
  virtual void update(const Screen& screen) = 0;
  // Draw the current state now: called before every wait.
  virtual void present(const Screen& screen) = 0;
  // The run is over: draw the final state (and the cursor) for good.
  virtual void finish(const Screen& screen) = 0;
  // After finish, the program hands the terminal back to the shell: a
  // terminal display puts its cursor below the text it drew (the model is
  // not changed). Others do nothing.
  virtual void leave() {}
};

// A display that draws nothing and a keyboard that has no keys: for runs
// that nobody watches (benchmarks, fuzzing).
class NullDisplay : public Display {
 public:
  void update(const Screen&) override {}
  void present(const Screen&) override {}
  void finish(const Screen&) override {}
};

class NullKeyboard : public Keyboard {
 public:
  void discard_typeahead() override {}
  void wait_key() override {}
  void pause(int) override {}
};

class Console : public PrintTarget {
 public:
  Console(Display& display, Keyboard& keyboard);

  Screen& screen() { return screen_; }
  const Screen& screen() const { return screen_; }
  Keyboard& keyboard() { return keyboard_; }

  void clear_screen();
  void locate(int row, int col);

  // The printer on the screen (see printer.h).
  void print_text(std::string_view text, Sep sep = Sep::kEndLine);
  void print_number(int16_t value, Sep sep = Sep::kEndLine);

  // Cursor to row `row`, column 1; the text; end of line. The row is not
  // blanked first: only the columns the text covers change.
  void write_row(int row, std::string_view text);

  // Blank row a with 79 blanks (column 80 is never blanked) and end the
  // line, then put the cursor at row b, column 1.
  void clear_status_row(int a, int b);

  // clear_status_row(row, row), then `text` printed with the end of the
  // line: the same screen and cursor, made in one step when the text fits
  // the 79 blanked columns of a row that does not scroll.
  void show_status(int row, std::string_view text);

  // Waits, each drawing the current screen first.
  void pause(int seconds);
  void wait_key();  // drops type-ahead first
  void discard_typeahead() { keyboard_.discard_typeahead(); }

  // Gives the display a chance to draw changes it has held back, for work
  // that prints nothing for a long time.
  void refresh();

  // The end of the run: the final screen is drawn once more for good.
  void finish();

  // PrintTarget.
  int column_count() const override { return screen_.col() - 1; }
  int line_width() const override { return kScreenCols; }
  bool at_column_one() const override { return screen_.col() == 1; }
  void write(std::string_view bytes) override;
  void end_line() override;

 private:
  Screen screen_;
  Display& display_;
  Keyboard& keyboard_;
};

}  // namespace qor

#endif  // QOR_CONSOLE_CONSOLE_H_

#include "console/console.h"

#include <cstring>

namespace qor {

Console::Console(Display& display, Keyboard& keyboard) : display_(display), keyboard_(keyboard) {}

void Console::clear_screen() {
  screen_.clear();
  display_.update(screen_);
}

void Console::locate(int row, int col) { screen_.locate(row, col); }

void Console::print_text(std::string_view text, Sep sep) {
  qor::print_text(*this, text, sep);
  display_.update(screen_);
}

void Console::print_number(int16_t value, Sep sep) {
  qor::print_number(*this, value, sep);
  display_.update(screen_);
}

void Console::write_row(int row, std::string_view text) {
  locate(row, 1);
  print_text(text);
}

void Console::clear_status_row(int a, int b) {
  static constexpr std::string_view kBlanks79(
      "                                                                               ");
  static_assert(kBlanks79.size() == 79);
  // The print rules for a text at column 1 followed by the end of the line,
  // straight on the screen: this runs for every echoed event.
  locate(a, 1);
  screen_.put(kBlanks79);
  screen_.new_line();
  locate(b, 1);
  display_.update(screen_);
}

void Console::show_status(int row, std::string_view text) {
  constexpr size_t kBlanked = kScreenCols - 1;
  if (row < 1 || row >= kScrollRows || text.size() > kBlanked) {
    clear_status_row(row, row);
    print_text(text);
    return;
  }
  // The text over the blanks, then the end of its line: column 80 keeps
  // what it held, as the blanking leaves it.
  char line[kBlanked];
  std::memcpy(line, text.data(), text.size());
  std::memset(line + text.size(), ' ', kBlanked - text.size());
  locate(row, 1);
  screen_.put(std::string_view(line, kBlanked));
  screen_.new_line();
  display_.update(screen_);
}

void Console::pause(int seconds) {
  display_.present(screen_);
  keyboard_.pause(seconds);
}

void Console::wait_key() {
  keyboard_.discard_typeahead();
  display_.present(screen_);
  keyboard_.wait_key();
}

void Console::refresh() { display_.update(screen_); }

void Console::finish() { display_.finish(screen_); }

void Console::write(std::string_view bytes) { screen_.put(bytes); }

void Console::end_line() { screen_.new_line(); }

}  // namespace qor

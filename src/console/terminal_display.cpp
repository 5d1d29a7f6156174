// The terminal renderer: draws the screen model with ECMA-48 sequences.
//
// Only these sequences are ever written: CSI ?7l and CSI ?7h (autowrap off
// and on), CSI 0m (plain attributes), CSI H and CSI 2J (home, clear) and
// CSI r;cH (cursor position), and one line feed when the program leaves the
// terminal (leave) with text on its last row. Everything else is the UTF-8 form of a code
// page 437 glyph, none of which is a C0 or C1 control code.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/throttle.h"
#include "console/platform.h"

namespace qor {

namespace {

constexpr std::string_view kAutowrapOff = "\x1b[?7l";
constexpr std::string_view kAutowrapOn = "\x1b[?7h";
constexpr std::string_view kClearTerminal = "\x1b[0m\x1b[H\x1b[2J";

void append_number(std::string& out, int value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) out += digits[--n];
}

void append_cursor_position(std::string& out, int row, int col) {
  out += "\x1b[";
  append_number(out, row);
  out += ';';
  append_number(out, col);
  out += 'H';
}

class TerminalDisplay : public Display {
 public:
  explicit TerminalDisplay(TerminalPort port) : port_(std::move(port)) {
    credit_ms_ = kFrameBurst * kFrameIntervalMs;
    last_refill_ms_ = port_.now_ms();
  }

  // Called after every print statement: most calls end at the version test
  // or at the frame budget, without touching the terminal.
  void update(const Screen& screen) override {
    if (screen.version() == drawn_version_) return;
    // While frames are being refused the clock is looked at only on every
    // kClockStride-th change: a row rewritten a million times must cost
    // next to nothing beyond the writes into the model. (An echo row is a
    // handful of changes, so a new echo is looked at within two events.)
    if (refusing_ && !clock_check_.tick()) return;
    if (!frame_allowed()) {
      refusing_ = true;
      clock_check_.restart();
      return;
    }
    draw(screen);
  }

  // After the final screen the terminal is the shell's again: its next
  // output must start below every row that holds text, not in the middle
  // of the status rows where the model's cursor stands. So the cursor goes
  // to column 1 of the row below the lowest row drawn with text; when that
  // row is the terminal's last, a line feed there scrolls up one row first.
  // The model's own cursor and every drawn cell stay as they are.
  void leave() override {
    if (!finished_ || left_) return;
    left_ = true;
    int lowest = 0;
    for (int r = std::min(term_rows_, kScreenRows); r >= 1 && lowest == 0; --r) {
      for (uint8_t cell : drawn_[r - 1]) {
        if (cell != ' ' && cell != 0) {
          lowest = r;
          break;
        }
      }
    }
    out_.clear();
    if (lowest < term_rows_) {
      append_cursor_position(out_, lowest + 1, 1);
    } else {
      append_cursor_position(out_, term_rows_, 1);
      out_ += '\n';
    }
    port_.write(out_);
  }

  void present(const Screen& screen) override { draw(screen); }
  void finish(const Screen& screen) override {
    draw(screen);
    finished_ = true;
  }

 private:
  using Cells = std::array<std::array<uint8_t, kScreenCols>, kScreenRows>;

  // A token bucket: a frame costs kFrameIntervalMs of credit, the clock
  // refills it, and it holds at most kFrameBurst frames. So a few quick
  // changes (a status row blanked and rewritten) show at once, while a row
  // rewritten a million times costs about 30 frames a second.
  bool frame_allowed() {
    const int64_t now = port_.now_ms();
    const int64_t cap = int64_t{kFrameBurst} * kFrameIntervalMs;
    credit_ms_ = std::min(cap, credit_ms_ + std::max<int64_t>(0, now - last_refill_ms_));
    last_refill_ms_ = now;
    if (credit_ms_ < kFrameIntervalMs) return false;
    credit_ms_ -= kFrameIntervalMs;
    return true;
  }

  void draw(const Screen& screen) {
    refusing_ = false;
    auto [term_rows, term_cols] = port_.size ? port_.size() : std::pair<int, int>{0, 0};
    if (term_rows <= 0) term_rows = kScreenRows;
    if (term_cols <= 0) term_cols = kScreenCols;
    const int rows = std::min(term_rows, kScreenRows);
    const int cols = std::min(term_cols, kScreenCols);
    const bool full = !drawn_any_ || term_rows != term_rows_ || term_cols != term_cols_;
    term_rows_ = term_rows;
    term_cols_ = term_cols;

    out_.clear();
    out_ += kAutowrapOff;
    if (full) out_ += kClearTerminal;
    bool cells_written = full;
    for (int r = 1; r <= rows; ++r) cells_written |= draw_row(screen, r, cols, full);

    const int cursor_row = std::min(screen.row(), rows);
    const int cursor_col = std::min({screen.col(), kScreenCols, cols});
    if (cells_written) {
      out_ += kAutowrapOn;
    } else {
      out_.clear();  // nothing drawn: autowrap was never touched
    }
    if (cells_written || cursor_row != cursor_row_ || cursor_col != cursor_col_) {
      append_cursor_position(out_, cursor_row, cursor_col);
      cursor_row_ = cursor_row;
      cursor_col_ = cursor_col;
    }
    drawn_version_ = screen.version();
    drawn_any_ = true;
    if (!out_.empty()) port_.write(out_);
  }

  // Writes the changed span of row `r` (the whole visible row when `full`);
  // true when anything was written.
  bool draw_row(const Screen& screen, int r, int cols, bool full) {
    auto& drawn = drawn_[r - 1];
    int first = 1;
    int last = cols;
    if (!full) {
      while (first <= cols && drawn[first - 1] == screen.cell(r, first)) ++first;
      if (first > cols) return false;
      while (drawn[last - 1] == screen.cell(r, last)) --last;
    }
    append_cursor_position(out_, r, first);
    for (int c = first; c <= last; ++c) {
      const uint8_t cell = screen.cell(r, c);
      out_ += cp437_to_utf8(cell);
      drawn[c - 1] = cell;
    }
    return true;
  }

  TerminalPort port_;
  Cells drawn_{};
  bool drawn_any_ = false;
  bool finished_ = false;
  bool left_ = false;
  uint64_t drawn_version_ = ~uint64_t{0};
  int term_rows_ = 0;
  int term_cols_ = 0;
  int cursor_row_ = 0;
  int cursor_col_ = 0;
  static constexpr uint32_t kClockStride = 8;
  bool refusing_ = false;
  EveryNth clock_check_{kClockStride};
  int64_t credit_ms_ = 0;
  int64_t last_refill_ms_ = 0;
  std::string out_;
};

}  // namespace

std::unique_ptr<Display> make_terminal_display(TerminalPort port) {
  return std::make_unique<TerminalDisplay>(std::move(port));
}

}  // namespace qor

// A tiny terminal for tests: replays what the terminal display wrote and
// keeps the cells a real terminal would show. It knows only the sequences
// the display may send and reports everything else, so a stray control code
// in the output (from a name read from a log, say) is caught.
#ifndef QOR_TESTS_CONSOLE_VT_REPLAY_H_
#define QOR_TESTS_CONSOLE_VT_REPLAY_H_

#include <string>
#include <string_view>
#include <vector>

namespace qor::test {

class VtReplay {
 public:
  // A terminal of `rows` by `cols` whose cells hold "?" until cleared.
  VtReplay(int rows, int cols);

  void feed(std::string_view bytes);

  // The glyph (UTF-8) shown at a cell, rows and columns from 1.
  const std::string& cell(int row, int col) const { return cells_[row - 1][col - 1]; }
  int cursor_row() const { return row_; }
  int cursor_col() const { return col_; }
  bool autowrap() const { return autowrap_; }
  int clears() const { return clears_; }
  // The rows named by cursor positions, in order.
  const std::vector<int>& positioned_rows() const { return positioned_rows_; }
  // Everything that a real terminal would not have taken as the display
  // meant it: unknown sequences, control codes, glyphs written while
  // autowrap was on, broken UTF-8.
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  void sequence(std::string_view params, char final_byte);
  void glyph(std::string utf8, unsigned code_point);

  int rows_;
  int cols_;
  std::vector<std::vector<std::string>> cells_;
  int row_ = 1;
  int col_ = 1;
  bool autowrap_ = true;
  int clears_ = 0;
  std::vector<int> positioned_rows_;
  std::vector<std::string> faults_;
  std::string pending_;  // an incomplete sequence or character between feeds
};

}  // namespace qor::test

#endif  // QOR_TESTS_CONSOLE_VT_REPLAY_H_

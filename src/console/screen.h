// The model of the board's 25-row, 80-column code page 437 text screen.
//
// Every console text of the run is produced on this model; a display then
// draws it (on a terminal, or once at the end when output is redirected).
// Each byte written takes one cell, whatever its value: control bytes are
// shown as their code page 437 glyphs and never act on the terminal.
#ifndef QOR_CONSOLE_SCREEN_H_
#define QOR_CONSOLE_SCREEN_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

constexpr int kScreenRows = 25;
constexpr int kScreenCols = 80;
// Rows 1 to kScrollRows scroll when a line ends on the last of them.
constexpr int kScrollRows = 24;

class Screen {
 public:
  Screen();

  // All cells blank, cursor at row 1, column 1.
  void clear();
  // Rows and columns count from 1; out-of-range values are clamped.
  void locate(int row, int col);
  int row() const { return row_; }
  // The cursor column: 1 to 80, or 81 after exactly 80 characters on the row
  // (the next character then wraps to column 1 of the next row).
  int col() const { return col_; }

  // Writes one byte at the cursor and advances it, wrapping at column 80.
  void put(uint8_t byte);
  void put(std::string_view bytes);
  // Cursor to column 1 of the next row; on row 24 (or 25) rows 1 to 24
  // scroll up by one and the cursor goes to column 1 of row 24.
  void new_line();

  uint8_t cell(int row, int col) const { return cells_[row - 1][col - 1]; }
  // The 80 raw bytes of a row.
  std::string row_bytes(int row) const;
  // A row as UTF-8 (code page 437 glyphs; byte 0 as a blank), trailing
  // blanks removed.
  std::string row_utf8(int row) const;
  // Rows 1 to 25 as UTF-8 lines, trailing blanks and trailing empty rows
  // left out; each line ends with "\n".
  std::string dump_utf8() const;

  // Grows with every change of a cell or of the cursor; a display compares
  // it with the last value it drew.
  uint64_t version() const { return version_; }

 private:
  void advance_row();

  std::array<std::array<uint8_t, kScreenCols>, kScreenRows> cells_;
  int row_ = 1;
  int col_ = 1;
  uint64_t version_ = 0;
};

// The UTF-8 form of a code page 437 byte as the screen shows it.
std::string_view cp437_to_utf8(uint8_t byte);

}  // namespace qor

#endif  // QOR_CONSOLE_SCREEN_H_

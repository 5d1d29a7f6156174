/*
 * Keeps an 80x25 grid of raw code page 437 bytes and a cursor, and turns bytes into UTF-8 only
 * when a row or the whole screen is read out as text. Both ways of writing share one wrap rule:
 * filling column 80 leaves the cursor at 81, and the row advances only when another byte arrives.
 * Every change also raises the version counter.
 */
#include "console/screen.h"

#include <algorithm>
#include <cstring>

namespace qor {

namespace {

// Code page 437, every byte as the glyph the screen shows for it.
constexpr const char* kCp437[256] = {
    " ", "☺", "☻",  "♥",      "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼", "►",  "◄",
    "↕", "‼", "¶",  "§",      "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼", " ", "!", "\"", "#",
    "$", "%", "&",  "'",      "(", ")", "*", "+", ",", "-", ".", "/", "0", "1", "2", "3", "4",  "5",
    "6", "7", "8",  "9",      ":", ";", "<", "=", ">", "?", "@", "A", "B", "C", "D", "E", "F",  "G",
    "H", "I", "J",  "K",      "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X",  "Y",
    "Z", "[", "\\", "]",      "^", "_", "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j",  "k",
    "l", "m", "n",  "o",      "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|",  "}",
    "~", "⌂", "Ç",  "ü",      "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä",  "Å",
    "É", "æ", "Æ",  "ô",      "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á",  "í",
    "ó", "ú", "ñ",  "Ñ",      "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»", "░", "▒", "▓",  "│",
    "┤", "╡", "╢",  "╖",      "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴", "┬", "├", "─",  "┼",
    "╞", "╟", "╚",  "╔",      "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓",  "╫",
    "╪", "┘", "┌",  "█",      "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ",  "Θ",
    "Ω", "δ", "∞",  "φ",      "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·",  "√",
    "ⁿ", "²", "■",  "\u00A0",
};

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view cp437_to_utf8(uint8_t byte) { return kCp437[byte]; }

Screen::Screen() { clear(); }

void Screen::clear() {
  for (auto& r : cells_) r.fill(' ');
  row_ = 1;
  col_ = 1;
  // Counted up, not reset, so a display holding an older version still sees a change.
  ++version_;
}

void Screen::locate(int row, int col) {
  row_ = std::clamp(row, 1, kScreenRows);
  // Clamping to 80 also drops a pending wrap at column 81.
  col_ = std::clamp(col, 1, kScreenCols);
  ++version_;
}

// Moves the row only; callers set the column and the version. From row 24 or 25 the scroll leaves
// row 25 untouched and ends on row 24.
void Screen::advance_row() {
  if (row_ >= kScrollRows) {
    for (int r = 0; r + 1 < kScrollRows; ++r) cells_[r] = cells_[r + 1];
    cells_[kScrollRows - 1].fill(' ');
    row_ = kScrollRows;
  } else {
    ++row_;
  }
}

void Screen::put(uint8_t byte) {
  if (col_ > kScreenCols) {
    advance_row();
    col_ = 1;
  }
  cells_[row_ - 1][col_ - 1] = byte;
  ++col_;
  ++version_;
}

void Screen::put(std::string_view bytes) {
  // Whole spans of a row at a time: the echo rows are rewritten for every
  // counted event of a run.
  size_t done = 0;
  while (done < bytes.size()) {
    // Wrapping first keeps room at least 1, so each pass makes progress. Five bytes at column 79
    // put two there, then three on the next row, ending at column 4.
    if (col_ > kScreenCols) {
      advance_row();
      col_ = 1;
    }
    const size_t room = static_cast<size_t>(kScreenCols - col_ + 1);
    const size_t n = std::min(room, bytes.size() - done);
    std::memcpy(cells_[row_ - 1].data() + (col_ - 1), bytes.data() + done, n);
    col_ += static_cast<int>(n);
    done += n;
  }
  ++version_;
}

void Screen::new_line() {
  // After exactly 80 characters this advances once, so no blank row appears.
  advance_row();
  col_ = 1;
  ++version_;
}

std::string Screen::row_bytes(int row) const {
  // The row must be 1 to 25; it is not checked.
  const auto& r = cells_[row - 1];
  return std::string(reinterpret_cast<const char*>(r.data()), r.size());
}

std::string Screen::row_utf8(int row) const {
  const auto& r = cells_[row - 1];
  int last = kScreenCols;
  while (last > 0 && (r[last - 1] == ' ' || r[last - 1] == 0)) --last;
  std::string out;
  for (int c = 0; c < last; ++c) out += cp437_to_utf8(r[c]);
  return out;
}

std::string Screen::dump_utf8() const {
  // Empty rows above the last text remain as bare line ends; a blank screen gives an empty string.
  int last = kScreenRows;
  while (last > 0 && row_utf8(last).empty()) --last;
  std::string out;
  for (int r = 1; r <= last; ++r) {
    out += row_utf8(r);
    out += '\n';
  }
  return out;
}

}  // namespace qor

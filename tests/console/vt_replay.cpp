/*
 * Decodes terminal output into a grid of cells, a cursor and a list of faults. The feed loop hands
 * each complete escape sequence to sequence and each character to glyph; both move the same
 * cursor, so the order of the bytes decides which cell a glyph lands in. Input cut off inside a
 * sequence or character waits in pending_ for the next feed. Unexpected input is recorded as a
 * fault and decoding goes on, so one replay can report several.
 */
#include "console/vt_replay.h"

#include <algorithm>
#include <cstdlib>

namespace qor::test {

namespace {

std::string hex(unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  out += kDigits[(value >> 4) & 15];
  out += kDigits[value & 15];
  return out;
}

}  // namespace

VtReplay::VtReplay(int rows, int cols)
    : rows_(rows), cols_(cols), cells_(rows, std::vector<std::string>(cols, "?")) {}

void VtReplay::feed(std::string_view bytes) {
  std::string data = pending_ + std::string(bytes);
  pending_.clear();
  size_t i = 0;
  while (i < data.size()) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    if (b == 0x1B) {
      if (i + 1 >= data.size()) {
        pending_ = data.substr(i);
        return;
      }
      if (data[i + 1] != '[') {
        faults_.push_back("ESC followed by " + hex(static_cast<unsigned char>(data[i + 1])));
        i += 2;
        continue;
      }
      size_t j = i + 2;
      while (j < data.size() &&
             (data[j] == '?' || data[j] == ';' || (data[j] >= '0' && data[j] <= '9'))) {
        ++j;
      }
      if (j >= data.size()) {
        // No final byte yet: everything from the ESC on is kept, because the next feed parses the
        // sequence again from its start.
        pending_ = data.substr(i);
        return;
      }
      sequence(std::string_view(data).substr(i + 2, j - i - 2), data[j]);
      i = j + 1;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      faults_.push_back("control byte " + hex(b));
      ++i;
      continue;
    }
    if (b < 0x80) {
      glyph(std::string(1, static_cast<char>(b)), b);
      ++i;
      continue;
    }
    int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (length == 0) {
      faults_.push_back("stray byte " + hex(b));
      ++i;
      continue;
    }
    if (i + length > data.size()) {
      pending_ = data.substr(i);
      return;
    }
    // The mask keeps the lead byte's payload bits, and each continuation byte adds six more. For
    // E2 94 8C the length is 3 and the mask 0x0F, so cp goes 0x2, 0x94, 0x250C.
    unsigned cp = b & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
      const unsigned char cont = static_cast<unsigned char>(data[i + k]);
      if ((cont & 0xC0) != 0x80) faults_.push_back("broken UTF-8 after " + hex(b));
      cp = (cp << 6) | (cont & 0x3F);
    }
    glyph(data.substr(i, length), cp);
    i += length;
  }
}

void VtReplay::sequence(std::string_view params, char final_byte) {
  const std::string p(params);
  if (final_byte == 'h' && p == "?7") {
    autowrap_ = true;
  } else if (final_byte == 'l' && p == "?7") {
    autowrap_ = false;
  } else if (final_byte == 'm' && (p.empty() || p == "0")) {
  } else if (final_byte == 'J' && p == "2") {
    for (auto& r : cells_) std::fill(r.begin(), r.end(), " ");
    ++clears_;
  } else if (final_byte == 'H' && p.find('?') == std::string::npos) {
    int r = 1;
    int c = 1;
    if (!p.empty()) {
      size_t semi = p.find(';');
      r = std::atoi(p.substr(0, semi).c_str());
      if (semi != std::string::npos) c = std::atoi(p.substr(semi + 1).c_str());
    }
    // The cursor stays inside the grid, but positioned_rows_ gets the row as sent: on 25 rows,
    // "30;1" moves to row 25 and records 30.
    row_ = std::clamp(r, 1, rows_);
    col_ = std::clamp(c, 1, cols_);
    positioned_rows_.push_back(r);
  } else {
    faults_.push_back("unknown sequence CSI " + p + final_byte);
  }
}

void VtReplay::glyph(std::string utf8, unsigned code_point) {
  if (code_point >= 0x80 && code_point <= 0x9F) faults_.push_back("C1 control " + hex(code_point));
  // The display never relies on autowrap: with it off, a glyph in the last
  // column stays there and the cursor does not move on.
  if (autowrap_) faults_.push_back("glyph written with autowrap on");
  cells_[row_ - 1][col_ - 1] = std::move(utf8);
  if (col_ < cols_) ++col_;
}

}  // namespace qor::test

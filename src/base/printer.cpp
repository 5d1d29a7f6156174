#include "base/printer.h"

#include <cstring>

namespace qor {

namespace {

// The longest rendering: sign, five digits, blank.
constexpr size_t kLongestNumber = 7;

// Renders `value` at the end of `buffer` (kLongestNumber bytes) and returns
// the rendered part: numbers are printed for every counted event, so they
// are made without allocating.
std::string_view render_into(int16_t value, char (&buffer)[kLongestNumber]) {
  const int32_t v = value;
  uint32_t magnitude = v < 0 ? static_cast<uint32_t>(-v) : static_cast<uint32_t>(v);
  size_t at = kLongestNumber;
  buffer[--at] = ' ';
  do {
    buffer[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  buffer[--at] = v < 0 ? '-' : ' ';
  return std::string_view(buffer + at, kLongestNumber - at);
}

}  // namespace

std::string render_int16(int16_t value) {
  char buffer[kLongestNumber];
  return std::string(render_into(value, buffer));
}

namespace {

void print_item(PrintTarget& target, std::string_view item, Sep sep) {
  const int width = target.line_width();
  if (width > 0 && !target.at_column_one()) {
    const long rest = static_cast<long>(width) - target.column_count();
    if (rest < static_cast<long>(item.size()) || item.size() >= 256) target.end_line();
  }
  target.write(item);
  switch (sep) {
    case Sep::kSemicolon:
      break;
    case Sep::kEndLine:
      target.end_line();
      break;
    case Sep::kComma: {
      const int c = target.column_count();
      const int n = kPrintZoneWidth - c % kPrintZoneWidth;
      if (width == 0 || width - c >= n + kPrintZoneWidth) {
        target.write(std::string_view("              ", static_cast<size_t>(n)));
      } else if (!target.at_column_one()) {
        target.end_line();
      }
      break;
    }
  }
}

// Bytes below code 32 do not count as columns in a file: a text holding one
// takes the item-by-item way. Eight bytes at a time: a byte below 32 turns
// on the high bit of its lane in (w - 0x20..) & ~w (for lanes below 128).
bool is_plain(std::string_view text) {
  constexpr uint64_t kLow = 0x2020202020202020ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (((w - kLow) & ~w & kHigh) != 0) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) < 32) return false;
  return true;
}

// A statement on a target of unlimited width whose every byte takes one
// column: no item is ever moved to a new line, and a comma always writes
// its blanks, so the line is laid out here and handed over in one write.
class PlainLine {
 public:
  PlainLine(PrintTarget& target) : target_(target), c_(target.column_count()) {}

  void text(std::string_view bytes) {
    if (bytes.size() > kRoom - used_) flush();
    if (bytes.size() > kRoom) {
      target_.write_plain(bytes);
    } else {
      std::memcpy(line_ + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    }
    c_ += static_cast<int>(bytes.size());
  }
  void number(int16_t value) {
    if (kLongestNumber > kRoom - used_) flush();
    // Written straight into the line, from its trailing blank backwards.
    const int32_t v = value;
    uint32_t magnitude = v < 0 ? static_cast<uint32_t>(-v) : static_cast<uint32_t>(v);
    size_t length = 3;  // sign, one digit, blank
    for (uint32_t rest = magnitude; rest >= 10; rest /= 10) ++length;
    char* at = line_ + used_ + length;
    *--at = ' ';
    do {
      *--at = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    *--at = v < 0 ? '-' : ' ';
    used_ += length;
    c_ += static_cast<int>(length);
  }
  // Blanks to the next zone: always a whole block of a zone's width is
  // stored, of which only the blanks needed count.
  void comma() {
    if (static_cast<size_t>(kPrintZoneWidth) > kRoom - used_) flush();
    const int n = kPrintZoneWidth - c_ % kPrintZoneWidth;
    std::memcpy(line_ + used_, kZoneBlanks, kPrintZoneWidth);
    used_ += static_cast<size_t>(n);
    c_ += n;
  }
  void end_line() {
    flush();
    target_.end_line();
    c_ = target_.column_count();
  }
  void flush() {
    if (used_ > 0) target_.write_plain(std::string_view(line_, used_));
    used_ = 0;
  }

 private:
  static constexpr size_t kRoom = 256;
  static constexpr char kZoneBlanks[kPrintZoneWidth + 1] = "              ";

  PrintTarget& target_;
  int c_;
  size_t used_ = 0;
  char line_[kRoom];
};

void print_plain_items(PrintTarget& target, const PrintItem* items, size_t count) {
  PlainLine line(target);
  for (const PrintItem* item = items; item != items + count; ++item) {
    if (item->is_number) {
      line.number(item->number);
    } else {
      line.text(item->text);
    }
    switch (item->sep) {
      case Sep::kSemicolon:
        break;
      case Sep::kEndLine:
        line.end_line();
        break;
      case Sep::kComma:
        line.comma();
        break;
    }
  }
  line.flush();
}

}  // namespace

void print_items(PrintTarget& target, const PrintItem* items, size_t count) {
  bool plain = target.line_width() == 0;
  for (size_t i = 0; i < count && plain; ++i) plain = items[i].is_number || is_plain(items[i].text);
  if (plain) return print_plain_items(target, items, count);
  for (size_t i = 0; i < count; ++i) {
    const PrintItem& item = items[i];
    if (item.is_number) {
      print_number(target, item.number, item.sep);
    } else {
      print_text(target, item.text, item.sep);
    }
  }
}

void print_text(PrintTarget& target, std::string_view text, Sep sep) {
  print_item(target, text, sep);
}

void print_number(PrintTarget& target, int16_t value, Sep sep) {
  char buffer[kLongestNumber];
  print_item(target, render_into(value, buffer), sep);
}

}  // namespace qor

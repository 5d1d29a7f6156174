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
// takes the item-by-item way.
bool is_plain(std::string_view text) {
  unsigned char low = 0xFF;
  for (unsigned char ch : text) low = ch < low ? ch : low;
  return low >= 32;
}

// A statement on a target of unlimited width whose every byte takes one
// column: no item is ever moved to a new line, and a comma always writes
// its blanks, so the line is laid out here and handed over in one write.
void print_plain_items(PrintTarget& target, const PrintItem* items, size_t count) {
  constexpr size_t kLineBuffer = 256;
  static constexpr std::string_view kZoneBlanks("              ");
  char line[kLineBuffer];
  size_t used = 0;
  int c = target.column_count();
  auto flush = [&] {
    if (used > 0) target.write_plain(std::string_view(line, used));
    used = 0;
  };
  auto put = [&](std::string_view bytes) {
    if (bytes.size() > kLineBuffer - used) flush();
    if (bytes.size() > kLineBuffer) {
      target.write_plain(bytes);
    } else {
      std::memcpy(line + used, bytes.data(), bytes.size());
      used += bytes.size();
    }
    c += static_cast<int>(bytes.size());
  };
  for (const PrintItem* item = items; item != items + count; ++item) {
    char number[kLongestNumber];
    put(item->is_number ? render_into(item->number, number) : item->text);
    switch (item->sep) {
      case Sep::kSemicolon:
        break;
      case Sep::kEndLine:
        flush();
        target.end_line();
        c = target.column_count();
        break;
      case Sep::kComma:
        put(kZoneBlanks.substr(0, static_cast<size_t>(kPrintZoneWidth - c % kPrintZoneWidth)));
        break;
    }
  }
  flush();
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

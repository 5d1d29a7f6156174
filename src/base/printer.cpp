#include "base/printer.h"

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

}  // namespace

void print_text(PrintTarget& target, std::string_view text, Sep sep) {
  print_item(target, text, sep);
}

void print_number(PrintTarget& target, int16_t value, Sep sep) {
  char buffer[kLongestNumber];
  print_item(target, render_into(value, buffer), sep);
}

}  // namespace qor

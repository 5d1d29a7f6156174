// The printer: texts and 16-bit integers, each followed by a separator,
// placed by print zones on the screen or in a text file.
//
//   integers   sign position ("-" or blank), digits, one trailing blank
//   fitting    (screen) an item that does not fit the rest of the line, or is
//              256 characters or longer, starts on the next row unless the
//              cursor is at column 1
//   comma      n = 14 - (c mod 14); n blanks when W - c >= n + 14, otherwise
//              (screen) the line ends unless the cursor is at column 1
//   end line   screen: next row, scrolling at row 24; file: CR LF
#ifndef QOR_BASE_PRINTER_H_
#define QOR_BASE_PRINTER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qor {

enum class Sep { kComma, kSemicolon, kEndLine };

constexpr int kPrintZoneWidth = 14;

// Where printed items go: the screen, or a text file.
class PrintTarget {
 public:
  virtual ~PrintTarget() = default;
  // c: the number of columns already used on the current line.
  virtual int column_count() const = 0;
  // W: 80 on the screen; 0 means unlimited (a file).
  virtual int line_width() const = 0;
  // Screen only: the cursor stands at column 1.
  virtual bool at_column_one() const = 0;
  virtual void write(std::string_view bytes) = 0;
  // The same as write() for bytes that are all of code 32 or above, each
  // taking one column; a target may count its columns faster for them.
  virtual void write_plain(std::string_view bytes) { write(bytes); }
  virtual void end_line() = 0;
};

// One item of a print statement: a text or a 16-bit integer, and the
// separator that follows it.
struct PrintItem {
  PrintItem(std::string_view item_text, Sep item_sep) : text(item_text), sep(item_sep) {}
  PrintItem(int16_t item_number, Sep item_sep)
      : number(item_number), is_number(true), sep(item_sep) {}

  std::string_view text;
  int16_t number = 0;
  bool is_number = false;
  Sep sep;
};

// " 5 ", "-12 ", " 0 ".
std::string render_int16(int16_t value);

void print_text(PrintTarget& target, std::string_view text, Sep sep = Sep::kEndLine);
void print_number(PrintTarget& target, int16_t value, Sep sep = Sep::kEndLine);
// A whole print statement, item by item: the same output as the same
// print_text and print_number calls in turn. On a target without a line
// width the statement is laid out in one piece when its texts hold only
// bytes of code 32 and above (a report line per settled record).
void print_items(PrintTarget& target, const PrintItem* items, size_t count);
inline void print_items(PrintTarget& target, std::initializer_list<PrintItem> items) {
  print_items(target, items.begin(), items.size());
}

}  // namespace qor

#endif  // QOR_BASE_PRINTER_H_

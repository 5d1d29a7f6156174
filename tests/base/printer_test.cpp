/*
 * Checks how text and number items are laid out in zones of 14 columns on two targets: a screen 80
 * columns wide and a file without a line width. The separator given with an item decides whether
 * the next one follows directly, moves to the next zone or starts a new line. The screen wraps and
 * scrolls where the file just goes on. The last tests hold print_items to the layout that the same
 * items get when printed singly.
 */
#include "base/printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace qor {
namespace {

using test::TestConsole;

// A text file target as the report uses it, kept in memory.
class StringTarget : public PrintTarget {
 public:
  int column_count() const override { return c_; }
  // Zero stands for no limit: with it, items are not moved to a new line for lack of room.
  int line_width() const override { return 0; }
  bool at_column_one() const override { return c_ == 0; }
  void write(std::string_view bytes) override {
    // c_ has to follow the bytes written, since zone padding is worked out from it. "ab\r\n" takes
    // it to 1, 2, 0 and leaves it at 0, because a line feed takes no column.
    for (char ch : bytes) {
      out += ch;
      if (ch == '\r')
        c_ = 0;
      else if (static_cast<unsigned char>(ch) >= 32)
        ++c_;
    }
  }
  void end_line() override { write("\r\n"); }
  std::string out;

 private:
  int c_ = 0;
};

// The sign place is a blank for zero and above, and one blank always follows the digits, so 5
// takes three columns.
TEST(RenderInt16, SignDigitsBlank) {
  EXPECT_EQ(render_int16(5), " 5 ");
  EXPECT_EQ(render_int16(-12), "-12 ");
  EXPECT_EQ(render_int16(0), " 0 ");
  EXPECT_EQ(render_int16(32767), " 32767 ");
  EXPECT_EQ(render_int16(-32768), "-32768 ");
}

TEST(ScreenPrinter, EchoLineZones) {
  TestConsole t;
  t.console.locate(20, 1);
  // Zones start at columns 1, 15, 29, 43 and 57. The 25 letters end at column 25, so the comma
  // adds 3 blanks; " 12 " then starts at 29 and its own trailing blank is one of the 11 before
  // column 43.
  t.console.print_text(std::string(25, 'N'), Sep::kComma);
  t.console.print_number(12, Sep::kComma);
  t.console.print_number(0, Sep::kComma);
  t.console.print_number(12, Sep::kEndLine);
  EXPECT_EQ(t.row(20), std::string(25, 'N') + std::string(3, ' ') + " 12" + std::string(11, ' ') +
                           " 0" + std::string(12, ' ') + " 12");
  EXPECT_EQ(t.console.screen().row(), 21);
  EXPECT_EQ(t.console.screen().col(), 1);
}

TEST(ScreenPrinter, CommaAfterColumn14WritesFullZone) {
  TestConsole t;
  // After 14 characters the cursor already stands at a zone start, column 15. The comma still
  // moves on a whole zone, to 29, so that it separates items even there.
  t.console.print_text(std::string(14, 'x'), Sep::kComma);
  t.console.print_text("y", Sep::kSemicolon);
  EXPECT_EQ(t.row(1), std::string(14, 'x') + std::string(14, ' ') + "y");
}

struct CommaCase {
  int start_col;
  int want_row;
  int want_col;
};

class CommaAtColumn : public ::testing::TestWithParam<CommaCase> {};

TEST_P(CommaAtColumn, MovesToZoneOrEndsLine) {
  TestConsole t;
  t.console.locate(5, 1);
  // Printing start_col - 1 letters from column 1 puts the cursor at start_col just before the
  // comma acts.
  t.console.print_text(std::string(GetParam().start_col - 1, 'a'), Sep::kComma);
  EXPECT_EQ(t.console.screen().row(), GetParam().want_row);
  EXPECT_EQ(t.console.screen().col(), GetParam().want_col);
}

// From column 56 the comma still reaches the zone at 57. From 57 on, the next zone would start at
// 71 with only 10 columns left, so the line ends instead. With 80 letters the row is already full,
// and the comma must not skip a second row.
INSTANTIATE_TEST_SUITE_P(Zones, CommaAtColumn,
                         ::testing::Values(CommaCase{56, 5, 57}, CommaCase{57, 6, 1},
                                           CommaCase{71, 6, 1}, CommaCase{2, 5, 15},
                                           CommaCase{81, 6, 1}));

TEST(ScreenPrinter, FittingMovesItemToNextRow) {
  TestConsole t;
  t.console.locate(3, 60);
  // Thirty characters from column 60 would run past column 80, so the whole item moves down
  // instead of being split. From column 1 it stays on its row.
  t.console.print_text(std::string(30, 'z'), Sep::kSemicolon);
  EXPECT_EQ(t.row(3), "");
  EXPECT_EQ(t.row(4), std::string(30, 'z'));
  t.console.locate(7, 1);
  t.console.print_text(std::string(30, 'q'), Sep::kSemicolon);
  EXPECT_EQ(t.row(7), std::string(30, 'q'));
}

TEST(ScreenPrinter, LongTextWrapsAtColumn80) {
  TestConsole t;
  t.console.locate(14, 1);
  // A text longer than a row cannot be helped by moving it, so it is split at column 80. The
  // default separator then ends the line, which takes the cursor from row 15 to 16.
  t.console.print_text(std::string(80, 'a') + "bc");
  EXPECT_EQ(t.row(14), std::string(80, 'a'));
  EXPECT_EQ(t.row(15), "bc");
  EXPECT_EQ(t.console.screen().row(), 16);
}

TEST(ScreenPrinter, ExactlyEightyThenEndLineMovesOneRow) {
  TestConsole t;
  t.console.locate(10, 1);
  t.console.print_text(std::string(80, 'a'));
  // Filling column 80 and ending the line together count as one move; two would leave row 11
  // blank.
  EXPECT_EQ(t.console.screen().row(), 11);
  EXPECT_EQ(t.console.screen().col(), 1);
}

TEST(ScreenPrinter, SeventyNineBlanksFit) {
  TestConsole t;
  t.console.write_row(16, std::string(80, 'x'));
  t.console.clear_status_row(16, 16);
  // Column 80 keeps its old character: only 79 blanks are written, so the cursor does not run past
  // the row.
  EXPECT_EQ(t.row(16), std::string(79, ' ') + "x");
  EXPECT_EQ(t.console.screen().row(), 16);
  EXPECT_EQ(t.console.screen().col(), 1);
}

TEST(ScreenPrinter, EndLineOnRow24Scrolls) {
  TestConsole t;
  t.console.write_row(1, "first");
  t.console.write_row(2, "second");
  // Ending the line on row 24 scrolls the rows up by one: "first" is lost, "last" lands on row 23
  // and the cursor stays on the emptied row 24.
  t.console.write_row(24, "last");
  EXPECT_EQ(t.row(1), "second");
  EXPECT_EQ(t.row(23), "last");
  EXPECT_EQ(t.row(24), "");
  EXPECT_EQ(t.console.screen().row(), 24);
}

TEST(ScreenPrinter, ControlBytesTakeOneCellEach) {
  TestConsole t;
  t.console.print_text(std::string("a\x1b[2Jb\r\n", 8));
  // The escape sequence and the line end are stored as plain cells, so text from a file cannot
  // clear the screen or move the cursor.
  EXPECT_EQ(t.row(1), std::string("a\x1b[2Jb\r\n", 8));
}

TEST(ReportHeading, FileZonesAndCrLf) {
  StringTarget f;
  // The first text is 33 columns wide, so "Total" starts at 43, "Uncredited" at 57 and "Credited"
  // at 71, a zone the file target does use.
  print_text(f, "User                User         ", Sep::kComma);
  print_text(f, "Total", Sep::kComma);
  print_text(f, "Uncredited", Sep::kComma);
  print_text(f, "Credited", Sep::kEndLine);
  std::string want = "User                User         " + std::string(9, ' ') + "Total" +
                     std::string(9, ' ') + "Uncredited" + std::string(4, ' ') + "Credited\r\n";
  EXPECT_EQ(f.out, want);
}

TEST(ReportHeading, OnScreenCreditedGoesToNextRow) {
  TestConsole t;
  t.console.print_text("User                User         ", Sep::kComma);
  t.console.print_text("Total", Sep::kComma);
  // This text ends at column 66, and a comma past column 56 ends the line on the screen.
  t.console.print_text("Uncredited", Sep::kComma);
  t.console.print_text("Credited", Sep::kEndLine);
  EXPECT_EQ(t.row(1), "User                User         " + std::string(9, ' ') + "Total" +
                          std::string(9, ' ') + "Uncredited");
  EXPECT_EQ(t.row(2), "Credited");
}

TEST(FilePrinter, ItemsNeverStartNewLine) {
  StringTarget f;
  for (int i = 0; i < 10; ++i) print_text(f, std::string(30, 'x'), Sep::kComma);
  EXPECT_EQ(f.out.find('\n'), std::string::npos);
  // Zones go on past column 71: ten items of 30 fill 10 * 42 columns.
  EXPECT_EQ(f.out.size(), 420u);
}

// A whole statement printed at once lays its items out as the same items
// printed one by one: on a file target from any starting column, with texts
// that hold control bytes or a carriage return, texts longer than a line
// buffer, and more than one line in a statement; and on the screen.
struct StatementCase {
  const char* what;
  std::string lead;  // printed before the statement, ended by a semicolon
  std::vector<PrintItem> items;
};

std::vector<StatementCase> statement_cases() {
  static const std::string name = "JOHN DOE" + std::string(17, ' ');
  // These are 25 bytes but only 24 columns on StringTarget, so a layout that measured text by its
  // byte count would pad wrongly.
  static const std::string bell_name = "BELL\x07" + std::string(20, 'B');
  static const std::string cr_name = "CARRIAGE\rRETURN" + std::string(10, 'C');
  static const std::string long_text(300, 'L');
  static const std::string thirty(30, 't');
  // A PrintItem views its text: every text outlives the cases.
  static const std::string full_zone(14, 'x');
  std::vector<StatementCase> cases = {
      {"report line",
       "",
       {{int16_t{2}, Sep::kComma},
        {name, Sep::kComma},
        {int16_t{67}, Sep::kComma},
        {int16_t{7}, Sep::kComma},
        {int16_t{60}, Sep::kEndLine}}},
      {"mid-line start, semicolons",
       "abcde",
       {{int16_t{-32768}, Sep::kSemicolon}, {"x", Sep::kComma}, {int16_t{32767}, Sep::kComma}}},
      {"control byte in a text", "", {{bell_name, Sep::kComma}, {int16_t{5}, Sep::kEndLine}}},
      {"carriage return in a text",
       "zz",
       {{cr_name, Sep::kComma}, {int16_t{-1}, Sep::kComma}, {"end", Sep::kEndLine}}},
      {"text longer than a line buffer",
       "q",
       {{long_text, Sep::kComma}, {int16_t{0}, Sep::kComma}, {long_text, Sep::kEndLine}}},
      {"two lines in one statement",
       "",
       {{"a", Sep::kEndLine}, {"b", Sep::kComma}, {int16_t{-12}, Sep::kEndLine}}},
      {"empty text and a full zone",
       "",
       {{"", Sep::kComma}, {full_zone, Sep::kComma}, {"y", Sep::kSemicolon}}},
  };
  StatementCase many{"many zones", "", {}};
  // On the screen two of these fit a row, at columns 1-30 and 43-72, and the comma at 73 ends it.
  // On a file they make one line of 20 * 42 = 840 columns before the number.
  for (int i = 0; i < 20; ++i) many.items.push_back({thirty, Sep::kComma});
  many.items.push_back({int16_t{9}, Sep::kEndLine});
  cases.push_back(many);
  return cases;
}

void print_one_by_one(PrintTarget& target, const std::vector<PrintItem>& items) {
  for (const PrintItem& item : items) {
    if (item.is_number)
      print_number(target, item.number, item.sep);
    else
      print_text(target, item.text, item.sep);
  }
}

TEST(PrintStatement, FileLayoutIsTheItemByItemLayout) {
  for (const StatementCase& c : statement_cases()) {
    SCOPED_TRACE(c.what);
    StringTarget whole, single;
    print_text(whole, c.lead, Sep::kSemicolon);
    print_text(single, c.lead, Sep::kSemicolon);
    print_items(whole, c.items.data(), c.items.size());
    print_one_by_one(single, c.items);
    EXPECT_EQ(whole.out, single.out);
    // The column must agree too, or the next statement on the same line would be padded
    // differently although the bytes so far match.
    EXPECT_EQ(whole.column_count(), single.column_count());
  }
}

TEST(PrintStatement, ScreenLayoutIsTheItemByItemLayout) {
  for (const StatementCase& c : statement_cases()) {
    SCOPED_TRACE(c.what);
    TestConsole whole, single;
    for (TestConsole* t : {&whole, &single}) {
      t->console.locate(10, 1);
      t->console.print_text(c.lead, Sep::kSemicolon);
    }
    print_items(whole.console, c.items.data(), c.items.size());
    print_one_by_one(single.console, c.items);
    for (int r = 1; r <= kScreenRows; ++r) EXPECT_EQ(whole.row(r), single.row(r)) << "row " << r;
    EXPECT_EQ(whole.console.screen().row(), single.console.screen().row());
    EXPECT_EQ(whole.console.screen().col(), single.console.screen().col());
  }
}

TEST(PrintStatement, ReportLineColumns) {
  StringTarget f;
  // The name is a temporary string that its item only views; it lives until this call is over, so
  // the items must not be kept any longer.
  print_items(f, {{int16_t{2}, Sep::kComma},
                  {"JOHN DOE" + std::string(17, ' '), Sep::kComma},
                  {int16_t{67}, Sep::kComma},
                  {int16_t{7}, Sep::kComma},
                  {int16_t{60}, Sep::kEndLine}});
  // Number at columns 1-3, name 15-39, 67 at 43-46, 7 at 57-59, 60 at 71-74.
  EXPECT_EQ(f.out, " 2 " + std::string(11, ' ') + "JOHN DOE" + std::string(17, ' ') +
                       std::string(3, ' ') + " 67 " + std::string(10, ' ') + " 7 " +
                       std::string(11, ' ') + " 60 \r\n");
}

}  // namespace
}  // namespace qor

#include "console/console.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace qor {
namespace {

using test::TestConsole;

// A status line shown in one step leaves every cell and the cursor as the
// blanking of its row followed by the printed text: on rows that scroll and
// rows that do not, with texts that fit the blanked columns, fill column 80
// or run past the row, and with the cursor anywhere before.
TEST(ShowStatus, SameScreenAsBlankingThenPrinting) {
  const std::string texts[] = {"",
                               "Updating User:" + std::string(25, 'N'),
                               std::string(79, 'a'),
                               std::string(80, 'b'),
                               std::string(100, 'c'),
                               std::string("ctl\r\n\x07", 6)};
  for (int row : {1, 20, 23, 24, 25}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE("row " + std::to_string(row) + ", " + std::to_string(text.size()) + " bytes");
      TestConsole once, twice;
      for (TestConsole* t : {&once, &twice}) {
        for (int r = 1; r <= kScreenRows; ++r) t->console.write_row(r, std::string(80, 'x'));
        t->console.locate(3, 40);
      }
      once.console.show_status(row, text);
      twice.console.clear_status_row(row, row);
      twice.console.print_text(text);
      for (int r = 1; r <= kScreenRows; ++r) {
        EXPECT_EQ(once.console.screen().row_bytes(r), twice.console.screen().row_bytes(r))
            << "row " << r;
      }
      EXPECT_EQ(once.console.screen().row(), twice.console.screen().row());
      EXPECT_EQ(once.console.screen().col(), twice.console.screen().col());
    }
  }
}

// The display hears of the change: a terminal draws the status line.
TEST(ShowStatus, DisplayIsUpdated) {
  TestConsole t;
  const int before = t.display.updates;
  t.console.show_status(20, "Make usr.rec: x*");
  EXPECT_GT(t.display.updates, before);
}

}  // namespace
}  // namespace qor

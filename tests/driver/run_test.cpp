// Whole runs through the driver with a scripted keyboard and a recording
// display, in a temporary board directory.
#include "driver/run.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "console/console.h"
#include "support/memory_store.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::FakeDisplay;
using test::FakeKeyboard;
using test::TempDir;

class RunTest : public ::testing::Test {
 protected:
  // Keeps the final screen the display was given.
  class FinalScreen : public FakeDisplay {
   public:
    void finish(const Screen& screen) override {
      FakeDisplay::finish(screen);
      final = screen;
    }
    Screen final;
  };

  int run(bool interactive = false) {
    Platform platform{display, keyboard, interactive, {}};
    return run_qor(platform);
  }
  std::string row(int r) const { return test::rstrip(display.final.row_bytes(r)); }

  TempDir dir{true};
  FinalScreen display;
  FakeKeyboard keyboard;
};

// The line with its trailing "XXXX:XXXX" location masked, when it has one.
std::string without_address(const std::string& line) {
  if (line.size() < 9) return line;
  const std::string tail = line.substr(line.size() - 9);
  for (size_t i = 0; i < tail.size(); ++i) {
    const char ch = tail[i];
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F');
    if (i == 4 ? ch != ':' : !hex) return line;
  }
  return line.substr(0, line.size() - 9) + "XXXX:XXXX";
}

TEST_F(RunTest, BannerRows) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(row(1), std::string(24, ' ') + "\xDA" + std::string(30, '\xC4') + "\xBF");
  EXPECT_EQ(row(2), std::string(24, ' ') + "\xB3" + std::string(11, ' ') + "Quorvane" +
                        std::string(11, ' ') + "\xB3");
  EXPECT_EQ(row(3), std::string(24, ' ') + "\xB3" + std::string(9, ' ') + "Version 3.20" +
                        std::string(9, ' ') + "\xB3");
  EXPECT_EQ(row(4), std::string(24, ' ') + "\xC0" + std::string(30, '\xC4') + "\xD9");
  EXPECT_EQ(row(5).size(), 26u + 28u);
  EXPECT_EQ(row(6), std::string(28, ' ') + "\xC9" + std::string(22, '\xCD') + "\xBB");
  for (int r = 7; r <= 10; ++r) {
    std::string line = display.final.row_bytes(r);
    EXPECT_EQ(line.substr(0, 29), std::string(28, ' ') + "\xBA") << r;
    EXPECT_EQ(line.substr(51, 1), "\xBA") << r;
  }
  EXPECT_EQ(row(11), std::string(28, ' ') + "\xC8" + std::string(22, '\xCD') + "\xBC");
}

TEST_F(RunTest, MissingConfigurationStopsInOrder) {
  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(row(12), "Please check your configuration, and Re-read the QOR documentation.");
  EXPECT_EQ(row(13), "Your QOR.CFG file seems to be missing...");
  EXPECT_FALSE(test::path_exists("msgact.ism"));
  EXPECT_EQ(keyboard.key_waits, 0);
  EXPECT_EQ(display.finishes, 1);
}

TEST_F(RunTest, MessagesPerCreditOverflowEndsBeforeTheStoreExists) {
  test::write_file("qor.cfg", "CALLER\r\n1\r\n32768\r\nUSERS\r\n\r\n");
  EXPECT_EQ(run(), kExitUnhandledError);
  EXPECT_EQ(without_address(row(13)), "Overflow in module QOR320   at address XXXX:XXXX");
  EXPECT_FALSE(test::path_exists("msgact.ism"));
}

TEST_F(RunTest, MessagesPerCreditBelowOneIsRefused) {
  test::write_file("qor.cfg", "CALLER\r\n1\r\n0\r\nUSERS\r\n\r\n");
  EXPECT_EQ(run(), kExitUnhandledError);
  EXPECT_EQ(row(12), "Messages per credit on line 3 of QOR.CFG must be 1 or more.");
  EXPECT_EQ(without_address(row(14)),
            "Illegal function call in module QOR320   at address XXXX:XXXX");
  EXPECT_FALSE(test::path_exists("msgact.ism"));
}

TEST_F(RunTest, UnhandledErrorWaitsForAKeyOnlyWhenInteractive) {
  test::write_file("qor.cfg", "CALLER\r\n1\r\n-1\r\nUSERS\r\n\r\n");
  EXPECT_EQ(run(true), kExitUnhandledError);
  EXPECT_EQ(row(15), "Hit any key to return to system");
  EXPECT_EQ(keyboard.key_waits, 1);
  EXPECT_GE(keyboard.discards, 1);
  EXPECT_EQ(display.final.row(), 16);
  EXPECT_EQ(display.final.col(), 1);
}

TEST_F(RunTest, UnhandledErrorFromTheStoreClosesIt) {
  test::write_file("qor.cfg", "CALLER\r\n1\r\n10\r\nUSERS\r\n\r\n");
  Platform platform{display, keyboard, false, [] {
                      struct FailingStore : test::MemoryStore {
                        void open_table(const std::string&, const std::string&,
                                        const Layout&) override {
                          throw QorError(ErrorCode::kDatabaseNeedsRepair);
                        }
                      };
                      return std::unique_ptr<TableStore>(new FailingStore);
                    }};
  EXPECT_EQ(run_qor(platform), kExitUnhandledError);
  EXPECT_EQ(row(13), "Opening MSGACT.ISM....");
  // The cursor stood at row 14, column 1: the message goes one row lower.
  EXPECT_EQ(row(14), "");
  EXPECT_EQ(without_address(row(15)),
            "Database needs repair in module QOR320   at address XXXX:XXXX");
}

}  // namespace
}  // namespace qor

/*
 * Checks how qor.cfg is read: five plain lines first, then marker and value entries that fill the
 * scan and skip lists. A missing or short file prints a message and gives no Config, while an
 * unreadable file or a marker without its value throws QorError. Surplus entries only warn. The
 * fixture writes the file into a fresh directory and checks both the returned Config and the rows
 * printed from row 12 on.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "fileutil/text_input.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::TempDir;
using test::TestConsole;
using test::write_file;
using namespace std::string_literals;

// A valid head with nothing after it, so that tests can append just the entries they are about.
const std::string kFiveLines = "CALLER\r\n2\r\n25\r\nC:\\BBS\\USERS\r\nreport.txt\r\n";

const char* const kScanWarning[] = {
    "Maximum number of strings to scan for is 50 - You have attempted",
    "to enter more than that.  Please check your configuration, and",
    "Re-read the QOR documentation.",
    "Processing continues with the first 50",
};
const char* const kSkipWarning[] = {
    "Maximum number of conferences to skip is 50 - You have attempted",
    "to enter more than that.  Please check your configuration, and",
    "Re-read the QOR documentation.",
    "Processing continues with the first 50",
};

// Each test runs in a fresh current directory with the cursor on row 12,
// where the banner leaves it.
class ReadConfiguration : public ::testing::Test {
 protected:
  ReadConfiguration() { tc.console.locate(12, 1); }

  std::optional<Config> read(const std::string& content) {
    // The name is relative, so this works only while the temporary directory is the current one.
    write_file("qor.cfg", content);
    return read_configuration(tc.console);
  }

  TempDir dir{true};
  TestConsole tc;
};

TEST_F(ReadConfiguration, MissingFilePrintsTwoTexts) {
  EXPECT_FALSE(read_configuration(tc.console).has_value());
  EXPECT_EQ(tc.row(12), "Please check your configuration, and Re-read the QOR documentation.");
  EXPECT_EQ(tc.row(13), "Your QOR.CFG file seems to be missing...");
  EXPECT_EQ(tc.console.screen().row(), 14);
  EXPECT_EQ(tc.console.screen().col(), 1);
}

TEST_F(ReadConfiguration, DirectoryNamedLikeTheFileIsMissing) {
  // A directory can be opened for reading on POSIX systems, so a successful open alone does not
  // prove that there is a file to read.
  ASSERT_EQ(::mkdir("qor.cfg", 0700), 0);
  EXPECT_FALSE(read_configuration(tc.console).has_value());
  EXPECT_EQ(tc.row(13), "Your QOR.CFG file seems to be missing...");
}

TEST_F(ReadConfiguration, FiveLinesExactlyAsRead) {
  // Blanks around the text survive, and the two counts stay as text, to be converted later. The
  // empty fifth line still counts as a line.
  auto config = read("  caller \r\n 1\r\n2.5\r\nusers\r\n\r\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->log_path, "  caller ");
  EXPECT_EQ(config->node_count_text, " 1");
  EXPECT_EQ(config->messages_per_credit_text, "2.5");
  EXPECT_EQ(config->users_path, "users");
  EXPECT_EQ(config->report_path, "");
  EXPECT_TRUE(config->scan_strings.empty());
  EXPECT_TRUE(config->skip_conferences.empty());
  EXPECT_EQ(config->scan_strings.size(), 0u);
  EXPECT_EQ(config->skip_conferences.size(), 0u);
  EXPECT_EQ(tc.row(12), "");
}

TEST_F(ReadConfiguration, ShortFilesStopInOrder) {
  const std::string shorts[] = {
      "",
      "a\r\nb\r\nc\r\nd\r\n",
      "a\nb\nc\nd\ne\nO\nx\n",  // line feeds only: one line
      "a\r\nb\r\n\x1a"
      "c\r\nd\r\ne\r\n",
  };
  for (const std::string& content : shorts) {
    // Each content gets its own console, or the message of the round before would already stand on
    // row 12.
    TestConsole console;
    console.console.locate(12, 1);
    write_file("qor.cfg", content);
    EXPECT_FALSE(read_configuration(console.console).has_value()) << content;
    EXPECT_EQ(console.row(12), "Abnormal End of QOR.CFG file, re-read the documentation!");
    EXPECT_EQ(console.row(13), "");
  }
}

TEST_F(ReadConfiguration, NulAfterFourLinesIsAnEmptyFifthLine) {
  // The s suffix keeps the NUL in the string; a plain literal would end before it. That one byte
  // is enough to make a fifth line, where the same four lines alone are an abnormal end.
  auto config = read("a\r\nb\r\nc\r\nd\r\n\0"s);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->report_path, "");
}

TEST_F(ReadConfiguration, EntriesOfBothKinds) {
  // Markers match in either case, and a value may follow a comma or stand on the next line. Z is
  // not a marker and uses up only itself, so the O after it takes "Read mail". In "O,Left,X" the O
  // takes "Left" and X takes the next line. Blanks around a plain value go; quotes keep blanks,
  // commas and even a line end.
  auto config = read(kFiveLines +
                     "o,Message left\r\n"
                     "x,private\r\n"
                     "O   \r\n  Left a message  \r\n"
                     "Z,O\r\nRead mail\r\n"
                     "O,Left,X\r\nsysop Only\r\n"
                     "\r\n"
                     "OX,ignored\r\n"
                     "O1,also\r\n"
                     "O,\"  quoted, with comma  \"\r\n"
                     "X,\"a\r\nb\"\r\n");
  ASSERT_TRUE(config);
  // "ignored" and "also" are read as markers and mark nothing.
  std::vector<std::string> scans = {"Message left", "Left a message", "Read mail", "Left",
                                    "  quoted, with comma  "};
  std::vector<std::string> skips = {"PRIVATE", "SYSOP ONLY", "A\r\nB"};
  EXPECT_EQ(config->scan_strings, scans);
  EXPECT_EQ(config->skip_conferences, skips);
  EXPECT_EQ(config->scan_strings.size(), 5u);
  EXPECT_EQ(config->skip_conferences.size(), 3u);
  EXPECT_EQ(tc.row(12), "");
}

TEST_F(ReadConfiguration, SkipValuesUpperCasedAtoZOnly) {
  auto config = read(kFiveLines + "X,conf-\xe4\x81 z9\r\n");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->skip_conferences.size(), 1u);
  // Bytes from 128 up pass unchanged, as there is no case rule for them here.
  EXPECT_EQ(config->skip_conferences[0], "CONF-\xe4\x81 Z9");
}

TEST_F(ReadConfiguration, FiftyTwoScanEntriesWarnTwice) {
  std::string content = kFiveLines;
  // Entries 51 and 52 are over the limit, and each prints the four lines again: rows 12-15 and
  // 16-19, with row 20 left blank.
  for (int i = 1; i <= 52; ++i) content += "O,text " + std::to_string(i) + "\r\n";
  content += "X,conf\r\n";
  auto config = read(content);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->scan_strings.size(), 50u);
  EXPECT_EQ(config->scan_strings.front(), "text 1");
  EXPECT_EQ(config->scan_strings.back(), "text 50");
  EXPECT_EQ(config->scan_strings.size(), 50u);
  // The X entry stands after the surplus ones, so reading must go on past them, and the two lists
  // have separate limits.
  EXPECT_EQ(config->skip_conferences.size(), 1u);
  for (int warning = 0; warning < 2; ++warning) {
    for (int line = 0; line < 4; ++line) {
      EXPECT_EQ(tc.row(12 + warning * 4 + line), kScanWarning[line]);
    }
  }
  EXPECT_EQ(tc.row(20), "");
}

TEST_F(ReadConfiguration, FiftyOneSkipEntriesWarnOnce) {
  std::string content = kFiveLines;
  for (int i = 1; i <= 51; ++i) content += "X,c" + std::to_string(i) + "\r\n";
  auto config = read(content);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->skip_conferences.size(), 50u);
  // Entry 51 is dropped, not put in place of an older one; the values are stored in upper case.
  EXPECT_EQ(config->skip_conferences.back(), "C50");
  for (int line = 0; line < 4; ++line) EXPECT_EQ(tc.row(12 + line), kSkipWarning[line]);
  EXPECT_EQ(tc.row(16), "");
}

TEST_F(ReadConfiguration, MarkerWithoutValueIsInputPastEnd) {
  // The marker is the last thing in each tail, with or without a line end or comma, so no value
  // can be read for it.
  for (const char* tail : {"O", "O\r\n", "x,"}) {
    write_file("qor.cfg", kFiveLines + tail);
    try {
      read_configuration(tc.console);
      // ADD_FAILURE lets the loop go on to the other tails, where FAIL would leave the test.
      ADD_FAILURE() << "no error for " << tail;
    } catch (const QorError& e) {
      EXPECT_EQ(e.code(), ErrorCode::kInputPastEndOfFile);
    }
  }
}

TEST_F(ReadConfiguration, CtrlZEndsTheEntries) {
  auto config = read(kFiveLines +
                     "O,one\r\n\x1a"
                     "O,two\r\n");
  ASSERT_TRUE(config);
  // Ctrl-Z acts as the end of the file, so "O,two" is not read although its bytes are there.
  EXPECT_EQ(config->scan_strings, std::vector<std::string>{"one"});
}

TEST_F(ReadConfiguration, CtrlZRightAfterLineFive) {
  // The five lines are complete before the Ctrl-Z, so this is a valid configuration without
  // entries, and the lone O behind it raises no error.
  auto config = read(kFiveLines +
                     "\x1a"
                     "O\r\n");
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->scan_strings.empty());
}

TEST_F(ReadConfiguration, UnreadableFileRaises) {
  // Root can open a file of mode 0, so the expected error would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "read permission is not enforced for root";
  write_file("qor.cfg", kFiveLines);
  ASSERT_EQ(::chmod("qor.cfg", 0), 0);
  try {
    read_configuration(tc.console);
    FAIL() << "no error";
  } catch (const QorError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kPermissionDenied);
  }
}

TEST(ParseConfiguration, FromText) {
  TestConsole tc;
  TextInput in;
  // The last entry has no line end, and its value still counts.
  in.open_text(kFiveLines + "O,x");
  auto config = parse_configuration(in, tc.console);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->log_path, "CALLER");
  EXPECT_EQ(config->users_path, "C:\\BBS\\USERS");
  EXPECT_EQ(config->scan_strings, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace qor

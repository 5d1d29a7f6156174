/*
 * Runs the whole first pass over small caller logs and checks what it leaves behind: table rows,
 * console rows 13, 18 and 20, the pauses taken and the list of logs read. The fixture opens the
 * activity table on a fresh store, a test writes its log files and adjusts config_, then run()
 * does the pass and rows() reads the table back. Files must be written before run(), since a log
 * that is absent then is skipped. The suite runs on an in-memory and an SQLite store, and both
 * must give the same results.
 */
#include "logpass/caller_log_pass.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/counted_logs.h"
#include "base/error.h"
#include "config/config.h"
#include "support/memory_store.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::crlf_lines;

constexpr char kTitle[] = "              First Pass - QOR ISAM table update from callers logs";

struct NameCase {
  std::string log_path;
  std::string node_count_text;
  int16_t node;
  std::string name;
};

TEST(CallerLogName, FollowsLineTwoByteForByte) {
  // The number is left off only when the count text is exactly "1", so "01", "1.0" and "1 " all
  // append it. Trailing blanks of the path go only in that unnumbered form: "CALLER   " gives
  // "CALLER" for "1" but "CALLER   1" for "2". Leading blanks stay.
  const NameCase cases[] = {
      {"CALLER", "1", 1, "CALLER"},
      {"CALLER", "3", 1, "CALLER1"},
      {"CALLER", "3", 3, "CALLER3"},
      {"CALLER", "12", 12, "CALLER12"},
      {"CALLER", "01", 1, "CALLER1"},
      {"CALLER", "1.0", 1, "CALLER1"},
      {"CALLER", " 1", 1, "CALLER1"},
      {"CALLER", "1 ", 1, "CALLER1"},
      {"CALLER   ", "1", 1, "CALLER"},
      {"CALLER   ", "2", 1, "CALLER   1"},
      {"  CALLER", "1", 1, "  CALLER"},
      {"", "1", 1, ""},
      {"   ", "1", 1, ""},
      {"LOGS/NODE", "2", 2, "LOGS/NODE2"},
  };
  for (const NameCase& c : cases) {
    Config config;
    config.log_path = c.log_path;
    config.node_count_text = c.node_count_text;
    EXPECT_EQ(caller_log_name(config, c.node), c.name)
        << "'" << c.log_path << "' '" << c.node_count_text << "' node " << c.node;
  }
}

struct StoreKind {
  const char* label;
  std::function<std::unique_ptr<TableStore>()> make;
};

void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.label; }

class CallerLogPassTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    try {
      store_ = GetParam().make();
    } catch (const QorError&) {
      // A store that cannot be made is a fault, never a reason to skip.
      FAIL() << GetParam().label << " store could not be made";
    }
    open_activity_table(tc_.console, *store_);
    config_.log_path = "CALLER";
    config_.node_count_text = "2";
    config_.scan_strings = {"left a message", "up?oad"};
    config_.skip_conferences = {"PRIVATE"};
  }

  void TearDown() override {
    // Null when make() threw: GoogleTest skips the test body after a fatal failure in SetUp but
    // still calls TearDown.
    if (store_) store_->close_table();
  }

  // node_count says how many logs to look for, while config_.node_count_text shapes their names.
  // They are separate inputs: the test without nodes leaves the text at "2" and passes 0.
  std::vector<CountedLog> run(int16_t node_count) {
    return run_caller_log_pass(config_, node_count, *store_, tc_.console);
  }

  // TOTLMSGS, CRMSGS, UNCRMSGS of every row, by NAME with blanks dropped.
  std::map<std::string, std::vector<int32_t>> rows() {
    std::map<std::string, std::vector<int32_t>> out;
    // Stepping back from the first row puts the cursor before it, so that the first move_next of
    // the loop lands on that row and not on the second.
    store_->move_first();
    store_->move_previous();
    for (store_->move_next(); !store_->at_end(); store_->move_next()) {
      ActivityImage image;
      store_->retrieve_record(image.data());
      ActivityRecord r = decode_activity(image);
      EXPECT_EQ(r.flag, ' ') << r.name;
      out[test::rstrip(r.name)] = {r.totlmsgs, r.crmsgs, r.uncrmsgs};
    }
    return out;
  }

  // Declared first, so it is created before the other members and destroyed after them, the store
  // included.
  test::TempDir dir_{true};
  test::TestConsole tc_;
  Config config_;
  std::unique_ptr<TableStore> store_;
};

TEST_P(CallerLogPassTest, CarriesTheCallerFromOneLogToTheNext) {
  // ANN LEE earns two here, the message and the upload. The download matches no scan text, and the
  // upload after "Off" still counts because the end of a session does not clear the caller.
  test::write_file("CALLER1", crlf_lines({
                                  "*********************************",
                                  "(1) ANN LEE (TOWN) 10:00",
                                  "     Left a message to ALL",
                                  "     Downloaded FILE.ZIP",
                                  "(1) ANN LEE Off at 10:20",
                                  "     UPLOAD of a file",
                              }));
  // Two event lines come before any session line: the PRIVATE one is excluded, the other brings
  // ANN LEE to 3. The "(1)" further down is not this node's "(2)", so that name keeps its leading
  // blank and gets a row of its own.
  test::write_file("CALLER2", crlf_lines({
                                  "     left a MESSAGE in PRIVATE",
                                  "     left a message in Main",
                                  "(1) ANN LEE (TOWN) other node",
                                  "     left a message",
                                  "(2) BOB KAY (CITY) 11:00",
                                  "     left a message",
                                  "(2) BOB KAY Off at 11:30",
                              }));
  run(2);
  auto got = rows();
  EXPECT_EQ(got.size(), 3u);
  // The head of node 2's log still counts for the caller of node 1.
  EXPECT_EQ(got["ANN LEE"], (std::vector<int32_t>{3, 0, 3}));
  // Node 1's marker in node 2's log: three bytes dropped, the blank stays.
  EXPECT_EQ(got[" ANN LEE"], (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(got["BOB KAY"], (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(tc_.row(13), kTitle);
  EXPECT_EQ(tc_.row(18), "");
  // Row 20 keeps the last counted event, BOB KAY's. The numbers take the print zones at columns
  // 29, 43 and 57, with a blank in the sign's place.
  std::string echo = "BOB KAY";
  echo.resize(28, ' ');
  echo += " 1";
  echo.resize(42, ' ');
  echo += " 0";
  echo.resize(56, ' ');
  echo += " 1";
  EXPECT_EQ(tc_.row(20), echo);
  EXPECT_TRUE(tc_.keyboard.pauses.empty());
}

TEST_P(CallerLogPassTest, MissingLogIsReportedAndPassedOver) {
  test::write_file("CALLER1", crlf_lines({"(1) ANN LEE (TOWN) 10:00", "     left a message"}));
  // The caller survives the gap left by node 2: the first line here belongs to ANN LEE and brings
  // that row to 2.
  test::write_file("CALLER3", crlf_lines({"     left a message", "(3) BOB KAY (CITY) 11:00",
                                          "     left a message"}));
  config_.node_count_text = "3";
  const std::vector<CountedLog> counted = run(3);
  // The record of the logs read: none for the missing one.
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0].node, 1);
  EXPECT_EQ(counted[0].name, "CALLER1");
  EXPECT_EQ(counted[1].node, 3);
  EXPECT_EQ(counted[1].size, test::read_file("CALLER3").size());
  EXPECT_EQ(tc_.row(18), "              Logfile CALLER2 - Not found.  Skipping...");
  EXPECT_EQ(tc_.keyboard.pauses, std::vector<int>{5});
  EXPECT_EQ(tc_.row(13), kTitle);
  auto got = rows();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["ANN LEE"], (std::vector<int32_t>{2, 0, 2}));
  EXPECT_EQ(got["BOB KAY"], (std::vector<int32_t>{1, 0, 1}));
  EXPECT_FALSE(test::path_exists("CALLER2"));  // never created
}

TEST_P(CallerLogPassTest, EveryMissingLogOverwritesRowEighteen) {
  config_.node_count_text = "12";
  // The one log that exists out of twelve. It is empty, but finding it is enough to put the title
  // on row 13, and the other eleven cause a pause each.
  test::write_file("CALLER11", "");
  run(12);
  EXPECT_EQ(tc_.row(18), "              Logfile CALLER12 - Not found.  Skipping...");
  EXPECT_EQ(tc_.keyboard.pauses, std::vector<int>(11, 5));
  EXPECT_EQ(tc_.row(13), kTitle);
}

TEST_P(CallerLogPassTest, SingleLogNamedByLineOneWithoutTrailingBlanks) {
  config_.log_path = "CALLERS.LOG   ";
  config_.node_count_text = "1";
  test::write_file("CALLERS.LOG", crlf_lines({"(1) ANN LEE (TOWN)", "     left a message"}));
  // The name that appending the number would give; reading it would show as a WRONG LOG row.
  test::write_file("CALLERS.LOG   1", crlf_lines({"(1) WRONG LOG (TOWN)", "     left a message"}));
  run(1);
  auto got = rows();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got["ANN LEE"], (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(tc_.row(18), "");
}

TEST_P(CallerLogPassTest, LineTwoOtherThanExactlyOneAppendsTheNumber) {
  // One trailing blank makes the text differ from "1", so CALLER1 is read and CALLER is left
  // alone.
  config_.node_count_text = "1 ";
  test::write_file("CALLER", crlf_lines({"(1) WRONG LOG (TOWN)", "     left a message"}));
  test::write_file("CALLER1", crlf_lines({"(1) ANN LEE (TOWN)", "     left a message"}));
  run(1);
  auto got = rows();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got["ANN LEE"], (std::vector<int32_t>{1, 0, 1}));
}

TEST_P(CallerLogPassTest, NoNodesReadsNothingAndPrintsNothing) {
  test::write_file("CALLER1", crlf_lines({"(1) ANN LEE (TOWN)", "     left a message"}));
  // Zero and negative counts, down to the lowest 16-bit value, all mean no logs. The rounds share
  // one store, so a row left by one would fail the next.
  for (int16_t count : {0, -1, -32768}) {
    run(count);
    EXPECT_EQ(tc_.row(13), "Creating/Selecting Index...");
    EXPECT_EQ(tc_.row(18), "");
    EXPECT_EQ(tc_.row(20), "");
    EXPECT_TRUE(tc_.keyboard.pauses.empty());
    EXPECT_TRUE(rows().empty());
  }
}

TEST_P(CallerLogPassTest, EmptyLogShowsTheTitleOnly) {
  config_.node_count_text = "1";
  test::write_file("CALLER", "");
  const std::vector<CountedLog> counted = run(1);
  ASSERT_EQ(counted.size(), 1u);  // read, and nothing in it
  // An empty log is listed with size 0, whereas a missing one gets no entry.
  EXPECT_EQ(counted[0].size, 0u);
  EXPECT_EQ(tc_.row(13), kTitle);
  EXPECT_EQ(tc_.row(18), "");
  EXPECT_EQ(tc_.row(20), "");
  EXPECT_TRUE(rows().empty());
}

TEST_P(CallerLogPassTest, LastLineWithoutLineEndIsRead) {
  config_.node_count_text = "1";
  test::write_file("CALLER", "(1) ANN LEE (TOWN)\r\n     left a message");
  run(1);
  EXPECT_EQ(rows()["ANN LEE"], (std::vector<int32_t>{1, 0, 1}));
}

TEST_P(CallerLogPassTest, FollowsTheLineRulesOfTextFiles) {
  config_.node_count_text = "1";
  // A bare CR ends a line, NUL is dropped, a line feed alone does not end a
  // line, and nothing after Ctrl-Z is read.
  test::write_file("CALLER", std::string("(1) ANN LEE (TOWN)\r     left a mes") + '\0' +
                                 "sage\r\n     left a message\n     left a message\r\n"
                                 "\x1a     left a message\r\n");
  run(1);
  // One for the line joined across the dropped NUL, and one for the two messages that the bare
  // line feed leaves on a single line.
  EXPECT_EQ(rows()["ANN LEE"], (std::vector<int32_t>{2, 0, 2}));
}

TEST_P(CallerLogPassTest, EmptyLogNameIsMissing) {
  config_.log_path = "";
  config_.node_count_text = "1";
  run(1);
  EXPECT_EQ(tc_.row(18), "              Logfile  - Not found.  Skipping...");
  EXPECT_EQ(tc_.keyboard.pauses, std::vector<int>{5});
  EXPECT_EQ(tc_.row(13), "Creating/Selecting Index...");
}

// The message is one text: a long name wraps at column 80 of row 18.
TEST_P(CallerLogPassTest, LongMissingLogNameWrapsOntoRowNineteen) {
  // The text before the name takes 14 + 8 columns and "logs/" 5 more, so 53 of the 55 letters fit
  // in the 80 columns and 2 pass to row 19.
  config_.log_path = "logs/" + std::string(55, 'L');
  config_.node_count_text = "1";
  run(1);
  EXPECT_EQ(tc_.row(18), "              Logfile logs/" + std::string(53, 'L'));
  EXPECT_EQ(tc_.row(19), "LL - Not found.  Skipping...");
}

TEST_P(CallerLogPassTest, DirectoryIsNoLog) {
  config_.node_count_text = "1";
  ASSERT_EQ(::mkdir("CALLER", 0700), 0);
  run(1);
  EXPECT_EQ(tc_.row(18), "              Logfile CALLER - Not found.  Skipping...");
}

TEST_P(CallerLogPassTest, ReadsALogThatANodeHoldsOpenAndLocked) {
  config_.node_count_text = "1";
  test::write_file("CALLER", crlf_lines({"(1) ANN LEE (TOWN)", "     left a message"}));
  ASSERT_EQ(::chmod("CALLER", 0444), 0);
  int node_fd = ::open("CALLER", O_RDONLY);
  ASSERT_GE(node_fd, 0);
  // LOCK_NB makes the test fail at once rather than hang if the lock is taken. The lock lasts
  // until node_fd is closed, after the run.
  ASSERT_EQ(::flock(node_fd, LOCK_EX | LOCK_NB), 0);
  run(1);
  ::close(node_fd);
  EXPECT_EQ(rows()["ANN LEE"], (std::vector<int32_t>{1, 0, 1}));
}

TEST_P(CallerLogPassTest, LogThatCannotBeReadEndsTheRun) {
  config_.node_count_text = "1";
  // A name the existence test finds through its wildcard, but that no file
  // carries: the open fails and the failure is not handled here.
  config_.log_path = "CALL?R";
  test::write_file("CALLER", crlf_lines({"(1) ANN LEE (TOWN)"}));
  try {
    run(1);
    FAIL() << "no failure";
  } catch (const QorError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kFileNotFound);
  }
}

// GoogleTest makes the label part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Stores, CallerLogPassTest,
    ::testing::Values(StoreKind{"Memory", [] { return std::make_unique<test::MemoryStore>(); }},
                      StoreKind{"Sqlite", [] { return make_sqlite_store(); }}),
    [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qor

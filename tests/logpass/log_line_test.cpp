/*
 * Feeds caller-log lines one at a time to interpret_log_line and checks what they leave in
 * LogPassState, in the activity table and on row 20. The fixture opens and indexes an in-memory
 * table, line() interprets one line and draws any echo held back, and row_of() reads a row back.
 * State carries over from line to line within a test, so a session line must come before an event
 * line for the event to count. The parameterised suites cover candidate lines, session ends,
 * events and count limits; the last tests check when a held-back echo may be dropped.
 */
#include "logpass/log_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "support/memory_store.h"
#include "support/test_support.h"

namespace qor {
namespace {

std::string pad25(const std::string& name) { return name_key(name); }

// Row 20 after a counted event: the name, then the three numbers in the
// print zones at columns 29, 43 and 57 (trailing blanks removed).
std::string counted_echo(const std::string& name, const std::string& total,
                         const std::string& credited, const std::string& uncredited) {
  // The numbers arrive as text with the sign's place included, such as " 1" or "-5". A name longer
  // than 28 bytes would be cut by the resize.
  std::string row = name;
  row.resize(28, ' ');
  row += total;
  row.resize(42, ' ');
  row += credited;
  row.resize(56, ' ');
  row += uncredited;
  return test::rstrip(row);
}

class LogLineTest : public ::testing::Test {
 protected:
  LogLineTest() {
    store.open_table(kActivityFile, kActivityTableName, activity_layout());
    store.create_index(kActivityIndexName, true, "name");
    store.set_index(kActivityIndexName);
    config.scan_strings = {"message"};
    config.skip_conferences = {"PRIVATE"};
  }

  void line(const std::string& text, const std::string& marker = "(1)") {
    interpret_log_line(state, text, marker, config, store, tc.console);
    // Row 20 as it stands whenever the screen is next needed.
    show_echo(state, tc.console);
  }

  // The stored row of `name`, or an empty record when there is none.
  ActivityRecord row_of(const std::string& name) {
    // Moves the store to another row, so call it after the last line of a test. The seek ignores
    // case, and the key needs the padded form that the table holds.
    store.seek_equal(pad25(name));
    if (store.at_end()) return ActivityRecord{};
    ActivityImage image;
    store.retrieve_record(image.data());
    return decode_activity(image);
  }

  // The default flag '*' differs from the blank that the pass gives a new row, so a test can see
  // that a stored flag was kept. The row also counts in store.inserts.
  void add_row(const std::string& name, int32_t total, int32_t credited, int32_t uncredited,
               char flag = '*') {
    ActivityRecord r{pad25(name), total, credited, uncredited, flag};
    ActivityImage image = encode_activity(r);
    store.insert_record(image.data());
  }

  test::MemoryStore store;
  test::TestConsole tc;
  Config config;
  LogPassState state;
};

struct Step {
  std::string line;
  std::string name;  // current_name afterwards
  int16_t paren;
  int16_t total;
  int16_t uncredited;
  std::string row20;
  int updates;  // table updates so far
};

TEST_F(LogLineTest, WorkedExampleOfNodeOne) {
  const std::string ann = pad25("ANN LEE");
  // After the marker and one more byte, "(" is the 9th byte of the rest, and the name is the first
  // 9 - 2 = 7 bytes. The event adds 1 and makes one update; the PRIVATE line only echoes; "Off"
  // writes the row back, hence update 2. Without a marker the first three bytes go, which again
  // gives ANN LEE. In the last step nothing follows the marker and its extra byte, so the name
  // becomes empty while the counts stay.
  const Step steps[] = {
      {"(1) ANN LEE (TOWN)", ann, 9, 0, 0, "", 0},
      {"     Left a message in Main", ann, 9, 1, 1, counted_echo(ann, " 1", " 0", " 1"), 1},
      {"     message in PRIVATE area", ann, 9, 1, 1, "skipcred: ANN LEE", 1},
      {"(1) ANN LEE Off at 10:30", ann, 9, 1, 1, "skipcred: ANN LEE", 2},
      {"xx ANN LEE (TOWN) no marker", ann, 9, 1, 1, "skipcred: ANN LEE", 2},
      {"ANN LEE (TOWN) x (1)x", "", 0, 1, 1, "skipcred: ANN LEE", 2},
  };
  for (const Step& s : steps) {
    line(s.line);
    SCOPED_TRACE(s.line);
    EXPECT_EQ(state.current_name, s.name);
    EXPECT_EQ(state.last_paren_position, s.paren);
    EXPECT_EQ(state.counts.total_count, s.total);
    // An event raises the total and the uncredited count, not the credited one.
    EXPECT_EQ(state.counts.credited_count, 0);
    EXPECT_EQ(state.counts.uncredited_count, s.uncredited);
    EXPECT_EQ(tc.row(20), s.row20);
    EXPECT_EQ(store.updates, s.updates);
  }
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.inserts, 1);
  ActivityRecord r = row_of("ANN LEE");
  EXPECT_EQ(r.name, ann);
  EXPECT_EQ(r.totlmsgs, 1);
  EXPECT_EQ(r.crmsgs, 0);
  EXPECT_EQ(r.uncrmsgs, 1);
  EXPECT_EQ(r.flag, ' ');  // a row made by the first pass
}

// One candidate line on its own, with nothing selected before it.
struct CandidateCase {
  const char* what;
  std::string line;
  std::string marker;
  std::string name;         // current_name afterwards
  int16_t paren;            // last_paren_position afterwards (starts at 5)
  std::string row_created;  // "" when no row is selected
};

class CandidateLines : public LogLineTest, public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(CandidateLines, SelectTheRightCaller) {
  const CandidateCase& c = GetParam();
  // Start values that no case produces by itself, so a line that is passed over shows by leaving
  // both untouched.
  state.last_paren_position = 5;
  state.current_name = "before";
  line(c.line, c.marker);
  EXPECT_EQ(state.current_name, c.name);
  EXPECT_EQ(state.last_paren_position, c.paren);
  // A row is selected only when "(" stands at position 3 or later, which leaves a name of at least
  // one byte.
  EXPECT_EQ(state.has_record, !c.row_created.empty());
  if (c.row_created.empty()) {
    EXPECT_EQ(store.size(), 0u);
  } else {
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(store.rows()[0].substr(0, 25), c.row_created);
  }
  EXPECT_EQ(store.updates, 0);
  EXPECT_EQ(tc.row(20), "");
}

// An examined line with no "(", or with one at position 1 or 2, selects no row and leaves the
// whole rest of the line, unpadded, in current_name. Otherwise the name is padded or cut to 25
// bytes: in the long case "(" is at 32, which gives 30 bytes, cut to 25. With the foreign marker
// "(2)" only three bytes go, so the blank stays and "(" moves from 9 to 10.
INSTANTIATE_TEST_SUITE_P(
    LogLine, CandidateLines,
    ::testing::Values(
        CandidateCase{"17 bytes: short line", "(1) AB CD (TOWN)x", "(1)", "before", 5, ""},
        CandidateCase{"18 bytes: examined", "(1) AB CD (TOWN)xy", "(1)", pad25("AB CD"), 7,
                      pad25("AB CD")},
        CandidateCase{"separator of 18 or more bytes", "*****(1) ANN LEE (TOWN)", "(1)", "before",
                      5, ""},
        CandidateCase{"four blanks and a letter", "    x(1) BOB KAY (TOWN)", "(1)",
                      pad25("BOB KAY"), 9, pad25("BOB KAY")},
        CandidateCase{"line shorter than five bytes", "abc", "(1)", "before", 5, ""},
        CandidateCase{"another node's marker", "(2) ANN LEE (TOWN)", "(1)", pad25(" ANN LEE"), 10,
                      pad25(" ANN LEE")},
        CandidateCase{"node 12", "xx(12) ANN LEE (TOWN)", "(12)", pad25("ANN LEE"), 9,
                      pad25("ANN LEE")},
        CandidateCase{"the first marker counts", "(1) BOB KAY (TOWN) (1) x", "(1)",
                      pad25("BOB KAY"), 9, pad25("BOB KAY")},
        CandidateCase{"marker followed by one byte at the end", "ANN LEE (TOWN) x (1)x", "(1)", "",
                      0, ""},
        CandidateCase{"marker at the very end", "ANN LEE (TOWN) x y(1)", "(1)", "", 0, ""},
        CandidateCase{"no ( at all", "(1) ANN LEE FROM TOWN", "(1)", "ANN LEE FROM TOWN", 0, ""},
        CandidateCase{"( at position 1", "(1) (TOWN) ANN LEE xx", "(1)", "(TOWN) ANN LEE xx", 1,
                      ""},
        CandidateCase{"( at position 2", "(1) A(TOWN) ANN LEE xx", "(1)", "A(TOWN) ANN LEE xx", 2,
                      ""},
        CandidateCase{"( at position 3: one byte name", "(1) A (TOWN) ANN LEE x", "(1)", pad25("A"),
                      3, pad25("A")},
        CandidateCase{"Off in capitals is no session end", "(1) ANN LEE OFF (TOWN)", "(1)",
                      pad25("ANN LEE OFF"), 13, pad25("ANN LEE OFF")},
        CandidateCase{"off in lower case is no session end", "(1) ANN LEE off (TOWN)", "(1)",
                      pad25("ANN LEE off"), 13, pad25("ANN LEE off")},
        CandidateCase{"name cut to 25", "(1) ABCDEFGHIJKLMNOPQRSTUVWXYZ0123 (TOWN)", "(1)",
                      "ABCDEFGHIJKLMNOPQRSTUVWXY", 32, "ABCDEFGHIJKLMNOPQRSTUVWXY"},
        CandidateCase{"inner and leading blanks kept", "(1)   ANN  LEE (TOWN)", "(1)",
                      pad25("  ANN  LEE"), 12, pad25("  ANN  LEE")},
        CandidateCase{"the byte before ( is dropped, whatever it is", "(1) ANN LEEx(TOWN)", "(1)",
                      pad25("ANN LEE"), 9, pad25("ANN LEE")}));

struct EndingCase {
  const char* what;
  int16_t paren_before;
  std::string line;
  std::string name;
};

class SessionEndingLines : public LogLineTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(SessionEndingLines, CutTheNameAndWriteTheRowBack) {
  const EndingCase& c = GetParam();
  add_row("ZED", 7, 2, 5);
  // The x bytes bring the line to 21 bytes; under 18 it would be passed over and no row selected.
  line("(1) ZED (TOWN) xxxxxx");
  ASSERT_TRUE(state.has_record);
  state.last_paren_position = c.paren_before;
  line(c.line);
  EXPECT_EQ(state.current_name, c.name);
  EXPECT_EQ(state.last_paren_position, c.paren_before);  // kept
  // The row written back is the selected one, ZED, whatever name the ending line carries, and its
  // counts are unchanged.
  EXPECT_EQ(store.updates, 1);
  ActivityRecord r = row_of("ZED");
  EXPECT_EQ(r.totlmsgs, 7);
  EXPECT_EQ(r.crmsgs, 2);
  EXPECT_EQ(r.uncrmsgs, 5);
  EXPECT_EQ(r.flag, '*');     // as retrieved
  EXPECT_EQ(tc.row(20), "");  // nothing printed
}

// The name is the text before " Off ", cut to the old position minus 2, then to 25 bytes. Position
// 5 leaves 3 bytes, "ANN"; 30 allows 28, more than the text has; 2 or less leaves only blanks. In
// the "at once" case one blank is dropped with the marker and " Off " follows directly, so no text
// is left.
INSTANTIATE_TEST_SUITE_P(
    LogLine, SessionEndingLines,
    ::testing::Values(
        EndingCase{"cut to the session line's name", 9, "(1) ANN LEE Off at 10:30",
                   pad25("ANN LEE")},
        EndingCase{"cut shorter than the text", 5, "(1) ANN LEE Off at 10:30", pad25("ANN")},
        EndingCase{"text shorter than the cut", 30, "(1) ANN LEE Off at 10:30", pad25("ANN LEE")},
        EndingCase{"position 2 leaves nothing", 2, "(1) ANN LEE Off at 10:30", pad25("")},
        EndingCase{"position 1 leaves nothing", 1, "(1) ANN LEE Off at 10:30", pad25("")},
        EndingCase{"position 0 leaves nothing", 0, "(1) ANN LEE Off at 10:30", pad25("")},
        EndingCase{"Off before a (", 40, "(1) ANN Off (TOWN) at 10:30", pad25("ANN")},
        EndingCase{"Off at once after the marker byte", 9, "(1)  Off at 10:30 xx", pad25("")},
        EndingCase{"cut to 25", 40, "(1) ABCDEFGHIJKLMNOPQRSTUVWXYZ0123 Off at 10",
                   "ABCDEFGHIJKLMNOPQRSTUVWXY"}));

TEST_F(LogLineTest, EventLinesBeforeAnyCallerHaveNoEffect) {
  line("     Left a message");
  line("     Left a message in PRIVATE");
  // The session end has no row to write back and no earlier "(" position to cut by, so the name
  // comes out blank, not NOBODY.
  line("(1) NOBODY Off at 10:30");
  EXPECT_EQ(state.current_name, pad25(""));
  EXPECT_FALSE(state.has_record);
  EXPECT_EQ(state.counts.total_count, 0);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.updates, 0);
  EXPECT_EQ(tc.row(20), "");
}

TEST_F(LogLineTest, EventLineIsKnownByItsIndentAlone) {
  // The second line below holds a marker, a "(" and " Off ", which would matter without the five
  // blanks; with them it is an event, and BOB is not looked up.
  config.scan_strings = {"Off"};
  line("(1) ANN LEE (TOWN)");
  line("     (1) BOB (TOWN) Off ");
  EXPECT_EQ(state.current_name, pad25("ANN LEE"));
  EXPECT_EQ(state.counts.total_count, 1);
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(LogLineTest, NameInOtherCaseSelectsTheStoredRowAndEchoesTheLine) {
  // Stored as "Ann Lee" and selected as "ANN LEE": the table keeps its spelling while the echo
  // takes that of the log line. The counts start from the stored 3, 1 and 2, so the event makes 4,
  // 1 and 3.
  add_row("Ann Lee", 3, 1, 2);
  line("(1) ANN LEE (TOWN)");
  EXPECT_EQ(store.inserts, 1);  // only the row added by the test
  EXPECT_EQ(state.counts.total_count, 3);
  EXPECT_EQ(state.counts.credited_count, 1);
  EXPECT_EQ(state.counts.uncredited_count, 2);
  line("     a MESSAGE");
  EXPECT_EQ(tc.row(20), counted_echo(pad25("ANN LEE"), " 4", " 1", " 3"));
  ActivityRecord r = row_of("ann lee");
  EXPECT_EQ(r.name, pad25("Ann Lee"));  // NAME as stored
  EXPECT_EQ(r.totlmsgs, 4);
  EXPECT_EQ(r.uncrmsgs, 3);
  EXPECT_EQ(r.crmsgs, 1);
}

TEST_F(LogLineTest, CallerStaysCurrentAfterTheSessionEnds) {
  line("(1) ANN LEE (TOWN)");
  line("(1) ANN LEE Off at 10:30");
  line("(1) UNKNOWN PERSON");  // no "(": no new caller
  line("     message");
  // The name echoed and the row counted differ here: current_name follows the last line examined,
  // while the selected row is still ANN LEE's.
  EXPECT_EQ(tc.row(20), counted_echo("UNKNOWN PERSON", " 1", " 0", " 1"));
  EXPECT_EQ(row_of("ANN LEE").totlmsgs, 1);
  EXPECT_EQ(store.size(), 1u);
}

struct EventCase {
  const char* what;
  std::vector<std::string> scan;
  std::vector<std::string> skip;
  std::string line;
  // kNothing and kExcluded leave the counts and the table alike; only the "skipcred: " echo tells
  // them apart.
  enum { kNothing, kCounted, kExcluded } outcome;
};

class EventLines : public LogLineTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventLines, AreCountedExcludedOrPassedOver) {
  const EventCase& c = GetParam();
  config.scan_strings = c.scan;
  config.skip_conferences = c.skip;
  line("(1) ANN LEE (TOWN)");
  line(c.line);
  const std::string ann = pad25("ANN LEE");
  switch (c.outcome) {
    case EventCase::kNothing:
      EXPECT_EQ(tc.row(20), "");
      EXPECT_EQ(state.counts.total_count, 0);
      EXPECT_EQ(store.updates, 0);
      break;
    case EventCase::kCounted:
      EXPECT_EQ(tc.row(20), counted_echo(ann, " 1", " 0", " 1"));
      EXPECT_EQ(state.counts.total_count, 1);
      EXPECT_EQ(state.counts.uncredited_count, 1);
      EXPECT_EQ(store.updates, 1);
      EXPECT_EQ(row_of("ANN LEE").totlmsgs, 1);
      break;
    case EventCase::kExcluded:
      EXPECT_EQ(tc.row(20), "skipcred: ANN LEE");
      EXPECT_EQ(state.counts.total_count, 0);
      EXPECT_EQ(store.updates, 0);
      break;
  }
}

// One match in a list is enough, and the skip texts matter only once a scan text has matched, so
// "Main" alone counts nothing. A "?" matches any one byte and an empty text matches any line. The
// search takes in the five blanks of the indent, which is why a scan text of two blanks finds "
// x".
INSTANTIATE_TEST_SUITE_P(
    LogLine, EventLines,
    ::testing::Values(
        EventCase{"scan text in other case",
                  {"Left A Message"},
                  {},
                  "     LEFT a message",
                  EventCase::kCounted},
        EventCase{"? in a scan text", {"m?ss?ge"}, {}, "     MASSAGE", EventCase::kCounted},
        EventCase{"only the first of two scan texts",
                  {"left", "zebra"},
                  {},
                  "     left it",
                  EventCase::kCounted},
        EventCase{"only the second of two scan texts",
                  {"zebra", "left"},
                  {},
                  "     left it",
                  EventCase::kCounted},
        EventCase{
            "no scan text in the line", {"zebra"}, {"X"}, "     left it", EventCase::kNothing},
        EventCase{"no scan texts at all", {}, {}, "     left it", EventCase::kNothing},
        EventCase{"scan text in the indent", {"  "}, {}, "     x", EventCase::kCounted},
        EventCase{"empty scan text", {""}, {}, "     anything", EventCase::kCounted},
        EventCase{"scan and skip text",
                  {"message"},
                  {"PRIVATE"},
                  "     message in private",
                  EventCase::kExcluded},
        EventCase{"? in a skip text",
                  {"message"},
                  {"PR?V"},
                  "     message in PRAVDA",
                  EventCase::kExcluded},
        EventCase{"second skip text",
                  {"message"},
                  {"ZZZ", "MAIN"},
                  "     message in Main",
                  EventCase::kExcluded},
        EventCase{"empty skip text", {"message"}, {""}, "     message", EventCase::kExcluded},
        EventCase{"skip text alone counts nothing",
                  {"zebra"},
                  {"MAIN"},
                  "     Main",
                  EventCase::kNothing},
        EventCase{"a line of exactly five blanks", {"message"}, {}, "     ", EventCase::kNothing},
        EventCase{"empty scan text, five blanks only", {""}, {}, "     ", EventCase::kCounted}));

// The table holds 32-bit counts and the state 16-bit ones, so both are listed: what the state
// shows after one event, and what is then stored.
struct CountCase {
  const char* what;
  int32_t total, credited, uncredited;              // stored
  int16_t new_total, new_credited, new_uncredited;  // after one event
  int32_t stored_total, stored_credited, stored_uncredited;
};

class EventCounts : public LogLineTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(EventCounts, RiseByOneAndStopAtTheLimit) {
  const CountCase& c = GetParam();
  add_row("ANN LEE", c.total, c.credited, c.uncredited);
  line("(1) ANN LEE (TOWN)");
  line("     message");
  EXPECT_EQ(state.counts.total_count, c.new_total);
  EXPECT_EQ(state.counts.credited_count, c.new_credited);
  EXPECT_EQ(state.counts.uncredited_count, c.new_uncredited);
  ActivityRecord r = row_of("ANN LEE");
  EXPECT_EQ(r.totlmsgs, c.stored_total);
  EXPECT_EQ(r.crmsgs, c.stored_credited);
  EXPECT_EQ(r.uncrmsgs, c.stored_uncredited);
}

// Each count stops at 32767 on its own: with the total already there, uncredited still goes from
// 767 to 768. Wide stored values are cut to their low 16 bits: 32768 becomes -32768 and the event
// makes it -32767, 65537 becomes 1, and 65536 becomes 0 and then 1. The cut values are what goes
// back to the table.
INSTANTIATE_TEST_SUITE_P(
    LogLine, EventCounts,
    ::testing::Values(
        CountCase{"plain", 10, 4, 6, 11, 4, 7, 11, 4, 7},
        CountCase{"up to the limit", 32766, 0, 32766, 32767, 0, 32767, 32767, 0, 32767},
        CountCase{"total at the limit", 32767, 32000, 767, 32767, 32000, 768, 32767, 32000, 768},
        CountCase{"negative kept as read", -3, 0, -3, -2, 0, -2, -2, 0, -2},
        CountCase{"low 16 bits of wide values", 32768, 65537, 65536, -32767, 1, 1, -32767, 1, 1}));

TEST_F(LogLineTest, EchoesNegativeAndLimitCounts) {
  add_row("ANN LEE", 32767, -5, 32767);
  line("(1) ANN LEE (TOWN)");
  line("     message");
  EXPECT_EQ(tc.row(20), counted_echo(pad25("ANN LEE"), " 32767", "-5", " 32767"));
}

TEST_F(LogLineTest, KnownNameReusesItsRow) {
  line("(1) ANN LEE (TOWN)");
  line("     message");
  line("(1) BOB KAY (CITY)");
  line("     message");
  line("     message");
  line("(1) ANN LEE (TOWN)");
  EXPECT_EQ(store.inserts, 2);
  // Read back from the stored row, not carried over from BOB KAY, whose total is 2.
  EXPECT_EQ(state.counts.total_count, 1);
  line("     message");
  EXPECT_EQ(row_of("ANN LEE").totlmsgs, 2);
  EXPECT_EQ(row_of("BOB KAY").totlmsgs, 2);
}

TEST_F(LogLineTest, PositionBeyond16BitsStandsAt32767) {
  // The "(" would be at position 40002, past the 16-bit range, so the position stands at 32767.
  // The session end then allows 32765 bytes, and the limit of 25 gives the same name both times.
  const std::string name(40000, 'A');
  line("(1) " + name + " (TOWN)");
  EXPECT_EQ(state.last_paren_position, 32767);
  EXPECT_EQ(state.current_name, std::string(25, 'A'));
  line("(1) " + name + " Off at 10:30");
  EXPECT_EQ(state.current_name, std::string(25, 'A'));
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(LogLineTest, LongEventLineIsSearchedToItsEnd) {
  line("(1) ANN LEE (TOWN)");
  line("     " + std::string(100000, 'x') + "MESSAGE");
  EXPECT_EQ(state.counts.total_count, 1);
}

// "skipcred: " and the name are one text: it starts at column 1 and wraps
// at column 80, never moved whole to the next row.
TEST_F(LogLineTest, LongEchoNameWrapsBelowRowTwenty) {
  // The ten bytes of "skipcred: " leave room for 70 letters on row 20, so 30 go to row 21. The
  // name is not cut to 25 because the line selects no row.
  const std::string long_name(100, 'N');
  line("(1) ANN LEE (TOWN)");
  line("(1) " + long_name);  // no "(": current_name is the whole remainder
  line("     message PRIVATE");
  EXPECT_EQ(tc.row(20), "skipcred: " + std::string(70, 'N'));
  EXPECT_EQ(tc.row(21), std::string(30, 'N'));
}

// A held-back echo is dropped unseen only when the next one blanks all it
// drew: the bound of echo_stays_on_row against the printer itself, for the
// widest and narrowest counts.
TEST(EchoRow, StaysOnRowExactlyWithinTheBound) {
  for (const bool skip : {false, true}) {
    for (size_t length = 0; length <= 90; ++length) {
      for (const int16_t count : {int16_t{0}, int16_t{-32768}, int16_t{32767}}) {
        test::TestConsole tc;
        Screen& screen = tc.console.screen();
        // Filling the screen with '#' shows up any cell the echo touches, even where it writes a
        // blank.
        for (int r = 1; r <= kScreenRows; ++r) {
          screen.locate(r, 1);
          screen.put(std::string(kScreenCols, '#'));
        }
        EchoRow echo;
        const std::string name(length, 'n');
        if (skip) {
          echo.skip(name, tc.console);
        } else {
          echo.count(name, count, count, count, tc.console);
        }
        echo.draw(tc.console);
        // Column 80 counts as outside because a later echo does not blank it. A skip echo first
        // reaches it with a 70-byte name, 10 + 70 columns.
        bool outside = screen.cell(20, 80) != '#';
        for (int r = 1; r <= kScreenRows; ++r) {
          if (r != 20 && screen.row_bytes(r) != std::string(kScreenCols, '#')) outside = true;
        }
        // Compared both ways: a bound too wide would lose text that has to stay, and one too
        // narrow would draw echoes that the next one blanks anyway.
        EXPECT_EQ(!outside, echo_stays_on_row(skip, length))
            << (skip ? "skip" : "count") << " echo of a " << length << "-byte name, count "
            << count;
      }
    }
  }
}

// Echoes held back: a stretch draws only its last echo, unless an earlier
// one reaches past row 20 and leaves text the later ones do not blank.
TEST_F(LogLineTest, HeldEchoesDrawWhatEveryEchoWouldHaveLeft) {
  line("(1) ANN LEE (TOWN)");
  interpret_log_line(state, "     message", "(1)", config, store, tc.console);
  EXPECT_EQ(tc.row(20), "");  // held back
  // With no "(" this changes only current_name: the selected row stays ANN LEE's, and the next
  // event is its second, hence the 2 on row 21.
  interpret_log_line(state, "(1) " + std::string(90, 'W'), "(1)", config, store, tc.console);
  interpret_log_line(state, "     message", "(1)", config, store, tc.console);
  line("(1) BOB KAY (CITY)");
  line("     message");
  // The long name's column 80 and its row 21 (the rest of the name and the
  // counts) stay.
  std::string row20 = counted_echo(pad25("BOB KAY"), " 1", " 0", " 1");
  // The later echo blanks columns 1 to 79 only, so the W in column 80 is left over.
  row20.resize(79, ' ');
  EXPECT_EQ(tc.row(20), row20 + "W");
  // The last 10 of the 90 letters fall on row 21, where the counts take the next print zones, at
  // columns 15, 29 and 43.
  EXPECT_EQ(tc.row(21), std::string(10, 'W') + "     2             0             2");
  EXPECT_EQ(tc.row(22), "");
}

}  // namespace
}  // namespace qor

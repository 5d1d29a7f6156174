// The line rules on their own, and one table of logs read both ways the
// first pass reads them: line by line on the table, and tallied log by log
// and applied in node order. Both must end where the table says, so a change
// of the rules shows in both readings at once.
#include "logpass/line_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "logpass/log_line.h"
#include "logpass/log_tally.h"
#include "logpass/tally_apply.h"
#include "support/memory_store.h"
#include "support/test_support.h"

namespace qor {
namespace {

Config event_config() {
  Config config;
  config.scan_strings = {"message", "up?oad"};
  config.skip_conferences = {"PRIVATE"};
  return config;
}

struct MeaningCase {
  std::string line;
  LineEffect effect;
  std::string text;
  int16_t paren;
};

TEST(LogLineMeaning, SaysWhatEachKindOfLineMeans) {
  const EventTexts texts(event_config());
  const MeaningCase cases[] = {
      {"     left a message", LineEffect::kCountedEvent, "", 0},
      {"     UPLOAD of a file", LineEffect::kCountedEvent, "", 0},
      {"     a message in private", LineEffect::kExcludedEvent, "", 0},
      {"     downloaded a file", LineEffect::kNothing, "", 0},
      // The indent alone makes an event line, whatever follows.
      {"     (1) ANN LEE Off at 10:30 message", LineEffect::kCountedEvent, "", 0},
      {"*****(1) ANN LEE (TOWN) message", LineEffect::kNothing, "", 0},
      {"(1) ANN LEE (TOW)", LineEffect::kNothing, "", 0},  // 17 bytes: short
      {"(1) ANN LEE (TOWN)", LineEffect::kSessionLine, "ANN LEE", 9},
      {"    Four Blanks (TOWN)", LineEffect::kSessionLine, " Four Blanks", 14},
      // " Off " comes before "(" and is case-sensitive.
      {"(1) ANN LEE Off at 10:30 (x)", LineEffect::kSessionEnd, "ANN LEE", 0},
      {"(1) ANN LEE OFF at 10:30 (x)", LineEffect::kSessionLine, "ANN LEE OFF at 10:30", 22},
      // Without the marker the first m bytes go; another node's marker too.
      {"xx ANN LEE (TOWN) no marker", LineEffect::kSessionLine, "ANN LEE", 9},
      {"(2) ANN LEE (TOWN) 10:00", LineEffect::kSessionLine, " ANN LEE", 10},
      // "(" at position 1 or 2 of the remainder, or none: nobody is named.
      {"(1) (odd) line of the log", LineEffect::kNamesNoOne, "(odd) line of the log", 1},
      {"(1) Z(odd) line of the log", LineEffect::kNamesNoOne, "Z(odd) line of the log", 2},
      {"(1) no paren in this line", LineEffect::kNamesNoOne, "no paren in this line", 0},
      // The marker followed by one byte, or at the very end: empty remainder.
      {"ANN LEE (TOWN) x (1)x", LineEffect::kNamesNoOne, "", 0},
      {"ANN LEE (TOWN) xx (1)", LineEffect::kNamesNoOne, "", 0},
  };
  for (const MeaningCase& c : cases) {
    SCOPED_TRACE(c.line);
    const LineMeaning got = line_meaning(c.line, "(1)", texts, true);
    EXPECT_EQ(got.effect, c.effect);
    EXPECT_EQ(std::string(got.text), c.text);
    EXPECT_EQ(got.paren, c.paren);
  }
  // Before any caller is selected an event line belongs to nobody.
  EXPECT_EQ(line_meaning("     left a message", "(1)", texts, false).effect, LineEffect::kNothing);
}

TEST(LogLineMeaning, SessionEndKeepsTheLengthOfTheLastName) {
  std::string key;
  assign_session_end_key(key, "ANN LEE", 9);
  EXPECT_EQ(key, name_key("ANN LEE"));
  assign_session_end_key(key, "ANN LEE", 5);
  EXPECT_EQ(key, name_key("ANN"));
  for (int16_t paren : {0, 1, 2}) {
    assign_session_end_key(key, "ANN LEE", paren);
    EXPECT_EQ(key, name_key("")) << paren;
  }
  EXPECT_EQ(uncut_session_end(std::string(40, 'x')), std::string(25, 'x'));
}

// --- One table, both readings ----------------------------------------------

struct BoardCase {
  const char* what;
  std::vector<std::vector<std::string>> logs;  // per node, its lines
  // Every row: NAME (trailing blanks dropped) -> TOTLMSGS, CRMSGS, UNCRMSGS.
  std::map<std::string, std::vector<int32_t>> rows;
  std::string current_name;  // trailing blanks dropped
  std::string row20;
};

std::string counted_echo(const std::string& name, int total, int uncredited) {
  std::string row = name;
  row.resize(28, ' ');
  row += " " + std::to_string(total);
  row.resize(42, ' ');
  row += " 0";
  row.resize(56, ' ');
  row += " " + std::to_string(uncredited);
  return row;
}

struct Reading {
  test::MemoryStore store;
  test::TestConsole tc;
  LogPassState state;

  Reading() {
    store.open_table(kActivityFile, kActivityTableName, activity_layout());
    store.create_index(kActivityIndexName, true, "name");
    store.set_index(kActivityIndexName);
  }

  void check(const BoardCase& c, const char* reading) {
    SCOPED_TRACE(std::string(c.what) + ", " + reading);
    std::map<std::string, std::vector<int32_t>> rows;
    store.move_first();
    for (; !store.at_end(); store.move_next()) {
      ActivityImage image;
      store.retrieve_record(image.data());
      const ActivityRecord r = decode_activity(image);
      rows[test::rstrip(r.name)] = {r.totlmsgs, r.crmsgs, r.uncrmsgs};
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(test::rstrip(state.current_name), c.current_name);
    EXPECT_EQ(tc.row(20), c.row20);
  }
};

std::string marker_of(size_t node) { return "(" + std::to_string(node + 1) + ")"; }

TEST(LogLineRules, BothReadingsFollowOneTableOfLines) {
  const Config config = event_config();
  const BoardCase cases[] = {
      {"caller carried from one log to the next",
       {{"(1) ANN LEE (TOWN) 10:00", "     left a message", "     a message in PRIVATE",
         "(1) ANN LEE Off at 10:20"},
        {"     upload done", "(2) BOB KAY (CITY) 11:00", "     left a message",
         "     left a message"}},
       {{"ANN LEE", {2, 0, 2}}, {"BOB KAY", {2, 0, 2}}},
       "BOB KAY",
       test::rstrip(counted_echo(name_key("BOB KAY"), 2, 2))},
      {"session end cut by the \"(\" of the log before",
       {{"(1) ANN LEE (TOWN)"}, {"(2) ANN LEE JR Off at 10:00", "     upload"}},
       {{"ANN LEE", {1, 0, 1}}},
       "ANN LEE",
       test::rstrip(counted_echo(name_key("ANN LEE"), 1, 1))},
      {"nobody selected yet",
       {{"     left a message", "(1) Nobody Off at 09:00", "(1) Z(odd) line of the log"}},
       {},
       "Z(odd) line of the log",
       ""},
      {"excluded event",
       {{"(1) Eve (TOWN, ST) 10:00", "     message PRIVATE"}},
       {{"Eve", {0, 0, 0}}},
       "Eve",
       "skipcred: Eve"},
      {"names in other case share a row",
       {{"(1) Ann Lee (TOWN)", "     message"}, {"(2) ANN LEE (TOWN)", "     message"}},
       {{"Ann Lee", {2, 0, 2}}},
       "ANN LEE",
       test::rstrip(counted_echo(name_key("ANN LEE"), 2, 2))},
  };
  for (const BoardCase& c : cases) {
    Reading by_line;
    for (size_t node = 0; node < c.logs.size(); ++node) {
      for (const std::string& line : c.logs[node]) {
        interpret_log_line(by_line.state, line, marker_of(node), config, by_line.store,
                           by_line.tc.console);
      }
    }
    show_echo(by_line.state, by_line.tc.console);
    by_line.check(c, "line by line");

    Reading tallied;
    tallied.state.event_texts.emplace(config);
    PassRows rows(tallied.store);
    for (size_t node = 0; node < c.logs.size(); ++node) {
      const std::string marker = marker_of(node);
      LogTallier tallier(marker, *tallied.state.event_texts);
      for (const std::string& line : c.logs[node]) tallier.line(line);
      apply_tally(tallier.finish(), tallied.state, rows, tallied.tc.console);
    }
    rows.write(tallied.state.has_record ? &tallied.state.current_record : nullptr);
    show_echo(tallied.state, tallied.tc.console);
    tallied.check(c, "tallied");
  }
}

}  // namespace
}  // namespace qor

// The parallel first pass against the line-by-line reference over generated
// boards: the table (rows, counts and the order the rows were added in), the
// screen at every pause and at the end, and the failure, all identical.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/counted_logs.h"
#include "base/content_hash.h"
#include "base/error.h"
#include "config/config.h"
#include "console/console.h"
#include "logpass/caller_log_pass.h"
#include "support/random.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::Random;

// What happens to the board's files at a pause (the n-th pause of the run).
struct PauseAction {
  int pause;
  std::string file;
  std::optional<std::string> bytes;  // written; nothing: removed
};

struct Board {
  std::string node_count_text;
  std::vector<std::optional<std::string>> logs;  // per node; nothing: missing
  std::vector<ActivityRecord> rows;              // in the table before the pass
  std::vector<PauseAction> actions;
  std::string log_path = "CALLER";
  std::vector<std::pair<std::string, std::string>> extra_files;
  std::vector<std::string> scan_strings = {"message", "up?oad"};
  std::vector<std::string> skip_conferences = {"PRIVATE"};
};

Board board_of(std::string node_count_text, std::vector<std::optional<std::string>> logs,
               std::vector<ActivityRecord> rows = {}) {
  Board board;
  board.node_count_text = std::move(node_count_text);
  board.logs = std::move(logs);
  board.rows = std::move(rows);
  return board;
}

class BoardKeyboard : public Keyboard {
 public:
  std::function<void()> on_pause;
  void discard_typeahead() override {}
  void wait_key() override {}
  void pause(int) override {
    if (on_pause) on_pause();
  }
};

struct Outcome {
  std::vector<std::string> rows;     // images in the order the rows were added
  std::vector<std::string> screens;  // at every pause, then at the end
  std::optional<ErrorCode> failure;
  // node, name, size and hash of every log counted; the rest is checked
  // against the file itself, as it differs from one board made to the next.
  std::vector<std::string> counted;
};

// The record of a counted log against the file it names, which nothing
// changes after the pass: its identity and time stamps, and the size and
// hash of its bytes up to and with the first Ctrl-Z.
std::string checked_counted_log(const CountedLog& log) {
  struct stat st;
  EXPECT_EQ(::stat(log.name.c_str(), &st), 0) << log.name;
  EXPECT_EQ(log.device, static_cast<uint64_t>(st.st_dev)) << log.name;
  EXPECT_EQ(log.inode, static_cast<uint64_t>(st.st_ino)) << log.name;
  EXPECT_EQ(log.mtime_ns, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec) << log.name;
  EXPECT_EQ(log.ctime_ns, st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec) << log.name;
  std::string bytes = test::read_file(log.name);
  const size_t ctrl_z = bytes.find('\x1a');
  if (ctrl_z != std::string::npos) bytes.resize(ctrl_z + 1);
  EXPECT_EQ(log.size, bytes.size()) << log.name;
  ContentHash hash;
  hash.add(0, bytes.data(), bytes.size());
  EXPECT_EQ(log.hash, hash.value(bytes.size())) << log.name;
  return std::to_string(log.node) + " " + log.name + " " + std::to_string(log.size) + " " +
         hash_text(log.hash);
}

std::string screen_image(const Screen& screen) {
  std::string image;
  for (int r = 1; r <= kScreenRows; ++r) image += screen.row_bytes(r) + "\n";
  image += "cursor " + std::to_string(screen.row()) + "," + std::to_string(screen.col());
  return image;
}

Outcome run_board(const Board& board, const LogPassOptions& options) {
  test::TempDir dir(true);
  for (size_t i = 0; i < board.logs.size(); ++i) {
    if (board.logs[i]) test::write_file(board.log_path + std::to_string(i + 1), *board.logs[i]);
  }
  for (const auto& [name, bytes] : board.extra_files) test::write_file(name, bytes);
  NullDisplay display;
  BoardKeyboard keyboard;
  Console console(display, keyboard);
  Outcome outcome;
  int pauses = 0;
  keyboard.on_pause = [&] {
    outcome.screens.push_back(screen_image(console.screen()));
    ++pauses;
    for (const PauseAction& a : board.actions) {
      if (a.pause != pauses) continue;
      if (a.bytes) {
        test::write_file(a.file, *a.bytes);
      } else {
        std::remove(a.file.c_str());
      }
    }
  };
  Config config;
  config.log_path = board.log_path;
  config.node_count_text = board.node_count_text;
  config.scan_strings = board.scan_strings;
  config.skip_conferences = board.skip_conferences;
  {
    std::unique_ptr<TableStore> store = make_sqlite_store();
    open_activity_table(console, *store);
    for (const ActivityRecord& r : board.rows) {
      ActivityImage image = encode_activity(r);
      store->insert_record(image.data());
    }
    const int16_t nodes = static_cast<int16_t>(board.logs.size());
    try {
      const std::vector<CountedLog> counted =
          run_caller_log_pass(config, nodes, *store, console, options);
      int16_t last_node = 0;
      for (const CountedLog& log : counted) {
        EXPECT_GT(log.node, last_node) << "in node order, one per log";
        last_node = log.node;
        outcome.counted.push_back(checked_counted_log(log));
      }
    } catch (const QorError& e) {
      outcome.failure = e.code();
    }
    store->close_table();
  }
  outcome.screens.push_back(screen_image(console.screen()));
  // No index: the rows come in the order they were added.
  std::unique_ptr<TableStore> store = make_sqlite_store();
  store->open_table(kActivityFile, kActivityTableName, activity_layout());
  for (store->move_first(); !store->at_end(); store->move_next()) {
    ActivityImage image;
    store->retrieve_record(image.data());
    outcome.rows.emplace_back(image.begin(), image.end());
  }
  store->close_table();
  return outcome;
}

// --- The board generator ----------------------------------------------------

const char* const kNames[] = {
    "Ann Lee", "ANN LEE", "ann lee", "Bob Kay", "bob KAY", "Carol Ng", "Dave O'Neil", "Eve", "X",
    // longer than a name key: cut to 25
    "Bartholomew Fitzgerald-Smythe the Third", "   Leading Blanks", "Two  Inner"};

std::string pick_name(Random& rng) { return kNames[rng.below(std::size(kNames))]; }

std::string long_text(Random& rng, size_t min, size_t spread) {
  std::string text;
  const size_t n = min + rng.below(spread);
  while (text.size() < n) text += "word" + std::to_string(rng.below(100)) + " ";
  return text.substr(0, n);
}

std::string event_line(Random& rng) {
  switch (rng.below(7)) {
    case 0:
      return "     10:01 Left a message to ALL";
    case 1:
      return "     10:02 left a MESSAGE in PRIVATE";
    case 2:
      return "     10:03 UPLOAD of FILE.ZIP";
    case 3:
      return "     10:04 Downloaded FILE.ZIP";
    case 4:
      return "     10:05 Read 12 messages in Main";
    case 5:
      return "    not quite an event: four blanks and message";
    default:
      return "     10:06 upload, private";
  }
}

std::string candidate_line(Random& rng, const std::string& marker) {
  const std::string m = rng.one_in(8) ? "(" + std::to_string(rng.below(12)) + ")" : marker;
  switch (rng.below(9)) {
    case 0:
    case 1:
    case 2:
      return m + " " + pick_name(rng) + " (TOWN, ST) 10:00 06-11-24";
    case 3:
    case 4:
      return m + " " + pick_name(rng) + " Off at 10:30 (30 min)";
    case 5:  // "(" at the first positions of the remainder: no row selected
      return m + " " + std::string(rng.below(2), 'Z') + "(odd) line of the log";
    case 6:  // no "(": the remainder itself is echoed, wrapping below row 20
      return m + " " + long_text(rng, 20, 150);
    case 7:  // a remainder long enough to scroll the screen
      return rng.one_in(4) ? m + " " + long_text(rng, 300, 200) : m + " short Off line";
    default:  // the marker as the last bytes, or no marker at all
      return rng.one_in(2) ? "no marker line " + pick_name(rng) + " (HERE)"
                           : "trailing marker is here " + m;
  }
}

std::string make_log(Random& rng, int node, bool head_events) {
  const std::string marker = "(" + std::to_string(node) + ")";
  std::string log;
  if (head_events) {
    // Lines ahead of the first session line: they belong to the caller and
    // the name carried in from the log before.
    for (size_t i = rng.below(4); i > 0; --i) log += event_line(rng) + "\r\n";
    if (rng.one_in(2)) log += marker + " " + pick_name(rng) + " Off at 09:00\r\n";
    for (size_t i = rng.below(3); i > 0; --i) log += event_line(rng) + "\r\n";
  }
  const size_t lines = rng.below(120);
  for (size_t i = 0; i < lines; ++i) {
    const size_t kind = rng.below(10);
    if (kind < 5) {
      log += event_line(rng);
    } else if (kind < 8) {
      log += candidate_line(rng, marker);
    } else if (kind == 8) {
      log += "****************************************";
    } else {
      log += "short";
    }
    log += rng.one_in(30) ? "\r" : "\r\n";
  }
  // Now and then a run of counted events long enough to reach 32767.
  if (rng.one_in(6)) {
    log += marker + " Eve (TOWN)\r\n";
    for (int i = 0; i < 40; ++i) log += "     left a message\r\n";
  }
  return log;
}

Board make_board(uint64_t seed) {
  Random rng(seed);
  Board board;
  const size_t nodes = 1 + rng.below(6);
  board.node_count_text = std::to_string(nodes);
  for (size_t n = 1; n <= nodes; ++n) {
    if (n > 1 && rng.one_in(5)) {
      board.logs.emplace_back();  // missing
      continue;
    }
    board.logs.push_back(make_log(rng, static_cast<int>(n), rng.below(3) != 0));
  }
  // Rows from earlier runs: at and near the 16-bit limits, and beyond them.
  const int32_t values[] = {0, 5, 32767, 32766, 32750, 32768, 70000, -40000, -1, 65535, -32768};
  for (const char* name : {"ANN LEE", "Eve", "bob kay", "Zed"}) {
    if (rng.one_in(3)) continue;
    const int32_t total = values[rng.below(std::size(values))];
    const int32_t credited = values[rng.below(std::size(values))];
    const int32_t uncredited = values[rng.below(std::size(values))];
    board.rows.push_back(ActivityRecord{name_key(name), total, credited, uncredited, '*'});
  }
  return board;
}

void expect_same(const Outcome& got, const Outcome& want, const std::string& label) {
  EXPECT_EQ(got.failure.has_value(), want.failure.has_value()) << label;
  if (got.failure && want.failure) {
    EXPECT_EQ(*got.failure, *want.failure) << label;
  }
  EXPECT_EQ(got.rows, want.rows) << label;
  EXPECT_EQ(got.counted, want.counted) << label;
  ASSERT_EQ(got.screens.size(), want.screens.size()) << label;
  for (size_t i = 0; i < got.screens.size(); ++i) {
    EXPECT_EQ(got.screens[i], want.screens[i]) << label << ", screen " << i;
  }
}

const LogPassOptions kReference{LogReading::kLineByLine, 1};

void compare_ways(const Board& board, const std::string& label) {
  const Outcome want = run_board(board, kReference);
  for (int workers : {1, 2, 4}) {
    const Outcome got = run_board(board, LogPassOptions{LogReading::kParallel, workers});
    expect_same(got, want, label + ", " + std::to_string(workers) + " workers");
  }
  // One worker on one core: the tallies made on the pass's own thread.
  expect_same(run_board(board, LogPassOptions{LogReading::kAuto, 1}), want,
              label + ", tallies on the pass's thread");
  // Every log cut in chunks, each read by a worker of its own.
  for (const auto& [workers, chunk] : {std::pair<int, uint64_t>{4, 5}, {2, 37}, {4, 300}}) {
    const Outcome got = run_board(board, LogPassOptions{LogReading::kParallel, workers, chunk});
    expect_same(
        got, want,
        label + ", " + std::to_string(workers) + " workers, chunks of " + std::to_string(chunk));
  }
}

// Chunked reading against line-by-line reading with a cut tried at every
// byte: chunks of 1 byte cut the log wherever a line surely begins, longer
// ones at fewer of those places.
void compare_chunked(const Board& board, const std::string& label, uint64_t most_chunk) {
  const Outcome want = run_board(board, kReference);
  for (uint64_t chunk = 1; chunk <= most_chunk; ++chunk) {
    for (int workers : {1, 3}) {
      const Outcome got = run_board(board, LogPassOptions{LogReading::kParallel, workers, chunk});
      expect_same(
          got, want,
          label + ", " + std::to_string(workers) + " workers, chunks of " + std::to_string(chunk));
    }
  }
}

TEST(ParallelPass, GeneratedBoardsMatchTheLineByLinePass) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    compare_ways(make_board(seed), "seed " + std::to_string(seed));
  }
}

// The same boards with the bytes the line rules treat apart: NUL (dropped),
// Ctrl-Z (the end of the log), line feeds alone and in LF CR pairs (part of
// the line), blanks at the ends of names, and other scan and skip lists.
std::string add_noise(Random& rng, const std::string& log) {
  std::string out;
  for (size_t i = 0; i < log.size(); ++i) {
    const char c = log[i];
    if (c == '\r' && i + 1 < log.size() && log[i + 1] == '\n' && rng.one_in(12)) {
      out += rng.one_in(2) ? "\n" : "\n\r";
      ++i;
      continue;
    }
    if (rng.one_in(150)) out += '\0';
    if (c == '(' && rng.one_in(10)) out += "  ";
    out += c;
  }
  if (rng.one_in(4)) out.insert(rng.below(out.size() + 1), 1, '\x1a');
  return out;
}

TEST(ParallelPass, NoisyBoardsMatchTheLineByLinePass) {
  const std::vector<std::vector<std::string>> scans = {
      {"message", "up?oad"}, {""}, {"MESSAGE", "?"}, {}};
  const std::vector<std::vector<std::string>> skips = {{"PRIVATE"}, {""}, {}, {"??IVATE", "UP"}};
  for (uint64_t seed = 100; seed <= 140; ++seed) {
    Board board = make_board(seed);
    Random rng(seed);
    for (auto& log : board.logs) {
      if (log) log = add_noise(rng, *log);
    }
    board.scan_strings = scans[rng.below(scans.size())];
    board.skip_conferences = skips[rng.below(skips.size())];
    if (rng.one_in(3)) board.node_count_text = " " + board.node_count_text;
    compare_ways(board, "noisy seed " + std::to_string(seed));
  }
}

// The hard cases on purpose, each a board of its own.
TEST(ParallelPass, HardCasesMatchTheLineByLinePass) {
  const std::string head = "(1) Ann Lee (TOWN) 10:00\r\n     left a message\r\n";
  std::map<std::string, Board> boards;
  // The second log opens with a session-ending line and events of the
  // caller of the first, whose name differs in case from the stored row.
  boards["carried caller"] = board_of(
      "2", {head, "(2) ANN LEE Off at 10:30\r\n     UPLOAD\r\n     left a MESSAGE in private\r\n"},
      {ActivityRecord{name_key("ANN LEE"), 70000, 65535, -40000, '*'}});
  // A session-ending line before any "(" of its log: cut by the position
  // the log before left; the log before it ends on a line without "(".
  boards["carried paren"] = board_of("3", {head + "(1) Z(x) odd line of the log\r\n",
                                           "(2) Ann Lee Off at 10:30\r\n     left a message\r\n",
                                           "(3) Someone Off at 10:45\r\n     upload\r\n"});
  // Counts reaching 32767 and standing there, in both logs.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "     left a message\r\n";
  boards["saturation"] =
      board_of("2", {"(1) Eve (TOWN)\r\n" + many, many + "(2) eve (TOWN)\r\n" + many},
               {ActivityRecord{name_key("EVE"), 32750, 32760, 32740, ' '}});
  // An echo of a long name that wraps, then a short one: row 21 keeps the
  // tail of the long one.
  boards["wrapping echo"] =
      board_of("2", {"(1) " + std::string(70, 'L') + " (TOWN)\r\n     left a message\r\n",
                     "(2) " + std::string(200, 'W') +
                         "\r\n     upload\r\n(2) Bob Kay (CITY) 11:00\r\n     upload\r\n"});
  // No log at all before the first session line: events and ends ignored.
  boards["no caller yet"] = board_of("2", {"     left a message\r\n(1) Nobody Off at 09:00\r\n",
                                           "     upload\r\n(2) Bob Kay (CITY) 11:00\r\n"});
  // A missing log between present ones.
  boards["missing between"] = board_of("3", {head, std::nullopt, "     left a message\r\n"});
  // A log that appears during the pause of the missing one before it, and
  // one read ahead that vanishes before its turn.
  Board appears = board_of("4", {head, std::nullopt, std::nullopt, "     upload\r\n"});
  appears.actions = {{1, "CALLER3", std::string("(3) New Caller (TOWN)\r\n     upload\r\n")},
                     {1, "CALLER4", std::nullopt}};
  boards["appears and vanishes"] = appears;
  // A log read ahead that a node writes again before its turn: what it
  // holds at its turn is what counts.
  Board rewritten = board_of("3", {head, std::nullopt, "     upload\r\n"});
  rewritten.actions = {{1, "CALLER3", std::string("(3) Late Caller (TOWN)\r\n     upload\r\n")}};
  boards["rewritten before its turn"] = rewritten;
  // A new table whose caller is first added by a log read again at its
  // turn: a later log read ahead finds that caller's row in the table.
  Board added_behind = board_of("4", {head, std::nullopt, "     upload\r\n",
                                      "(4) LATE caller (CITY)\r\n     left a message\r\n"});
  added_behind.actions = {{1, "CALLER3", std::string("(3) Late Caller (TOWN)\r\n     upload\r\n")}};
  boards["a row added by a log read at its turn"] = added_behind;
  for (const auto& [label, board] : boards) compare_ways(board, label);
}

// Logs whose line ends, NULs and Ctrl-Zs fall at every place a chunk may
// begin or end.
TEST(ParallelPass, ChunkedLogsMatchTheLineByLinePass) {
  const std::string nul(1, '\0');
  const std::string sub(1, '\x1a');
  std::map<std::string, Board> boards;
  // Line feeds after returns and returns after line feeds (text), return
  // after return, a NUL between a line feed and a return.
  boards["line ends"] = board_of(
      "2",
      {"(1) Ann Lee (TOWN)\r\n\r     left a message\r\r     upload\n\r(1) Bob Kay (TOWN, ST)\n" +
           nul + "\r     upload\r\n\r\n\n\r\r     left a message\r",
       "\n     upload\r\n(2) Eve Adams (TOWN, ST)\r" + nul + "\n     left a message\r\n"});
  // Session lines and events at the very start of a chunk, the caller of
  // an event in the chunk before; a session-ending line cut by a "(" of an
  // earlier chunk.
  boards["carried within a log"] = board_of(
      "1", {"(1) Ann Lee (TOWN)\r\n     left a message\r\n(1) Bob Kay (CITY)\r\n"
            "     upload\r\n     left a message in PRIVATE\r\n(1) Bob Kay Off at 10:30\r\n"
            "(1) Z(x) odd line of the log\r\n(1) Someone Off at 10:45\r\n     upload\r\n"});
  // A Ctrl-Z before a cut, at a cut and inside a line: nothing after it
  // counts, in this chunk or the ones after.
  boards["ctrl-z mid-line"] =
      board_of("2", {"(1) Ann Lee (TOWN)\r\n     left a mes" + sub + "sage\r\n     upload\r\n",
                     "(2) Bob Kay (TOWN, ST)\r\n     upload\r\n"});
  boards["ctrl-z at a line start"] = board_of("1", {"(1) Ann Lee (TOWN)\r\n     upload\r\n" + sub +
                                                    "     upload\r\n(1) Eve Adams (TOWN, ST)\r\n"});
  boards["ctrl-z after a return"] =
      board_of("1", {"(1) Ann Lee (TOWN)\r" + sub + "\n     upload\r\n     upload\r\n"});
  // A line longer than many chunks.
  boards["long line"] =
      board_of("1", {"(1) Ann Lee (TOWN)\r\n     left a message " + std::string(300, 'm') +
                     "\r\n     upload\r\n(1) " + std::string(90, 'N') + " (X)\r\n     upload\r"});
  for (const auto& [label, board] : boards) compare_chunked(board, label, 12);
}

// Generated boards with NULs, Ctrl-Zs, line feeds and returns strewn over
// the logs, read in chunks of a few bytes.
TEST(ParallelPass, ChunkedLogsWithStrayBytesMatchTheLineByLinePass) {
  const std::string strays[] = {std::string(1, '\0'),  "\n", "\r", "\n\r", "\r\r",
                                std::string(1, '\x1a')};
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    Board board = make_board(seed);
    Random rng(seed + 1000);
    for (std::optional<std::string>& log : board.logs) {
      if (!log || log->empty()) continue;
      for (size_t n = rng.below(6); n > 0; --n) {
        // A Ctrl-Z now and then: it ends the log where it stands.
        const std::string& bytes = rng.one_in(20) ? strays[5] : strays[rng.below(5)];
        log->insert(rng.below(log->size()), bytes);
      }
    }
    const Outcome want = run_board(board, kReference);
    for (uint64_t chunk : {1, 3, 16}) {
      const Outcome got = run_board(board, LogPassOptions{LogReading::kParallel, 4, chunk});
      expect_same(got, want,
                  "seed " + std::to_string(seed) + ", chunks of " + std::to_string(chunk));
    }
  }
}

// A log the existence test finds through a wildcard but that cannot be
// opened: the failure comes at its turn, after the log before it is counted
// and shown, with the same message.
TEST(ParallelPass, UnreadableLogFailsAsTheLineByLinePassDoes) {
  Board board = board_of(
      "3", {"(1) Ann Lee (TOWN) 10:00\r\n     left a message\r\n", std::nullopt, std::nullopt});
  board.log_path = "C?LLER";  // node 1's log is named so; node 2's only matches
  board.extra_files = {{"CALLER2", "     left a message\r\n"}};
  const Outcome want = run_board(board, kReference);
  ASSERT_TRUE(want.failure.has_value());
  EXPECT_EQ(*want.failure, ErrorCode::kFileNotFound);
  ASSERT_EQ(want.rows.size(), 1u);
  ActivityImage image;
  std::copy(want.rows[0].begin(), want.rows[0].end(), image.begin());
  EXPECT_EQ(decode_activity(image).totlmsgs, 1);
  compare_ways(board, "unreadable");
}

}  // namespace
}  // namespace qor

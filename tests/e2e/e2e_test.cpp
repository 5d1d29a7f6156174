// Whole runs of the real qor binary in fresh board directories: the final
// screen, the exit status and every file byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "e2e/e2e_support.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::crlf_lines;
using test::make_user_record;
using test::QorRun;
using test::read_file;
using test::TempDir;

// These lines are compared with whole rows, and a row loses just its trailing blanks, so the
// leading blanks here are part of what is checked.
constexpr char kFirstComplete[] =
    "       First Pass Complete - QOR ISAM table updated from callers logs";
constexpr char kSecondComplete[] =
    "       Second Pass Complete - USERS File updated from QOR ISAM Tables";
constexpr char kThirdComplete[] = "                Third Pass Complete - QOR ISAM Tables Packed";

// Needed for the box-drawing characters: they take three bytes each in UTF-8, so the
// count-and-char constructor of std::string cannot repeat them.
std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// A board directory's files: configuration, caller logs and USERS records.
struct Board {
  // Element i is line i + 1 of qor.cfg: the caller log name, the number of nodes, the messages per
  // credit, the USERS file, the report file, then the texts that count or exclude an event. Tests
  // change single settings by index, so config[1] is the node count and config[2] the messages per
  // credit.
  std::vector<std::string> config = {"CALLER",         "2",        "3", "USERS", "QORRPT.TXT",
                                     "O,Message left", "X,PRIVATE"};
  std::map<std::string, std::vector<std::string>> logs;
  std::vector<std::string> users;
  // False leaves the file out altogether. An empty `users` list with this still true writes a
  // USERS file of zero bytes instead, which is a different case.
  bool write_users = true;

  // Records are joined with nothing between them, so a record's place in `users` is its record
  // number less one. The logs and configuration get CR LF line ends, while USERS is written as raw
  // bytes.
  void write(const TempDir& dir) const {
    test::write_file(dir.file("qor.cfg"), crlf_lines(config));
    for (const auto& [name, lines] : logs) test::write_file(dir.file(name), crlf_lines(lines));
    if (!write_users) return;
    std::string bytes;
    for (const std::string& r : users) bytes += r;
    test::write_file(dir.file("USERS"), bytes);
  }
};

// Record 1 of every board written here. The expected reports never list it, and a table row under
// its name is deleted as inactive, so users under test start at record 2.
const std::string kSysop = make_user_record("SYSOP", 1, 0, 1);

// Two nodes; ANN LEE makes 7 counted messages (one more is excluded), BOB
// STONE 3; three messages make a credit.
Board normal_board() {
  // ANN's seven are three from CALLER1 and four from CALLER2, which makes her total depend on both
  // logs being read. The line about a private message is the one that must not count. At three
  // messages a credit she earns 7 / 3 = 2 credits with 1 message left over; BOB's one and two make
  // 3, exactly 1 credit with nothing left.
  Board board;
  board.logs["CALLER1"] = {
      std::string(40, '*'),
      "(1) ANN LEE (SPRINGFIELD) 2400 baud",
      "     Message left to ALL in MAIN",
      "     Message left to BOB STONE in MAIN",
      "     message LEFT to SYSOP in private",
      "     Message left to ALL in MAIN",
      "(1) ANN LEE Off at 10:30",
      std::string(40, '*'),
      "(1) BOB STONE (RIVERTON) 9600 baud",
      "     Message left to ANN LEE in MAIN",
      "(1) BOB STONE Off at 10:45",
  };
  board.logs["CALLER2"] = {
      "(2) ANN LEE (SPRINGFIELD) 2400 baud",
      "     Message left to ALL in MAIN",
      "     Message left to ALL in MAIN",
      "     Message left to ALL in SALES",
      "     Message left to BOB STONE in MAIN",
      "(2) ANN LEE Off at 11:30",
      "(2) BOB STONE (RIVERTON) 9600 baud",
      "     Downloaded GAMES.ZIP",
      "     Message left to ALL in MAIN",
      "     Message left to ALL in MAIN",
      "(2) BOB STONE Off at 11:45",
  };
  // The order fixes the record numbers in the expected reports: ANN LEE is 2 and BOB STONE is 3.
  // The third argument is the credit count before the run, 10 and 0 here.
  board.users = {kSysop, make_user_record("ANN LEE", 1, 10, 2),
                 make_user_record("BOB STONE", 1, 0, 3)};
  return board;
}

// The report file: items separated by commas start at the next 14-column
// print zone; lines end with CR LF.
std::string zoned(const std::vector<std::string>& items) {
  std::string line;
  for (size_t i = 0; i < items.size(); ++i) {
    line += items[i];
    // " 7 " is 3 characters long, so 11 blanks bring the next item to column 14, counted from 0.
    // An item that ends exactly on a zone border gets 14 blanks, a whole empty zone, because 14 %
    // 14 is 0. The last item gets no padding.
    if (i + 1 < items.size()) line.append(14 - line.size() % 14, ' ');
  }
  return line + "\r\n";
}

// The sign takes one place in front, a blank when the value is not negative, and one blank
// follows: 7 gives " 7 " and -3 gives "-3 ".
std::string number(int value) {
  return (value < 0 ? "-" : " ") + std::to_string(std::abs(value)) + " ";
}

// `record` is the record number in USERS, from 1. The other counts are events, not credits, and
// total is uncredited plus credited: 7 events at three a credit are 6 credited (2 credits) and 1
// uncredited.
struct ReportLine {
  int record;
  std::string name;
  int total, uncredited, credited;
};

// With no lines this is still the two heading rows and the rule, which is what a run that keeps no
// table row must write.
std::string report(const std::vector<ReportLine>& lines) {
  std::string text =
      zoned({"User                User         ", "Total", "Uncredited", "Credited"}) +
      zoned({"No.                 Name         ", "Events", "Events", "Events"}) +
      std::string(75, '-') + "\r\n";
  for (const ReportLine& l : lines) {
    text += zoned({number(l.record), name_key(l.name), number(l.total), number(l.uncredited),
                   number(l.credited)});
  }
  return text;
}

// The table's rows in index order as "NAME|TOTLMSGS|CRMSGS|UNCRMSGS|FLAG",
// the name without its padding.
std::vector<std::string> table_rows(const TempDir& dir) {
  // Reads the table through the same store interface and record layout as the program, so the
  // expected strings also check that what was stored decodes correctly. Call it after the run has
  // ended.
  std::unique_ptr<TableStore> store = make_sqlite_store();
  store->open_table(dir.file(kActivityFile), kActivityTableName, activity_layout());
  store->create_index(kActivityIndexName, true, "name");
  store->set_index(kActivityIndexName);
  std::vector<std::string> rows;
  ActivityImage image;
  // Stepping back from the first row puts the position before it, so the loop's first move_next
  // lands on row one and at_end is tested before anything is retrieved. That lets an empty table
  // give an empty list without a special case.
  store->move_first();
  store->move_previous();
  for (store->move_next(); !store->at_end(); store->move_next()) {
    store->retrieve_record(image.data());
    ActivityRecord r = decode_activity(image);
    rows.push_back(test::rstrip(r.name) + "|" + std::to_string(r.totlmsgs) + "|" +
                   std::to_string(r.crmsgs) + "|" + std::to_string(r.uncrmsgs) + "|" + r.flag);
  }
  store->close_table();
  return rows;
}

// Checks rows 1 to 11, which are the same whether the run completes or stops for a missing
// configuration: a single-line box, one line of text, then a double-line box.
void expect_banner(const QorRun& run) {
  const std::string pad24(24, ' ');
  const std::string pad28(28, ' ');
  EXPECT_EQ(run.row(1), pad24 + "\u250C" + repeat("\u2500", 30) + "\u2510");
  EXPECT_EQ(run.row(2),
            pad24 + "\u2502" + std::string(11, ' ') + "Quorvane" + std::string(11, ' ') + "\u2502");
  EXPECT_EQ(run.row(3), pad24 + "\u2502" + std::string(9, ' ') + "Version 3.20" +
                            std::string(9, ' ') + "\u2502");
  EXPECT_EQ(run.row(4), pad24 + "\u2514" + repeat("\u2500", 30) + "\u2518");
  // The wording of row 5 is left open. It has to start after column 26, hold something and stay
  // within 28 bytes.
  EXPECT_EQ(run.row(5).substr(0, 26), std::string(26, ' '));
  EXPECT_LE(run.row(5).size(), 26u + 28u);
  EXPECT_NE(run.row(5), "");
  EXPECT_EQ(run.row(6), pad28 + "\u2554" + repeat("\u2550", 22) + "\u2557");
  for (int r = 7; r <= 10; ++r) {
    const std::string& row = run.row(r);
    // Sizes here are bytes, not columns: the border character is three bytes long, hence 28 + 3
    // for the left edge and the last 3 bytes for the right one.
    EXPECT_EQ(row.substr(0, 28 + 3), pad28 + "\u2551") << "row " << r;
    // Without this stop a shorter row would make size() - 3 wrap round to a huge position and
    // substr would throw.
    ASSERT_GE(row.size(), 3u);
    EXPECT_EQ(row.substr(row.size() - 3), "\u2551") << "row " << r;
  }
  EXPECT_EQ(run.row(11), pad28 + "\u255A" + repeat("\u2550", 22) + "\u255D");
}

// Rows 12 to 25 after a completed run, given what row 20 shows.
void expect_completed_screen(const QorRun& run, const std::string& row20) {
  // `expected` is indexed from 0, so expected[12] is row 13. Entries left unset are empty strings,
  // which makes the loop also demand that rows 12, 16 to 19 and 21 to 25 are blank.
  expect_banner(run);
  std::vector<std::string> expected(25);
  expected[12] = kFirstComplete;
  expected[13] = kSecondComplete;
  expected[14] = kThirdComplete;
  expected[19] = row20;
  for (int r = 12; r <= 25; ++r) EXPECT_EQ(run.row(r), expected[r - 1]) << "row " << r;
  // Trailing empty rows are left out of the redirected screen.
  EXPECT_EQ(run.output.substr(run.output.size() - 1), "\n");
}

// The first row that holds `text` (the whole row when `whole`), or 0.
int find_row(const QorRun& run, const std::string& text, bool whole = true) {
  // Rows count from 1, which leaves 0 free to mean not found; callers compare against 0 and can
  // also use the result to check which of two texts comes first.
  for (int r = 1; r <= 25; ++r) {
    if (whole ? run.row(r) == text : run.row(r).find(text) != std::string::npos) return r;
  }
  return 0;
}

// Accepts "1A2B:00FF" and refuses "1a2b:00ff". The length is tested first, so text[4] is always
// within the string.
bool is_location(const std::string& text) {
  if (text.size() != 9 || text[4] != ':') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 4) continue;
    char ch = text[i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return false;
  }
  return true;
}

// The row of the unhandled error with `message`, "... at address XXXX:XXXX"
// with upper-case hexadecimal digits, or 0.
int find_unhandled(const QorRun& run, const std::string& message) {
  // Just the shape of the address is checked, not its value. A row shorter than `head` simply
  // compares unequal, and the && keeps substr from being reached until the head has matched, so
  // its start position is valid.
  const std::string head = message + " in module QOR320   at address ";
  for (int r = 1; r <= 25; ++r) {
    const std::string& row = run.row(r);
    if (row.compare(0, head.size(), head) == 0 && is_location(row.substr(head.size()))) return r;
  }
  return 0;
}

TEST(EndToEndTest, NormalRunCreditsReportsAndKeepsActiveRows) {
  TempDir dir;
  Board board = normal_board();
  board.write(dir);
  // Taken before the run, since the run rewrites USERS and the backup must hold the bytes from
  // before that.
  const std::string users_before = read_file(dir.file("USERS"));

  QorRun run = test::run_qor(dir.path());
  EXPECT_EQ(run.status, 0) << run.output;
  // Row 20 is overwritten as the run goes on, so it ends with the last user updated, BOB STONE in
  // record 3.
  expect_completed_screen(run, "Updating User:BOB STONE");

  // ANN LEE goes from 10 to 12 for her 2 credits and BOB STONE from 0 to 1. The whole file is
  // compared, so a change to any other byte of a record would fail too.
  EXPECT_EQ(read_file(dir.file("USERS")), kSysop + make_user_record("ANN LEE", 1, 12, 2) +
                                              make_user_record("BOB STONE", 1, 1, 3));
  EXPECT_EQ(read_file(dir.file("USERS.QOR")), users_before);
  EXPECT_EQ(read_file(dir.file("QORRPT.TXT")),
            report({{2, "ANN LEE", 7, 1, 6}, {3, "BOB STONE", 3, 0, 3}}));
  EXPECT_EQ(table_rows(dir), (std::vector<std::string>{"ANN LEE|7|6|1|*", "BOB STONE|3|3|0|*"}));
  // The logs are read, never written.
  EXPECT_EQ(read_file(dir.file("CALLER1")), crlf_lines(board.logs["CALLER1"]));
}

TEST(EndToEndTest, SecondRunCarriesTheTableOverAndBacksUpTheFirstResult) {
  TempDir dir;
  normal_board().write(dir);
  QorRun first = test::run_qor(dir.path());
  ASSERT_EQ(first.status, 0) << first.output;
  // The second backup has to match this state, not the USERS file the board started with.
  const std::string users_after_first = read_file(dir.file("USERS"));

  QorRun second = test::run_qor(dir.path());
  EXPECT_EQ(second.status, 0) << second.output;
  expect_completed_screen(second, "Updating User:BOB STONE");
  EXPECT_EQ(read_file(dir.file("USERS.QOR")), users_after_first);
  // ANN: 1 left over + 7 = 8 -> 2 credits, 2 left; BOB: 0 + 3 -> 1 credit.
  EXPECT_EQ(read_file(dir.file("USERS")), kSysop + make_user_record("ANN LEE", 1, 14, 2) +
                                              make_user_record("BOB STONE", 1, 2, 3));
  // The logs are still in place and are counted in full again, so the totals double. ANN's
  // credited events grow from 6 to 12 and her leftover from 1 to 2, which keeps 12 + 2 = 14.
  EXPECT_EQ(read_file(dir.file("QORRPT.TXT")),
            report({{2, "ANN LEE", 14, 2, 12}, {3, "BOB STONE", 6, 0, 6}}));
  EXPECT_EQ(table_rows(dir), (std::vector<std::string>{"ANN LEE|14|12|2|*", "BOB STONE|6|6|0|*"}));
}

TEST(EndToEndTest, UnknownCallerAndInactiveUserArePruned) {
  TempDir dir;
  Board board;
  board.config[1] = "1";  // one node: the log is named by line 1 alone
  board.logs["CALLER"] = {
      "(1) ANN LEE (SPRINGFIELD) 2400 baud", "     Message left to ALL in MAIN",
      "(1) CAROL KING (LAKEVIEW) 1200 baud", "     Message left to ALL in MAIN",
      "     Message left to ALL in MAIN",    "(1) ZACHARIAH QUINCY WORTHINGTON (FARAWAY) 300 baud",
      "     Message left to ALL in MAIN",
  };
  // CAROL KING has a record, but its second argument is 0, which marks her inactive; ZACHARIAH has
  // no record at all. Both lose their table rows, while her 4 credits stay as they are.
  board.users = {kSysop, make_user_record("ANN LEE", 1, 0, 2),
                 make_user_record("CAROL KING", 0, 4, 3)};
  board.write(dir);
  const std::string users_before = read_file(dir.file("USERS"));

  QorRun run = test::run_qor(dir.path());
  EXPECT_EQ(run.status, 0) << run.output;
  // The name cut to 25 characters, the last row deleted in index order.
  expect_completed_screen(run, "Inactive ISAM:ZACHARIAH QUINCY WORTHING");
  EXPECT_EQ(table_rows(dir), std::vector<std::string>{"ANN LEE|1|0|1|*"});
  // One message earns no credit; the inactive record is never written.
  EXPECT_EQ(read_file(dir.file("USERS")), users_before);
  EXPECT_EQ(read_file(dir.file("QORRPT.TXT")), report({{2, "ANN LEE", 1, 1, 0}}));
}

TEST(EndToEndTest, UsersFileWithOnlyRecordOneDeletesEveryRow) {
  TempDir dir;
  Board board;
  board.config[1] = "1";
  // Both callers get a table row in the first pass. ANN has no record and SYSOP matches just
  // record 1, so both rows are deleted, SYSOP last in index order, which is the name left on row
  // 20.
  board.logs["CALLER"] = {
      "(1) ANN LEE (SPRINGFIELD) 2400 baud",
      "     Message left to ALL in MAIN",
      "(1) SYSOP (LOCAL) console",
      "     Message left to ALL in MAIN",
  };
  board.users = {kSysop};
  board.write(dir);

  QorRun run = test::run_qor(dir.path());
  EXPECT_EQ(run.status, 0) << run.output;
  expect_completed_screen(run, "Inactive ISAM:SYSOP");
  EXPECT_TRUE(table_rows(dir).empty());
  EXPECT_EQ(read_file(dir.file("USERS")), kSysop);
  EXPECT_EQ(read_file(dir.file("USERS.QOR")), kSysop);
  EXPECT_EQ(read_file(dir.file("QORRPT.TXT")), report({}));
}

TEST(EndToEndTest, EmptyTableLeavesRowTwentyToTheSecondPass) {
  TempDir dir;
  Board board;
  // Zero nodes is a valid setting: the passes still run, the report gets its headings and the exit
  // status is 0.
  board.config[1] = "0";  // no caller log is read
  board.users = {kSysop, make_user_record("CAROL KING", 0, 4, 2)};
  board.write(dir);

  QorRun run = test::run_qor(dir.path());
  EXPECT_EQ(run.status, 0) << run.output;
  // With no table rows to update or delete, nothing writes over row 20 after the second pass has
  // gone through USERS, so its message for the last record stays.
  expect_completed_screen(run, "Make usr.rec: " + name_key("CAROL KING") + "*");
  EXPECT_TRUE(table_rows(dir).empty());
  EXPECT_EQ(read_file(dir.file("USERS")), kSysop + make_user_record("CAROL KING", 0, 4, 2));
  EXPECT_EQ(read_file(dir.file("QORRPT.TXT")), report({}));
}

TEST(EndToEndTest, MissingConfigurationStopsInOrder) {
  TempDir dir;
  QorRun run = test::run_qor(dir.path());
  // A missing configuration ends with status 0, unlike the unhandled errors in the tests below,
  // which end with 255.
  EXPECT_EQ(run.status, 0);
  expect_banner(run);
  EXPECT_EQ(run.row(12), "Please check your configuration, and Re-read the QOR documentation.");
  EXPECT_EQ(run.row(13), "Your QOR.CFG file seems to be missing...");
  for (int r = 14; r <= 25; ++r) EXPECT_EQ(run.row(r), "") << "row " << r;
  // The directory started empty, so this shows that neither a table, a report nor a USERS file was
  // made before the stop.
  EXPECT_TRUE(test::snapshot(dir.path()).empty());
}

TEST(EndToEndTest, MessagesPerCreditOutOfRangeOverflowsBeforeTheTableOpens) {
  TempDir dir;
  Board board = normal_board();
  // One more than 32767, the largest signed 16-bit value.
  board.config[2] = "32768";
  board.write(dir);
  const auto before = test::snapshot(dir.path());

  QorRun run = test::run_qor(dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(find_unhandled(run, "Overflow"), 0) << run.output;
  // Searched as part of a row, so the text is found wherever it stands. Its absence shows that the
  // run stopped before the table step, and the next check that it did not wait for a key.
  EXPECT_EQ(find_row(run, "Opening MSGACT.ISM", false), 0) << run.output;
  EXPECT_EQ(find_row(run, "Hit any key", false), 0) << run.output;
  EXPECT_FALSE(test::path_exists(dir.file(kActivityFile)));
  EXPECT_EQ(test::snapshot(dir.path()), before);
}

TEST(EndToEndTest, MessagesPerCreditZeroIsRefusedAndNothingChanges) {
  TempDir dir;
  Board board = normal_board();
  board.config[2] = "0";
  board.write(dir);
  const auto before = test::snapshot(dir.path());

  QorRun run = test::run_qor(dir.path());
  EXPECT_EQ(run.status, 255);
  int message = find_row(run, "Messages per credit on line 3 of QOR.CFG must be 1 or more.");
  int failure = find_unhandled(run, "Illegal function call");
  EXPECT_NE(message, 0) << run.output;
  // One check for two things: the failure line must exist, since a missing one gives 0, and it
  // must stand below the explanation.
  EXPECT_GT(failure, message) << run.output;
  EXPECT_EQ(test::snapshot(dir.path()), before);
}

TEST(EndToEndTest, MissingUsersFileStopsWithoutCreatingOne) {
  TempDir dir;
  Board board = normal_board();
  board.write_users = false;
  board.write(dir);

  QorRun run = test::run_qor(dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(find_unhandled(run, "File not found"), 0) << run.output;
  // Opening the missing file must not create it, and the run must stop before it makes a backup or
  // a report.
  EXPECT_FALSE(test::path_exists(dir.file("USERS")));
  EXPECT_FALSE(test::path_exists(dir.file("USERS.QOR")));
  EXPECT_FALSE(test::path_exists(dir.file("QORRPT.TXT")));
  // The first pass's counts were held back: the table holds none of them,
  // so the run after the fix counts every event once.
  EXPECT_TRUE(table_rows(dir).empty());
}

// The sample board of examples/, as `make demo` runs it.
TEST(EndToEndTest, SampleBoard) {
  TempDir dir;
  if (!test::copy_sample_board(dir.path())) GTEST_SKIP() << "make_users not built";
  const std::string users_before = read_file(dir.file("USERS"));

  QorRun run = test::run_qor(dir.path());
  EXPECT_EQ(run.status, 0) << run.output;
  // GUEST CALLER's row is pruned. DAVE PRICE has no events, yet his row is kept and so he appears
  // in the report with zeros.
  expect_completed_screen(run, "Inactive ISAM:GUEST CALLER");
  EXPECT_EQ(read_file(dir.file("USERS.QOR")), users_before);
  EXPECT_EQ(read_file(dir.file("QORRPT.TXT")), report({{2, "ANN LEE", 4, 1, 3},
                                                       {3, "BOB STONE", 3, 0, 3},
                                                       {5, "DAVE PRICE", 0, 0, 0},
                                                       {6, "Eve Moss", 7, 1, 6}}));
  EXPECT_EQ(table_rows(dir), (std::vector<std::string>{"ANN LEE|4|3|1|*", "BOB STONE|3|3|0|*",
                                                       "DAVE PRICE|0|0|0|*", "EVE MOSS|7|6|1|*"}));
  // Credits: ANN 10 + 1, BOB 0 + 1, DAVE unchanged, Eve 7 + 2.
  std::string users = read_file(dir.file("USERS"));
  // An assertion, because the lambda and the loop below index by 400-byte records and would read
  // past the end of a shorter file.
  ASSERT_EQ(users.size(), 6u * 400u);
  auto credits = [&](int record) {
    // The count is a signed 16-bit number at offset 111 of the record, low byte first; for record
    // 2 that is bytes 511 and 512. The casts to uint8_t keep a byte of 0x80 or more from being
    // sign-extended and spoiling the other half.
    size_t at = static_cast<size_t>(record - 1) * 400 + 111;
    return static_cast<int16_t>(static_cast<uint8_t>(users[at]) |
                                static_cast<uint8_t>(users[at + 1]) << 8);
  };
  EXPECT_EQ(credits(1), 0);
  EXPECT_EQ(credits(2), 11);
  EXPECT_EQ(credits(3), 1);
  EXPECT_EQ(credits(4), 4);
  EXPECT_EQ(credits(5), 2);
  EXPECT_EQ(credits(6), 9);
  for (size_t i = 0; i < users.size(); ++i) {
    // Skips the two bytes of the credit count, which the checks above cover. The rest of each
    // record must come through the run unchanged.
    if (i % 400 == 111 || i % 400 == 112) continue;
    ASSERT_EQ(users[i], users_before[i]) << "byte " << i;
  }
}

}  // namespace
}  // namespace qor

// qor --dry-run, then qor, on copies of the same boards: what the trial run
// says it would pay, create and lose is what the real run then did, its
// screen is the real run's, and the board is byte-identical after the trial
// (time stamps included), with nothing left in the temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "driver/check.h"
#include "e2e/board_run.h"
#include "e2e/check_support.h"
#include "e2e/e2e_support.h"
#include "support/test_support.h"

namespace qor::test {
namespace {

// One case of the first test: make fills an empty directory, and users and table are paths inside
// it. The table need not exist beforehand; rows_of then gives no rows.
struct Board {
  const char* name;
  std::function<bool(const TempDir&)> make;  // false: a tool is missing
  std::string users;                         // the USERS file, from the board
  std::string table = "msgact.ism";
};

// The dry run's summary, section by section.
struct Summary {
  // A credits entry holds the record number, a tab, the padded name and both counts; created and
  // lost hold bare names. Comparing these vectors also compares their order.
  std::vector<std::string> credits, created, lost;
  // Set by the Totals line. Without it, three empty lists could mean either that nothing changed
  // or that no summary was printed.
  bool complete = false;
};

Summary parse_summary(const std::string& out) {
  Summary summary;
  // Searching with the leading newline finds the title only at the start of a line. If it is
  // absent, npos + 1 wraps to 0 and the whole output is scanned.
  std::istringstream in(out.substr(out.find("\nDry run: what the real run would have done\n") + 1));
  std::vector<std::string>* section = nullptr;
  for (std::string line; std::getline(in, line);) {
    // Headings are indented by two spaces and entries by four, so the heading tests never take an
    // entry. An entry seen before the first heading is dropped, because section is still null.
    if (line.rfind("  Credits (", 0) == 0)
      section = &summary.credits;
    else if (line.rfind("  Rows created (", 0) == 0)
      section = &summary.created;
    else if (line.rfind("  Names lost from the table (", 0) == 0)
      section = &summary.lost;
    else if (line.rfind("  Totals: ", 0) == 0)
      summary.complete = true;
    else if (line.rfind("    ", 0) == 0 && section)
      section->push_back(line.substr(4));
  }
  return summary;
}

// The table's name key: trailing spaces dropped, a-z folded.
std::string folded_name(std::string name) {
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // Two spellings that differ only in a-z case or in trailing spaces give one key, so a row
  // rewritten that way counts neither as created nor as lost.
  return fold_ascii(name);
}

std::set<std::string> keys_of(const std::vector<ActivityRow>& rows) {
  std::set<std::string> keys;
  for (const ActivityRow& row : rows) keys.insert(folded_name(row.name));
  return keys;
}

std::string trimmed(std::string name) {
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// What the real run did, in the summary's words.
Summary what_the_run_did(const std::string& users_before, const std::string& users_after,
                         const std::vector<ActivityRow>& rows_before,
                         const std::vector<ActivityRow>& rows_after) {
  Summary did;
  // Records are 400 bytes and numbered from 1, so record n starts at (n - 1) * 400; a 1600-byte
  // file gives n = 2, 3 and 4. Record 1 is left out of the comparison.
  for (size_t n = 2; n * 400 <= users_after.size(); ++n) {
    // A record past the end of the old file counts as having had 0 credits.
    const int16_t before = n * 400 <= users_before.size() ? credit_count_of(users_before, n) : 0;
    const int16_t after = credit_count_of(users_after, n);
    if (before == after) continue;
    std::string name = shown(trimmed(users_after.substr((n - 1) * 400, 25)));
    // Puts back the padding that trimmed removed and never shortens a longer name. Record 2 going
    // from 10 to 11 gives "2", a tab, "ANN LEE" with 18 spaces, two more spaces and "10 -> 11".
    if (name.size() < 25) name.resize(25, ' ');
    did.credits.push_back(std::to_string(n) + "\t" + name + "  " + std::to_string(before) + " -> " +
                          std::to_string(after));
  }
  const std::set<std::string> before = keys_of(rows_before), after = keys_of(rows_after);
  for (const ActivityRow& row : rows_after)
    if (!before.count(folded_name(row.name))) did.created.push_back(shown(trimmed(row.name)));
  for (const ActivityRow& row : rows_before)
    if (!after.count(folded_name(row.name))) did.lost.push_back(shown(trimmed(row.name)));
  return did;
}

std::vector<ActivityRow> rows_of(const std::string& file) {
  std::string error;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return {};
  return read_activity(file, error);
}

// Points TMPDIR at a folder of the test's own, so that what the dry run leaves there can be
// counted. Standard error is merged into out, and timeout ends a run that hangs for 120 seconds.
ToolRun run_with_tmpdir(const std::string& dir, const std::string& tmp, const std::string& args) {
  ToolRun run;
  run.out =
      run_command("cd " + shell_quote(dir) + " && TMPDIR=" + shell_quote(tmp) + " timeout 120 " +
                      shell_quote(QOR_BINARY) + " " + args + " </dev/null 2>&1",
                  &run.status);
  // run_command hands back a raw wait status; -1 stands for anything but a normal exit.
  run.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  return run;
}

// The real run first creates the table, so the dry run starts with rows that can be carried over
// or lost.
bool sample_after_a_night(const TempDir& d) {
  if (!copy_sample_board(d.path())) return false;
  if (run_qor(d.path()).status != 0) return false;
  // Record 6 is no longer active: the next run drops its row.
  std::string users = read_file(d.file("USERS"));
  // Record 6 starts at 5 * 400 = 2000, which makes this byte 2107 of the file.
  users[5 * 400 + 107] = 0;
  write_file(d.file("USERS"), users);
  return true;
}

bool dos_board(const TempDir& d) {
  ::mkdir(d.file("BBS").c_str(), 0700);
  ::mkdir(d.file("Reports").c_str(), 0700);
  // These names differ from those on disk in case and separator. At three messages a credit, ANN
  // LEE's three turn 10 into 11 and BOB STONE's three turn 0 into 1; NEW CALLER posts without
  // having a USERS record.
  write_file(d.file("QOR.CFG"), crlf_lines({"caller", "2", "3", "bbs\\users", "reports\\qorrpt.txt",
                                            "O,Message left"}));
  write_file(d.file("CALLER1"),
             crlf_lines({"(1) ANN LEE (SPRINGFIELD) 2400 baud", "     Message left to ALL",
                         "     Message left to BOB", "     Message left to ALL",
                         "(1) ANN LEE Off at 10:30"}));
  write_file(d.file("CALLER2"),
             crlf_lines({"(2) BOB STONE (RIVERTON) 9600 baud", "     Message left to ALL",
                         "     Message left to ALL", "     Message left to ALL",
                         "(2) NEW CALLER (TOWN) 300 baud", "     Message left to ALL"}));
  write_file(d.file("BBS/USERS"),
             make_user_record("SYSOP", 1, 0, 1) + make_user_record("ANN LEE", 1, 10, 2) +
                 make_user_record("BOB STONE", 1, 0, 3) + make_user_record("GONE AWAY", 0, 4, 4));
  write_file(d.file("BBS/USERS.QOR"), "last run's backup");
  return true;
}

TEST(DryRun, SaysWhatTheRealRunThenDoesAndLeavesTheBoardAsItWas) {
  const std::vector<Board> boards = {
      {"sample board", [](const TempDir& d) { return copy_sample_board(d.path()); }, "USERS"},
      {"sample board, second night", sample_after_a_night, "USERS"},
      {"DOS-style board", dos_board, "BBS/USERS"},
      {"bench board",
       [](const TempDir& d) {
         return make_board(d.path(), {"--nodes=3", "--log-bytes=30000", "--users=80",
                                      "--callers=60", "--scan=5", "--skip=3"});
       },
       "USERS"},
      {"bench board, one log, no report, a credit a message",
       [](const TempDir& d) {
         return make_board(d.path(), {"--nodes=1", "--log-bytes=20000", "--users=40",
                                      "--callers=30", "--per-credit=1", "--report="});
       },
       "USERS"},
  };
  for (const Board& board : boards) {
    SCOPED_TRACE(board.name);
    TempDir dir;
    TempDir tmp;
    if (!board.make(dir)) FAIL() << "a board tool is not built";
    const std::string users_before = read_file(dir.file(board.users));
    const std::vector<ActivityRow> rows_before = rows_of(dir.file(board.table));
    const auto before = full_state(dir.path());

    // Both runs use the same directory, the dry run first: as it must leave the board unchanged,
    // the real run starts from the same state and the two results can be compared.
    const ToolRun dry = run_with_tmpdir(dir.path(), tmp.path(), "--dry-run");
    EXPECT_EQ(state_diff(before, full_state(dir.path())), "") << "the dry run changed the board";
    // full_state lists the folder itself too, so one entry means that it is empty.
    EXPECT_EQ(full_state(tmp.path()).size(), 1u) << "the dry run left its copies";
    const Summary said = parse_summary(dry.out);
    ASSERT_TRUE(said.complete) << dry.out;

    const ToolRun real = run_with_tmpdir(dir.path(), tmp.path(), "");
    EXPECT_EQ(real.status, dry.status);
    // Everything before the newline that opens the summary must equal the real run's whole output.
    EXPECT_EQ(dry.out.substr(0, dry.out.find("\nDry run: ")), real.out)
        << "the dry run's screen differs from the real run's";
    const Summary did = what_the_run_did(users_before, read_file(dir.file(board.users)),
                                         rows_before, rows_of(dir.file(board.table)));
    EXPECT_EQ(said.credits, did.credits) << dry.out;
    EXPECT_EQ(said.created, did.created) << dry.out;
    EXPECT_EQ(said.lost, did.lost) << dry.out;
    // Keeps the comparison from passing on empty lists: each board has to pay at least one credit.
    EXPECT_FALSE(did.credits.empty());
  }
}

// --keep keeps the copies and the report; a failing board ends the dry run
// with the run's own message and status, the board untouched.
TEST(DryRun, KeepsItsCopiesWhenAskedAndEndsAsTheRunEnds) {
  TempDir dir;
  TempDir tmp;
  if (!copy_sample_board(dir.path())) FAIL() << "make_users not built";
  const ToolRun kept = run_with_tmpdir(dir.path(), tmp.path(), "--dry-run --keep");
  EXPECT_EQ(kept.status, 0) << kept.out;
  const auto folders = full_state(tmp.path());
  // TMPDIR, the dry run's folder, and in it the table, USERS, its backup, the report.
  ASSERT_EQ(folders.size(), 6u) << kept.out;
  bool report_kept = false;
  for (const auto& [name, state] : folders)
    report_kept |= name.find("QORRPT.TXT") != std::string::npos;
  EXPECT_TRUE(report_kept);
  EXPECT_NE(kept.out.find("(kept)"), std::string::npos);

  write_file(dir.file("qor.cfg"),
             crlf_lines({"CALLER", "3", "3", "NOUSERS", "QORRPT.TXT", "O,Message left"}));
  // A new folder, because tmp still holds the kept copies and would spoil the count below.
  TempDir tmp2;
  const auto before = full_state(dir.path());
  const ToolRun failed = run_with_tmpdir(dir.path(), tmp2.path(), "--dry-run");
  EXPECT_EQ(failed.status, 255);
  EXPECT_NE(failed.out.find("File not found in module QOR320"), std::string::npos) << failed.out;
  EXPECT_EQ(state_diff(before, full_state(dir.path())), "");
  EXPECT_EQ(full_state(tmp2.path()).size(), 1u);
}

// While another run holds the board nothing is copied and nothing run.
TEST(DryRun, IsRefusedWhileAnotherRunHoldsTheBoard) {
  TempDir dir;
  TempDir tmp;
  if (!copy_sample_board(dir.path())) FAIL() << "make_users not built";
  // A real run creates msgact.ism, the file the lock is taken on.
  ASSERT_EQ(run_qor(dir.path()).status, 0);
  const int fd = ::open(dir.file("msgact.ism").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open descriptor and lasts until it is closed, so qor's own open of
  // the table meets it as it would another process's.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto before = full_state(dir.path());
  const ToolRun refused = run_with_tmpdir(dir.path(), tmp.path(), "--dry-run");
  ::close(fd);
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.out,
            "qor: another run of qor holds this board; --dry-run copies nothing while it runs: "
            "try again when it has ended\n");
  EXPECT_EQ(state_diff(before, full_state(dir.path())), "");
  EXPECT_EQ(full_state(tmp.path()).size(), 1u);
}

}  // namespace
}  // namespace qor::test

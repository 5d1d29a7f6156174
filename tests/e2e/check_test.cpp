// qor --check on real board directories: each bad board gets its warning
// and exit status 1, a good one 0, and the directory is left exactly as it
// was (names, bytes, time stamps) whatever the board holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/content_hash.h"
#include "e2e/check_support.h"
#include "e2e/e2e_support.h"
#include "support/test_support.h"

namespace qor::test {
namespace {

const std::vector<std::string> kCfg = {"CALLER",       "3",          "3",
                                       "USERS",        "QORRPT.TXT", "O,Message left",
                                       "O,Replied to", "X,PRIVATE",  "X,SYSOP ONLY"};

// `line` counts from 1, as the program's messages do, and must be 1 to 9: cfg_with(3, "1O")
// replaces kCfg[2].
std::vector<std::string> cfg_with(size_t line, const std::string& text) {
  std::vector<std::string> lines = kCfg;
  lines[line - 1] = text;
  return lines;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty string is found at each position.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Closes the database before returning, so that the file is at rest when a caller takes its
// snapshot. A failed ASSERT leaves only this helper, not the calling test.
void sql(const std::string& file, const std::string& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The sample board after one real run: the table holds its rows.
class CheckBoard : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The run creates msgact.ism with its
  // rows and its record of the counted logs, which the tests then damage, edit or compare against.
  void SetUp() override {
    if (!copy_sample_board(dir.path())) FAIL() << "make_users not built";
    ASSERT_EQ(run_qor(dir.path()).status, 0);
  }
  std::string file(const std::string& name) const { return dir.file(name); }
  TempDir dir;
};

TEST_F(CheckBoard, AGoodBoardHasNoWarningAndStatusZero) {
  // Taken once before both runs and compared at the end, so a change made by either of them shows.
  const auto before = full_state(dir.path());
  const ToolRun plain = run_in(dir.path(), "--check");
  EXPECT_EQ(plain.status, 0) << plain.out;
  for (const char* part : {"line 3: \"3\" reads as 3 messages per credit",
                           "node 1: \"CALLER1\": 536 bytes, 13 lines (counted by the last run)",
                           "13 CR LF, 0 LF only, 0 bare CR", "event lines that count: 5",
                           "callers named: ANN LEE, CAROL KING", "4 active",
                           "SQLite finds it whole", "no run holds the board", "No warnings"}) {
    EXPECT_NE(plain.out.find(part), std::string::npos) << part << "\n" << plain.out;
  }
  // Its private copy of the table goes, too.
  TempDir tmp;
  // TMPDIR sends the table's temporary copy to an empty directory of the test's own. The single
  // entry expected there afterwards is the directory itself, listed under "".
  int status = -1;
  run_command("cd " + shell_quote(dir.path()) + " && TMPDIR=" + shell_quote(tmp.path()) + " " +
                  shell_quote(QOR_BINARY) + " --check --script >/dev/null",
              &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(full_state(tmp.path()).size(), 1u);
  EXPECT_EQ(state_diff(before, full_state(dir.path())), "");
}

// One way to spoil a board. `code` is looked for in brackets in the plain output and as a
// tab-separated field in the script output; it may occur twice, as users-open does, when different
// faults share a warning.
struct BadBoard {
  const char* code;
  std::function<void(const TempDir&)> spoil;
  const char* says;  // a part of the warning's text
};

TEST_F(CheckBoard, EachBadBoardIsNamedWithItsFixAndNothingChanges) {
  const std::vector<BadBoard> cases = {
      {"bom",
       [](const TempDir& d) { write_file(d.file("qor.cfg"), "\xEF\xBB\xBF" + crlf_lines(kCfg)); },
       "byte-order mark"},
      {"lf-only",
       [](const TempDir& d) {
         // Only the CRs go and the text stays, so nothing but the line ends can cause the warning.
         std::string log = read_file(d.file("CALLER1"));
         replace_all(log, "\r\n", "\n");
         write_file(d.file("CALLER1"), log);
       },
       "LF line ends and no CR"},
      {"tab-indent",
       [](const TempDir& d) {
         std::string log = read_file(d.file("CALLER2"));
         // Turns the five-space indent of the continuation lines into a tab. The first line has no
         // line feed before it and stays as it is.
         replace_all(log, "\n     ", "\n\t");
         write_file(d.file("CALLER2"), log);
       },
       "begin with a tab and would count"},
      {"log-folder",
       [](const TempDir& d) {
         write_file(d.file("qor.cfg"), crlf_lines(cfg_with(1, "LOGS\\CALLER")));
       },
       "folder of this caller log does not exist"},
      {"number-text",
       [](const TempDir& d) { write_file(d.file("qor.cfg"), crlf_lines(cfg_with(3, "1O"))); },
       "line 3: \"1O\" reads as 1 message per credit; \"O\" is ignored"},
      {"users-records",
       [](const TempDir& d) {
         // 6 * 512 is 3072 bytes, which is 7 records of 400 and 272 bytes over, so the size does
         // not fit. The filler mixes letters with a control byte at each seventh place.
         std::string users;
         for (int i = 0; i < 6 * 512; ++i)
           users += static_cast<char>(i % 7 == 0 ? 2 : 'A' + i % 26);
         write_file(d.file("USERS"), users);
       },
       "may not be a file of 400-byte USERS records"},
      {"users-none-active",
       [](const TempDir& d) {
         std::string users = read_file(d.file("USERS"));
         // Starts at n = 1 and so leaves the first record alone; for the second record the byte
         // cleared is 400 + 107 = 507. With that byte zero in the later records no caller counts
         // as active.
         for (size_t n = 1; n * 400 < users.size(); ++n) users[n * 400 + 107] = 0;
         write_file(d.file("USERS"), users);
       },
       "drops every row of msgact.ism"},
      {"cfg-missing", [](const TempDir& d) { ::unlink(d.file("qor.cfg").c_str()); },
       "seems to be missing"},
      {"cfg-short",
       [](const TempDir& d) {
         // Builds the usual file and then strips its CRs, so the configuration differs from the
         // good one in line ends alone.
         std::string cfg = crlf_lines(kCfg);
         replace_all(cfg, "\r\n", "\n");
         write_file(d.file("qor.cfg"), cfg);
       },
       "saved with LF line ends"},
      {"cfg-error",
       [](const TempDir& d) { write_file(d.file("qor.cfg"), crlf_lines(cfg_with(9, "X"))); },
       "Input past end of file"},
      {"overflow",
       [](const TempDir& d) { write_file(d.file("qor.cfg"), crlf_lines(cfg_with(3, "40000"))); },
       "\"Overflow\""},
      {"node-one",
       [](const TempDir& d) { write_file(d.file("qor.cfg"), crlf_lines(cfg_with(2, " 1"))); },
       "not exactly \"1\""},
      {"users-open",
       [](const TempDir& d) {
         ::unlink(d.file("USERS").c_str());
         ::mkdir(d.file("USERS").c_str(), 0755);
       },
       "the run ends with"},
      {"users-open",
       [](const TempDir& d) {
         ::unlink(d.file("USERS").c_str());
         ::mkfifo(d.file("USERS").c_str(), 0644);
       },
       "Path/File access error"},
      {"report-alias",
       [](const TempDir& d) { write_file(d.file("qor.cfg"), crlf_lines(cfg_with(5, "users"))); },
       "File already open"},
      {"report-path",
       [](const TempDir& d) {
         write_file(d.file("qor.cfg"), crlf_lines(cfg_with(5, "NOWHERE\\QORRPT.TXT")));
       },
       "Path not found"},
      {"table-damaged",
       [](const TempDir& d) {
         // An SQLite file begins with a 100-byte header. Starting at 100 leaves it intact, so the
         // file still looks like a database and the damage lies in its pages.
         std::string table = read_file(d.file("msgact.ism"));
         for (size_t i = 100; i < table.size(); i += 3) table[i] = '\x5A';
         write_file(d.file("msgact.ism"), table);
       },
       "damaged"},
      {"intent",
       [](const TempDir& d) {
         // Clears the table first so that this intent is the only one. Its figures agree with each
         // other: 6 uncredited messages at 3 a credit make 2 credits, from 5 to 7. The record in
         // USERS holds 1, which is neither the value read nor the one to write, so the state stays
         // in doubt.
         sql(d.file("msgact.ism"),
             "DELETE FROM QOR_INTENTS;"
             "INSERT INTO QOR_INTENTS (RECNO, NAME, CREDITS_READ, CREDITS_NEW, CRMSGS_READ, "
             "UNCRMSGS_READ, CRMSGS_NEW, UNCRMSGS_NEW, STATE) VALUES (3, "
             "'BOB STONE                ', 5, 7, 0, 6, 6, 0, 'doubt');");
       },
       "record 3 (BOB STONE): credits read 5, to write 7, now 1"},
  };
  // Each case spoils a fresh copy of the board, so faults do not add up and the order of the cases
  // does not matter.
  for (const BadBoard& c : cases) {
    SCOPED_TRACE(std::string(c.code) + ": " + c.says);
    TempDir board;
    copy_tree(dir.path(), board.path());
    c.spoil(board);
    // Must follow spoil, or the test's own damage would show up as a change made by the check.
    const auto before = full_state(board.path());
    const ToolRun plain = run_in(board.path(), "--check");
    EXPECT_EQ(plain.status, 1) << plain.out;
    EXPECT_NE(plain.out.find(std::string("[") + c.code + "]"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find(c.says), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("fix:"), std::string::npos) << plain.out;
    const ToolRun script = run_in(board.path(), "--check --script");
    EXPECT_EQ(script.status, 1);
    // The leading line feed ties the match to the start of a line; the script output opens with
    // its "qor-check" line, so a warning is not the first.
    EXPECT_NE(script.out.find(std::string("\nwarning\t") + c.code + "\t"), std::string::npos)
        << script.out;
    // The closing line repeats the exit status, so a script can also tell complete output from
    // output that was cut off.
    EXPECT_NE(script.out.find("\nend\t1\n"), std::string::npos) << script.out;
    EXPECT_EQ(state_diff(before, full_state(board.path())), "");
  }
}

// A run that holds the board is seen without the check taking the lock
// itself, and without waiting for it.
TEST_F(CheckBoard, AnotherRunHoldingTheBoardIsNamed) {
  const int fd = ::open(file("msgact.ism").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open descriptor and has to last through the run, so the descriptor is
  // closed only after run_in returns.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto before = full_state(dir.path());
  const ToolRun script = run_in(dir.path(), "--check --script");
  ::close(fd);
  EXPECT_EQ(script.status, 1);
  EXPECT_NE(script.out.find("\nlock\theld\n"), std::string::npos) << script.out;
  EXPECT_NE(script.out.find("\nwarning\tlock-held\t"), std::string::npos) << script.out;
  EXPECT_EQ(state_diff(before, full_state(dir.path())), "");
}

// Each log against the table's record of the logs counted: as counted,
// counted with more after it, changed, and not there.
TEST_F(CheckBoard, EachLogIsComparedWithTheRecordOfWhatWasCounted) {
  // Asks for four nodes where the board has logs for three, which makes CALLER4 the missing one.
  write_file(file("qor.cfg"), crlf_lines(cfg_with(2, "4")));
  // Builds the row a run would have left had it counted the first `size` bytes of the log. The
  // hash covers just that prefix, so 400 bytes of the 461 in CALLER2 still match and the log reads
  // as grown. Device and inode come from the file as it is now.
  auto record = [&](int node, const std::string& name, uint64_t size) {
    const std::string bytes = read_file(file(name)).substr(0, size);
    ContentHash hash;
    hash.add(0, bytes.data(), bytes.size());
    struct stat st;
    ::stat(file(name).c_str(), &st);
    return "INSERT INTO QOR_LOGS VALUES (" + std::to_string(node) + ", '" + name + "', " +
           std::to_string(size) + ", 0, 0, " + std::to_string(st.st_dev) + ", " +
           std::to_string(st.st_ino) + ", '" + hash_text(hash.value(size)) +
           "', '2026-12-24 03:00:00');";
  };
  std::string changed = read_file(file("CALLER3"));
  // The rows are made while CALLER3 is unchanged, so its hash is that of the old bytes. The edit
  // below keeps the length at 627, which leaves the contents as the only sign of a change.
  sql(file("msgact.ism"), "DELETE FROM QOR_LOGS;" + record(1, "CALLER1", 536) +
                              record(2, "CALLER2", 400) + record(3, "CALLER3", 627));
  changed[50] = '#';
  write_file(file("CALLER3"), changed);  // same file, one byte changed
  const auto before = full_state(dir.path());
  const ToolRun script = run_in(dir.path(), "--check --script");
  EXPECT_EQ(script.status, 0) << script.out;
  // The number after the state is how many leading bytes were already counted: 536 for the whole
  // of CALLER1, 400 for the grown log, 0 for one that no longer matches or is not there. None of
  // these states is a warning, hence status 0.
  EXPECT_EQ(script.out,
            "qor-check\t1\nlog\t1\tcounted\t536\tCALLER1\nlog\t2\tgrown\t400\tCALLER2\n"
            "log\t3\tuncounted\t0\tCALLER3\nlog\t4\tmissing\t0\tCALLER4\nlock\tfree\nend\t0\n");
  EXPECT_EQ(state_diff(before, full_state(dir.path())), "");
}

// After a real run the table's record says each log was counted; a log a
// node wrote to since is grown, one rewritten is uncounted.
TEST_F(CheckBoard, LogsTheLastRunCountedAreSeenAsCounted) {
  const ToolRun counted = run_in(dir.path(), "--check --script");
  EXPECT_EQ(counted.out,
            "qor-check\t1\nlog\t1\tcounted\t536\tCALLER1\nlog\t2\tcounted\t461\tCALLER2\n"
            "log\t3\tcounted\t627\tCALLER3\nlock\tfree\nend\t0\n");
  // Appending keeps the first 461 bytes as they were, so the recorded hash still fits that prefix
  // and 461 stays the counted size.
  write_file(file("CALLER2"), read_file(file("CALLER2")) + "(2) NEW CALLER (TOWN) 300 baud\r\n");
  std::string rewritten = read_file(file("CALLER3"));
  // A byte inside the counted part changes while the length does not, so the whole log falls back
  // to uncounted.
  rewritten[200] = 'x';
  write_file(file("CALLER3"), rewritten);
  const ToolRun later = run_in(dir.path(), "--check --script");
  EXPECT_EQ(later.out,
            "qor-check\t1\nlog\t1\tcounted\t536\tCALLER1\nlog\t2\tgrown\t461\tCALLER2\n"
            "log\t3\tuncounted\t0\tCALLER3\nlock\tfree\nend\t0\n");
}

TEST_F(CheckBoard, ABadCommandLineIsRefusedWithStatusTwo) {
  // Covers an unknown flag, a flag given twice, a stray word, and --script without --check. Status
  // 2 keeps a refused command line apart from status 1, which means warnings.
  for (const char* args :
       {"--check --keep", "--dry-run --script", "--check --check", "--script", "--check x"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run_in(dir.path(), args).status, 2);
  }
}

// Files that only the board's owner could read or write: root reads and
// writes them all, so the case needs another user.
TEST_F(CheckBoard, UnreadableLogsAndAnUnwritableUsersAreNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may read and write every file";
  ::chmod(file("CALLER2").c_str(), 0);
  ::chmod(file("USERS").c_str(), 0444);
  // Follows the chmod calls because they move the files' change times. CALLER2 cannot be read by
  // the snapshot either, so for that file the comparison rests on mode, size and times.
  const auto before = full_state(dir.path());
  const ToolRun script = run_in(dir.path(), "--check --script");
  EXPECT_EQ(script.status, 1);
  EXPECT_NE(script.out.find("\nwarning\tlog-unreadable\tCALLER2\t"), std::string::npos)
      << script.out;
  EXPECT_NE(script.out.find("\nwarning\tusers-unwritable\t"), std::string::npos) << script.out;
  EXPECT_EQ(state_diff(before, full_state(dir.path())), "");
}

}  // namespace
}  // namespace qor::test

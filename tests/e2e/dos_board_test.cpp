// Whole runs of the real qor binary on boards set up under DOS: upper-case
// file names, a qor.cfg that names them in any letter case and with "\"
// between directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/board_run.h"
#include "e2e/e2e_support.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::crlf_lines;
using test::make_user_record;
using test::QorRun;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr char kFirstComplete[] =
    "       First Pass Complete - QOR ISAM table updated from callers logs";
constexpr char kThirdComplete[] = "                Third Pass Complete - QOR ISAM Tables Packed";

// Two nodes; ANN LEE posts 4 messages, BOB STONE 3; three make a credit.
const std::vector<std::string> kLog1 = {
    "(1) ANN LEE (SPRINGFIELD) 2400 baud",
    "     Message left to ALL in MAIN",
    "     Message left to BOB in MAIN",
    "     Message left to ALL in MAIN",
    "(1) ANN LEE Off at 10:30",
};
const std::vector<std::string> kLog2 = {
    "(2) BOB STONE (RIVERTON) 9600 baud", "     Message left to ALL in MAIN",
    "     Message left to ALL in MAIN",   "     Message left to ALL in MAIN",
    "(2) BOB STONE Off at 10:45",         "(2) ANN LEE (SPRINGFIELD) 2400 baud",
    "     Message left to ALL in MAIN",   "(2) ANN LEE Off at 11:00",
};

const std::string kSysop = make_user_record("SYSOP", 1, 0, 1);
const std::string kAnn = make_user_record("ANN LEE", 1, 10, 2);
const std::string kBob = make_user_record("BOB STONE", 1, 0, 3);

std::string with_credits(std::string record, int16_t credits) {
  record[111] = static_cast<char>(credits & 0xFF);
  record[112] = static_cast<char>((credits >> 8) & 0xFF);
  return record;
}

// The rows of table QOR as "NAME|TOTLMSGS|CRMSGS|UNCRMSGS".
std::vector<std::string> table_rows(const std::string& path) {
  std::string error;
  std::vector<std::string> rows;
  for (const auto& r : test::read_activity(path, error)) {
    rows.push_back(test::rstrip(r.name) + "|" + std::to_string(r.totlmsgs) + "|" +
                   std::to_string(r.crmsgs) + "|" + std::to_string(r.uncrmsgs));
  }
  EXPECT_EQ(error, "");
  return rows;
}

int find_row_starting(const QorRun& run, const std::string& head) {
  for (int r = 1; r <= 25; ++r) {
    if (run.row(r).compare(0, head.size(), head) == 0) return r;
  }
  return 0;
}

// The board as DOS left it: QOR.CFG, CALLER1, CALLER2, BBS\USERS and last
// run's BBS\USERS.QOR, an empty REPORTS directory; the configuration names
// every file in lower case and with "\".
class DosBoard : public ::testing::Test {
 protected:
  DosBoard() {
    ::mkdir(dir.file("BBS").c_str(), 0700);
    ::mkdir(dir.file("Reports").c_str(), 0700);
    write_file(dir.file("QOR.CFG"), crlf_lines({"caller", "2", "3", "bbs\\users",
                                                "reports\\qorrpt.txt", "O,Message left"}));
    write_file(dir.file("CALLER1"), crlf_lines(kLog1));
    write_file(dir.file("CALLER2"), crlf_lines(kLog2));
    write_file(dir.file("BBS/USERS"), kSysop + kAnn + kBob);
    write_file(dir.file("BBS/USERS.QOR"), "last run's backup");
  }
  TempDir dir;
};

TEST_F(DosBoard, RunsWholeWithEveryFileFoundByCase) {
  QorRun run = test::run_qor(dir.path());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.row(13), kFirstComplete);
  EXPECT_EQ(run.row(15), kThirdComplete);
  EXPECT_EQ(find_row_starting(run, "              Logfile"), 0) << run.output;
  // The credits went into BBS/USERS; its backup replaced last run's.
  EXPECT_EQ(read_file(dir.file("BBS/USERS")),
            kSysop + with_credits(kAnn, 11) + with_credits(kBob, 1));
  EXPECT_EQ(read_file(dir.file("BBS/USERS.QOR")), kSysop + kAnn + kBob);
  // Created files get the name as written, in the directory as found.
  EXPECT_TRUE(test::path_exists(dir.file("Reports/qorrpt.txt")));
  EXPECT_NE(read_file(dir.file("Reports/qorrpt.txt")).find("ANN LEE"), std::string::npos);
  EXPECT_EQ(test::snapshot(dir.path()).size(), 6u);  // QOR.CFG, 2 logs, BBS, Reports, msgact.ism
  EXPECT_EQ(test::snapshot(dir.file("BBS")).size(), 2u);
  EXPECT_EQ(test::snapshot(dir.file("Reports")).size(), 1u);
  EXPECT_EQ(table_rows(dir.file("msgact.ism")),
            (std::vector<std::string>{"ANN LEE|4|3|1", "BOB STONE|3|3|0"}));
}

// A table a DOS tool copied over as MSGACT.ISM is the one the run uses: no
// second msgact.ism appears beside it.
TEST_F(DosBoard, AnUpperCaseTableIsCarriedOver) {
  ASSERT_EQ(test::run_qor(dir.path()).status, 0);
  ASSERT_EQ(::rename(dir.file("msgact.ism").c_str(), dir.file("MSGACT.ISM").c_str()), 0);
  QorRun run = test::run_qor(dir.path());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(test::path_exists(dir.file("msgact.ism")));
  // The logs were counted again on top of the first run's counts.
  EXPECT_EQ(table_rows(dir.file("MSGACT.ISM")),
            (std::vector<std::string>{"ANN LEE|8|6|2", "BOB STONE|6|6|0"}));
}

// The reverse: lower-case files named in capitals, and two USERS files that
// differ only in case, of which the smaller name in byte order is taken.
TEST(DosNamesBoard, LowerCaseFilesFromUpperCaseNamesAndTheSmallestVariant) {
  TempDir dir;
  write_file(dir.file("qor.cfg"),
             crlf_lines({"CALLER", "1", "3", "Users", "REPORT.TXT", "O,Message left"}));
  write_file(dir.file("caller"), crlf_lines(kLog1));
  write_file(dir.file("USERS"), kSysop + kAnn);
  write_file(dir.file("users"), kSysop + kBob);
  write_file(dir.file("report.txt"), "old report");
  QorRun run = test::run_qor(dir.path());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(read_file(dir.file("USERS")), kSysop + with_credits(kAnn, 11));
  EXPECT_EQ(read_file(dir.file("users")), kSysop + kBob);
  // "Users.QOR" matches nothing and is created as written.
  EXPECT_EQ(read_file(dir.file("Users.QOR")), kSysop + kAnn);
  // The report replaced the existing file found by case.
  EXPECT_NE(read_file(dir.file("report.txt")).find("ANN LEE"), std::string::npos);
  EXPECT_FALSE(test::path_exists(dir.file("REPORT.TXT")));
}

// A drive letter is not mapped: it is looked for as a directory "C:".
TEST(DosNamesBoard, ADriveLetterIsPathNotFoundAndChangesNothing) {
  TempDir dir;
  write_file(dir.file("QOR.CFG"),
             crlf_lines({"CALLER", "1", "3", "C:\\BBS\\USERS", "", "O,Message left"}));
  write_file(dir.file("CALLER"), crlf_lines(kLog1));
  ::mkdir(dir.file("BBS").c_str(), 0700);
  write_file(dir.file("BBS/USERS"), kSysop + kAnn);
  QorRun run = test::run_qor(dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(find_row_starting(run, "Path not found in module QOR320   at address "), 0)
      << run.output;
  EXPECT_EQ(read_file(dir.file("BBS/USERS")), kSysop + kAnn);
  EXPECT_FALSE(test::path_exists(dir.file("C:")));
}

}  // namespace
}  // namespace qor

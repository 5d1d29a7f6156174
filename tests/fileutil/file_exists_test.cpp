/*
 * Checks file_exists on a small tree of files, directories and links, built anew for each test in
 * a temporary directory. Names are given relative to that directory, so it has to be the current
 * one while a test runs. The expected answer is -1 when a name or pattern leads to a file, and 0
 * otherwise, refused names included.
 */
#include "fileutil/file_exists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace qor {
namespace {

using test::TempDir;
using test::write_file;

class FileExists : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so dir is already entered when the relative
  // names below are created.
  FileExists() {
    write_file("CALLER.1", "x");
    write_file("users.dat", "");
    write_file("[a].txt", "x");
    write_file(".hidden", "x");
    ::mkdir("sub", 0700);
    write_file("sub/node7.log", "x");
    ::mkdir("onlydir", 0700);
    ::mkdir("dirs", 0700);
    ::mkdir("dirs/d1", 0700);
    ::symlink("CALLER.1", "link-ok");
    ::symlink("nowhere", "link-dangling");
    ::symlink("sub", "link-dir");
  }
  TempDir dir{true};
};

struct ExistsCase {
  const char* name;
  int16_t result;
};

TEST_F(FileExists, Table) {
  // One fitting file is enough: "link-*" meets three links, and link-ok alone gives -1.
  const ExistsCase cases[] = {
      {"CALLER.1", -1},
      {"users.dat", -1},  // empty files count
      {"caller.1", -1},   // letter case is ignored, as on DOS
      {"CALLER.2", 0},
      {"sub/node7.log", -1},
      {"./sub/node7.log", -1},
      {"missing/node7.log", 0},
      {"onlydir", 0},
      {"onlydir/", 0},
      {"sub", 0},
      {"CALLER.1/", 0},
      {"link-ok", -1},
      {"link-dangling", 0},
      {"link-dir", 0},
      {"link-dir/node7.log", -1},
      {"[a].txt", -1},
      {".hidden", -1},
      // Wildcards in the last part.
      {"CALLER.?", -1},
      {"CALLER.??", 0},
      {"CALL*", -1},
      {"*.1", -1},
      {"*", -1},
      {"sub/*.log", -1},
      {"sub/node?.log", -1},
      {"sub/*.txt", 0},
      {"onlydir/*", 0},
      {"dirs/*", 0},  // only a directory matches
      {"dirs/d?", 0},
      {"missing/*", 0},
      {"[a]*", -1},  // brackets are plain characters
      {"[b]*", 0},
      {"a]*", 0},
      {"link-*", -1},
      {"", 0},
      {"/", 0},
  };
  for (const ExistsCase& c : cases) EXPECT_EQ(file_exists(c.name), c.result) << c.name;
}

TEST_F(FileExists, LengthLimit) {
  // "./" followed by 62 characters is exactly 64; one more is refused
  // without a lookup even though the file is there.
  std::string name64 = "./" + std::string(62, 'n');
  std::string name65 = "./" + std::string(63, 'n');
  write_file(name64, "x");
  write_file(name65, "x");
  EXPECT_EQ(file_exists(name64), -1);
  EXPECT_EQ(file_exists(name65), 0);
  // The file just refused as name65 is found without its "./": the limit counts the 63 characters
  // written here.
  EXPECT_EQ(file_exists(std::string(63, 'n')), -1);
  EXPECT_EQ(file_exists(std::string(100000, 'n')), 0);
}

TEST_F(FileExists, NulInNameMatchesNothing) {
  // The length 10 keeps the NUL and the x in the view; cut at the NUL, the name would be the
  // existing CALLER.1.
  EXPECT_EQ(file_exists(std::string_view("CALLER.1\0x", 10)), 0);
}

TEST_F(FileExists, UnreadableDirectoryGivesZero) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions are not enforced for root";
  ::chmod("sub", 0);
  // Mode 0 takes away both search, which the plain name needs, and listing, which the pattern
  // needs.
  EXPECT_EQ(file_exists("sub/node7.log"), 0);
  EXPECT_EQ(file_exists("sub/*"), 0);
}

TEST_F(FileExists, PathologicalPatternEnds) {
  // With no b in these 60 letters, a matcher that retried every split among the stars would take
  // practically forever.
  write_file(std::string(60, 'a'), "x");
  EXPECT_EQ(file_exists("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"), 0);
}

}  // namespace
}  // namespace qor

#include "fileutil/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fileutil/file_exists.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::TempDir;
using test::write_file;

// A board set up under DOS: upper-case names, a sub-directory, one name
// present in three case variants and one in lower case only.
class ResolvePath : public ::testing::Test {
 protected:
  ResolvePath() {
    write_file("QOR.CFG", "x");
    write_file("CALLER1", "x");
    write_file("CALLER", "x");
    ::mkdir("BBS", 0700);
    write_file("BBS/USERS", "x");
    write_file("BBS/USERS.QOR", "old");
    ::mkdir("BBS/Data", 0700);
    write_file("BBS/Data/Report.Txt", "x");
    write_file("lower.log", "x");
    // Three variants; the smallest in byte order is "USERS.DAT" ('U' < 'u',
    // then 'D' < 'd').
    write_file("USERS.dat", "x");
    write_file("users.DAT", "x");
    write_file("USERS.DAT", "x");
    ::mkdir("dirs", 0700);
    ::mkdir("dirs/Sub", 0700);
    ::mkdir("dirs/sub", 0700);
    ::mkdir("dirs/SUB", 0700);
    write_file("dirs/SUB/a", "x");
  }
  TempDir dir{true};
};

struct ResolveCase {
  const char* written;
  const char* resolved;
};

// The trial run's seam: a name that resolves to a key of the table is
// handed on as its value, whatever spelling led there; other names, and
// every name once the table is empty again, resolve as ever.
TEST_F(ResolvePath, RedirectedNamesLeadToTheirCopies) {
  ASSERT_EQ(resolve_path("bbs\\users"), "BBS/USERS");
  set_path_redirects({{"BBS/USERS", "/tmp/copy/USERS"}, {"new.txt", "/tmp/copy/new.txt"}});
  EXPECT_EQ(resolve_path("bbs\\users"), "/tmp/copy/USERS");
  EXPECT_EQ(resolve_path("BBS/USERS"), "/tmp/copy/USERS");
  EXPECT_EQ(resolve_path("new.txt"), "/tmp/copy/new.txt");  // a file still to be made
  EXPECT_EQ(resolve_path("QOR.CFG"), "QOR.CFG");
  set_path_redirects({});
  EXPECT_EQ(resolve_path("bbs\\users"), "BBS/USERS");
  EXPECT_EQ(resolve_path("new.txt"), "new.txt");
}

TEST_F(ResolvePath, ResolutionRules) {
  const ResolveCase cases[] = {
      // Exact names are used as they are.
      {"QOR.CFG", "QOR.CFG"},
      {"BBS/USERS", "BBS/USERS"},
      {"USERS.dat", "USERS.dat"},
      {"users.DAT", "users.DAT"},
      // Upper-case files from lower-case names and the reverse.
      {"qor.cfg", "QOR.CFG"},
      {"Caller1", "CALLER1"},
      {"LOWER.LOG", "lower.log"},
      // "\" and "/" both separate, and every component is found by case.
      {"bbs\\users", "BBS/USERS"},
      {"BBS\\USERS", "BBS/USERS"},
      {"bbs/users", "BBS/USERS"},
      {".\\bbs\\data\\report.txt", "./BBS/Data/Report.Txt"},
      {"bbs\\\\users", "BBS/USERS"},
      // Several case variants: the smallest in byte order, every time.
      {"users.dat", "USERS.DAT"},
      {"Users.Dat", "USERS.DAT"},
      {"DIRS/SUb/A", "dirs/SUB/a"},
      {"DIRS/sub/A", "dirs/sub/A"},  // "sub" exists exactly
      // A component matching nothing stays as written, in the directory as
      // found; so does everything after it.
      {"bbs\\NEW.TXT", "BBS/NEW.TXT"},
      {"bbs\\data\\new.txt", "BBS/Data/new.txt"},
      {"missing\\bbs\\users", "missing/bbs/users"},
      // An existing name is not replaced by a variant of another case.
      {"bbs/users.qor", "BBS/USERS.QOR"},
      // Drive letters are not mapped.
      {"C:\\BBS\\USERS", "C:/BBS/USERS"},
      // Case is folded for a-z only.
      {"caller\xb1", "caller\xb1"},
      {"", ""},
  };
  for (const ResolveCase& c : cases) EXPECT_EQ(resolve_path(c.written), c.resolved) << c.written;
}

// The smallest variant whatever order the directory lists its entries in:
// each order of creation, in a directory of its own.
TEST_F(ResolvePath, TheSmallestVariantWhateverTheCreationOrder) {
  std::vector<std::string> variants = {"users.dat", "USERS.DAT", "Users.Dat", "USERS.dat"};
  std::sort(variants.begin(), variants.end());
  int order = 0;
  do {
    const std::string sub = "order" + std::to_string(order++);
    ::mkdir(sub.c_str(), 0700);
    for (const std::string& v : variants) write_file(sub + "/" + v, v);
    EXPECT_EQ(resolve_path(sub + "\\uSERS.dAT"), sub + "/USERS.DAT");
  } while (std::next_permutation(variants.begin(), variants.end()));
  EXPECT_EQ(order, 24);
}

TEST_F(ResolvePath, AbsoluteNames) {
  const std::string base = dir.path();
  EXPECT_EQ(resolve_path(base + "/bbs/users"), base + "/BBS/USERS");
  std::string backslashed = base + "\\BBS\\data\\REPORT.TXT";
  EXPECT_EQ(resolve_path(backslashed), base + "/BBS/Data/Report.Txt");
}

TEST_F(ResolvePath, OnlyLettersFoldAndOtherBytesStayExact) {
  write_file("Caller\x84", "x");  // code page 437 a-umlaut
  EXPECT_EQ(resolve_path("CALLER\x84"), "Caller\x84");
  EXPECT_EQ(resolve_path("CALLER\x8e"), "CALLER\x8e");  // its upper case is another byte
  EXPECT_EQ(resolve_path("CALLER_"), "CALLER_");
  EXPECT_EQ(resolve_path("CALLER\x7f"), "CALLER\x7f");
}

TEST_F(ResolvePath, UnreadableDirectoryMatchesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions are not enforced for root";
  ::chmod("BBS", 0300);  // searchable, not listable
  EXPECT_EQ(resolve_path("BBS/USERS"), "BBS/USERS");
  EXPECT_EQ(resolve_path("BBS/users"), "BBS/users");
  ::chmod("BBS", 0700);
}

struct PatternCase {
  const char* pattern;
  const char* name;
  bool matches;
};

TEST(NamePatternMatch, Table) {
  const PatternCase cases[] = {
      {"CALLER.*", "CALLER", true},  // ".*" covers a name without extension
      {"CALLER.*", "CALLER.1", true},
      {"caller.*", "CALLER", true},
      {"CALLER.*", "CALLER1", false},
      {"CALLER.*", "CALLER.", true},
      {"CALLER*", "caller99", true},
      {"*.*", "README", true},
      {"*.*", "a.b.c", true},
      {"*.TXT", "report.txt", true},
      {"*.TXT", "report", false},
      {"?.*", "a", true},
      {"?.*", "ab", false},
      {"USER?", "users", true},
      {"USER?", "user", false},
      {"users", "USERS", true},
      {"\x84*", "\x8e", false},  // only a-z and A-Z fold
      {"[a]*", "[A]b", true},
      {".*", "", true},
      {".*", "x", false},
  };
  for (const PatternCase& c : cases) {
    EXPECT_EQ(name_pattern_match(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  }
}

TEST_F(ResolvePath, ExistenceTestFindsByCaseAndWildcards) {
  const struct {
    const char* name;
    int16_t result;
  } cases[] = {
      {"qor.cfg", -1},
      {"bbs\\users", -1},
      {"BBS\\*.QOR", -1},
      {"bbs\\u*", -1},
      {"caller.*", -1},  // finds CALLER
      {"CALLER?", -1},
      {"caller?.*", -1},
      {"bbs\\data", 0},  // a directory found by case is
                         // still no file
      {"dirs\\suB\\*", -1},
      {"dirs\\sub\\*", 0},  // "sub" exists exactly, and is empty
      {"c:\\bbs\\users", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(file_exists(c.name), c.result) << c.name;
}

TEST_F(ResolvePath, ExistenceLengthRuleIsOnTheNameAsWritten) {
  // 30 + 1 + 32 = 63 characters resolve to the same length: found. Written
  // with a doubled separator and "./" the name is 66 characters long and is
  // refused, although it resolves to a 65-character name of the same file.
  const std::string directory(30, 'd');
  ::mkdir(directory.c_str(), 0700);
  write_file(directory + "/" + std::string(32, 'F'), "x");
  const std::string written = std::string(30, 'D') + "\\" + std::string(32, 'f');
  ASSERT_EQ(written.size(), 63u);
  EXPECT_EQ(file_exists(written), -1);
  EXPECT_EQ(file_exists(".\\" + std::string(30, 'D') + "\\\\" + std::string(32, 'f')), 0);
}

}  // namespace
}  // namespace qor

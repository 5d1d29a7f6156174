// What an installation holds: the install rules run into a staging root
// (as `make install PREFIX=... DESTDIR=...` does), and the manual pages
// rendered as `man` shows them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::path_exists;
using test::shell_quote;

bool have(const std::string& tool) {
  int status = 0;
  test::run_command("command -v " + tool + " >/dev/null 2>&1", &status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Install, HonoursPrefixAndDestdir) {
  test::TempDir root;
  int status = 0;
  const std::string log =
      test::run_command("DESTDIR=" + shell_quote(root.path()) + " cmake --install " +
                            shell_quote(QOR_HELPER_DIR) + " --prefix /opt/qor 2>&1",
                        &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  const std::string prefix = root.path() + "/opt/qor";
  for (const char* file :
       {"bin/qor", "bin/qor-make-users", "bin/qor-nightly", "share/man/man1/qor.1.gz",
        "share/man/man1/qor-make-users.1.gz", "share/man/man1/qor-nightly.1.gz",
        "share/doc/qor/README.md", "share/doc/qor/doc/sysop-guide.md",
        "share/doc/qor/doc/reference.md", "share/doc/qor/doc/development.md",
        "share/doc/qor/examples/qor.cfg", "share/doc/qor/examples/CALLER1",
        "share/doc/qor/examples/CALLER2", "share/doc/qor/examples/CALLER3",
        "share/doc/qor/examples/users.txt", "share/doc/qor/examples/qor-nightly.cron",
        "share/doc/qor/examples/qor-nightly.service", "share/doc/qor/examples/qor-nightly.timer"}) {
    EXPECT_TRUE(path_exists(prefix + "/" + file)) << file;
  }
  // Nothing lands outside the staging root's prefix.
  EXPECT_EQ(test::run_command("cd " + shell_quote(root.path()) + " && ls"), "opt\n");

  // The installed programs run from there: the help names the installed
  // README, the USERS maker answers to its installed name.
  const std::string help = test::run_command(shell_quote(prefix + "/bin/qor") + " --help");
  EXPECT_NE(help.find(prefix + "/share/doc/qor/README.md"), std::string::npos) << help;
  const std::string usage =
      test::run_command(shell_quote(prefix + "/bin/qor-make-users") + " 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(usage, "usage: qor-make-users DESCRIPTION USERS\n");
}

// The pages as installed: configured with the version, then compressed.
TEST(ManualPages, RenderWithoutWarningsAndHoldEverySection) {
  if (!have("man")) GTEST_SKIP() << "man is not installed";
  const struct {
    const char* page;
    std::vector<const char*> own_sections;
  } pages[] = {
      {"qor.1", {"OPTIONS\n", "DIAGNOSTICS\n"}},
      {"qor-make-users.1", {"OPTIONS\n", "RECORD LAYOUT\n"}},
      {"qor-nightly.1", {}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.page);
    const std::string built = std::string(QOR_HELPER_DIR) + "/man/" + p.page + ".gz";
    ASSERT_TRUE(path_exists(built));
    const std::string env = "MAN_DISABLE_SECCOMP=1 MANWIDTH=80 ";
    const std::string warnings =
        test::run_command(env + "man --warnings -l " + shell_quote(built) + " 2>&1 >/dev/null");
    EXPECT_EQ(warnings, "");
    const std::string text =
        test::run_command(env + "man -l " + shell_quote(built) + " 2>/dev/null");
    std::vector<const char*> sections = {"NAME\n",     "SYNOPSIS\n",    "DESCRIPTION\n",
                                         "FILES\n",    "EXIT STATUS\n", "ENVIRONMENT\n",
                                         "EXAMPLES\n", "SEE ALSO\n"};
    sections.insert(sections.end(), p.own_sections.begin(), p.own_sections.end());
    for (const char* section : sections) {
      EXPECT_NE(text.find(std::string("\n") + section), std::string::npos) << section;
    }
    // The footer names the package's version, which the source leaves to the build.
    const std::string footer = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(footer.rfind(std::string("qor ") + QOR_VERSION + " ", 0), 0u) << footer;
    const std::string source = test::read_file(std::string(QOR_SOURCE_DIR) + "/man/" + p.page);
    EXPECT_NE(source.find("\"qor @QOR_VERSION@\""), std::string::npos);
    // No line of the rendered page is wider than the terminal (in characters:
    // the quotes are UTF-8).
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      size_t width = 0;
      for (unsigned char c : line) width += (c & 0xC0) != 0x80;
      EXPECT_LE(width, 80u) << line;
    }
  }
}

// The USERS maker's own command line: the two options, and what it refuses.
TEST(MakeUsers, AnswersHelpAndVersionAndRefusesOtherCommandLines) {
  const std::string tool = test::make_users_tool();
  if (tool.empty()) FAIL() << "make_users is not built";
  int status = 0;
  for (const char* word : {"--help", "-h"}) {
    const std::string help = test::run_command(shell_quote(tool) + " " + word, &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << word;
    for (const char* part : {"Usage: make_users DESCRIPTION USERS", "name | active | credits",
                             "offset 0", "offset 107", "offset 111", "Exit status"}) {
      EXPECT_NE(help.find(part), std::string::npos) << part;
    }
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  }
  EXPECT_EQ(test::run_command(shell_quote(tool) + " --version", &status),
            std::string("make_users ") + QOR_VERSION + "\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const char* args : {"", "--HELP", "a", "a b c"}) {
    const std::string out = test::run_command(shell_quote(tool) + " " + args + " 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), 2) << args;
    EXPECT_EQ(out, "usage: make_users DESCRIPTION USERS\n") << args;
  }
}

// A wrong line is named with its number and leaves USERS as it was; a good
// description gives records in the layout the manual page states.
TEST(MakeUsers, WritesTheLayoutAndKeepsUsersOnAWrongLine) {
  const std::string tool = test::make_users_tool();
  if (tool.empty()) FAIL() << "make_users is not built";
  test::TempDir dir;
  const std::string users = dir.file("USERS");
  const std::string run =
      shell_quote(tool) + " " + shell_quote(dir.file("d.txt")) + " " + shell_quote(users) + " 2>&1";
  int status = 0;
  test::write_file(dir.file("d.txt"), "# header\n\nSYSOP | 1 | 0\nann lee | 0 | -2\n");
  EXPECT_EQ(test::run_command(run, &status), "");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string bytes = test::read_file(users);
  ASSERT_EQ(bytes.size(), 800u);
  EXPECT_EQ(bytes.substr(400, 25), "ann lee                  ");
  EXPECT_EQ(bytes[400 + 107], '\0');
  EXPECT_EQ(static_cast<unsigned char>(bytes[400 + 111]), 0xFEu);
  EXPECT_EQ(static_cast<unsigned char>(bytes[400 + 112]), 0xFFu);
  EXPECT_EQ(bytes[107], '\1');
  const struct {
    const char* line;
    const char* problem;
  } wrong[] = {
      {"A | 1", "expected three fields"},
      {" | 1 | 0", "empty name"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ | 1 | 0", "longer than 25"},
      {"A | 2 | 0", "active must be 0 or 1"},
      {"A | 1 | 32768", "credits must be"},
      {"A | 1 | 1x", "credits must be"},
  };
  // A description that cannot be read to its end writes nothing either.
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0755), 0);
  const std::string from_dir = test::run_command(
      shell_quote(tool) + " " + shell_quote(dir.file("dir")) + " " + shell_quote(users) + " 2>&1",
      &status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(from_dir.find("cannot read"), std::string::npos) << from_dir;
  EXPECT_EQ(test::read_file(users), bytes);
  for (const auto& w : wrong) {
    test::write_file(dir.file("d.txt"), std::string("SYSOP | 1 | 0\n") + w.line + "\n");
    const std::string out = test::run_command(run, &status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << w.line;
    EXPECT_NE(out.find("d.txt:2: "), std::string::npos) << out;
    EXPECT_NE(out.find(w.problem), std::string::npos) << out;
    EXPECT_EQ(test::read_file(users), bytes) << w.line;
  }
}

}  // namespace
}  // namespace qor

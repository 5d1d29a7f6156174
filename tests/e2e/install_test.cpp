// What an installation holds: the install rules run into a staging root
// (as `make install PREFIX=... DESTDIR=...` does), and the manual pages
// rendered as `man` shows them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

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
  const std::string log = test::run_command(
      "DESTDIR=" + shell_quote(root.path()) + " cmake --install " +
          shell_quote(QOR_HELPER_DIR) + " --prefix /opt/qor 2>&1",
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  const std::string prefix = root.path() + "/opt/qor";
  for (const char* file :
       {"bin/qor", "bin/qor-make-users", "bin/qor-nightly", "share/man/man1/qor.1.gz",
        "share/man/man1/qor-make-users.1.gz", "share/man/man1/qor-nightly.1.gz",
        "share/doc/qor/README.md", "share/doc/qor/doc/sysop-guide.md",
        "share/doc/qor/doc/reference.md", "share/doc/qor/doc/development.md",
        "share/doc/qor/examples/qor.cfg",
        "share/doc/qor/examples/CALLER1", "share/doc/qor/examples/CALLER2",
        "share/doc/qor/examples/CALLER3", "share/doc/qor/examples/users.txt",
        "share/doc/qor/examples/qor-nightly.cron", "share/doc/qor/examples/qor-nightly.service",
        "share/doc/qor/examples/qor-nightly.timer"}) {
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

TEST(ManualPages, RenderWithoutWarningsAndHoldEverySection) {
  if (!have("man")) GTEST_SKIP() << "man is not installed";
  for (const char* page : {"qor.1", "qor-make-users.1", "qor-nightly.1"}) {
    SCOPED_TRACE(page);
    const std::string source = std::string(QOR_SOURCE_DIR) + "/man/" + page;
    const std::string env = "MAN_DISABLE_SECCOMP=1 MANWIDTH=80 ";
    const std::string warnings =
        test::run_command(env + "man --warnings -l " + shell_quote(source) + " 2>&1 >/dev/null");
    EXPECT_EQ(warnings, "");
    const std::string text = test::run_command(env + "man -l " + shell_quote(source) + " 2>/dev/null");
    for (const char* section : {"NAME\n", "SYNOPSIS\n", "DESCRIPTION\n", "FILES\n",
                                "EXIT STATUS\n", "ENVIRONMENT\n", "EXAMPLES\n", "SEE ALSO\n"}) {
      EXPECT_NE(text.find(std::string("\n") + section), std::string::npos) << section;
    }
  }
}

}  // namespace
}  // namespace qor

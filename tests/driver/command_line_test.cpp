// The command line: which words are answered, on which stream, with which
// exit status; everything else is refused without a run.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qor {
namespace {

// An empty status means the command line was not answered and the run goes ahead. The two streams
// are kept apart so a test can tell which one got the text.
struct Answer {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Puts the program's name in front, as in a real argv, so a test lists only the words typed after
// it. The default empty readme stands for no installed README.
Answer answer(std::vector<const char*> args, const std::string& readme = "") {
  args.insert(args.begin(), "qor");
  std::ostringstream out;
  std::ostringstream err;
  Answer result;
  result.status = answer_command_line(static_cast<int>(args.size()), args.data(), readme, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

TEST(CommandLine, NoArgumentIsTheRun) {
  const Answer result = answer({});
  EXPECT_FALSE(result.status.has_value());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// Help that was asked for is a success: status 0, with the text on the output stream and nothing
// on the error stream.
TEST(CommandLine, EveryHelpSpellingPrintsTheUsageText) {
  for (const char* word : {"--help", "-h", "-?", "/?"}) {
    SCOPED_TRACE(word);
    const Answer result = answer({word});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, usage_text(""));
    EXPECT_EQ(result.err, "");
  }
}

TEST(CommandLine, UsageTextSaysWhatTheRunDoesAndWhereToReadMore) {
  const std::string text = usage_text("/usr/share/doc/qor/README.md");
  for (const char* part :
       {"Usage: qor", "qor.cfg", "board's directory", "msgact.ism", "USERS", ".QOR", "Exit status",
        "0 a completed run", "2 a command", "255", "man qor", "/usr/share/doc/qor/README.md",
        "doc/sysop-guide.md", "doc/reference.md"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // No line wider than a terminal.
  std::istringstream lines(text);
  // The size counts bytes, so a character outside ASCII would use up more than one of the 79.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  EXPECT_NE(usage_text("").find("share/doc/qor/README.md where qor is installed"),
            std::string::npos);
}

TEST(CommandLine, VersionIsOneLineWithTheBuildsVersion) {
  const Answer result = answer({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("qor ") + QOR_VERSION + "\n");
  EXPECT_EQ(result.err, "");
}

// Near misses count as unknown: other case, a single dash, an attached value, an empty word. A
// known word is also refused in company, so "--help" is answered alone but not when given twice.
TEST(CommandLine, AnythingElseIsRefusedWithStatusTwo) {
  const std::vector<std::vector<const char*>> cases = {
      {"x"},           {"--HELP"},
      {"-help"},       {"help"},
      {"--version=1"}, {""},
      {"-v"},          {"--help", "--help"},
      {"-h", "x"},     {"--version", "-h"},
      {"a", "b", "c"}, {"qor.cfg"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() > 0 ? args[0] : "");
    const Answer result = answer(args);
    EXPECT_EQ(result.status, kExitUsage);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "qor: takes no arguments but --check or --dry-run; run it in the board's directory "
              "(see qor --help)\n");
  }
}

TEST(CommandLine, InstalledReadmeIsBesideTheBinDirectory) {
  test::TempDir prefix;
  // The README does not exist yet, so the result is empty: a path is returned only once there is a
  // file to read. bin/qor itself is never created; its name alone leads to the share directory
  // beside bin.
  EXPECT_EQ(installed_readme(prefix.file("bin/qor")), "");
  const std::string doc = prefix.file("share/doc/qor");
  ASSERT_EQ(std::system(("mkdir -p " + test::shell_quote(doc)).c_str()), 0);
  test::write_file(doc + "/README.md", "# qor\n");
  EXPECT_EQ(installed_readme(prefix.file("bin/qor")), doc + "/README.md");
  // A bare name holds no directory to start from, so the result is empty even with the README now
  // in place.
  EXPECT_EQ(installed_readme("qor"), "");
}

}  // namespace
}  // namespace qor

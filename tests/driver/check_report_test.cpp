// The check's two forms of one set of findings: the script form keeps a
// record to a line and a field to a tab whatever bytes a board's names
// hold, and the plain form shows those bytes as glyphs.
#include "driver/check.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qor {
namespace {

TEST(CheckReport, TheScriptFormKeepsOneRecordALineWhateverTheNamesHold) {
  CheckReport report;
  report.heading("Caller logs");
  report.line("node 1: \"LOG\x1b[2J\"");
  report.log_state(1, "grown", 400, "logs/CALLER\t1");
  report.log_state(2, "missing", 0, "logs/CALLER\r\n2");
  report.intent(3, "BOB\tSTONE", 5, 7, 1);
  report.intent(4, "GONE", 0, 1, std::nullopt);
  report.warn("lf-only", "logs/CALLER\t1", "LF only; fix: convert it");
  report.lock(true);
  EXPECT_EQ(report.status(), 1);

  std::ostringstream script;
  report.print_script(script);
  EXPECT_EQ(script.str(),
            "qor-check\t1\n"
            "log\t1\tgrown\t400\tlogs/CALLER?1\n"
            "log\t2\tmissing\t0\tlogs/CALLER??2\n"
            "intent\t3\tBOB?STONE\t5\t7\t1\n"
            "intent\t4\tGONE\t0\t1\t-\n"
            "warning\tlf-only\tlogs/CALLER?1\tLF only; fix: convert it\n"
            "lock\theld\n"
            "end\t1\n");

  std::ostringstream plain;
  report.print_plain(plain);
  EXPECT_EQ(plain.str(),
            "Caller logs\n"
            "  node 1: \"LOG←[2J\"\n"
            "\n"
            "Warnings (1), each with its fix:\n"
            "  1. [lf-only] logs/CALLER○1: LF only; fix: convert it\n");
}

TEST(CheckReport, NoWarningIsStatusZero) {
  CheckReport report;
  report.lock(false);
  EXPECT_EQ(report.status(), 0);
  std::ostringstream script;
  report.print_script(script);
  EXPECT_EQ(script.str(), "qor-check\t1\nlock\tfree\nend\t0\n");
  std::ostringstream plain;
  report.print_plain(plain);
  EXPECT_EQ(plain.str(), "\nNo warnings: the board reads as it is meant to.\n");
}

}  // namespace
}  // namespace qor

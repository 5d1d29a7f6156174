/*
 * Decides what a command line asks for and answers the ones that start no run. One function
 * recognises the run forms and turns them into a request; the answering function asks it first and
 * returns no value when it succeeds, which tells the caller to go ahead. Otherwise the help, the
 * version or an error line is written and an exit status returned. The help text names a README,
 * whose path is worked out from the program's own path and checked on disk.
 */
#include "driver/command_line.h"

#include <sys/stat.h>

#include <string_view>

#ifndef QOR_VERSION
#error "QOR_VERSION is defined by the build from the project's version"
#endif

namespace qor {

namespace {

// Whole words, compared with case; answer_command_line accepts one only when it stands alone, so
// "--help --check" is refused with status 2.
bool is_help_request(std::string_view word) {
  return word == "--help" || word == "-h" || word == "-?" || word == "/?";
}

}  // namespace

const char* program_version() { return QOR_VERSION; }

std::string usage_text(const std::string& readme) {
  std::string text =
      "Usage: qor              the accounting run, in the board's directory\n"
      "       qor --check [--script]\n"
      "                        read the board as the run would and report what it\n"
      "                        finds, every warning with its fix; changes nothing\n"
      "                        (--script: one record a line, fields split by tabs)\n"
      "       qor --dry-run [--keep]\n"
      "                        the whole run on private copies of msgact.ism and\n"
      "                        USERS, then what the real run would pay; the board\n"
      "                        is left as it was (--keep: keep the copies)\n"
      "       qor --help       this text (also -h, -? and /?)\n"
      "       qor --version    the program's version\n"
      "\n"
      "Run qor with no arguments in the board's directory, after the nodes have\n"
      "written their caller logs. It reads qor.cfg there, counts every caller's\n"
      "message events in each node's caller log into the activity table\n"
      "msgact.ism, turns every full block of messages per credit into one credit\n"
      "in the caller's USERS record, writes the activity report when qor.cfg\n"
      "names one, and drops from the table every name that is no longer an\n"
      "active user. It asks nothing; the screen shows its progress.\n"
      "\n"
      "Reads:  qor.cfg, the caller logs, the USERS file, msgact.ism\n"
      "Writes: msgact.ism, the credit counts in the USERS file, its backup\n"
      "        copy (the USERS path + .QOR), the report (qor.cfg line 5)\n"
      "\n"
      "Exit status: 0 a completed run, and a missing or short qor.cfg (nothing\n"
      "             changed); 2 a command line qor does not take (nothing\n"
      "             run); 255 a failure, named on the screen's last lines.\n"
      "             --check: 0 no warning, 1 any warning. --dry-run: the run's.\n"
      "Before the first night: qor --check, then qor --dry-run, then qor.\n"
      "\n";
  text += "More: man qor, and the README,\n  ";
  text += readme.empty() ? std::string("share/doc/qor/README.md where qor is installed") : readme;
  text +=
      ",\nand beside it doc/sysop-guide.md (setting up and running a board) and\n"
      "doc/reference.md (every message, the files' layouts).\n";
  return text;
}

// Goes up two levels by text alone: "/usr/bin/qor" gives the prefix "/usr", "bin/qor" gives ".",
// and "/bin/qor" gives an empty prefix, so the path starts at "/share". A name with no slash tells
// nothing of the folder and gives an empty result.
std::string installed_readme(const std::string& executable) {
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return "";
  const std::string bin = executable.substr(0, slash);
  const size_t parent_slash = bin.rfind('/');
  const std::string prefix = parent_slash == std::string::npos ? "." : bin.substr(0, parent_slash);
  const std::string readme = prefix + "/share/doc/qor/README.md";
  struct stat info {};
  if (::stat(readme.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  return readme;
}

std::optional<RunRequest> run_request(int argc, const char* const argv[]) {
  RunRequest request;
  // Also covers an argc of 0, before argv[1] is read.
  if (argc <= 1) return request;
  if (argc > 3) return std::nullopt;
  const std::string_view first = argv[1];
  const std::string_view second = argc == 3 ? std::string_view(argv[2]) : std::string_view();
  // With one word it has to be the mode itself, so "--script" alone is no request. With two, the
  // mode and its own option must both be there, in either order: "--check --check" and "--check
  // --keep" do not match.
  auto is_pair = [&](std::string_view word, std::string_view option) {
    return argc == 2 ? first == word
                     : (first == word && second == option) || (first == option && second == word);
  };
  if (is_pair("--check", "--script")) {
    request.mode = RunMode::kCheck;
    // is_pair has already matched the option, so the number of words is enough to tell that it was
    // given.
    request.script = argc == 3;
    return request;
  }
  if (is_pair("--dry-run", "--keep")) {
    request.mode = RunMode::kDryRun;
    request.keep = argc == 3;
    return request;
  }
  return std::nullopt;
}

std::optional<int> answer_command_line(int argc, const char* const argv[],
                                       const std::string& readme, std::ostream& out,
                                       std::ostream& err) {
  if (run_request(argc, argv)) return std::nullopt;
  if (argc == 2 && is_help_request(argv[1])) {
    out << usage_text(readme) << std::flush;
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    out << "qor " << program_version() << "\n" << std::flush;
    return 0;
  }
  err << "qor: takes no arguments but --check or --dry-run; run it in the board's directory "
         "(see qor --help)\n"
      << std::flush;
  return kExitUsage;
}

}  // namespace qor

// The program's command line. A run takes no arguments; besides it, the
// words answered are the requests for its usage text and its version, and
// the two looks before a night's run: --check (the board as the run will
// read it, nothing changed) and --dry-run (the whole run on private copies).
// Nothing else it is given ever starts a run by mistake.
#ifndef QOR_DRIVER_COMMAND_LINE_H_
#define QOR_DRIVER_COMMAND_LINE_H_

#include <optional>
#include <ostream>
#include <string>

namespace qor {

// Exit status of a command line that is not the run's.
constexpr int kExitUsage = 2;

// The program's version, the one number of the build and of its package.
const char* program_version();

// The usage text: what the run does, where it runs, the files it reads and
// writes, its exit statuses, and where the README and the manual page are.
// `readme` is the installed README's path, or empty when it is not known.
std::string usage_text(const std::string& readme);

// The installed README that belongs to the program at `executable`
// (<prefix>/bin/qor -> <prefix>/share/doc/qor/README.md), or empty when no
// such file is there.
std::string installed_readme(const std::string& executable);

// What a command line asks to be run.
enum class RunMode { kRun, kCheck, kDryRun };
struct RunRequest {
  RunMode mode = RunMode::kRun;
  bool script = false;  // --check --script: the machine-readable form
  bool keep = false;    // --dry-run --keep: the copies and report are kept
};

// The run a command line asks for: no argument (the run); "--check", alone
// or with "--script"; "--dry-run", alone or with "--keep" (in either
// order). No value for every other command line.
std::optional<RunRequest> run_request(int argc, const char* const argv[]);

// Answers a command line that asks for no run:
//   no argument, or a run_request   nothing: the caller runs (empty result);
//   --help, -h, -? or /? alone      the usage text on `out`, status 0;
//   --version alone                 one line "qor <version>" on `out`, 0;
//   anything else                   one line on `err` saying that qor takes
//                                   no arguments and pointing at --help, 2.
// Nothing but `out` and `err` is touched.
std::optional<int> answer_command_line(int argc, const char* const argv[],
                                       const std::string& readme, std::ostream& out,
                                       std::ostream& err);

}  // namespace qor

#endif  // QOR_DRIVER_COMMAND_LINE_H_

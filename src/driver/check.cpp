// The check's configuration section and its order of sections. qor.cfg is
// read by the run's own reader, from a descriptor opened only to look.
#include "driver/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include "activity/activity_table.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/int16.h"
#include "console/console.h"
#include "fileutil/file_exists.h"
#include "fileutil/look_open.h"
#include "fileutil/names.h"
#include "fileutil/text_input.h"

namespace qor {

namespace {

constexpr char kCfg[] = "qor.cfg";

// What the check needs is whether each tally is zero: LF bytes with no CR at all mean line ends
// the run does not read as such.
struct LineEnds {
  uint64_t cr = 0;
  uint64_t lf = 0;
  bool bom = false;
};

// Each read passes its own offset, because check_configuration gives the same descriptor to
// TextInput afterwards and that reader has to find the file at its start. A read error ends the
// scan as the end of the file does, so the tallies then cover the bytes read so far.
LineEnds line_ends_of(int fd) {
  LineEnds ends;
  char block[64 * 1024];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread_some(fd, block, sizeof block, at);
    if (n <= 0) break;
    // The mark counts at offset 0 alone; the length test keeps a file of one or two bytes from
    // being compared with bytes that were not read.
    if (at == 0 && n >= 3 && block[0] == '\xEF' && block[1] == '\xBB' && block[2] == '\xBF')
      ends.bom = true;
    for (ssize_t i = 0; i < n; ++i) {
      ends.cr += block[i] == '\r';
      ends.lf += block[i] == '\n';
    }
    at += n;
  }
  return ends;
}

// Empty text counts as blank too, so a number that ends its line draws no warning about ignored
// text.
bool only_blanks(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// A number line of qor.cfg as the run converts it; no value when the run
// would end on it with "Overflow".
std::optional<int16_t> number_line(int line, const std::string& text, const std::string& one,
                                   const std::string& many, CheckReport& report) {
  const std::string where = "line " + std::to_string(line);
  const NumberReading reading = read_number(text);
  int16_t value = 0;
  try {
    value = round_to_int16(reading.value);
  } catch (const QorError& e) {
    report.line(where + ": \"" + text + "\" is out of range");
    report.warn("overflow", kCfg,
                where + ": \"" + text + "\" is outside -32768 to 32767: the run ends with \"" +
                    e.what() + "\"; fix: write a smaller number on " + where);
    return std::nullopt;
  }
  std::string says = where + ": \"" + text + "\" reads as " + std::to_string(value) + " " +
                     (value == 1 ? one : many);
  // With an end of 2 in "12abc" the rest is "abc" and a warning follows, while a rest of blanks
  // passes. The size test is needed because substr throws when its start lies beyond the text.
  const std::string ignored = reading.end < text.size() ? text.substr(reading.end) : "";
  if (!only_blanks(ignored)) {
    says += "; \"" + ignored + "\" is ignored";
    report.warn("number-text", kCfg,
                says + "; fix: write the number alone on " + where + " (digits only)");
  }
  report.line(says);
  return value;
}

void show_list(const char* one, const char* many, const std::vector<std::string>& texts,
               CheckReport& report) {
  report.line(std::to_string(texts.size()) + " " + (texts.size() == 1 ? one : many) +
              (texts.empty() ? "" : ":"));
  for (const std::string& text : texts) report.line("  \"" + text + "\"");
}

// Needs board.config to hold a value, as it is dereferenced unchecked. Besides reporting, it
// stores the node count that files_read_by_run later uses to name the caller logs.
void describe(CheckBoard& board, CheckReport& report) {
  const Config& config = *board.config;
  report.line("line 1: \"" + config.log_path + "\" (the caller log, or the stem of its name)");
  // When the number overflows, node_count_known stays false, so later sections can tell a count of
  // 0 that was read from one that could not be.
  if (auto nodes = number_line(2, config.node_count_text, "node", "nodes", report)) {
    board.node_count = *nodes;
    board.node_count_known = true;
    // The raw text is compared, not the number: "01" also gives 1 but takes the second branch,
    // because the log's name hangs on the exact text.
    if (config.node_count_text == "1") {
      report.line("  exactly \"1\": one caller log, named by line 1 alone");
    } else if (*nodes == 1) {
      report.warn("node-one", kCfg,
                  "line 2 reads as 1 but is not exactly \"1\", so the log is named line 1 "
                  "followed by \"1\"; fix: write 1 alone on line 2 for a log named by line 1");
    }
    if (*nodes < 1) {
      report.warn("no-nodes", kCfg,
                  "line 2 gives no node: no caller log is read and nothing is counted; fix: "
                  "write the number of nodes on line 2");
    }
  }
  if (auto per_credit = number_line(3, config.messages_per_credit_text, "message per credit",
                                    "messages per credit", report)) {
    if (!is_valid_messages_per_credit(*per_credit)) {
      report.warn("messages-per-credit", kCfg,
                  "line 3: the run ends with \"Messages per credit on line 3 of QOR.CFG must be "
                  "1 or more.\"; fix: write the messages per credit, 1 or more, on line 3");
    }
  }
  report.line("line 4: \"" + config.users_path + "\" (the USERS file)");
  report.line("line 5: \"" + config.report_path + "\"" +
              (config.report_path.empty() ? " (empty: no report)" : " (the report)"));
  show_list("text to scan for (\"O\")", "texts to scan for (\"O\")", config.scan_strings, report);
  show_list("conference to skip (\"X\")", "conferences to skip (\"X\")", config.skip_conferences,
            report);
  if (config.scan_strings.empty()) {
    report.warn("no-scan", kCfg,
                "no \"O\" entry: no event line can count; fix: add entries such as O,Message "
                "left after line 5");
  }
}

}  // namespace

void check_configuration(CheckBoard& board, CheckReport& report) {
  report.heading("Configuration (qor.cfg)");
  // file_exists answers -1 for a file that is there, so any other value means missing. Returning
  // here leaves board.config empty, which the USERS and output sections test before they look at
  // anything.
  if (file_exists(kCfg) != -1) {
    report.line("not found in this directory");
    report.warn("cfg-missing", kCfg,
                "no qor.cfg here: the run shows \"Your QOR.CFG file seems to be missing...\" "
                "and stops with nothing done; fix: run qor in the board's directory, where "
                "qor.cfg is");
    return;
  }
  const std::string name = resolve_path(kCfg);
  report.line("file: " + name);
  int fd = -1;
  try {
    fd = open_to_look(name);
  } catch (const QorError& e) {
    report.warn("cfg-unreadable", kCfg,
                std::string("qor.cfg cannot be read: the run ends with \"") + e.what() +
                    "\"; fix: make it a plain file the board's user may read");
    return;
  }
  board.read_files.push_back(identity_of(name));
  const LineEnds ends = line_ends_of(fd);
  if (ends.bom) {
    report.warn("bom", kCfg,
                "qor.cfg starts with a UTF-8 byte-order mark: line 1 begins with three stray "
                "bytes, so no caller log is found; fix: save qor.cfg without a byte-order mark "
                "(plain ASCII or code page 437 text)");
  }
  TextInput input;
  input.adopt(fd, name);
  // The run's parser wants a console, so it gets one without a real screen or keyboard: what it
  // prints lands in the console's screen model, from which the messages are read back below.
  NullDisplay display;
  NullKeyboard keyboard;
  Console console(display, keyboard);
  console.clear_screen();
  try {
    board.config = parse_configuration(input, console);
  } catch (const QorError& e) {
    report.warn("cfg-error", kCfg,
                std::string("the run ends with \"") + e.what() +
                    "\" while reading qor.cfg (an \"O\" or \"X\" as its last item has no text); "
                    "fix: give every O and X entry its text");
  }
  // Dropped entries and a short file are recognised by the parser's printed text. The search
  // strings must therefore match its messages: if those were reworded, these warnings would vanish
  // without an error.
  const std::string messages = console.screen().dump_utf8();
  if (messages.find("Maximum number of strings") != std::string::npos) {
    report.warn("cfg-limit", kCfg,
                "more than 50 \"O\" entries: those after the 50th are dropped; fix: keep 50");
  }
  if (messages.find("Maximum number of conferences") != std::string::npos) {
    report.warn("cfg-limit", kCfg,
                "more than 50 \"X\" entries: those after the 50th are dropped; fix: keep 50");
  }
  if (!board.config && messages.find("Abnormal End") != std::string::npos) {
    // Five lines saved with LF give lf = 5 and cr = 0, and the advice is about line ends; a single
    // CR anywhere in the file switches it to the missing lines.
    const bool lf_only = ends.lf > 0 && ends.cr == 0;
    report.warn("cfg-short", kCfg,
                std::string("qor.cfg holds fewer than five lines: the run shows \"Abnormal End "
                            "of QOR.CFG file, re-read the documentation!\" and stops with "
                            "nothing done; fix: ") +
                    (lf_only ? "it was saved with LF line ends, which read as one line: save "
                               "it with CR LF line ends"
                             : "write the five lines (log, nodes, messages per credit, "
                               "USERS, report)"));
  }
  if (board.config) describe(board, report);
}

// Fails without a word: if the table is missing, is not a regular file or cannot be copied,
// table_copy stays empty and check_table skips the records it would read from the copy.
void copy_table(CheckBoard& board) {
  board.table_file = resolve_path(kActivityFile);
  struct stat st;
  if (::stat(board.table_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/qor-check.XXXXXX";
  // mkdtemp replaces the six X characters in the string itself and makes the folder for this user
  // alone, so folder holds the real name from here on.
  if (!::mkdtemp(folder.data())) return;
  const std::string copy = folder + "/msgact.ism";
  try {
    copy_looked_at(board.table_file, copy, 0600);
    // Set after the copy has succeeded, so a name here means a finished copy; on failure the
    // partial file goes first, since rmdir takes an empty folder only.
    board.table_copy = copy;
  } catch (const QorError&) {
    ::unlink(copy.c_str());
    ::rmdir(folder.c_str());
  }
}

void remove_table_copy(CheckBoard& board) {
  if (board.table_copy.empty()) return;
  ::unlink(board.table_copy.c_str());
  ::rmdir(directory_of(board.table_copy).c_str());
  board.table_copy.clear();
}

// The order matters: the copy must exist before check_table reads it, the configuration before the
// sections that use it, and check_users has to fill the credits that check_table compares with the
// intents. The report holds its own text, so the copy can go before printing.
int run_check(bool script, std::ostream& out) {
  CheckReport report;
  CheckBoard board;
  copy_table(board);
  check_configuration(board, report);
  check_logs(board, report);
  check_users(board, report);
  check_outputs(board, report);
  check_table(board, report);
  remove_table_copy(board);
  if (script) {
    report.print_script(out);
  } else {
    report.print_plain(out);
  }
  out.flush();
  return report.status();
}

}  // namespace qor

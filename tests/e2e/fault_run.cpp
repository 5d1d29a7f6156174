/*
 * Runs qor with chosen file-call failures and works out what a board looks like afterwards. A plan
 * becomes environment variables for the preloaded library, and run_board starts the program with
 * them. The state between steps lives in the board directory itself: the QOR_LOGS table tells
 * which caller logs were counted, and settle_board moves those away and repeats the run. image_of
 * then gathers the files and table rows into a BoardImage, and difference compares it with the
 * image clean_image makes from a fault-free copy. Each reading has to follow a finished run.
 */
#include "e2e/fault_run.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/bytes.h"
#include "base/content_hash.h"
#include "support/test_support.h"

// POSIX leaves it to the program to declare this variable. It must stand outside the namespace, or
// it would name a different variable.
extern char** environ;

namespace qor::test {

namespace {

// Follows the message on the line of an unhandled failure; failure_message uses it both to detect
// such a line and to find where the message ends.
constexpr char kFailureMark[] = " in module QOR320   at address ";
// One key for every pause a run may make for a missing log, and more.
constexpr char kKeys[] = "xxxxxxxxxxxxxxxx";

// The library, after the sanitizer runtime when the binary needs that
// loaded first.
std::string preload_list() {
  std::string list;
#ifdef QOR_SANITIZER_RUNTIME
  // LD_PRELOAD takes a list separated by colons and the loader goes through it from the left, so
  // the runtime has to be put in front.
  list = std::string(QOR_SANITIZER_RUNTIME) + ":";
#endif
  return list + QOR_FAULT_PRELOAD;
}

// Starts from the caller's own environment, so PATH and the like stay as they are, and adds the
// plan on top.
std::vector<std::string> environment_for(const FaultPlan& plan) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // rfind with position 0 tests for a prefix without searching further. Inherited settings are
    // dropped so that a variable the plan leaves unset cannot reach the run from outside, and so
    // that no name appears twice.
    if (entry.rfind("QOR_FAULT_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("LD_PRELOAD=" + preload_list());
  env.push_back("QOR_FAULT_CALL=" + plan.calls);
  // Optional settings are left out rather than passed as empty strings. QOR_FAULT_N is passed even
  // when it is 0, the value for a run that just counts or traces.
  if (!plan.file.empty()) env.push_back("QOR_FAULT_FILE=" + plan.file);
  env.push_back("QOR_FAULT_N=" + std::to_string(plan.at));
  env.push_back("QOR_FAULT_ERRNO=" + plan.error);
  env.push_back("QOR_FAULT_ACTION=" + plan.action);
  if (!plan.count_file.empty()) env.push_back("QOR_FAULT_COUNT_FILE=" + plan.count_file);
  if (!plan.trace_file.empty()) env.push_back("QOR_FAULT_TRACE_FILE=" + plan.trace_file);
  if (plan.clock_step_ns > 0)
    env.push_back("QOR_FAULT_CLOCK_NS=" + std::to_string(plan.clock_step_ns));
  return env;
}

// The statement's text column as bytes.
std::string column_text(sqlite3_stmt* stmt, int col) {
  // The blob is fetched before its length, the order SQLite recommends. The bytes are copied here
  // because the pointer is good only until the next step or finalize. A NULL column gives an empty
  // string.
  const void* data = sqlite3_column_blob(stmt, col);
  const int n = sqlite3_column_bytes(stmt, col);
  return data && n > 0 ? std::string(static_cast<const char*>(data), static_cast<size_t>(n))
                       : std::string();
}

// Runs `visit` on every row of `sql` over the table file; false when the
// file does not open or the statement does not prepare (no such table).
template <typename Visit>
bool query(const std::string& table_file, const char* sql, Visit visit) {
  if (!path_exists(table_file)) return false;
  sqlite3* db = nullptr;
  // Read-write, as the next run opens it: a journal a killed run left is
  // rolled back first.
  if (sqlite3_open_v2(table_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed as well.
    sqlite3_close(db);
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK;
  if (ok) {
    while (sqlite3_step(stmt) == SQLITE_ROW) visit(stmt);
  }
  // The statement must go before the connection: sqlite3_close refuses to close while one is still
  // open. Finalizing a null statement, after a failed prepare, does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ok;
}

// Uses the program's own hash and its text form, so the result can be compared directly with the
// HASH column.
std::string file_hash(const std::string& bytes) {
  ContentHash hash;
  hash.add(0, bytes.data(), bytes.size());
  return hash_text(hash.value(bytes.size()));
}

// The first line of `text` at which `a` and `b` differ, shown.
std::string first_different_line(const std::string& a, const std::string& b) {
  std::istringstream x(a);
  std::istringstream y(b);
  std::string lx;
  std::string ly;
  for (int line = 1;; ++line) {
    const bool gx = static_cast<bool>(std::getline(x, lx));
    const bool gy = static_cast<bool>(std::getline(y, ly));
    // Reached when both texts run out together, which also happens when they differ just in a
    // final line feed, as getline returns the same lines for both.
    if (!gx && !gy) return "(same lines)";
    if (!gx || !gy || lx != ly) {
      return "line " + std::to_string(line) + ": \"" + (gx ? lx : "<end>") + "\" where \"" +
             (gy ? ly : "<end>") + "\" was expected";
    }
  }
}

}  // namespace

FaultRun run_with_faults(const std::string& dir, const FaultPlan& plan) {
  return run_board(dir, kKeys, environment_for(plan));
}

std::vector<TracedCall> read_trace(const std::string& path) {
  std::vector<TracedCall> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // A line is number, call and path, split at the first two blanks, so a path with blanks stays
    // whole: "12 write /tmp/a b" gives 12, "write" and "/tmp/a b". Lines with fewer than two
    // blanks are passed over; a first part that is not a number makes stoll throw.
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    calls.push_back(
        {std::stoll(line.substr(0, a)), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return calls;
}

std::string failure_message(const std::string& output) {
  const size_t at = output.find(kFailureMark);
  if (at == std::string::npos) return std::string();
  // Searches back from the mark to the start of its line, so the result is the message alone, for
  // example "Overflow". On the first line of the output there is no line feed to find and the text
  // starts at 0.
  const size_t start = output.rfind('\n', at);
  return output.substr(start == std::string::npos ? 0 : start + 1,
                       at - (start == std::string::npos ? 0 : start + 1));
}

std::vector<std::string> caller_log_names(const std::string& dir) {
  std::vector<std::string> lines;
  const std::string cfg = read_file(dir + "/qor.cfg");
  size_t start = 0;
  // Stops after two lines, the log name and the node count. Just lines ended by CR LF are taken,
  // so a file cut off before the second line end gives no names.
  for (size_t end; lines.size() < 2 && (end = cfg.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    lines.push_back(cfg.substr(start, end - start));
  std::vector<std::string> names;
  if (lines.size() < 2) return names;
  // "CALLER" and "2" give CALLER1 and CALLER2, and 0 gives an empty list. Text that is not a
  // number makes stoi throw.
  const int nodes = std::stoi(lines[1]);
  for (int node = 1; node <= nodes; ++node) names.push_back(lines[0] + std::to_string(node));
  return names;
}

std::vector<CountedLogRow> read_counted_log_rows(const std::string& table_file) {
  std::vector<CountedLogRow> rows;
  query(table_file, "SELECT NODE, NAME, SIZE, HASH FROM QOR_LOGS ORDER BY NODE",
        [&](sqlite3_stmt* stmt) {
          rows.push_back({sqlite3_column_int64(stmt, 0), column_text(stmt, 1),
                          sqlite3_column_int64(stmt, 2), column_text(stmt, 3)});
        });
  return rows;
}

int64_t count_intents(const std::string& table_file) {
  int64_t n = 0;
  query(table_file, "SELECT COUNT(*) FROM QOR_INTENTS",
        [&](sqlite3_stmt* stmt) { n = sqlite3_column_int64(stmt, 0); });
  return n;
}

std::vector<std::string> counted_logs(const std::string& dir) {
  std::vector<std::string> counted;
  const std::vector<CountedLogRow> rows = read_counted_log_rows(dir + "/msgact.ism");
  const std::vector<std::string> names = caller_log_names(dir);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = dir + "/" + names[i];
    if (!path_exists(path)) continue;
    const std::string bytes = read_file(path);
    // Rows are matched by node number, which is the place in the list plus one. Size and hash must
    // both fit the file as it is now, so a log that has grown since it was counted is not taken
    // for counted and will not be moved away.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const CountedLogRow& r) {
      return r.node == static_cast<int64_t>(i + 1);
    });
    if (row != rows.end() && row->size == static_cast<int64_t>(bytes.size()) &&
        row->hash == file_hash(bytes))
      counted.push_back(names[i]);
  }
  return counted;
}

int settle_board(const std::string& dir, const std::string& archive, int max_runs) {
  std::filesystem::create_directories(archive);
  const std::vector<std::string> logs = caller_log_names(dir);
  for (int runs = 1; runs <= max_runs; ++runs) {
    // Moving comes before the run, so that events already in the table are not counted again. A
    // log the failed run did not record stays for the next run to count.
    for (const std::string& log : counted_logs(dir))
      std::filesystem::rename(dir + "/" + log, archive + "/" + log);
    bool aside = true;
    for (const std::string& log : logs) aside = aside && !path_exists(dir + "/" + log);
    const BoardRun run = run_board(dir, kKeys);
    // `aside` was worked out before this run, so a run that completes with a log still present
    // does not settle the board. If the earlier run counted nothing, round one counts the logs,
    // round two moves them and completes, and the result is 2.
    if (run.status == 0 && aside) return runs;
  }
  return -1;
}

bool make_second_night_board(const std::string& dir, const std::vector<std::string>& options) {
  if (!make_board(dir, options)) return false;
  std::map<std::string, std::string> whole;
  for (const std::string& log : caller_log_names(dir)) {
    const std::string path = dir + "/" + log;
    if (!path_exists(path)) continue;
    // Kept in memory because the file on disk is about to be shortened for the first night.
    whole[log] = read_file(path);
    const std::string& bytes = whole[log];
    // Looks for the first line end at or after a third of the size and keeps it: with 300 bytes
    // and a line end at 110, the first 112 bytes stay. When no line end follows, the log becomes
    // empty.
    const size_t cut = bytes.find("\r\n", bytes.size() / 3);
    write_file(path, bytes.substr(0, cut == std::string::npos ? 0 : cut + 2));
  }
  const BoardRun first = run_board(dir, kKeys);
  // Thrown rather than returned as false, since false tells the caller that the board tool is
  // missing.
  if (first.status != 0) throw std::runtime_error("the first night failed: " + first.output);
  for (const auto& [log, bytes] : whole) write_file(dir + "/" + log, bytes);
  return true;
}

BoardImage clean_image(const std::string& dir, const std::string& work) {
  const std::string board = work + "/board";
  // The runs happen in a copy, so `dir` itself stays as it was for the run with faults. `work`
  // should be fresh: files already in the copy's directory would stay and turn up in the image's
  // file list.
  copy_board(dir, board);
  const BoardRun run = run_board(board, kKeys);
  if (run.status != 0) throw std::runtime_error("the clean run failed: " + run.output);
  const std::string moved = work + "/moved";
  std::filesystem::create_directories(moved);
  for (const std::string& log : caller_log_names(board)) {
    if (path_exists(board + "/" + log))
      std::filesystem::rename(board + "/" + log, moved + "/" + log);
  }
  // This second run mirrors the last one of settle_board, which also has the logs moved aside.
  // Without it the report and the backup would come from a different stage and could not be
  // compared.
  const BoardRun next = run_board(board, kKeys);
  if (next.status != 0) throw std::runtime_error("the run after it failed: " + next.output);
  return image_of(board);
}

BoardImage image_of(const std::string& dir) {
  BoardImage image;
  image.users = read_file(dir + "/USERS");
  // These two may be absent after a failed run. An absent file and an empty one both give an empty
  // string here, but the list of file names tells them apart.
  if (path_exists(dir + "/USERS.QOR")) image.backup = read_file(dir + "/USERS.QOR");
  if (path_exists(dir + "/QORRPT.TXT")) image.report = read_file(dir + "/QORRPT.TXT");
  image.rows = read_activity(dir + "/msgact.ism", image.table_error);
  // Puts the rows in a fixed order so that difference can compare them by position. The file names
  // are sorted below for the same reason, as directory order is unspecified.
  std::sort(image.rows.begin(), image.rows.end(), [](const ActivityRow& a, const ActivityRow& b) {
    return text_key(a.name) < text_key(b.name);
  });
  image.intents = count_intents(dir + "/msgact.ism");
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    image.files.push_back(entry.path().filename().string());
  std::sort(image.files.begin(), image.files.end());
  return image;
}

std::string difference(const BoardImage& actual, const BoardImage& expected) {
  // Comes first because the rows mean nothing when the table could not be read.
  if (!actual.table_error.empty()) return "the table: " + actual.table_error;
  if (actual.users != expected.users) {
    if (actual.users.size() != expected.users.size())
      return "USERS is " + std::to_string(actual.users.size()) + " bytes, not " +
             std::to_string(expected.users.size());
    // Records are 400 bytes and numbered from 1, so record 3 starts at byte 800. The sizes are
    // known to be equal here, which keeps both compares within range.
    for (size_t n = 1; n * 400 <= actual.users.size(); ++n) {
      if (actual.users.compare((n - 1) * 400, 400, expected.users, (n - 1) * 400, 400) == 0)
        continue;
      return "USERS record " + std::to_string(n) + " (" +
             rstrip(actual.users.substr((n - 1) * 400, 25)) + ") has " +
             std::to_string(credit_count_of(actual.users, n)) + " credits, not " +
             std::to_string(credit_count_of(expected.users, n)) +
             (credit_count_of(actual.users, n) == credit_count_of(expected.users, n)
                  ? " (other bytes differ)"
                  : "");
    }
  }
  if (actual.backup != expected.backup) return "the backup is not the one a clean run makes";
  // Has to precede the loop, which uses one index for both lists.
  if (actual.rows.size() != expected.rows.size())
    return "table QOR has " + std::to_string(actual.rows.size()) + " rows, not " +
           std::to_string(expected.rows.size());
  for (size_t i = 0; i < actual.rows.size(); ++i) {
    const ActivityRow& a = actual.rows[i];
    const ActivityRow& e = expected.rows[i];
    if (a.name != e.name || a.totlmsgs != e.totlmsgs || a.crmsgs != e.crmsgs ||
        a.uncrmsgs != e.uncrmsgs || a.flag != e.flag) {
      auto show = [](const ActivityRow& r) {
        return "\"" + rstrip(r.name) + "\" " + std::to_string(r.totlmsgs) + "/" +
               std::to_string(r.crmsgs) + "/" + std::to_string(r.uncrmsgs) + " \"" + r.flag + "\"";
      };
      return "table row " + show(a) + " where " + show(e) + " was expected";
    }
  }
  if (actual.intents != expected.intents)
    return std::to_string(actual.intents) + " intents left in the table";
  if (actual.report != expected.report)
    return "the report, " + first_different_line(actual.report, expected.report);
  if (actual.files != expected.files) {
    std::string a;
    std::string e;
    for (const std::string& f : actual.files) a += " " + f;
    for (const std::string& f : expected.files) e += " " + f;
    return "the board's files are" + a + " where" + e + " were expected";
  }
  return std::string();
}

// Subdirectories are passed over. A file of the same name in `to` is replaced, while others
// already there stay.
void copy_board(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    write_file(to + "/" + entry.path().filename().string(), read_file(entry.path().string()));
  }
}

}  // namespace qor::test

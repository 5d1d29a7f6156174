// Fuzz target: whole runs, in this process, through the driver, on a board
// made from the input in a directory of its own (on /dev/shm when there is
// one, else under $TMPDIR or /tmp), with a display that draws nothing and a
// keyboard that has no keys and never waits.
//
// Input: sections separated by the line "@@@@" (the bytes LF "@@@@" LF), so
// that mutations keep the board's shape:
//   0  options: byte 0 picks the USERS name (or none at all), the report
//      name (or none), and whether the SQLite store commits before every
//      operation; the other bytes are ignored
//   1  qor.cfg line 2 (number of nodes), CR removed
//   2  qor.cfg line 3 (messages per credit), CR removed
//   3  qor.cfg after line 5: the entries, as they stand
//   4  the USERS file, as it stands
//   5  an existing activity table: 38-byte row images, inserted into a
//      fresh "msgact.ism" before the first run (a row the store refuses is
//      left out); an empty section means no table
//   6+ the caller logs of nodes 1, 2 and 3 (at most three)
// Lines 1, 4 and 5 of qor.cfg (the file names) are chosen here, never taken
// from the input, so that no run can reach a file outside its directory.
//
// Each input is run twice, the second run over the files of the first.
// After each run:
//   - the exit status is 0 or 255;
//   - "msgact.ism", when there is one, passes SQLite's integrity check and
//     has no journal left beside it;
//   - the USERS file changed only in the credit counts of the records the
//     second pass walks and finds active (records 2 to the record count);
//     no credit count went down; only a walked, active final partial record
//     grows the file, to a whole record whose new bytes are 0 apart from its
//     credit count;
//   - after a completed run the backup "USERS.QOR" holds the USERS file as
//     it was before the run;
//   - the report, when there is one, is its header and whole data lines,
//     each ended by CR LF;
//   - the directory holds no file but the board's own, and nothing beside
//     the directory changed.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_table.h"
#include "activity/sqlite_store.h"
#include "base/error.h"
#include "base/int16.h"
#include "config/config.h"
#include "console/console.h"
#include "driver/run.h"
#include "fileutil/users_file.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kSeparator = "\n@@@@\n";
constexpr size_t kMaxInput = 64 * 1024;
constexpr int kMaxNodes = 8;
constexpr std::string_view kLogStem = "CALLER";
constexpr char kRootPrefix[] = "qor-whole-run-";
constexpr std::string_view kSentinelText = "nothing outside the board may change\r\n";

// The USERS names (index 3: no USERS file at all) and the report names
// (index 0: no report; index 2 is a single blank, which names a file).
const char* const kUsersNames[4] = {"USERS", "users.dat", "User File", "USERS"};
const char* const kReportNames[4] = {"", "QORRPT.TXT", " ", "report"};

struct Board {
  std::string users_name;
  bool users_present = true;
  std::string report_name;
  bool commit_always = false;
  std::string node_count_text;  // line 2 as the reader takes it
  std::string config;
  std::string users;
  std::vector<std::string> table_rows;
  std::vector<std::string> logs;
};

std::vector<std::string_view> split_sections(std::string_view input) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = input.find(kSeparator, start);
    if (end == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, end - start));
    start = end + kSeparator.size();
  }
}

std::string without_cr(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

Board board_from(std::string_view input) {
  const std::vector<std::string_view> s = split_sections(input);
  auto section = [&](size_t i) { return i < s.size() ? s[i] : std::string_view(); };
  Board board;
  const uint8_t options = s[0].empty() ? 0 : static_cast<uint8_t>(s[0][0]);
  board.users_name = kUsersNames[options & 3];
  board.users_present = (options & 3) != 3;
  board.report_name = kReportNames[(options >> 2) & 3];
  board.commit_always = (options & 0x10) != 0;
  // The reader drops NUL, and Ctrl-Z ends the file.
  for (char c : without_cr(section(1))) {
    if (c == '\x1A') break;
    if (c != '\0') board.node_count_text += c;
  }
  board.config = std::string(kLogStem) + "\r\n" + without_cr(section(1)) + "\r\n" +
                 without_cr(section(2)) + "\r\n" + board.users_name + "\r\n" + board.report_name +
                 "\r\n" + std::string(section(3));
  board.users = std::string(section(4));
  const std::string_view rows = section(5);
  for (size_t at = 0; at + qor::kActivityImageSize <= rows.size(); at += qor::kActivityImageSize) {
    board.table_rows.emplace_back(rows.substr(at, qor::kActivityImageSize));
  }
  for (size_t i = 6; i < s.size() && board.logs.size() < 3; ++i) {
    board.logs.emplace_back(s[i]);
  }
  return board;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out));
}

// The run's directory "board" and a sentinel file beside it, under a root
// of this process's own, for the life of the process.
struct Sandbox {
  fs::path root;
  fs::path board;
  fs::path sentinel;
  fs::path home;

  Sandbox() {
    home = fs::current_path();
    std::error_code ec;
    fs::path base = "/dev/shm";
    if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    remove_stale(base);
    root = base / (std::string(kRootPrefix) + std::to_string(::getpid()));
    fs::remove_all(root, ec);
    board = root / "board";
    sentinel = root / "sentinel";
    fs::create_directories(board);
    write_file(sentinel, kSentinelText);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::current_path(home, ec);
    fs::remove_all(root, ec);
  }
  // A process that ends without running static destructors (a merge
  // job's inner process, a crash) leaves its root behind: roots of
  // processes that are gone are removed.
  static void remove_stale(const fs::path& base) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kRootPrefix, 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + std::strlen(kRootPrefix), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        fs::remove_all(entry.path(), ec);
      }
    }
  }
  void clear_board() {
    for (const fs::directory_entry& entry : fs::directory_iterator(board)) {
      fs::remove_all(entry.path());
    }
  }
  void check_outside() {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
      names.insert(entry.path().filename().string());
    }
    check(names == std::set<std::string>{"board", "sentinel"});
    check(read_file(sentinel) == kSentinelText);
  }
};

Sandbox& sandbox() {
  static Sandbox box;
  return box;
}

std::string log_name(const std::string& node_count_text, int node) {
  std::string name(kLogStem);
  if (node_count_text != "1") name += std::to_string(node);
  return name;
}

// The existing table, made by the store itself.
void make_table(const Board& board) {
  std::unique_ptr<qor::TableStore> store = qor::make_sqlite_store(qor::SqliteStoreOptions{});
  store->open_table(qor::kActivityFile, qor::kActivityTableName, qor::activity_layout());
  store->create_index(qor::kActivityIndexName, true, "name");
  store->set_index(qor::kActivityIndexName);
  for (const std::string& row : board.table_rows) {
    try {
      store->insert_record(reinterpret_cast<const uint8_t*>(row.data()));
    } catch (const qor::QorError&) {
    }
  }
  store->close_table();
}

void check_table() {
  std::error_code ec;
  check(!fs::exists(std::string(qor::kActivityFile) + "-journal", ec));
  check(!fs::exists(std::string(qor::kActivityFile) + "-wal", ec));
  if (!fs::exists(qor::kActivityFile, ec)) return;
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(qor::kActivityFile, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK);
  check(sqlite3_step(statement) == SQLITE_ROW);
  const unsigned char* verdict = sqlite3_column_text(statement, 0);
  check(verdict && std::string_view(reinterpret_cast<const char*>(verdict)) == "ok");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

int16_t credit_of(const std::string& bytes, size_t record_start) {
  const size_t at = record_start + qor::kCreditCountOffset;
  const uint8_t lo = at < bytes.size() ? static_cast<uint8_t>(bytes[at]) : 0;
  const uint8_t hi = at + 1 < bytes.size() ? static_cast<uint8_t>(bytes[at + 1]) : 0;
  return static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8));
}

// `before` is the USERS file as the run found it, `after` as it left it.
void check_users(const std::string& before, const std::string& after) {
  const size_t size = qor::kUserRecordSize;
  const size_t whole = before.size() / size;
  const size_t partial = before.size() % size;
  // The records the second pass walks: 2 to the length / 400, rounded half
  // to even (the walk stops at 32767, far beyond any input here).
  const double quotient = static_cast<double>(before.size()) / static_cast<double>(size);
  const size_t walked = static_cast<size_t>(std::nearbyint(quotient));
  auto active = [&](size_t number) {
    const size_t at = (number - 1) * size + qor::kActiveByteOffset;
    return number >= 2 && number <= walked && at < before.size() && before[at] != 0;
  };
  const bool may_grow = partial != 0 && walked == whole + 1 && active(whole + 1);
  check(after.size() == before.size() || (may_grow && after.size() == (whole + 1) * size));

  for (size_t i = 0; i < after.size(); ++i) {
    const size_t number = i / size + 1;
    const size_t offset = i % size;
    const bool credit_byte =
        offset == qor::kCreditCountOffset || offset == qor::kCreditCountOffset + 1;
    if (credit_byte && active(number)) continue;
    check(after[i] == (i < before.size() ? before[i] : '\0'));
  }
  for (size_t number = 2; number <= walked; ++number) {
    if (!active(number)) continue;
    const size_t start = (number - 1) * size;
    check(credit_of(after, start) >= credit_of(before, start));
  }
}

bool is_count_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '-' || (c >= '0' && c <= '9'); });
}

// The header's three lines, then data lines: the record number (columns 1
// to 14), the 25 bytes of the name as stored (which may hold any byte, CR
// and LF included), then the three counts and CR LF.
void check_report(const std::string& report) {
  if (report.empty()) return;  // made, then the run ended before the header
  auto zone = [](std::string text, size_t column) {
    return text + std::string(column - 1 - text.size(), ' ');
  };
  const std::string header =
      zone(zone(zone("User                User         ", 43) + "Total", 57) + "Uncredited", 71) +
      "Credited\r\n" +
      zone(zone(zone("No.                 Name         ", 43) + "Events", 57) + "Events", 71) +
      "Events\r\n" + std::string(75, '-') + "\r\n";
  check(report.compare(0, header.size(), header) == 0);
  size_t at = header.size();
  while (at < report.size()) {
    check(report.size() - at >= 14 + qor::kUserNameSize);
    check(is_count_text(std::string_view(report).substr(at, 14)));
    at += 14 + qor::kUserNameSize;
    const size_t end = report.find("\r\n", at);
    check(end != std::string::npos);
    check(is_count_text(std::string_view(report).substr(at, end - at)));
    at = end + 2;
  }
}

void check_directory(const Board& board) {
  std::set<std::string> allowed = {"qor.cfg", qor::kActivityFile, board.users_name,
                                   board.users_name + ".QOR"};
  if (!board.report_name.empty()) allowed.insert(board.report_name);
  for (int node = 1; node <= kMaxNodes; ++node) allowed.insert(log_name("", node));
  allowed.insert(std::string(kLogStem));
  for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
    check(allowed.count(entry.path().filename().string()) == 1);
  }
}

void run_once(const Board& board) {
  std::error_code ec;
  const bool had_users = fs::exists(board.users_name, ec);
  const std::string users_before = had_users ? read_file(board.users_name) : std::string();

  qor::NullDisplay display;
  qor::NullKeyboard keyboard;
  qor::Platform platform{display, keyboard, false, {}};
  qor::SqliteStoreOptions options;
  if (board.commit_always) options.commit_interval = std::chrono::milliseconds(0);
  platform.make_store = [options] { return qor::make_sqlite_store(options); };
  const int status = qor::run_qor(platform);
  check(status == qor::kExitOk || status == qor::kExitUnhandledError);

  check_table();
  check(fs::exists(board.users_name, ec) == had_users);  // never made, never removed
  if (had_users) {
    check_users(users_before, read_file(board.users_name));
    const std::string backup = board.users_name + ".QOR";
    if (status == qor::kExitOk && fs::exists(backup, ec)) {
      check(read_file(backup) == users_before);
    }
  }
  if (!board.report_name.empty() && fs::exists(board.report_name, ec)) {
    check_report(read_file(board.report_name));
  }
  check_directory(board);
  sandbox().check_outside();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const Board board = board_from(std::string_view(reinterpret_cast<const char*>(data), size));

  // Many nodes only add missing logs: each costs a file test and nothing
  // more, so inputs that ask for more than a few are left out.
  try {
    if (qor::round_to_int16(qor::text_to_number(board.node_count_text)) > kMaxNodes) return 0;
  } catch (const qor::QorError&) {
  }

  Sandbox& box = sandbox();
  box.clear_board();
  fs::current_path(box.board);
  write_file("qor.cfg", board.config);
  if (board.users_present) write_file(board.users_name, board.users);
  for (size_t i = 0; i < board.logs.size(); ++i) {
    write_file(log_name(board.node_count_text, static_cast<int>(i + 1)), board.logs[i]);
  }
  if (!board.table_rows.empty()) make_table(board);

  run_once(board);
  run_once(board);
  fs::current_path(box.home);
  return 0;
}

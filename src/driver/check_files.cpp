// The check's sections on the files the run writes: USERS (read by the
// run's own record reader), its backup, the report, and msgact.ism with its
// lock, its record of counted logs and its credit intents.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "activity/activity_table.h"
#include "activity/run_records.h"
#include "activity/table_look.h"
#include "base/error.h"
#include "base/file_io.h"
#include "driver/check.h"
#include "fileutil/file_identity.h"
#include "fileutil/look_open.h"
#include "fileutil/names.h"
#include "fileutil/users_file.h"
#include "logpass/caller_log_pass.h"
#include "settlement/settlement_pass.h"

namespace qor {

namespace {

// Record sizes of other software's user files: a USERS file whose length is
// a multiple of one of them and not of 400 was most likely not written in
// 400-byte records.
constexpr uint64_t kOtherRecordSizes[] = {128, 256, 512, 1024};

// For "AL" padded with NULs the last non-NUL byte is at index 1, so the padding is not looked at;
// a NUL between letters lies before that index and is caught as a byte below 0x20. A name of NULs
// alone is not odd.
bool odd_name(std::string_view name) {
  // NUL bytes at the end pad a name; anywhere else, and any other control
  // byte, no name holds.
  const size_t end = name.find_last_not_of('\0');
  if (end == std::string_view::npos) return false;
  for (size_t i = 0; i <= end; ++i) {
    // Plain char may be signed: without the cast, bytes from 0x80 up would be negative, fall below
    // 0x20 and mark code page 437 letters as odd.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The slash is kept, so "/USERS" gives "/" rather than an empty name; a name without a slash gives
// the current directory.
std::string folder_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
}

// The run's other files, as the run gathers them before its second pass.
RunFiles files_read_by_run(const CheckBoard& board) {
  RunFiles files;
  files.add(kConfigFileName);
  files.add(kActivityFile);
  // The log names need both the configuration and a count that was read; a count below 1 adds
  // none. The counter is wider than the count, since a 16-bit one could not get past 32767.
  if (board.config && board.node_count_known)
    for (int32_t node = 1; node <= board.node_count; ++node)
      files.add(caller_log_name(*board.config, static_cast<int16_t>(node)));
  return files;
}

}  // namespace

// The run's lock is a whole-file flock() on msgact.ism. /proc/locks lists
// every lock without taking one; where it is not to be had, a shared lock
// is asked for and given back at once.
bool board_lock_held(const std::string& table_file) {
  struct stat st;
  if (::stat(table_file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  if (locks) {
    char id[64];
    // The text has to match the kernel's own form to be compared as a string: device numbers in
    // hexadecimal with at least two digits, the inode in decimal, as in 08:01:1234.
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
      std::istringstream fields(line);
      std::string number, kind, mode, access, pid, file;
      // A line such as "1: FLOCK ADVISORY WRITE 812 08:01:1234 0 EOF" puts the lock's kind second
      // and the file sixth. The arrow of a waiting entry would shift these fields.
      fields >> number >> kind >> mode >> access >> pid >> file;
      if (kind == "FLOCK" && file == id) return true;
    }
    return false;
  }
  int fd = -1;
  try {
    fd = open_to_look(table_file);
  } catch (const QorError&) {
    return false;
  }
  // LOCK_NB makes the request return at once. Only EWOULDBLOCK counts as held: it means a
  // conflicting lock is in place, while another error says nothing about a holder.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held) ::flock(fd, LOCK_UN);
  close_file(fd);
  return held;
}

// Reads the file with the run's own reader and leaves two results on the board: the file's
// identity and the credits by record number, which check_table needs for intents in doubt. An
// early return leaves the credits empty.
void check_users(CheckBoard& board, CheckReport& report) {
  report.heading("USERS file");
  if (!board.config) {
    report.line("not looked at: the configuration cannot be read");
    return;
  }
  const std::string& path = board.config->users_path;
  const std::string resolved = resolve_path(path);
  report.line("line 4: \"" + path + "\" -> " + resolved);
  UsersFile users;
  try {
    users.open_read_only(path);
  } catch (const QorError& e) {
    report.warn("users-open", path,
                std::string("the run ends with \"") + e.what() +
                    "\" after its first pass; fix: name the board's USERS file, a plain file, on "
                    "line 4");
    return;
  }
  board.users_identity = identity_of(resolved);
  struct stat st {};
  ::stat(resolved.c_str(), &st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  int16_t count = 0;
  try {
    count = users.compute_record_count();
  } catch (const QorError& e) {
    report.warn("users-size", path,
                std::string("the run ends with \"") + e.what() +
                    "\": the file is too long for 400-byte records (at most 13,106,600 bytes); "
                    "fix: name the board's USERS file on line 4");
    return;
  }
  // A file of 1100 bytes has 2 whole records and 300 bytes over. Whether the run reads that rest
  // shows in its own count: 3 means it is walked as a record, 2 that it is ignored.
  const uint64_t whole = size / kUserRecordSize;
  const uint64_t part = size % kUserRecordSize;
  report.line(std::to_string(size) + " bytes: " + std::to_string(whole) +
              " whole 400-byte records" +
              (part ? " and a partial record of " + std::to_string(part) + " bytes (" +
                          (static_cast<uint64_t>(count) > whole ? "walked" : "ignored") + ")"
                    : std::string()));
  int active = 0, names = 0, flags = 0, walked = 0;
  // One slot more than the count, so that a record number is its own index; slots 0 and 1 stay 0,
  // as the walk starts at record 2. A negative count is taken as 0.
  board.credits.assign(static_cast<size_t>(std::max<int16_t>(count, 0)) + 1, 0);
  UserRecordReader reader(users, count);
  try {
    for (int32_t n = 2; n <= count; ++n) {
      const UserRecord& record = reader.get(n);
      ++walked;
      board.credits[static_cast<size_t>(n)] = record.credit_count();
      // Any flag but 0 makes a record active, so a flag of 32 is counted both as active and as
      // odd. Names are tested in active records alone, and the bytes of an inactive one raise no
      // suspicion.
      const uint8_t flag = record.bytes[kActiveByteOffset];
      if (flag != 0) ++active;
      if (flag > 1) ++flags;
      if (flag != 0 && odd_name(record.user_name())) ++names;
    }
  } catch (const QorError& e) {
    report.warn("users-open", path, std::string("the run ends with \"") + e.what() + "\"");
  }
  report.line(std::to_string(walked) + " records walked (2 to " + std::to_string(count) + "), " +
              std::to_string(active) + " active");
  // A length of 1280 leaves 80 bytes after division by 400 and is a multiple of 128, so it is
  // suspect; 6400 is a multiple of both and passes.
  bool other_size = false;
  for (uint64_t other : kOtherRecordSizes) other_size |= size > 0 && part && size % other == 0;
  if (other_size || names > 0 || flags > 0) {
    std::string why;
    if (other_size) why += "its length is a multiple of a common other record size, not of 400";
    if (names > 0)
      why += (why.empty() ? "" : "; ") + std::to_string(names) +
             " active names hold bytes that no name holds";
    if (flags > 0)
      why += (why.empty() ? "" : "; ") + std::to_string(flags) +
             " records have an active flag other than 0 and 1";
    report.warn("users-records", path,
                "this may not be a file of 400-byte USERS records (" + why +
                    "): the run would credit and prune by garbage names; fix: name the "
                    "board's own USERS file on line 4");
  }
  // With a count below 2 the walk does not run at all, so a file that short gets this warning too.
  if (active == 0) {
    report.warn("users-none-active", path,
                "no record of this file is active: the run's third pass drops every row of "
                "msgact.ism, and every uncredited count with it; fix: name the board's USERS "
                "file on line 4");
  }
  // access tests the real user's rights without opening the file for writing, which the check must
  // not do.
  if (::access(resolved.c_str(), W_OK) != 0) {
    report.warn("users-unwritable", path,
                std::string("the run ends with \"") +
                    error_message(error_from_errno(errno, resolved)) +
                    "\" opening USERS for writing; fix: run qor as the board's owner");
  }
}

// The set of names grows as the section goes on: USERS is tested against the files read and the
// backup, then joins the set before the report is tested, so that a report named like USERS is
// caught.
void check_outputs(CheckBoard& board, CheckReport& report) {
  report.heading("Backup and report");
  if (!board.config) {
    report.line("not looked at: the configuration cannot be read");
    return;
  }
  const Config& config = *board.config;
  const std::string backup = backup_path(config);
  report.line("backup: \"" + backup + "\" -> " + resolve_path(backup));
  if (backup.size() > 64) {
    report.warn("no-backup", backup,
                "the backup's name is longer than 64 characters, so no backup is made; fix: a "
                "shorter USERS path on line 4");
  }
  // The backup is written under a temporary name beside it; where that
  // cannot be made, the run goes on without a backup and says nothing.
  const std::string backup_folder = folder_of(resolve_path(backup));
  if (::access(backup_folder.c_str(), W_OK) != 0) {
    report.warn("no-backup", backup,
                "the folder " + backup_folder +
                    " may not be written, so the run makes no backup of USERS (and says "
                    "nothing); fix: run qor as the board's owner");
  }
  RunFiles others = files_read_by_run(board);
  others.add(backup);
  try {
    check_output_file(config.users_path, others, true);
    // The backup is already in others and would clash with itself there, so it is tested against
    // an empty set.
    check_output_file(backup, RunFiles(), true);
  } catch (const QorError& e) {
    report.warn("users-open", config.users_path,
                std::string("the run ends with \"") + e.what() +
                    "\" before its second pass writes; fix: USERS and its backup must be plain "
                    "files of their own");
  }
  if (config.report_path.empty()) {
    report.line("report: none (line 5 is empty)");
    return;
  }
  const std::string resolved = resolve_path(config.report_path);
  const std::string folder = folder_of(resolved);
  report.line("report: \"" + config.report_path + "\" -> " + resolved + " (folder " + folder + ")");
  others.add(config.users_path);
  std::string failure;
  try {
    check_output_file(config.report_path, others, true);
    struct stat st;
    // The report is written whole under a temporary name in its folder and
    // renamed over the old one: the folder must be there and writable.
    if (::stat(folder.c_str(), &st) != 0) {
      failure = error_message(error_from_errno(ENOENT, resolved));
    } else if (::access(folder.c_str(), W_OK) != 0) {
      failure = error_message(error_from_errno(errno, resolved));
    }
  } catch (const QorError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // By now the cause is known by its message alone, so the text is compared to tell a clash with
    // another of the run's files from a bad path.
    report.warn(
        failure == error_message(ErrorCode::kFileAlreadyOpen) ? "report-alias" : "report-path",
        config.report_path,
        "the run ends with \"" + failure +
            "\" when it opens the report, after its first pass; fix: on line 5 name a "
            "new file in a folder that exists and may be written, not a file the run "
            "reads");
  }
}

void check_table(CheckBoard& board, CheckReport& report) {
  report.heading("Activity table (msgact.ism)");
  const std::string& file = board.table_file;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    report.line("not there yet: the first run creates it");
    if (::access(".", W_OK) != 0) {
      report.warn("table-unwritable", kActivityFile,
                  std::string("the run ends with \"") +
                      error_message(ErrorCode::kPermissionDenied) +
                      "\": msgact.ism cannot be created here; fix: run qor as the board's owner");
    }
    report.lock(false);
    return;
  }
  TableLook look(file);
  // The order of the tests counts: a directory or pipe is named as such before the look's result
  // is asked for, and whole() matters once the file is open.
  if (!S_ISREG(st.st_mode)) {
    report.warn("table-damaged", kActivityFile,
                std::string("msgact.ism is ") +
                    (S_ISDIR(st.st_mode) ? "a directory" : "a pipe or device") +
                    ", not a table file: the run ends with a failure before it counts anything; "
                    "fix: move it aside, and msgact.ism is made anew");
  } else if (!look.is_open()) {
    report.warn("table-damaged", kActivityFile,
                "the run ends with \"" + look.failure() +
                    "\" opening msgact.ism; fix: make it the table file a run made, or move it "
                    "aside (every uncredited count is then lost)");
  } else if (!look.whole()) {
    report.warn("table-damaged", kActivityFile,
                std::string("SQLite finds msgact.ism damaged: the run ends with \"") +
                    error_message(ErrorCode::kDatabaseNeedsRepair) +
                    "\"; fix: restore it from a backup, or repair it with the sqlite3 tool's "
                    ".recover");
  } else {
    report.line(std::to_string(look.activity_rows().size()) + " rows; SQLite finds it whole");
  }
  struct stat journal;
  // SQLite names its rollback journal after the database with -journal added; one of length 0
  // holds nothing to roll back.
  if (::stat((file + "-journal").c_str(), &journal) == 0 && journal.st_size > 0)
    report.line(
        "a journal is waiting: a run was stopped while writing; the next run rolls it "
        "back first");
  // The folder needs write permission as well as the file, because SQLite creates the journal
  // beside the database.
  if (::access(file.c_str(), W_OK) != 0 || ::access(folder_of(file).c_str(), W_OK) != 0) {
    report.warn("table-unwritable", kActivityFile,
                std::string("the run ends with \"") + error_message(ErrorCode::kPermissionDenied) +
                    "\": msgact.ism or its folder may not be written; fix: run qor as the "
                    "board's owner");
  }
  std::vector<CreditIntent> intents;
  try {
    // Without an open, whole table and its copy, intents stays empty and the loop below does
    // nothing.
    if (look.is_open() && look.whole() && !board.table_copy.empty()) {
      intents = read_credit_intents(board.table_copy);
      report.line("the last run counted " +
                  std::to_string(read_counted_logs(board.table_copy).size()) + " caller logs");
    }
  } catch (const QorError& e) {
    report.warn(
        "table-records", kActivityFile,
        std::string("the run's records in msgact.ism cannot be read: the run ends with \"") +
            e.what() + "\"; fix: let any other program that has the table open end");
  }
  const std::string users = board.config ? board.config->users_path : std::string("USERS");
  for (const CreditIntent& intent : intents) {
    // Such an intent is settled by the next run, so it gets a plain line and does not raise the
    // exit status.
    if (!intent.in_doubt()) {
      report.line("record " + std::to_string(intent.record_number) +
                  ": credits the next run writes first (a run stopped while writing USERS)");
      continue;
    }
    // A negative number turns into a very large index here, fails the bound test like a record
    // past the end, and is shown as not there.
    const size_t recno = static_cast<size_t>(intent.record_number);
    std::optional<int32_t> now;
    if (recno < board.credits.size()) now = board.credits[recno];
    report.intent(intent.record_number, intent.name, intent.credits_read, intent.credits_new, now);
    // Trailing blanks are cut: for "AL" followed by blanks, the last other character is at 1 and 2
    // characters stay. An all-blank name gives npos, which wraps to 0 when 1 is added, and so an
    // empty text.
    const std::string figures = "record " + std::to_string(intent.record_number) + " (" +
                                intent.name.substr(0, intent.name.find_last_not_of(' ') + 1) +
                                "): credits read " + std::to_string(intent.credits_read) +
                                ", to write " + std::to_string(intent.credits_new) + ", now " +
                                (now ? std::to_string(*now) : std::string("not there"));
    report.line("in doubt: " + figures);
    // The amount at stake: with 10 credits read and 13 to write it is 3.
    const int paid = intent.credits_new - intent.credits_read;
    report.warn("intent", users,
                "a stopped run could not tell whether it paid " + figures +
                    " (another program changed the record since); fix: if that change came "
                    "after the run's write, the " +
                    std::to_string(paid) +
                    " credits are paid; otherwise add them to the record by hand; then delete "
                    "the row: sqlite3 msgact.ism \"DELETE FROM QOR_INTENTS WHERE RECNO = " +
                    std::to_string(intent.record_number) + "\"");
  }
  // The board's own file is asked about and not the copy, as a lock belongs to the inode and the
  // copy has another one.
  const bool held = board_lock_held(file);
  report.lock(held);
  report.line(held ? "another run of qor holds the board now" : "no run holds the board");
  if (held) {
    report.warn("lock-held", kActivityFile,
                "another run of qor is running on this board; fix: let it end, then run again");
  }
}

}  // namespace qor

// The SQLite plumbing of the table store: opening and tuning the file, the
// statements, the transaction, and the mapping of SQLite's result codes
// onto the system's failures.
#include "activity/sqlite_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "activity/errno_vfs.h"
#include "base/file_io.h"
#include "fileutil/safe_open.h"

namespace qor {
namespace {

// Another program holding the file (an SQLite tool in a transaction) is
// waited for this long before the run gives up with "Permission denied".
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

ErrorCode error_for_sqlite(int rc, int sys_errno, const std::string& path) {
  if (rc == SQLITE_IOERR_NOMEM) return ErrorCode::kOutOfMemory;
  // A read the device could not serve (SQLite calls it a damaged file
  // system) is the device's failure: the table file may be sound.
  if (rc == SQLITE_IOERR_CORRUPTFS) return ErrorCode::kDeviceIoError;
  // A link put at the table's name after it was looked at.
  if (rc == SQLITE_CANTOPEN_SYMLINK) return ErrorCode::kPathFileAccessError;
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return ErrorCode::kDatabaseNeedsRepair;
    case SQLITE_FULL:
      return ErrorCode::kDiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    // The file is locked by another program: a sharing violation.
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorCode::kPermissionDenied;
    case SQLITE_NOMEM:
      return ErrorCode::kOutOfMemory;
    case SQLITE_CONSTRAINT:
      return ErrorCode::kDuplicateValue;
    case SQLITE_CANTOPEN:
      return sys_errno != 0 ? error_from_errno(sys_errno, path) : ErrorCode::kIllegalFunctionCall;
    case SQLITE_IOERR:
      return sys_errno != 0 ? error_from_errno(sys_errno, path) : ErrorCode::kDeviceIoError;
    default:
      return ErrorCode::kIllegalFunctionCall;
  }
}

std::string quote(std::string_view id) {
  std::string out = "\"";
  for (char ch : id) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

std::string text_of(sqlite3_stmt* stmt, int col) {
  const void* data = sqlite3_column_blob(stmt, col);
  int n = sqlite3_column_bytes(stmt, col);
  if (!data || n <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(n));
}

namespace {

// The table file, and the companions SQLite makes beside it, as the names
// it will be opened by: every link along them trusted and followed here,
// so that SQLite itself never meets one; each a regular file or absent, so
// that no journal is ever made beside a device.
std::string checked_table_name(const std::string& given) {
  const std::string file = trusted_path(given);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string name = file + suffix;
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A companion that is a link is followed by SQLite: only a trusted
      // one that leads to a regular file, or to nothing, may stay.
      const std::string target = trusted_path(name);
      if (::lstat(target.c_str(), &st) != 0) continue;
    }
    if (!S_ISREG(st.st_mode)) throw QorError(ErrorCode::kPathFileAccessError);
  }
  return file;
}

}  // namespace

void SqliteDb::open(const std::string& given) {
  close();
  const std::string file = checked_table_name(given);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      file.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      errno_vfs_name());
  if (rc != SQLITE_OK) {
    int sys_errno = db ? sqlite3_system_errno(db) : 0;
    sqlite3_close(db);
    // A file that cannot be created is retried for reading only, which then
    // reports it missing: the cause is the directory that may not be written.
    if (sys_errno == ENOENT && ::access(directory_of(file).c_str(), W_OK) != 0 && errno != ENOENT)
      sys_errno = errno;
    throw QorError(error_for_sqlite(rc, sys_errno, file));
  }
  db_ = db;
  path_ = file;
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // SQLite falls back to reading only when the file may not be written; the
  // passes write, so that is an error now rather than in the middle of a pass.
  if (sqlite3_db_readonly(db_, "main") == 1) throw QorError(ErrorCode::kPermissionDenied);
  // A rollback journal deleted at each commit leaves no companion file
  // beside the database; EXTRA also syncs the directory after the delete,
  // so a power cut cannot bring back the journal of a committed transaction.
  exec("PRAGMA journal_mode=DELETE");
  exec("PRAGMA synchronous=EXTRA");
  exec("PRAGMA cache_size=-16384");
  // Deleted rows are wiped from every page that stays in use, as this
  // system's SQLite does by default, but a page freed whole (the run's
  // intents, cleared at its end) goes to the free list unwritten: that is
  // most of what the pack's commit would otherwise write and journal. What
  // such a page held (names and counts) the USERS file keeps anyway.
  exec("PRAGMA secure_delete=FAST");
  // The first read: a journal that a killed run left holding changes is
  // rolled back by this connection, before the check's reads the file.
  exec("SELECT count(*) FROM sqlite_master");
}

void SqliteDb::open_read_only(const std::string& file) {
  close();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    int sys_errno = db ? sqlite3_system_errno(db) : 0;
    sqlite3_close(db);
    throw QorError(error_for_sqlite(rc, sys_errno, file));
  }
  db_ = db;
  path_ = file;
  sqlite3_extended_result_codes(db_, 1);
}

void SqliteDb::close() {
  check_.reset();
  checked_ = false;
  sqlite3_close(db_);
  db_ = nullptr;
  in_txn_ = false;
}

// Damage is found before the passes start, not in the middle of one. The
// check reads every page of the file through a read-only connection of its
// own, on a thread of its own, while the store loads its rows; its open is
// made here, so that the files it opens are opened in the same order in
// every run.
class SqliteDb::Check {
 public:
  explicit Check(const std::string& path) : path_(path) {
    const int rc = sqlite3_open_v2(
        path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
        errno_vfs_name());
    if (rc != SQLITE_OK) {
      const int sys_errno = db_ ? sqlite3_system_errno(db_) : 0;
      sqlite3_close(db_);
      db_ = nullptr;
      throw QorError(error_for_sqlite(rc, sys_errno, path));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Check() {
    if (thread_.joinable()) thread_.join();
    sqlite3_close(db_);
  }
  Check(const Check&) = delete;
  Check& operator=(const Check&) = delete;

  // The verdict: nothing when the file is sound.
  void finish() {
    if (thread_.joinable()) thread_.join();
    // A page that could not be read is reported by the check as damage; the
    // file may be sound, and the failure is the read's.
    if (file_errno_ != 0) throw QorError(error_from_errno(file_errno_, path_));
    if (!sound_) throw QorError(ErrorCode::kDatabaseNeedsRepair);
  }

 private:
  void run() {
    take_file_errno();
    sqlite3_exec(db_, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      sound_ = text && std::string(reinterpret_cast<const char*>(text)) == "ok";
    }
    sqlite3_finalize(stmt);
    file_errno_ = take_file_errno();
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::thread thread_;
  // Written by the thread, read after the join.
  bool sound_ = false;
  int file_errno_ = 0;
};

SqliteDb::SqliteDb() = default;
SqliteDb::~SqliteDb() { close(); }

void SqliteDb::start_check() {
  if (!checked_ && !check_) check_ = std::make_unique<Check>(path_);
}

void SqliteDb::finish_check() {
  if (checked_) return;
  start_check();
  checked_ = true;
  const std::unique_ptr<Check> check = std::move(check_);
  check->finish();
}

// (A journal that held changes was rolled back and removed by the check of
// the database.)
void SqliteDb::remove_stale_journal() {
  if (::access((path_ + "-journal").c_str(), F_OK) != 0) return;
  int version = 0;
  {
    Statement query = prepare("PRAGMA user_version");
    Use use(query);
    if (step(use)) version = sqlite3_column_int(use.get(), 0);
  }
  exec("PRAGMA user_version = " + std::to_string(version));
}

// Setting the version a database already has is a change to its first page
// that needs the journal; the rollback then takes it back before it reaches
// the file.
void SqliteDb::prove_writable() {
  int version = 0;
  {
    Statement query = prepare("PRAGMA user_version");
    Use use(query);
    if (step(use)) version = sqlite3_column_int(use.get(), 0);
  }
  begin();
  try {
    exec("PRAGMA user_version = " + std::to_string(version));
  } catch (...) {
    rollback();
    throw;
  }
  rollback();
}

void SqliteDb::fail(int rc, const char* file, int line) {
  int sys_errno = db_ ? sqlite3_system_errno(db_) : 0;
  // SQLite loses the errno of a journal that could not be written or
  // synced; the file layer below it kept it. A full disk is said as such
  // whichever file ran out of room.
  const int file_errno = take_file_errno();
  if (file_errno != 0 && (sys_errno == 0 || is_disk_full(file_errno))) sys_errno = file_errno;
  // What SQLite takes for damage while a read of the file failed is the
  // read's failure: the file may well be sound.
  const int primary = rc & 0xff;
  if (file_errno != 0 && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) {
    if (db_) in_txn_ = !sqlite3_get_autocommit(db_);
    throw QorError(error_from_errno(file_errno, path_), file, line);
  }
  // A failed statement may have ended the transaction (disk full, I/O error).
  if (db_) in_txn_ = !sqlite3_get_autocommit(db_);
  throw QorError(error_for_sqlite(rc, sys_errno, path_), file, line);
}

void SqliteDb::exec(const std::string& sql, const char* file, int line) {
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, file, line);
}

Statement SqliteDb::prepare(const std::string& sql, const char* file, int line) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc, file, line);
  return Statement(stmt);
}

void SqliteDb::begin() {
  if (!in_txn_) {
    exec("BEGIN IMMEDIATE");
    in_txn_ = true;
  }
}

void SqliteDb::commit() {
  exec("COMMIT");
  in_txn_ = false;
}

void SqliteDb::rollback() noexcept {
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  in_txn_ = false;
}

}  // namespace qor

// The SQLite plumbing of the table store: the database connection, its
// prepared statements and its transaction, with every SQLite result code
// mapped onto the system's failures. Internal to activity/.
#ifndef QOR_ACTIVITY_SQLITE_DB_H_
#define QOR_ACTIVITY_SQLITE_DB_H_

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qor {

// The system's failure for an SQLite result code (extended codes included)
// and the operating-system error behind it, if any.
ErrorCode error_for_sqlite(int rc, int sys_errno, const std::string& path);

// An SQL identifier in double quotes, any quote in it doubled.
std::string quote(std::string_view id);

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept {
    if (this != &other) {
      sqlite3_finalize(stmt_);
      stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One use of a prepared statement: reset and unbound again when it ends, so
// no statement keeps a read transaction or a pointer into a caller's buffer.
class Use {
 public:
  explicit Use(const Statement& stmt) : stmt_(stmt.get()) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// The bytes of a column of the current result row (empty for NULL).
std::string text_of(sqlite3_stmt* stmt, int col);

// One open database file. Every failure is raised as QorError at the
// caller's place; the transaction state follows SQLite's own, which a failed
// statement may have ended.
class SqliteDb {
 public:
  SqliteDb();
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens (or creates) the file for reading and writing. Its check for
  // damage is the caller's to start: start_check() lets a connection of its
  // own read every page on another thread while this one goes on (only
  // reading, so that the file calls of the run come in the same order
  // every time); finish_check() starts it when it was not, waits for its
  // verdict, and raises what it found as QorError ("Database needs
  // repair", or the failure of a read of the file). Once answered, the
  // check is not made again until the next open.
  void open(const std::string& file);
  void start_check();
  void finish_check();
  // Opens an existing file for reading only: nothing is ever written or
  // created, and a file another connection is writing fails at once.
  void open_read_only(const std::string& file);
  // A run killed before its journal held anything leaves an empty journal
  // that SQLite ignores but does not remove; one write (in the transaction
  // begun) replaces and deletes it.
  void remove_stale_journal();
  // Closing rolls back whatever transaction is still open. Every statement
  // of the database must have been finalized before.
  void close();
  bool is_open() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }

  [[noreturn]] void fail(int rc, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  void exec(const std::string& sql, const char* file = __builtin_FILE(),
            int line = __builtin_LINE());
  Statement prepare(const std::string& sql, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE());
  // True with a result row, false when the statement is done.
  bool step(const Use& use, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    int rc = sqlite3_step(use.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc, file, line);
  }

  // The write transaction: taken at once (BEGIN IMMEDIATE) when none is open.
  void begin();
  bool in_transaction() const { return in_txn_; }
  // Rows the last statement changed.
  int changes() const { return sqlite3_changes(db_); }
  // Proves that a write transaction can be made (the database written and
  // its journal created beside it) and ends it without any change, so the
  // file keeps every byte.
  void prove_writable();
  void commit();
  // Rolls back what is open, if anything; never fails.
  void rollback() noexcept;

 private:
  class Check;

  sqlite3* db_ = nullptr;
  std::string path_;
  std::unique_ptr<Check> check_;
  bool checked_ = false;
  bool in_txn_ = false;  // kept in step with SQLite by fail()
};

}  // namespace qor

#endif  // QOR_ACTIVITY_SQLITE_DB_H_

#include "activity/sqlite_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "driver/failure.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxNameLength = 30;
constexpr int kMaxTextWidth = 32767;
constexpr int kIntegerWidth = 4;
constexpr char kColumnsCatalog[] = "isam_columns";
constexpr char kIndexesCatalog[] = "isam_indexes";
// Another program holding the file (an SQLite tool in a transaction) is
// waited for this long before the run gives up with "Permission denied".
constexpr int kBusyTimeoutMs = 5000;
// Deferred updates of the current row read the clock only this often, so
// that an update costs little more than the copy of the image.
constexpr int kUpdatesPerClockCheck = 64;

// Names ignore letter case; like SQLite's own identifiers, only a-z fold.
std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

bool same_name(std::string_view a, std::string_view b) { return fold_ascii(a) == fold_ascii(b); }

std::string quote(std::string_view id) {
  std::string out = "\"";
  for (char ch : id) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

void check_name(std::string_view name, const char* file = __builtin_FILE(),
                int line = __builtin_LINE()) {
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string_view::npos)
    throw QorError(ErrorCode::kInvalidName, file, line);
}

// The key a text column is indexed under: its bytes with trailing spaces
// dropped and a-z folded to A-Z.
std::string fold_key(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  return fold_ascii(text.substr(0, n));
}

ErrorCode error_for_sqlite(int rc, int sys_errno, const std::string& path) {
  if (rc == SQLITE_IOERR_NOMEM) return ErrorCode::kOutOfMemory;
  if (rc == SQLITE_IOERR_CORRUPTFS) return ErrorCode::kDatabaseNeedsRepair;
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

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// SQLite's type affinity of a declared column type.
bool affinity_is_integer(std::string decl) {
  return fold_ascii(decl).find("INT") != std::string::npos;
}
bool affinity_is_text(std::string decl) {
  decl = fold_ascii(decl);
  if (affinity_is_integer(decl)) return false;
  return decl.find("CHAR") != std::string::npos || decl.find("CLOB") != std::string::npos ||
         decl.find("TEXT") != std::string::npos;
}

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

struct ColumnDef {
  std::string name;
  ColumnType type;
  int width;
  size_t offset;
};

struct IndexDef {
  std::string name;
  size_t column;  // position in the layout
  std::string key_column;
  std::string sql_index;
};

struct StoredColumn {
  std::string name;
  int type_code;
  int width;
};

class SqliteStore : public TableStore {
 public:
  explicit SqliteStore(const SqliteStoreOptions& options) : options_(options) {}
  ~SqliteStore() override {
    try {
      close_table();
    } catch (const QorError&) {
    }
  }

  void open_table(const std::string& file, const std::string& table,
                  const Layout& layout) override;
  void create_index(const std::string& index, bool unique, const std::string& column) override;
  void set_index(const std::string& index) override;
  void seek_equal(std::string_view key) override;
  void insert_record(const uint8_t* image) override;
  void retrieve_record(uint8_t* image) override;
  void update_record(const uint8_t* image) override;
  void delete_record() override;
  void move_first() override;
  void move_next() override;
  void move_previous() override;
  bool at_end() const override;
  void commit_changes() override;
  void close_table() override;

 private:
  // kGap: the current row was deleted; key_ and rowid_ still name it, so the
  // next move steps from where it stood.
  enum class Pos { kNone, kBeforeFirst, kRow, kGap };

  [[noreturn]] void fail(int rc, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE()) const;
  void exec(const std::string& sql, const char* file = __builtin_FILE(),
            int line = __builtin_LINE());
  Statement prepare(const std::string& sql, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE());
  bool step(const Use& use, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  void require_open() const;

  void set_layout(const Layout& layout);
  void open_database(const std::string& file);
  void check_database();
  void remove_stale_journal();
  void ensure_catalog();
  std::vector<StoredColumn> stored_columns();
  bool sql_table_exists();
  void check_layout(const std::vector<StoredColumn>& stored);
  void adopt_table();
  void create_table();
  void record_columns();
  void load_indexes();
  void fill_keys(const IndexDef& index);
  void prepare_write_statements();
  void prepare_walk_statements();
  void abandon();

  std::string text_of(sqlite3_stmt* stmt, int col) const;
  void read_image(sqlite3_stmt* stmt, int first_col, uint8_t* image) const;
  void bind_column(sqlite3_stmt* stmt, int param, const ColumnDef& c,
                   const uint8_t* image) const;
  bool is_indexed(size_t column) const;
  void bind_image(sqlite3_stmt* stmt, const uint8_t* image);
  std::string key_of(const IndexDef& index, const uint8_t* image) const;
  bool indexed_columns_differ(const uint8_t* image) const;
  void write_row(const uint8_t* image);
  void load_row(const Use& use);
  void step_to(const Statement& stmt, bool bind_position, Pos on_miss);
  void leave_row();
  bool table_has_rows() const;

  void note_change();
  void begin_write();
  void maybe_commit();
  void commit_now();

  SqliteStoreOptions options_;
  sqlite3* db_ = nullptr;
  std::string path_;
  std::string table_;
  std::vector<ColumnDef> columns_;
  size_t image_size_ = 0;
  std::vector<IndexDef> indexes_;
  int current_ = -1;  // the current index, -1: none (walks follow rowid)

  Statement seek_, first_, last_, next_, previous_, insert_, update_, delete_, flush_;
  std::vector<size_t> flush_columns_;  // the columns flush_ writes
  mutable Statement any_row_;

  Pos pos_ = Pos::kNone;
  int64_t rowid_ = 0;
  std::string key_;
  std::vector<uint8_t> image_;  // the current row as the caller last left it
  bool dirty_ = false;          // image_ not yet written to the database
  int updates_since_check_ = 0;
  std::vector<std::string> key_scratch_;

  mutable bool in_txn_ = false;  // kept in step with SQLite by fail()
  bool pending_ = false;  // changes not yet committed (in the open
                          // transaction or in image_)
  Clock::time_point pending_since_;
};

// ---------------------------------------------------------------------------
// Plumbing

void SqliteStore::fail(int rc, const char* file, int line) const {
  int sys_errno = db_ ? sqlite3_system_errno(db_) : 0;
  // A failed statement may have ended the transaction (disk full, I/O error).
  if (db_) in_txn_ = !sqlite3_get_autocommit(db_);
  throw QorError(error_for_sqlite(rc, sys_errno, path_), file, line);
}

void SqliteStore::exec(const std::string& sql, const char* file, int line) {
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, file, line);
}

Statement SqliteStore::prepare(const std::string& sql, const char* file, int line) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc, file, line);
  return Statement(stmt);
}

bool SqliteStore::step(const Use& use, const char* file, int line) {
  int rc = sqlite3_step(use.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc, file, line);
}

void SqliteStore::require_open() const {
  if (!db_) throw QorError(ErrorCode::kIllegalFunctionCall);
}

// ---------------------------------------------------------------------------
// Opening

void SqliteStore::set_layout(const Layout& layout) {
  if (layout.empty()) throw QorError(ErrorCode::kInvalidColumn);
  columns_.clear();
  size_t offset = 0;
  for (const Column& c : layout) {
    check_name(c.name);
    for (const ColumnDef& seen : columns_)
      if (same_name(seen.name, c.name)) throw QorError(ErrorCode::kInvalidColumn);
    int width = c.width;
    if (c.type == ColumnType::kInteger32) {
      width = kIntegerWidth;
    } else if (c.type != ColumnType::kText) {
      throw QorError(ErrorCode::kTypeMismatch);
    } else if (width < 1 || width > kMaxTextWidth) {
      throw QorError(ErrorCode::kInvalidColumn);
    }
    columns_.push_back({c.name, c.type, width, offset});
    offset += static_cast<size_t>(width);
  }
  image_size_ = offset;
}

void SqliteStore::open_database(const std::string& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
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
  check_database();
}

// Damage is found before the passes start, not in the middle of one.
void SqliteStore::check_database() {
  Statement check = prepare("PRAGMA quick_check(1)");
  Use use(check);
  if (!step(use)) throw QorError(ErrorCode::kDatabaseNeedsRepair);
  if (text_of(use.get(), 0) != "ok") throw QorError(ErrorCode::kDatabaseNeedsRepair);
}

// A run killed before its journal held anything leaves an empty journal
// that SQLite ignores but does not remove; one write transaction replaces
// and deletes it. (A journal that held changes was rolled back and removed
// by the check of the database.)
void SqliteStore::remove_stale_journal() {
  if (::access((path_ + "-journal").c_str(), F_OK) != 0) return;
  int version = 0;
  {
    Statement query = prepare("PRAGMA user_version");
    Use use(query);
    if (step(use)) version = sqlite3_column_int(use.get(), 0);
  }
  exec("PRAGMA user_version = " + std::to_string(version));
}

void SqliteStore::ensure_catalog() {
  exec(std::string("CREATE TABLE IF NOT EXISTS ") + kColumnsCatalog +
       "(table_name TEXT NOT NULL, position INTEGER NOT NULL, column_name TEXT NOT NULL,"
       " type_code INTEGER NOT NULL, width INTEGER NOT NULL, PRIMARY KEY(table_name, position))");
  exec(std::string("CREATE TABLE IF NOT EXISTS ") + kIndexesCatalog +
       "(table_name TEXT NOT NULL, index_name TEXT NOT NULL, column_name TEXT NOT NULL,"
       " is_unique INTEGER NOT NULL, key_column TEXT NOT NULL, sql_index TEXT NOT NULL)");
}

std::vector<StoredColumn> SqliteStore::stored_columns() {
  Statement query = prepare(std::string("SELECT table_name, column_name, type_code, width FROM ") +
                            kColumnsCatalog + " ORDER BY position");
  Use use(query);
  std::vector<StoredColumn> out;
  while (step(use)) {
    if (!same_name(text_of(use.get(), 0), table_)) continue;
    out.push_back({text_of(use.get(), 1), sqlite3_column_int(use.get(), 2),
                   sqlite3_column_int(use.get(), 3)});
  }
  return out;
}

bool SqliteStore::sql_table_exists() {
  Statement query = prepare("SELECT name FROM sqlite_schema WHERE type = 'table'");
  Use use(query);
  while (step(use))
    if (same_name(text_of(use.get(), 0), table_)) return true;
  return false;
}

void SqliteStore::check_layout(const std::vector<StoredColumn>& stored) {
  for (const ColumnDef& c : columns_) {
    const StoredColumn* found = nullptr;
    for (const StoredColumn& s : stored)
      if (same_name(s.name, c.name)) found = &s;
    if (!found) throw QorError(ErrorCode::kInvalidColumn);
    if (found->type_code != static_cast<int>(c.type) || found->width != c.width)
      throw QorError(ErrorCode::kTypeMismatch);
  }
  if (stored.size() != columns_.size()) throw QorError(ErrorCode::kTypeMismatch);
}

// A table made by another tool: its declared types must fit the layout.
void SqliteStore::adopt_table() {
  std::vector<std::pair<std::string, std::string>> sql_columns;  // name, declared type
  {
    Statement info = prepare("PRAGMA table_info(" + quote(table_) + ")");
    Use use(info);
    while (step(use)) sql_columns.emplace_back(text_of(use.get(), 1), text_of(use.get(), 2));
  }
  for (const ColumnDef& c : columns_) {
    const std::string* decl = nullptr;
    for (const auto& [name, type] : sql_columns)
      if (same_name(name, c.name)) decl = &type;
    if (!decl) throw QorError(ErrorCode::kInvalidColumn);
    bool fits = c.type == ColumnType::kInteger32 ? affinity_is_integer(*decl)
                                                  : affinity_is_text(*decl);
    if (!fits) throw QorError(ErrorCode::kTypeMismatch);
  }
  record_columns();
}

void SqliteStore::create_table() {
  std::string sql = "CREATE TABLE " + quote(table_) + "(";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) sql += ", ";
    sql += quote(columns_[i].name);
    sql += columns_[i].type == ColumnType::kInteger32 ? " INTEGER" : " TEXT";
  }
  exec(sql + ")");
  record_columns();
}

void SqliteStore::record_columns() {
  Statement insert = prepare(std::string("INSERT INTO ") + kColumnsCatalog +
                             "(table_name, position, column_name, type_code, width)"
                             " VALUES(?1, ?2, ?3, ?4, ?5)");
  for (size_t i = 0; i < columns_.size(); ++i) {
    Use use(insert);
    sqlite3_bind_text(use.get(), 1, table_.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(use.get(), 2, static_cast<int>(i));
    sqlite3_bind_text(use.get(), 3, columns_[i].name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(use.get(), 4, static_cast<int>(columns_[i].type));
    sqlite3_bind_int(use.get(), 5, columns_[i].width);
    step(use);
  }
}

void SqliteStore::load_indexes() {
  indexes_.clear();
  Statement query =
      prepare(std::string("SELECT table_name, index_name, column_name, key_column, sql_index FROM ") +
              kIndexesCatalog + " ORDER BY rowid");
  Use use(query);
  while (step(use)) {
    if (!same_name(text_of(use.get(), 0), table_)) continue;
    IndexDef index{text_of(use.get(), 1), columns_.size(), text_of(use.get(), 3),
                   text_of(use.get(), 4)};
    std::string column = text_of(use.get(), 2);
    for (size_t i = 0; i < columns_.size(); ++i)
      if (same_name(columns_[i].name, column)) index.column = i;
    if (index.column == columns_.size()) throw QorError(ErrorCode::kDatabaseNeedsRepair);
    indexes_.push_back(std::move(index));
  }
}

// Sets every key that is missing or out of step with its text, as another
// tool may leave it; a key that would then be held twice is a duplicate.
void SqliteStore::fill_keys(const IndexDef& index) {
  const ColumnDef& column = columns_[index.column];
  std::vector<std::pair<int64_t, std::string>> changes;
  {
    Statement query = prepare("SELECT rowid, " + quote(column.name) + ", " +
                              quote(index.key_column) + " FROM " + quote(table_));
    Use use(query);
    while (step(use)) {
      std::string text = text_of(use.get(), 1);
      text.resize(static_cast<size_t>(column.width), ' ');
      std::string key = fold_key(text);
      bool same = sqlite3_column_type(use.get(), 2) != SQLITE_NULL && text_of(use.get(), 2) == key;
      if (!same) changes.emplace_back(sqlite3_column_int64(use.get(), 0), std::move(key));
    }
  }
  if (changes.empty()) return;
  Statement update = prepare("UPDATE " + quote(table_) + " SET " + quote(index.key_column) +
                             " = ?1 WHERE rowid = ?2");
  for (const auto& [rowid, key] : changes) {
    Use use(update);
    sqlite3_bind_text(use.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(use.get(), 2, rowid);
    step(use);
  }
}

void SqliteStore::prepare_write_statements() {
  std::string names, params, sets;
  int n = 0;
  auto add = [&](const std::string& name) {
    ++n;
    std::string p = "?" + std::to_string(n);
    if (n > 1) {
      names += ", ";
      params += ", ";
      sets += ", ";
    }
    names += quote(name);
    params += p;
    sets += quote(name) + " = " + p;
  };
  for (const ColumnDef& c : columns_) add(c.name);
  for (const IndexDef& i : indexes_) add(i.key_column);
  insert_ = prepare("INSERT INTO " + quote(table_) + "(" + names + ") VALUES(" + params + ")");
  update_ = prepare("UPDATE " + quote(table_) + " SET " + sets + " WHERE rowid = ?" +
                    std::to_string(n + 1));
  delete_ = prepare("DELETE FROM " + quote(table_) + " WHERE rowid = ?1");
  // A deferred update never changes an indexed column, so its write leaves
  // the SQL index alone.
  std::string plain_sets;
  flush_columns_.clear();
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (is_indexed(i)) continue;
    flush_columns_.push_back(i);
    if (!plain_sets.empty()) plain_sets += ", ";
    plain_sets += quote(columns_[i].name) + " = ?" + std::to_string(flush_columns_.size());
  }
  flush_ = Statement();
  if (!flush_columns_.empty())
    flush_ = prepare("UPDATE " + quote(table_) + " SET " + plain_sets + " WHERE rowid = ?" +
                     std::to_string(flush_columns_.size() + 1));
  any_row_ = prepare("SELECT 1 FROM " + quote(table_) + " LIMIT 1");
}

// The walk statements of the current index, or of rowid order without one.
void SqliteStore::prepare_walk_statements() {
  std::string order = current_ >= 0 ? quote(indexes_[current_].key_column) : "rowid";
  std::string select = "SELECT rowid, " + order;
  for (const ColumnDef& c : columns_) select += ", " + quote(c.name);
  select += " FROM " + quote(table_);
  if (current_ >= 0) seek_ = prepare(select + " WHERE " + order + " = ?1");
  first_ = prepare(select + " WHERE " + order + " IS NOT NULL ORDER BY " + order + " LIMIT 1");
  last_ = prepare(select + " WHERE " + order + " IS NOT NULL ORDER BY " + order + " DESC LIMIT 1");
  next_ = prepare(select + " WHERE " + order + " > ?1 ORDER BY " + order + " LIMIT 1");
  previous_ = prepare(select + " WHERE " + order + " < ?1 ORDER BY " + order + " DESC LIMIT 1");
}

void SqliteStore::open_table(const std::string& file, const std::string& table,
                             const Layout& layout) {
  close_table();
  check_name(table);
  if (same_name(table, kColumnsCatalog) || same_name(table, kIndexesCatalog))
    throw QorError(ErrorCode::kInvalidName);
  set_layout(layout);
  table_ = table;
  try {
    open_database(file);
    begin_write();
    remove_stale_journal();
    ensure_catalog();
    std::vector<StoredColumn> stored = stored_columns();
    if (!stored.empty()) {
      if (!sql_table_exists()) throw QorError(ErrorCode::kTableNotFound);
      check_layout(stored);
    } else if (sql_table_exists()) {
      adopt_table();
    } else {
      create_table();
    }
    load_indexes();
    for (const IndexDef& index : indexes_) fill_keys(index);
    commit_now();
    prepare_write_statements();
    prepare_walk_statements();
  } catch (...) {
    abandon();
    throw;
  }
  image_.assign(image_size_, 0);
}

void SqliteStore::create_index(const std::string& index, bool unique, const std::string& column) {
  require_open();
  check_name(index);
  check_name(column);
  size_t col = columns_.size();
  for (size_t i = 0; i < columns_.size(); ++i)
    if (same_name(columns_[i].name, column)) col = i;
  if (col == columns_.size()) throw QorError(ErrorCode::kInvalidColumn);
  for (const IndexDef& existing : indexes_)
    if (same_name(existing.name, index)) return;
  // Only what the system needs: a unique index on a text column.
  if (!unique || columns_[col].type != ColumnType::kText)
    throw QorError(ErrorCode::kFeatureUnavailable);
  IndexDef def{index, col, index + "_key", table_ + "_" + index};
  for (const ColumnDef& c : columns_)
    if (same_name(c.name, def.key_column)) throw QorError(ErrorCode::kInvalidName);

  leave_row();
  begin_write();
  // A savepoint undoes a failed creation (a duplicate among the rows held)
  // without touching the changes of the open transaction.
  exec("SAVEPOINT create_index");
  try {
    exec("ALTER TABLE " + quote(table_) + " ADD COLUMN " + quote(def.key_column) + " TEXT");
    fill_keys(def);
    exec("CREATE UNIQUE INDEX " + quote(def.sql_index) + " ON " + quote(table_) + "(" +
         quote(def.key_column) + ")");
    Statement record = prepare(std::string("INSERT INTO ") + kIndexesCatalog +
                               "(table_name, index_name, column_name, is_unique, key_column,"
                               " sql_index) VALUES(?1, ?2, ?3, 1, ?4, ?5)");
    Use use(record);
    sqlite3_bind_text(use.get(), 1, table_.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(use.get(), 2, def.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(use.get(), 3, columns_[col].name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(use.get(), 4, def.key_column.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(use.get(), 5, def.sql_index.c_str(), -1, SQLITE_STATIC);
    step(use);
    exec("RELEASE create_index");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK TO create_index; RELEASE create_index", nullptr, nullptr, nullptr);
    throw;
  }
  indexes_.push_back(std::move(def));
  commit_now();
  prepare_write_statements();
}

void SqliteStore::set_index(const std::string& index) {
  require_open();
  check_name(index);
  int found = -1;
  for (size_t i = 0; i < indexes_.size(); ++i)
    if (same_name(indexes_[i].name, index)) found = static_cast<int>(i);
  if (found < 0) throw QorError(ErrorCode::kIndexNotFound);
  leave_row();
  current_ = found;
  prepare_walk_statements();
  pos_ = Pos::kNone;
}

// ---------------------------------------------------------------------------
// Rows and images

std::string SqliteStore::text_of(sqlite3_stmt* stmt, int col) const {
  const void* data = sqlite3_column_blob(stmt, col);
  int n = sqlite3_column_bytes(stmt, col);
  if (!data || n <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(n));
}

void SqliteStore::read_image(sqlite3_stmt* stmt, int first_col, uint8_t* image) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnDef& c = columns_[i];
    int col = first_col + static_cast<int>(i);
    uint8_t* out = image + c.offset;
    if (c.type == ColumnType::kInteger32) {
      // Another tool may store a wider value: the image keeps its low 32 bits.
      uint32_t v = static_cast<uint32_t>(sqlite3_column_int64(stmt, col));
      for (int b = 0; b < kIntegerWidth; ++b) out[b] = static_cast<uint8_t>(v >> (8 * b));
    } else {
      const void* data = sqlite3_column_blob(stmt, col);
      size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
      size_t width = static_cast<size_t>(c.width);
      if (n > width) n = width;
      if (data && n) std::memcpy(out, data, n);
      std::memset(out + n, ' ', width - n);
    }
  }
}

void SqliteStore::bind_column(sqlite3_stmt* stmt, int param, const ColumnDef& c,
                              const uint8_t* image) const {
  const uint8_t* in = image + c.offset;
  if (c.type == ColumnType::kInteger32) {
    uint32_t v = static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
                 static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
    sqlite3_bind_int(stmt, param, static_cast<int32_t>(v));
  } else {
    sqlite3_bind_text(stmt, param, reinterpret_cast<const char*>(in), c.width, SQLITE_STATIC);
  }
}

bool SqliteStore::is_indexed(size_t column) const {
  for (const IndexDef& index : indexes_)
    if (index.column == column) return true;
  return false;
}

void SqliteStore::bind_image(sqlite3_stmt* stmt, const uint8_t* image) {
  int param = 1;
  for (const ColumnDef& c : columns_) bind_column(stmt, param++, c, image);
  key_scratch_.clear();
  for (const IndexDef& index : indexes_) key_scratch_.push_back(key_of(index, image));
  for (const std::string& key : key_scratch_)
    sqlite3_bind_text(stmt, param++, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
}

std::string SqliteStore::key_of(const IndexDef& index, const uint8_t* image) const {
  const ColumnDef& c = columns_[index.column];
  return fold_key(std::string_view(reinterpret_cast<const char*>(image) + c.offset,
                                   static_cast<size_t>(c.width)));
}

bool SqliteStore::indexed_columns_differ(const uint8_t* image) const {
  for (const IndexDef& index : indexes_) {
    const ColumnDef& c = columns_[index.column];
    if (std::memcmp(image + c.offset, image_.data() + c.offset, static_cast<size_t>(c.width)))
      return true;
  }
  return false;
}

// Writes a whole image over the current row.
void SqliteStore::write_row(const uint8_t* image) {
  begin_write();
  Use use(update_);
  bind_image(use.get(), image);
  sqlite3_bind_int64(use.get(), static_cast<int>(columns_.size() + indexes_.size() + 1), rowid_);
  step(use);
}

void SqliteStore::load_row(const Use& use) {
  rowid_ = sqlite3_column_int64(use.get(), 0);
  if (current_ >= 0) key_ = text_of(use.get(), 1);
  read_image(use.get(), 2, image_.data());
  dirty_ = false;
  pos_ = Pos::kRow;
}

// Runs one walk statement: its row becomes current, or the cursor takes
// `on_miss`.
void SqliteStore::step_to(const Statement& stmt, bool bind_position, Pos on_miss) {
  // load_row overwrites key_ while the statement still runs: bind a copy.
  const std::string from = key_;
  Use use(stmt);
  if (bind_position) {
    if (current_ >= 0)
      sqlite3_bind_text(use.get(), 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
    else
      sqlite3_bind_int64(use.get(), 1, rowid_);
  }
  if (step(use))
    load_row(use);
  else
    pos_ = on_miss;
}

// Writes a deferred update before the cursor leaves the row.
void SqliteStore::leave_row() {
  if (!dirty_) return;
  dirty_ = false;
  if (flush_columns_.empty()) return;
  begin_write();
  Use use(flush_);
  int param = 1;
  for (size_t i : flush_columns_) bind_column(use.get(), param++, columns_[i], image_.data());
  sqlite3_bind_int64(use.get(), param, rowid_);
  try {
    step(use);
  } catch (...) {
    dirty_ = true;  // not written: a close may try again
    throw;
  }
}

bool SqliteStore::table_has_rows() const {
  Use use(any_row_);
  int rc = sqlite3_step(use.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

// ---------------------------------------------------------------------------
// Transactions

void SqliteStore::note_change() {
  if (pending_) return;
  pending_ = true;
  pending_since_ = Clock::now();
}

void SqliteStore::begin_write() {
  if (!in_txn_) {
    exec("BEGIN IMMEDIATE");
    in_txn_ = true;
  }
  note_change();
}

void SqliteStore::maybe_commit() {
  if (pending_ && Clock::now() - pending_since_ >= options_.commit_interval) commit_now();
}

void SqliteStore::commit_now() {
  leave_row();
  if (in_txn_) {
    exec("COMMIT");
    in_txn_ = false;
  }
  pending_ = false;
}

void SqliteStore::abandon() {
  for (Statement* s : {&seek_, &first_, &last_, &next_, &previous_, &insert_, &update_, &delete_,
                       &flush_, &any_row_})
    *s = Statement();
  // Closing rolls back whatever transaction is still open.
  sqlite3_close(db_);
  db_ = nullptr;
  indexes_.clear();
  current_ = -1;
  pos_ = Pos::kNone;
  dirty_ = false;
  in_txn_ = false;
  pending_ = false;
}

void SqliteStore::commit_changes() {
  if (db_) commit_now();
}

void SqliteStore::close_table() {
  if (!db_) return;
  try {
    commit_now();
  } catch (...) {
    abandon();
    throw;
  }
  abandon();
}

// ---------------------------------------------------------------------------
// Cursor operations

void SqliteStore::seek_equal(std::string_view key) {
  require_open();
  maybe_commit();
  if (current_ < 0) throw QorError(ErrorCode::kNullIndex);
  leave_row();
  const ColumnDef& c = columns_[indexes_[current_].column];
  std::string folded = fold_key(key.substr(0, static_cast<size_t>(c.width)));
  Use use(seek_);
  sqlite3_bind_text(use.get(), 1, folded.data(), static_cast<int>(folded.size()), SQLITE_STATIC);
  if (step(use))
    load_row(use);
  else
    pos_ = Pos::kNone;
}

void SqliteStore::insert_record(const uint8_t* image) {
  require_open();
  maybe_commit();
  leave_row();
  pos_ = Pos::kNone;
  begin_write();
  Use use(insert_);
  bind_image(use.get(), image);
  step(use);
}

void SqliteStore::retrieve_record(uint8_t* image) {
  require_open();
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  std::memcpy(image, image_.data(), image_size_);
}

// The row stays current, so its new image waits in memory until the cursor
// leaves it or the next commit is due: the counting of one caller's events
// costs no database work per event. A changed key is written at once, as
// only the database can tell a duplicate.
void SqliteStore::update_record(const uint8_t* image) {
  require_open();
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  if (indexed_columns_differ(image)) {
    maybe_commit();
    write_row(image);
    std::memcpy(image_.data(), image, image_size_);
    if (current_ >= 0) key_ = key_of(indexes_[current_], image);
    dirty_ = false;
    return;
  }
  std::memcpy(image_.data(), image, image_size_);
  if (!dirty_) {
    dirty_ = true;
    note_change();
  }
  if (++updates_since_check_ >= kUpdatesPerClockCheck) {
    updates_since_check_ = 0;
    maybe_commit();
  }
}

void SqliteStore::delete_record() {
  require_open();
  maybe_commit();
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  begin_write();
  Use use(delete_);
  sqlite3_bind_int64(use.get(), 1, rowid_);
  step(use);
  dirty_ = false;
  pos_ = Pos::kGap;
}

void SqliteStore::move_first() {
  require_open();
  maybe_commit();
  leave_row();
  step_to(first_, false, Pos::kNone);
}

void SqliteStore::move_next() {
  require_open();
  maybe_commit();
  switch (pos_) {
    case Pos::kNone:
      return;
    case Pos::kBeforeFirst:
      step_to(first_, false, Pos::kNone);
      return;
    case Pos::kRow:
    case Pos::kGap:
      leave_row();
      step_to(next_, true, Pos::kNone);
      return;
  }
}

void SqliteStore::move_previous() {
  require_open();
  maybe_commit();
  switch (pos_) {
    case Pos::kBeforeFirst:
      return;
    case Pos::kNone:
      step_to(last_, false, Pos::kNone);
      return;
    case Pos::kRow:
    case Pos::kGap:
      leave_row();
      step_to(previous_, true, Pos::kBeforeFirst);
      return;
  }
}

bool SqliteStore::at_end() const {
  if (!db_) return true;
  switch (pos_) {
    case Pos::kNone:
      return true;
    case Pos::kRow:
      return false;
    case Pos::kBeforeFirst:
    case Pos::kGap:
      return !table_has_rows();
  }
  return true;
}

}  // namespace

std::unique_ptr<TableStore> make_sqlite_store(const SqliteStoreOptions& options) {
  return std::make_unique<SqliteStore>(options);
}

std::unique_ptr<TableStore> make_sqlite_store() { return make_sqlite_store(SqliteStoreOptions{}); }

}  // namespace qor

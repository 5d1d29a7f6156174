#include "activity/sqlite_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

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
// The number of rows a table is expected to grow to.
constexpr size_t kExpectedRows = 32768;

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

// A row of the in-memory copy of the table: its rowid and its image as the
// caller last gave it, and what the next commit must do with it.
struct Row {
  int64_t rowid;
  std::string image;
  bool stored;              // the file holds this row (as of the last commit)
  bool touched = false;     // changed since the last commit (in touched_)
  bool deleted = false;     // deleted since; kept alive until the commit
  bool rekeyed = false;     // an indexed key changed: the row is deleted and
                            // inserted again, so that no key is ever held
                            // twice on the way to the new state
  bool key_columns = false; // an indexed column changed its bytes (a key in
                            // other letter case): the UPDATE writes it too
};

// Folded key -> row, in unsigned byte order: the order of the SQL walk.
using KeyMap = std::map<std::string, Row*, std::less<>>;

// One index of the copy: the ordered map for walks, and a hash of the same
// keys (views of the map's own strings) for seeks and duplicate checks.
struct KeyIndex {
  KeyIndex() = default;
  // The views in `hashed` point into the nodes of `ordered`: a move keeps
  // the nodes, a copy would not.
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;
  KeyIndex(KeyIndex&&) = default;
  KeyIndex& operator=(KeyIndex&&) = default;

  KeyMap ordered;
  std::unordered_map<std::string_view, Row*> hashed;

  Row* find(std::string_view key) const {
    auto it = hashed.find(key);
    return it == hashed.end() ? nullptr : it->second;
  }
  bool add(const std::string& key, Row* row) {
    auto [it, added] = ordered.emplace(key, row);
    if (added) hashed.emplace(it->first, row);
    return added;
  }
  void remove(const std::string& key) {
    auto it = ordered.find(key);
    if (it == ordered.end()) return;
    hashed.erase(it->first);
    ordered.erase(it);
  }
  void clear() {
    hashed.clear();
    ordered.clear();
  }
};

// The whole table is held in memory from open_table to close_table: seeks,
// moves and reads are served from the copy, and changes go to the copy at
// once and to the file at each commit, all of them in one transaction. The
// file therefore always holds the state after some earlier operation.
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
  void load_rows();
  void build_keys(size_t index);
  bool foreign_changes();
  void abandon();

  std::string text_of(sqlite3_stmt* stmt, int col) const;
  void read_image(sqlite3_stmt* stmt, int first_col, uint8_t* image) const;
  void bind_column(sqlite3_stmt* stmt, int param, const ColumnDef& c,
                   const uint8_t* image) const;
  bool is_indexed(size_t column) const;
  void bind_image(sqlite3_stmt* stmt, const uint8_t* image);
  std::string key_of(const IndexDef& index, const uint8_t* image) const;
  void key_into(const IndexDef& index, const uint8_t* image, std::string& out) const;
  std::string_view fold_seek_key(std::string_view key);
  bool indexed_columns_differ(const Row& row, const uint8_t* image) const;

  void touch(Row& row);
  void make_current(Row* row, const std::string* key);
  void make_none(Pos pos);
  void step_to_first();
  void step_to_last();
  void step_after();
  void step_before();

  void begin_transaction();
  void note_change();
  void maybe_commit();
  void commit_now();
  void write_changes(bool foreign);
  void reload_rows();

  SqliteStoreOptions options_;
  sqlite3* db_ = nullptr;
  std::string path_;
  std::string table_;
  std::vector<ColumnDef> columns_;
  size_t image_size_ = 0;
  std::vector<IndexDef> indexes_;
  int current_ = -1;  // the current index, -1: none (walks follow rowid)

  Statement insert_, update_, delete_, flush_;
  std::vector<size_t> flush_columns_;  // the columns flush_ writes
  Statement data_version_;
  int64_t data_version_seen_ = 0;

  // The copy of the table: rows in rowid order, and per index (in the order
  // of indexes_) the rows by folded key.
  std::map<int64_t, Row> rows_;
  std::vector<KeyIndex> keys_;
  // The rows changed since the last commit, in the order of their first
  // change; deleted ones wait in graveyard_, at the same address.
  std::vector<Row*> touched_;
  std::vector<std::map<int64_t, Row>::node_type> graveyard_;
  bool deletions_ = false;  // touched_ holds rows to delete from the file

  Pos pos_ = Pos::kNone;
  Row* row_ = nullptr;  // kRow: the current row
  int64_t rowid_ = 0;   // kRow, kGap: its rowid
  std::string key_;     // kRow, kGap, with an index current: its key
  std::string seek_scratch_;
  int updates_since_check_ = 0;
  std::vector<std::string> key_scratch_;

  mutable bool in_txn_ = false;  // kept in step with SQLite by fail()
  bool pending_ = false;         // changes not yet committed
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

// The statements that write the copy's changes into the file. Inserts name
// their rowid, so that the file keeps the rowids the copy gave.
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
  const std::string last = "?" + std::to_string(n + 1);
  insert_ = prepare("INSERT INTO " + quote(table_) + "(" + names + ", rowid) VALUES(" + params +
                    ", " + last + ")");
  update_ = prepare("UPDATE " + quote(table_) + " SET " + sets + " WHERE rowid = " + last);
  delete_ = prepare("DELETE FROM " + quote(table_) + " WHERE rowid = ?1");
  // An update that changed no indexed column leaves them, and so the SQL
  // index, alone.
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
  data_version_ = prepare("PRAGMA data_version");
}

// Reads every row into the copy, in rowid order.
void SqliteStore::load_rows() {
  rows_.clear();
  keys_.clear();
  std::string select = "SELECT rowid";
  for (const ColumnDef& c : columns_) select += ", " + quote(c.name);
  Statement query = prepare(select + " FROM " + quote(table_) + " ORDER BY rowid");
  Use use(query);
  std::string image(image_size_, ' ');
  while (step(use)) {
    read_image(use.get(), 1, reinterpret_cast<uint8_t*>(image.data()));
    const int64_t rowid = sqlite3_column_int64(use.get(), 0);
    rows_.emplace_hint(rows_.end(), rowid, Row{rowid, image, true});
  }
  for (size_t i = 0; i < indexes_.size(); ++i) build_keys(i);
}

// The key map of one index from the rows of the copy. The file's UNIQUE
// index holds every key once; a key held twice means another tool took
// that index away and wrote rows under it.
void SqliteStore::build_keys(size_t index) {
  keys_.resize(indexes_.size());
  KeyIndex& keys = keys_[index];
  keys.clear();
  // Room for a table of a whole USERS file's names without a rehash.
  keys.hashed.reserve(std::max<size_t>(rows_.size(), kExpectedRows));
  for (auto& [rowid, row] : rows_) {
    const uint8_t* image = reinterpret_cast<const uint8_t*>(row.image.data());
    if (!keys.add(key_of(indexes_[index], image), &row)) throw QorError(ErrorCode::kDuplicateValue);
  }
}

// Whether another connection committed changes to the file since the last
// look (SQLite's data_version moves only for other connections' commits).
bool SqliteStore::foreign_changes() {
  Use use(data_version_);
  if (!step(use)) return false;
  const int64_t version = sqlite3_column_int64(use.get(), 0);
  const bool changed = version != data_version_seen_;
  data_version_seen_ = version;
  return changed;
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
    begin_transaction();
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
    prepare_write_statements();
    load_rows();
    foreign_changes();
    commit_now();
  } catch (...) {
    abandon();
    throw;
  }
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

  // The file holds every change first, so that the index is built over the
  // rows of the copy and a failed creation is undone by a plain rollback.
  commit_now();
  begin_transaction();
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
    exec("COMMIT");
    in_txn_ = false;
  } catch (...) {
    if (db_ && !sqlite3_get_autocommit(db_))
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    in_txn_ = false;
    throw;
  }
  indexes_.push_back(std::move(def));
  build_keys(indexes_.size() - 1);
  prepare_write_statements();
}

void SqliteStore::set_index(const std::string& index) {
  require_open();
  check_name(index);
  int found = -1;
  for (size_t i = 0; i < indexes_.size(); ++i)
    if (same_name(indexes_[i].name, index)) found = static_cast<int>(i);
  if (found < 0) throw QorError(ErrorCode::kIndexNotFound);
  current_ = found;
  pos_ = Pos::kNone;
  row_ = nullptr;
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
  key_scratch_.resize(indexes_.size());
  for (size_t i = 0; i < indexes_.size(); ++i) key_into(indexes_[i], image, key_scratch_[i]);
  for (const std::string& key : key_scratch_)
    sqlite3_bind_text(stmt, param++, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
}

std::string SqliteStore::key_of(const IndexDef& index, const uint8_t* image) const {
  std::string key;
  key_into(index, image, key);
  return key;
}

// key_of into a buffer that keeps its memory from call to call.
void SqliteStore::key_into(const IndexDef& index, const uint8_t* image, std::string& out) const {
  const ColumnDef& c = columns_[index.column];
  const char* text = reinterpret_cast<const char*>(image) + c.offset;
  size_t n = static_cast<size_t>(c.width);
  while (n > 0 && text[n - 1] == ' ') --n;
  out.assign(text, n);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
}


// The key of a seek, folded into a buffer kept from seek to seek.
std::string_view SqliteStore::fold_seek_key(std::string_view key) {
  const ColumnDef& c = columns_[indexes_[current_].column];
  key = key.substr(0, static_cast<size_t>(c.width));
  size_t n = key.size();
  while (n > 0 && key[n - 1] == ' ') --n;
  seek_scratch_.assign(key.data(), n);
  for (char& ch : seek_scratch_)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return seek_scratch_;
}

bool SqliteStore::indexed_columns_differ(const Row& row, const uint8_t* image) const {
  for (const IndexDef& index : indexes_) {
    const ColumnDef& c = columns_[index.column];
    if (std::memcmp(image + c.offset, row.image.data() + c.offset, static_cast<size_t>(c.width)))
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Changes waiting for the next commit

// Lists a row as changed since the last commit.
void SqliteStore::touch(Row& row) {
  if (row.touched) return;
  row.touched = true;
  touched_.push_back(&row);
  note_change();
}

void SqliteStore::begin_transaction() {
  if (!in_txn_) {
    exec("BEGIN IMMEDIATE");
    in_txn_ = true;
  }
}

void SqliteStore::note_change() {
  if (pending_) return;
  pending_ = true;
  pending_since_ = Clock::now();
}

void SqliteStore::maybe_commit() {
  if (pending_ && Clock::now() - pending_since_ >= options_.commit_interval) commit_now();
}

// One transaction takes the file from the state of the last commit to the
// state of the copy. Deletions come first and re-keyed rows are deleted and
// inserted again, so that no statement meets a key that another row still
// holds in the file; each row is written whole by one statement.
void SqliteStore::write_changes(bool foreign) {
  const int rowid_param = static_cast<int>(columns_.size() + indexes_.size() + 1);
  if (deletions_) {
    for (const Row* row : touched_) {
      if (!row->stored || !(row->deleted || row->rekeyed)) continue;
      Use use(delete_);
      sqlite3_bind_int64(use.get(), 1, row->rowid);
      step(use);
    }
  }
  // The rest keep their keys or take keys no row of the file holds now.
  for (const Row* row : touched_) {
    if (row->deleted) continue;
    const uint8_t* image = reinterpret_cast<const uint8_t*>(row->image.data());
    if (row->stored && !row->rekeyed && !row->key_columns && flush_.get()) {
      Use use(flush_);
      int param = 1;
      for (size_t i : flush_columns_) bind_column(use.get(), param++, columns_[i], image);
      sqlite3_bind_int64(use.get(), param, row->rowid);
      step(use);
    } else if (row->stored && !row->rekeyed) {
      Use use(update_);
      bind_image(use.get(), image);
      sqlite3_bind_int64(use.get(), rowid_param, row->rowid);
      step(use);
    } else {
      Use use(insert_);
      bind_image(use.get(), image);
      // After another program's changes the rowids of the copy may be
      // taken: SQLite chooses, and the copy is read again after the commit.
      if (foreign)
        sqlite3_bind_null(use.get(), rowid_param);
      else
        sqlite3_bind_int64(use.get(), rowid_param, row->rowid);
      step(use);
    }
  }
}

void SqliteStore::commit_now() {
  if (!touched_.empty() || in_txn_) {
    const int64_t version_before = data_version_seen_;
    bool foreign = false;
    try {
      begin_transaction();
      foreign = foreign_changes();
      write_changes(foreign);
      // Another program may have left keys out of step with their names.
      if (foreign)
        for (const IndexDef& index : indexes_) fill_keys(index);
      exec("COMMIT");
      in_txn_ = false;
    } catch (...) {
      // The file stays at the last commit and the copy keeps every change,
      // so a later commit (the close) writes them all again.
      if (db_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      in_txn_ = false;
      data_version_seen_ = version_before;
      throw;
    }
    for (Row* row : touched_) {
      row->stored = true;
      row->touched = row->rekeyed = row->key_columns = false;
    }
    touched_.clear();
    graveyard_.clear();
    deletions_ = false;
    if (foreign) reload_rows();
  }
  pending_ = false;
}

// The copy read again after another program changed the file; the cursor
// keeps its place by key (or rowid without an index).
void SqliteStore::reload_rows() {
  load_rows();
  if (pos_ != Pos::kRow && pos_ != Pos::kGap) return;
  Row* found = nullptr;
  if (current_ >= 0) {
    found = keys_[current_].find(key_);
  } else {
    auto it = rows_.find(rowid_);
    if (it != rows_.end()) found = &it->second;
  }
  if (pos_ == Pos::kRow && found) {
    row_ = found;
    rowid_ = found->rowid;
  } else {
    pos_ = Pos::kGap;
    row_ = nullptr;
  }
}

void SqliteStore::abandon() {
  for (Statement* s : {&insert_, &update_, &delete_, &flush_, &data_version_}) *s = Statement();
  // Closing rolls back whatever transaction is still open.
  sqlite3_close(db_);
  db_ = nullptr;
  indexes_.clear();
  current_ = -1;
  rows_.clear();
  keys_.clear();
  touched_.clear();
  graveyard_.clear();
  deletions_ = false;
  pos_ = Pos::kNone;
  row_ = nullptr;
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
// Cursor operations, all on the copy

void SqliteStore::make_current(Row* row, const std::string* key) {
  pos_ = Pos::kRow;
  row_ = row;
  rowid_ = row->rowid;
  if (key) key_ = *key;
}

void SqliteStore::make_none(Pos pos) {
  pos_ = pos;
  row_ = nullptr;
}

void SqliteStore::step_to_first() {
  if (current_ >= 0) {
    const KeyMap& keys = keys_[current_].ordered;
    if (keys.empty()) return make_none(Pos::kNone);
    make_current(keys.begin()->second, &keys.begin()->first);
  } else {
    if (rows_.empty()) return make_none(Pos::kNone);
    make_current(&rows_.begin()->second, nullptr);
  }
}

void SqliteStore::step_to_last() {
  if (current_ >= 0) {
    const KeyMap& keys = keys_[current_].ordered;
    if (keys.empty()) return make_none(Pos::kNone);
    make_current(keys.rbegin()->second, &keys.rbegin()->first);
  } else {
    if (rows_.empty()) return make_none(Pos::kNone);
    make_current(&rows_.rbegin()->second, nullptr);
  }
}

// From a row or the gap of a deleted one to the row after it.
void SqliteStore::step_after() {
  if (current_ >= 0) {
    const KeyMap& keys = keys_[current_].ordered;
    auto it = keys.upper_bound(key_);
    if (it == keys.end()) return make_none(Pos::kNone);
    make_current(it->second, &it->first);
  } else {
    auto it = rows_.upper_bound(rowid_);
    if (it == rows_.end()) return make_none(Pos::kNone);
    make_current(&it->second, nullptr);
  }
}

// From a row or the gap of a deleted one to the row before it.
void SqliteStore::step_before() {
  if (current_ >= 0) {
    const KeyMap& keys = keys_[current_].ordered;
    auto it = keys.lower_bound(key_);
    if (it == keys.begin()) return make_none(Pos::kBeforeFirst);
    --it;
    make_current(it->second, &it->first);
  } else {
    auto it = rows_.lower_bound(rowid_);
    if (it == rows_.begin()) return make_none(Pos::kBeforeFirst);
    --it;
    make_current(&it->second, nullptr);
  }
}

void SqliteStore::seek_equal(std::string_view key) {
  require_open();
  maybe_commit();
  if (current_ < 0) throw QorError(ErrorCode::kNullIndex);
  Row* row = keys_[current_].find(fold_seek_key(key));
  if (!row) return make_none(Pos::kNone);
  pos_ = Pos::kRow;
  row_ = row;
  rowid_ = row->rowid;
  key_ = seek_scratch_;
}

void SqliteStore::insert_record(const uint8_t* image) {
  require_open();
  maybe_commit();
  make_none(Pos::kNone);
  key_scratch_.resize(indexes_.size());
  for (size_t i = 0; i < indexes_.size(); ++i) {
    key_into(indexes_[i], image, key_scratch_[i]);
    if (keys_[i].find(key_scratch_[i])) throw QorError(ErrorCode::kDuplicateValue);
  }
  // SQLite's own choice: one more than the largest rowid held.
  int64_t rowid = 1;
  if (!rows_.empty()) {
    if (rows_.rbegin()->first == std::numeric_limits<int64_t>::max())
      throw QorError(ErrorCode::kIllegalFunctionCall);
    rowid = rows_.rbegin()->first + 1;
  }
  // The new rowid is the largest: the map takes it at its end. A row of
  // the same rowid deleted since the last commit is deleted from the file
  // before this one is inserted.
  Row& row = rows_.emplace_hint(rows_.end(), rowid,
                                Row{rowid, std::string(reinterpret_cast<const char*>(image),
                                                       image_size_),
                                    false})
                 ->second;
  for (size_t i = 0; i < indexes_.size(); ++i) keys_[i].add(key_scratch_[i], &row);
  touch(row);
}

void SqliteStore::retrieve_record(uint8_t* image) {
  require_open();
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  std::memcpy(image, row_->image.data(), image_size_);
}

// The image as given goes into the copy whole (a NAME in other letter case
// included); a changed key moves the row in the key maps.
void SqliteStore::update_record(const uint8_t* image) {
  require_open();
  const bool key_columns = pos_ == Pos::kRow && indexed_columns_differ(*row_, image);
  if (key_columns || ++updates_since_check_ >= kUpdatesPerClockCheck) {
    updates_since_check_ = 0;
    maybe_commit();
  }
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  Row& row = *row_;
  if (key_columns) {
    const uint8_t* old = reinterpret_cast<const uint8_t*>(row.image.data());
    std::vector<std::string> old_keys;
    key_scratch_.clear();
    bool rekeyed = false;
    for (size_t i = 0; i < indexes_.size(); ++i) {
      old_keys.push_back(key_of(indexes_[i], old));
      key_scratch_.push_back(key_of(indexes_[i], image));
      if (key_scratch_[i] == old_keys[i]) continue;
      if (keys_[i].find(key_scratch_[i])) throw QorError(ErrorCode::kDuplicateValue);
      rekeyed = true;
    }
    for (size_t i = 0; i < indexes_.size(); ++i) {
      if (key_scratch_[i] == old_keys[i]) continue;
      keys_[i].remove(old_keys[i]);
      keys_[i].add(key_scratch_[i], &row);
    }
    if (current_ >= 0) key_ = key_scratch_[current_];
    row.key_columns = true;
    if (rekeyed && row.stored) {
      row.rekeyed = true;
      deletions_ = true;
    }
  } else if (std::memcmp(row.image.data(), image, image_size_) == 0) {
    return;  // nothing changes
  }
  std::memcpy(row.image.data(), image, image_size_);
  touch(row);
}

void SqliteStore::delete_record() {
  require_open();
  maybe_commit();
  if (pos_ != Pos::kRow) throw QorError(ErrorCode::kNoCurrentRecord);
  Row& row = *row_;
  for (size_t i = 0; i < indexes_.size(); ++i)
    keys_[i].remove(key_of(indexes_[i], reinterpret_cast<const uint8_t*>(row.image.data())));
  row.deleted = true;
  if (row.stored) deletions_ = true;
  touch(row);
  // Out of the copy, but alive where touched_ points until the commit.
  graveyard_.push_back(rows_.extract(row.rowid));
  // key_ and rowid_ keep the place the row stood at.
  make_none(Pos::kGap);
}

void SqliteStore::move_first() {
  require_open();
  maybe_commit();
  step_to_first();
}

void SqliteStore::move_next() {
  require_open();
  maybe_commit();
  switch (pos_) {
    case Pos::kNone:
      return;
    case Pos::kBeforeFirst:
      return step_to_first();
    case Pos::kRow:
    case Pos::kGap:
      return step_after();
  }
}

void SqliteStore::move_previous() {
  require_open();
  maybe_commit();
  switch (pos_) {
    case Pos::kBeforeFirst:
      return;
    case Pos::kNone:
      return step_to_last();
    case Pos::kRow:
    case Pos::kGap:
      return step_before();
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
      return rows_.empty();
  }
  return true;
}

}  // namespace

std::unique_ptr<TableStore> make_sqlite_store(const SqliteStoreOptions& options) {
  return std::make_unique<SqliteStore>(options);
}

std::unique_ptr<TableStore> make_sqlite_store() { return make_sqlite_store(SqliteStoreOptions{}); }

}  // namespace qor

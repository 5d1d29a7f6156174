// The run's record tables in SQL: definitions, checks, reads and writes.
#include "activity/run_tables.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "base/bytes.h"
#include "base/content_hash.h"
#include "base/error.h"

namespace qor {
namespace {

// Keeps two SQL tables of run records, the counted logs and the credit intents, and turns column
// lists into the statements and checks for both. The load functions verify a table's shape, then
// each value, and throw on the first that does not fit. RunTables collects changes in memory:
// load() starts from the file, the add, remove, mark and replace calls queue work, write() issues
// it as SQL, and committed() forgets the queue. As write() alters no member, the queue stays whole
// until committed() is called.
struct SqlColumn {
  const char* name;
  bool integer;  // INTEGER, else TEXT
};

// The order matters: the loaders and the binds address these columns by position, one higher than
// here because rowid comes first.
constexpr SqlColumn kLogColumns[] = {
    {"NODE", true},   {"NAME", false}, {"SIZE", true},  {"MTIME_NS", true},  {"CTIME_NS", true},
    {"DEVICE", true}, {"INODE", true}, {"HASH", false}, {"RUN_TIME", false},
};
constexpr SqlColumn kIntentColumns[] = {
    {"RECNO", true},       {"NAME", false},        {"CREDITS_READ", true},
    {"CREDITS_NEW", true}, {"CRMSGS_READ", true},  {"UNCRMSGS_READ", true},
    {"CRMSGS_NEW", true},  {"UNCRMSGS_NEW", true}, {"STATE", false},
};
constexpr size_t kNameBytes = 25;
constexpr size_t kHashDigits = 16;

// An existing table is left as it is, whatever its columns; check_table is what refuses a foreign
// shape.
template <size_t N>
std::string create_sql(const char* table, const SqlColumn (&columns)[N]) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + quote(table) + "(";
  for (size_t i = 0; i < N; ++i) {
    if (i) sql += ", ";
    sql += quote(columns[i].name);
    sql += columns[i].integer ? " INTEGER" : " TEXT";
  }
  return sql + ")";
}

// Result column 0 is the rowid, so columns[i] arrives as result column i + 1. Naming the columns
// makes their order in the file irrelevant.
template <size_t N>
std::string select_sql(const char* table, const SqlColumn (&columns)[N]) {
  std::string sql = "SELECT rowid";
  for (const SqlColumn& c : columns) sql += std::string(", ") + quote(c.name);
  return sql + " FROM " + quote(table) + " ORDER BY rowid";
}

// An INSERT of `rows` rows at once: rowid and the columns, numbered on.
template <size_t N>
std::string insert_sql(const char* table, const SqlColumn (&columns)[N], size_t rows = 1) {
  std::string names = "rowid";
  for (size_t i = 0; i < N; ++i) names += std::string(", ") + quote(columns[i].name);
  std::string values;
  size_t param = 0;
  for (size_t r = 0; r < rows; ++r) {
    values += r ? ", (" : "(";
    // Runs to N inclusive because rowid takes a parameter too. With nine columns, the first row
    // gets ?1 to ?10 and the second ?11 to ?20.
    for (size_t i = 0; i <= N; ++i) values += (i ? ", ?" : "?") + std::to_string(++param);
    values += ")";
  }
  return "INSERT INTO " + quote(table) + "(" + names + ") VALUES" + values;
}

// Binds an intent's row from parameter `first` + 1 on.
void bind_intent(sqlite3_stmt* s, int first, int64_t id, const CreditIntent& in) {
  sqlite3_bind_int64(s, first + 1, id);
  sqlite3_bind_int64(s, first + 2, in.record_number);
  // SQLITE_STATIC makes no copy, so the intent must stay alive and unmoved until the statement has
  // been stepped.
  sqlite3_bind_text(s, first + 3, in.name.data(), static_cast<int>(in.name.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, first + 4, in.credits_read);
  sqlite3_bind_int64(s, first + 5, in.credits_new);
  sqlite3_bind_int64(s, first + 6, in.crmsgs_read);
  sqlite3_bind_int64(s, first + 7, in.uncrmsgs_read);
  sqlite3_bind_int64(s, first + 8, in.crmsgs_new);
  sqlite3_bind_int64(s, first + 9, in.uncrmsgs_new);
  sqlite3_bind_text(s, first + 10, in.state.data(), static_cast<int>(in.state.size()),
                    SQLITE_STATIC);
}

// Whether the table exists; when it does, its columns must be exactly ours.
template <size_t N>
bool check_table(SqliteDb& db, const char* table, const SqlColumn (&columns)[N]) {
  std::vector<std::pair<std::string, std::string>> found;  // name, declared type
  {
    Statement info = db.prepare("PRAGMA table_info(" + quote(table) + ")");
    Use use(info);
    while (db.step(use)) found.emplace_back(text_of(use.get(), 1), text_of(use.get(), 2));
  }
  if (found.empty()) return false;
  // With the counts equal and each of our names found below, no extra column can remain. Column
  // order is not compared.
  if (found.size() != N) throw QorError(ErrorCode::kInvalidColumn);
  for (const SqlColumn& c : columns) {
    const std::string* type = nullptr;
    for (const auto& [name, decl] : found)
      if (same_folded(name, c.name)) type = &decl;
    if (!type) throw QorError(ErrorCode::kInvalidColumn);
    if (!same_folded(*type, c.integer ? "INTEGER" : "TEXT"))
      throw QorError(ErrorCode::kTypeMismatch);
  }
  return true;
}

// The value of column `col` of the current row, which must be of the
// column's type.
int64_t integer_at(sqlite3_stmt* stmt, int col) {
  // SQLite lets a column declared INTEGER hold text or NULL, and sqlite3_column_int64 would
  // quietly convert it, so each value's own type is checked.
  if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) throw QorError(ErrorCode::kTypeMismatch);
  return sqlite3_column_int64(stmt, col);
}
std::string text_at(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) throw QorError(ErrorCode::kTypeMismatch);
  return text_of(stmt, col);
}
// Both bounds are inclusive. The check has to come before the narrowing cast: a RECNO of 65538
// cast straight to 16 bits would become 2 and pass for a valid record.
int64_t within(int64_t value, int64_t low, int64_t high) {
  if (value < low || value > high) throw QorError(ErrorCode::kDatabaseNeedsRepair);
  return value;
}

// Accepts exactly 16 lowercase hex digits; uppercase is refused.
uint64_t parse_hash(const std::string& text) {
  if (text.size() != kHashDigits) throw QorError(ErrorCode::kDatabaseNeedsRepair);
  uint64_t value = 0;
  for (char ch : text) {
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      digit = ch - 'a' + 10;
    } else {
      throw QorError(ErrorCode::kDatabaseNeedsRepair);
    }
    // Each digit shifts the earlier ones up by four bits: after "1", an "a" gives 1 * 16 + 10 =
    // 26. Sixteen digits fill the 64 bits exactly, so nothing is shifted out.
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

std::vector<CreditIntent> load_credit_intents(SqliteDb& db) {
  std::vector<CreditIntent> out;
  // An absent table counts as no intents, not as an error.
  if (!check_table(db, kIntentsTable, kIntentColumns)) return out;
  Statement query = db.prepare(select_sql(kIntentsTable, kIntentColumns));
  Use use(query);
  while (db.step(use)) {
    sqlite3_stmt* s = use.get();
    CreditIntent in;
    in.id = sqlite3_column_int64(s, 0);
    in.record_number = static_cast<int16_t>(within(integer_at(s, 1), 2, INT16_MAX));
    in.name = text_at(s, 2);
    if (in.name.size() != kNameBytes) throw QorError(ErrorCode::kDatabaseNeedsRepair);
    in.credits_read = static_cast<int16_t>(within(integer_at(s, 3), INT16_MIN, INT16_MAX));
    in.credits_new = static_cast<int16_t>(within(integer_at(s, 4), INT16_MIN, INT16_MAX));
    // Listed in the order of result columns 5 to 8; the loop below depends on it.
    int32_t* counts[] = {&in.crmsgs_read, &in.uncrmsgs_read, &in.crmsgs_new, &in.uncrmsgs_new};
    for (int i = 0; i < 4; ++i)
      *counts[i] = static_cast<int32_t>(within(integer_at(s, 5 + i), INT32_MIN, INT32_MAX));
    in.state = text_at(s, 9);
    if (in.state != kIntentPending && in.state != kIntentDoubt)
      throw QorError(ErrorCode::kDatabaseNeedsRepair);
    out.push_back(std::move(in));
  }
  return out;
}

std::vector<CountedLog> load_counted_logs(SqliteDb& db) {
  std::vector<CountedLog> out;
  if (!check_table(db, kCountedLogsTable, kLogColumns)) return out;
  Statement query = db.prepare(select_sql(kCountedLogsTable, kLogColumns));
  Use use(query);
  while (db.step(use)) {
    sqlite3_stmt* s = use.get();
    CountedLog log;
    log.node = static_cast<int16_t>(within(integer_at(s, 1), 1, INT16_MAX));
    log.name = text_at(s, 2);
    log.size = static_cast<uint64_t>(within(integer_at(s, 3), 0, INT64_MAX));
    log.mtime_ns = integer_at(s, 4);
    log.ctime_ns = integer_at(s, 5);
    // Unsigned 64-bit numbers are stored as the signed numbers of their bits.
    log.device = static_cast<uint64_t>(integer_at(s, 6));
    log.inode = static_cast<uint64_t>(integer_at(s, 7));
    log.hash = parse_hash(text_at(s, 8));
    // Read for its type check alone; the value is dropped.
    text_at(s, 9);  // RUN_TIME
    out.push_back(std::move(log));
  }
  return out;
}

void RunTables::load(SqliteDb& db) {
  reset();
  load_counted_logs(db);  // checked only: the run replaces them
  // The whole list is read and checked before the first intent is stored, so a bad row throws
  // while intents_ is still empty.
  for (CreditIntent& in : load_credit_intents(db)) {
    // New ids start above every stored rowid: with rows 3 and 7 loaded, the next is 8.
    next_id_ = std::max(next_id_, in.id + 1);
    const int64_t id = in.id;
    intents_.emplace(id, std::move(in));
  }
  stored_ = static_cast<int64_t>(intents_.size());
}

void RunTables::reset() {
  intents_.clear();
  added_.clear();
  next_id_ = 1;
  stored_ = 0;
  logs_.reset();
  run_time_.clear();
  removed_.clear();
  restated_.clear();
}

// Setting logs_ at all is what makes write() replace the table: an empty list still clears it,
// while an unset one leaves the stored logs alone.
void RunTables::replace_logs(std::vector<CountedLog> logs, std::string run_time) {
  logs_ = std::move(logs);
  run_time_ = std::move(run_time);
}

std::vector<int64_t> RunTables::add(std::vector<CreditIntent> intents) {
  std::vector<int64_t> ids;
  ids.reserve(intents.size());
  if (added_.empty()) added_.reserve(intents.size());
  for (CreditIntent& in : intents) {
    // Overwrites whatever id the caller set. Ids only grow, so added_ stays sorted by id, which
    // the binary search in find_added needs.
    in.id = next_id_++;
    ids.push_back(in.id);
    added_.push_back(std::move(in));
  }
  return ids;
}

std::vector<CreditIntent>::iterator RunTables::find_added(int64_t id) {
  auto it = std::lower_bound(added_.begin(), added_.end(), id,
                             [](const CreditIntent& in, int64_t key) { return in.id < key; });
  return it != added_.end() && it->id == id ? it : added_.end();
}

void RunTables::remove(const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    // A row about to be deleted needs no change of state first.
    restated_.erase(id);
    // One the file has never held needs no delete.
    if (auto it = find_added(id); it != added_.end()) {
      added_.erase(it);
      continue;
    }
    // An intent added and committed in this run is not in intents_, as committed() does not move
    // it there; the erase then does nothing and removed_ alone carries the delete.
    intents_.erase(id);
    removed_.insert(id);
  }
}

void RunTables::mark_doubt(const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    if (auto it = find_added(id); it != added_.end()) {
      // The row is still to be inserted, so the new state goes out with it and no UPDATE is
      // needed.
      it->state = kIntentDoubt;
      continue;
    }
    if (auto it = intents_.find(id); it != intents_.end()) it->second.state = kIntentDoubt;
    restated_.insert(id);
  }
}

// Deletes must come before inserts: emptying the whole table afterwards would take the new intents
// with it.
void RunTables::write(SqliteDb& db) {
  db.exec(create_sql(kCountedLogsTable, kLogColumns));
  db.exec(create_sql(kIntentsTable, kIntentColumns));
  if (logs_) {
    db.exec("DELETE FROM " + quote(kCountedLogsTable));
    Statement insert = db.prepare(insert_sql(kCountedLogsTable, kLogColumns));
    int64_t rowid = 0;
    for (const CountedLog& log : *logs_) {
      Use use(insert);
      sqlite3_stmt* s = use.get();
      const std::string hash = hash_text(log.hash);
      sqlite3_bind_int64(s, 1, ++rowid);
      sqlite3_bind_int64(s, 2, log.node);
      sqlite3_bind_text(s, 3, log.name.data(), static_cast<int>(log.name.size()), SQLITE_STATIC);
      sqlite3_bind_int64(s, 4, static_cast<int64_t>(log.size));
      sqlite3_bind_int64(s, 5, log.mtime_ns);
      sqlite3_bind_int64(s, 6, log.ctime_ns);
      sqlite3_bind_int64(s, 7, static_cast<int64_t>(log.device));
      sqlite3_bind_int64(s, 8, static_cast<int64_t>(log.inode));
      // The hash string is declared after `use` and destroyed before it, so SQLite is told to keep
      // its own copy; the other texts live in members.
      sqlite3_bind_text(s, 9, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 10, run_time_.data(), static_cast<int>(run_time_.size()), SQLITE_STATIC);
      db.step(use);
    }
  }
  // Compares against the rows in the file as of the last commit. Intents added since then never
  // enter removed_, so they do not distort the count, but an id that is not in the file would.
  if (!removed_.empty() && static_cast<int64_t>(removed_.size()) == stored_) {
    // None is left: the whole table is emptied at once, which SQLite does
    // without visiting each row.
    db.exec("DELETE FROM " + quote(kIntentsTable));
  } else if (!removed_.empty()) {
    Statement del = db.prepare("DELETE FROM " + quote(kIntentsTable) + " WHERE rowid = ?1");
    for (int64_t id : removed_) {
      Use use(del);
      sqlite3_bind_int64(use.get(), 1, id);
      db.step(use);
    }
  }
  if (!restated_.empty()) {
    Statement upd = db.prepare("UPDATE " + quote(kIntentsTable) + " SET " + quote("STATE") +
                               " = ?1 WHERE rowid = ?2");
    for (int64_t id : restated_) {
      Use use(upd);
      // The state is fixed because mark_doubt is the only place that fills restated_.
      sqlite3_bind_text(use.get(), 1, kIntentDoubt, -1, SQLITE_STATIC);
      sqlite3_bind_int64(use.get(), 2, id);
      db.step(use);
    }
  }
  if (!added_.empty()) {
    // Many rows a statement: its own cost is paid once for all of them.
    constexpr size_t kRowsPerInsert = 64;
    // The columns plus the rowid, 10 per intent, so a full statement binds 640 parameters.
    constexpr int kParams = static_cast<int>(std::size(kIntentColumns)) + 1;
    Statement many = db.prepare(insert_sql(kIntentsTable, kIntentColumns, kRowsPerInsert));
    Statement one = db.prepare(insert_sql(kIntentsTable, kIntentColumns));
    auto it = added_.begin();
    for (size_t left = added_.size(); left > 0;) {
      // What does not fill a batch goes in row by row: 130 intents take two statements of 64 and
      // two of one.
      const size_t rows = left >= kRowsPerInsert ? kRowsPerInsert : 1;
      Use use(rows > 1 ? many : one);
      // The iterator runs on across batches, while r restarts and places each row's parameters: r
      // = 1 binds ?11 to ?20.
      for (size_t r = 0; r < rows; ++r, ++it)
        bind_intent(use.get(), static_cast<int>(r) * kParams, it->id, *it);
      db.step(use);
      left -= rows;
    }
  }
}

// To be called only once the transaction holding write() has committed, since it drops the queued
// changes.
void RunTables::committed() {
  // Must run before the lists are cleared. With 3 rows stored, 3 removed and 2 added, stored_
  // becomes 2.
  stored_ += static_cast<int64_t>(added_.size()) - static_cast<int64_t>(removed_.size());
  logs_.reset();
  added_.clear();
  added_.shrink_to_fit();
  removed_.clear();
  restated_.clear();
}

}  // namespace qor

/*
 * Loads a table file's bytes into a private in-memory SQLite database and answers queries from
 * that copy. The constructor either sets db_ or leaves it null with the reason in failure_, and
 * every query gives an empty or false answer while db_ is null. Reading rows goes through
 * has_table first, and activity_rows turns the generic text rows into records. Failures are kept
 * as message text rather than thrown.
 */
#include "activity/table_look.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "activity/sqlite_db.h"
#include "base/error.h"
#include "base/file_io.h"
#include "fileutil/look_open.h"

namespace qor {

TableLook::TableLook(const std::string& file) : file_(file) {
  // The file is read whole into memory and SQLite works on that copy: it
  // never opens the file itself, so it cannot lock it, make or roll back a
  // journal, or change its access time.
  std::string bytes;
  try {
    const int fd = open_to_look(file);
    char block[64 * 1024];
    ssize_t n;
    while ((n = read_some(fd, block, sizeof block)) > 0)
      bytes.append(block, static_cast<size_t>(n));
    // errno is saved before close_file, which may overwrite it. The raise below lands in this
    // function's own catch and ends as failure_.
    const int err = n < 0 ? errno : 0;
    close_file(fd);
    if (err) raise_errno(err, file);
  } catch (const QorError& e) {
    failure_ = e.what();
    return;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // With no bytes the load is skipped, and the blank in-memory database stands for the empty file.
  if (rc == SQLITE_OK && !bytes.empty()) {
    const auto size = static_cast<sqlite3_int64>(bytes.size());
    // The buffer must come from SQLite's allocator: FREEONCLOSE hands it over, and SQLite frees it
    // at close or when the deserialize fails.
    auto* image = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
    if (!image) {
      rc = SQLITE_NOMEM;
    } else {
      std::memcpy(image, bytes.data(), bytes.size());
      rc = sqlite3_deserialize(db, "main", image, size, size,
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    }
  }
  if (rc != SQLITE_OK) {
    failure_ = error_message(error_for_sqlite(rc, 0, file));
    sqlite3_close(db);
    return;
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
}

TableLook::~TableLook() { sqlite3_close(db_); }

// Nothing resets failure_ after a later success, so it holds the latest failure, not the state of
// the last call.
void TableLook::fail(int rc) {
  failure_ = error_message(error_for_sqlite(rc, db_ ? sqlite3_system_errno(db_) : 0, file_));
}

bool TableLook::whole() {
  if (!db_) return false;
  sqlite3_stmt* stmt = nullptr;
  // The argument 1 stops the check at the first problem. Damage is reported as a row of other
  // text, so the result is false without failure_ being set.
  int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
  bool ok = false;
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ok = text_of(stmt, 0) == "ok";
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && rc != SQLITE_OK) fail(rc);
  sqlite3_finalize(stmt);
  return ok;
}

bool TableLook::has_table(const std::string& table) {
  if (!db_) return false;
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  // The name is compared byte for byte, so "qor" does not find "QOR"; a view of that name does not
  // count.
  int rc = sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1", -1,
                              &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
    found = rc == SQLITE_ROW;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
  sqlite3_finalize(stmt);
  return found;
}

std::vector<TableLook::Row> TableLook::rows_of(const std::string& table) {
  std::vector<Row> rows;
  if (!has_table(table)) return rows;
  sqlite3_stmt* stmt = nullptr;
  // A bound parameter can only stand for a value, so the table name goes into the SQL as a quoted
  // identifier.
  int rc = sqlite3_prepare_v2(db_, ("SELECT * FROM " + quote(table) + " ORDER BY rowid").c_str(),
                              -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    const int columns = sqlite3_column_count(stmt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        std::string value = sqlite3_column_type(stmt, c) == SQLITE_INTEGER
                                ? std::to_string(sqlite3_column_int64(stmt, c))
                                : text_of(stmt, c);
        row.emplace_back(name ? name : "", std::move(value));
      }
      rows.push_back(std::move(row));
    }
  }
  // Rows read before a failing step are still returned, so a caller needs failure() to tell a
  // short result from a full one.
  if (rc != SQLITE_DONE) fail(rc);
  sqlite3_finalize(stmt);
  return rows;
}

// The result refers into `row`, or to a static empty string on a miss, so it must not outlive the
// row.
const std::string& column_of(const TableLook::Row& row, const std::string& name) {
  static const std::string kNone;
  for (const auto& [column, value] : row)
    if (column == name) return value;
  return kNone;
}

int64_t integer_of(const TableLook::Row& row, const std::string& name) {
  // Parsing stops at the first character that is no digit: "12x" gives 12, "x" gives 0.
  return std::strtoll(column_of(row, name).c_str(), nullptr, 10);
}

std::vector<ActivityRecord> TableLook::activity_rows() {
  std::vector<ActivityRecord> records;
  for (const Row& row : rows_of(kActivityTableName)) {
    ActivityRecord record;
    record.name = column_of(row, "NAME");
    record.totlmsgs = static_cast<int32_t>(integer_of(row, "TOTLMSGS"));
    record.crmsgs = static_cast<int32_t>(integer_of(row, "CRMSGS"));
    record.uncrmsgs = static_cast<int32_t>(integer_of(row, "UNCRMSGS"));
    const std::string& flag = column_of(row, "FLAG");
    record.flag = flag.empty() ? ' ' : flag[0];
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace qor

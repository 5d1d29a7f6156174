#include "activity/table_look.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "activity/sqlite_db.h"
#include "base/error.h"

namespace qor {

namespace {

// A file name as the path of an SQLite URI: every byte that could end the
// path or start an escape is written as %XX.
std::string uri_of(const std::string& file) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : file) {
    if (c == '%' || c == '?' || c == '#' || c <= ' ' || c >= 0x7F) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?mode=ro&immutable=1";
}

}  // namespace

TableLook::TableLook(const std::string& file) : file_(file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    failure_ = error_message(error_from_errno(errno, file));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    failure_ = error_message(error_from_errno(EISDIR, file));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    failure_ = error_message(ErrorCode::kPathFileAccessError);
    return;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(uri_of(file).c_str(), &db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    failure_ = error_message(error_for_sqlite(rc, db ? sqlite3_system_errno(db) : 0, file));
    sqlite3_close(db);
    return;
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
}

TableLook::~TableLook() { sqlite3_close(db_); }

void TableLook::fail(int rc) {
  failure_ = error_message(error_for_sqlite(rc, db_ ? sqlite3_system_errno(db_) : 0, file_));
}

bool TableLook::whole() {
  if (!db_) return false;
  sqlite3_stmt* stmt = nullptr;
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
  int rc = sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1",
                              -1, &stmt, nullptr);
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
  if (rc != SQLITE_DONE) fail(rc);
  sqlite3_finalize(stmt);
  return rows;
}

const std::string& column_of(const TableLook::Row& row, const std::string& name) {
  static const std::string kNone;
  for (const auto& [column, value] : row)
    if (column == name) return value;
  return kNone;
}

int64_t integer_of(const TableLook::Row& row, const std::string& name) {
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

// The read-only readers of the run's records.
#include "activity/run_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "activity/run_tables.h"
#include "activity/sqlite_db.h"
#include "base/error.h"

namespace qor {
namespace {

// `load` in one read transaction of the file opened for reading only.
template <typename Load>
auto read_from(const std::string& table_file, Load load)
    -> decltype(load(std::declval<SqliteDb&>())) {
  struct stat st;
  if (::stat(table_file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    raise_errno(errno, table_file);
  }
  // An empty file is what SQLite takes for a new database: nothing in it.
  if (S_ISREG(st.st_mode) && st.st_size == 0) return {};
  SqliteDb db;
  db.open_read_only(table_file);
  db.exec("BEGIN");
  auto out = load(db);
  db.rollback();
  return out;
}

}  // namespace

std::vector<CountedLog> read_counted_logs(const std::string& table_file) {
  return read_from(table_file, [](SqliteDb& db) { return load_counted_logs(db); });
}

std::vector<CreditIntent> read_credit_intents(const std::string& table_file) {
  return read_from(table_file, [](SqliteDb& db) { return load_credit_intents(db); });
}

}  // namespace qor

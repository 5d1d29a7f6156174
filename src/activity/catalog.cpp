// The catalog of the SQLite store: name rules, the catalog tables
// "isam_columns" and "isam_indexes", and the SQL definitions of each table
// and its indexes.
#include "activity/catalog.h"

#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace qor {
namespace {

// Keeps an in-memory schema and the SQLite file in agreement about one table. set_layout checks
// the caller's columns and fixes their byte offsets without touching the database. load then
// compares that schema with the catalog tables, adopting or creating the SQL table if the catalog
// has no entry for it, and reads the indexes last because they refer to columns by position. A new
// index goes through plan_index, which only decides, and write_index, which changes the file;
// add_index puts it in the schema as a separate step.
constexpr size_t kMaxNameLength = 30;
constexpr int kMaxTextWidth = 32767;
constexpr char kColumnsCatalog[] = "isam_columns";
constexpr char kIndexesCatalog[] = "isam_indexes";

// Names ignore letter case; like SQLite's own identifiers, only a-z fold.
bool same_name(std::string_view a, std::string_view b) { return same_folded(a, b); }

// SQLite's type affinity of a declared column type.
bool affinity_is_integer(const std::string& decl) {
  // SQLite gives integer affinity to a declared type with "INT" anywhere in it, so "BIGINT" and
  // "int" both pass.
  return fold_ascii(decl).find("INT") != std::string::npos;
}
bool affinity_is_text(const std::string& decl) {
  const std::string folded = fold_ascii(decl);
  // Integer goes first, as in SQLite's own order of rules: a type holding both "CHAR" and "INT"
  // has integer affinity. "VARCHAR(25)" passes as text, while an empty declared type is neither.
  if (affinity_is_integer(folded)) return false;
  return folded.find("CHAR") != std::string::npos || folded.find("CLOB") != std::string::npos ||
         folded.find("TEXT") != std::string::npos;
}

}  // namespace

// The length is counted in bytes, so 30 passes and 31 throws. The defaulted file and line are
// those of the caller, which the error then reports.
void check_name(std::string_view name, const char* file, int line) {
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string_view::npos)
    throw QorError(ErrorCode::kInvalidName, file, line);
}

void Catalog::set_layout(const std::string& table, const Layout& layout) {
  check_name(table);
  // The two catalog tables live in the same database, so a user table under either name, in any
  // letter case, would collide with them.
  if (same_name(table, kColumnsCatalog) || same_name(table, kIndexesCatalog))
    throw QorError(ErrorCode::kInvalidName);
  if (layout.empty()) throw QorError(ErrorCode::kInvalidColumn);
  // Built apart from schema_, so a layout refused halfway leaves the previous schema as it was.
  std::vector<ColumnDef> columns;
  size_t offset = 0;
  for (const Column& c : layout) {
    check_name(c.name);
    for (const ColumnDef& seen : columns)
      if (same_name(seen.name, c.name)) throw QorError(ErrorCode::kInvalidColumn);
    int width = c.width;
    // An integer column's width is fixed, and whatever width the caller stated for it is ignored;
    // only text widths are range-checked.
    if (c.type == ColumnType::kInteger32) {
      width = kIntegerWidth;
    } else if (c.type != ColumnType::kText) {
      throw QorError(ErrorCode::kTypeMismatch);
    } else if (width < 1 || width > kMaxTextWidth) {
      throw QorError(ErrorCode::kInvalidColumn);
    }
    columns.push_back({c.name, c.type, width, offset});
    // Columns are packed without gaps. For the activity table, text of 25, three integers of 4 and
    // text of 1 start at 0, 25, 29, 33 and 37, and the final offset, 38, is the image size.
    offset += static_cast<size_t>(width);
  }
  schema_.columns = std::move(columns);
  schema_.image_size = offset;
  schema_.table = table;
  // Index entries hold positions in the column list, so those of the previous layout would point
  // at the wrong columns.
  schema_.indexes.clear();
}

void Catalog::load() {
  ensure_catalog();
  std::vector<StoredColumn> stored = stored_columns();
  if (!stored.empty()) {
    // The catalog remembers the table but the SQL table is gone: this is an error, and no empty
    // table is made in its place.
    if (!sql_table_exists()) throw QorError(ErrorCode::kTableNotFound);
    check_layout(stored);
  } else if (sql_table_exists()) {
    adopt_table();
  } else {
    create_table();
  }
  load_indexes();
  // The keys are checked, and set right where needed, as the rows are read
  // into the copy (Committer::load_rows).
}

void Catalog::ensure_catalog() {
  db_.exec(
      std::string("CREATE TABLE IF NOT EXISTS ") + kColumnsCatalog +
      "(table_name TEXT NOT NULL, position INTEGER NOT NULL, column_name TEXT NOT NULL,"
      " type_code INTEGER NOT NULL, width INTEGER NOT NULL, PRIMARY KEY(table_name, position))");
  db_.exec(std::string("CREATE TABLE IF NOT EXISTS ") + kIndexesCatalog +
           "(table_name TEXT NOT NULL, index_name TEXT NOT NULL, column_name TEXT NOT NULL,"
           " is_unique INTEGER NOT NULL, key_column TEXT NOT NULL, sql_index TEXT NOT NULL)");
}

std::vector<Catalog::StoredColumn> Catalog::stored_columns() {
  Statement query =
      db_.prepare(std::string("SELECT table_name, column_name, type_code, width FROM ") +
                  kColumnsCatalog + " ORDER BY position");
  Use use(query);
  std::vector<StoredColumn> out;
  while (db_.step(use)) {
    // Rows of all tables are read and filtered here, so that the table name is matched by the same
    // case rule as every other name.
    if (!same_name(text_of(use.get(), 0), schema_.table)) continue;
    out.push_back({text_of(use.get(), 1), sqlite3_column_int(use.get(), 2),
                   sqlite3_column_int(use.get(), 3)});
  }
  return out;
}

bool Catalog::sql_table_exists() {
  Statement query = db_.prepare("SELECT name FROM sqlite_schema WHERE type = 'table'");
  Use use(query);
  while (db_.step(use))
    if (same_name(text_of(use.get(), 0), schema_.table)) return true;
  return false;
}

// Columns are matched by name, so a different order of the same columns is accepted; type and
// width must be equal.
void Catalog::check_layout(const std::vector<StoredColumn>& stored) const {
  for (const ColumnDef& c : schema_.columns) {
    const StoredColumn* found = nullptr;
    for (const StoredColumn& s : stored)
      if (same_name(s.name, c.name)) found = &s;
    if (!found) throw QorError(ErrorCode::kInvalidColumn);
    if (found->type_code != static_cast<int>(c.type) || found->width != c.width)
      throw QorError(ErrorCode::kTypeMismatch);
  }
  // Each layout column has been found by now, so a differing count means the stored table has
  // columns the layout lacks, as with 6 stored against 5.
  if (stored.size() != schema_.columns.size()) throw QorError(ErrorCode::kTypeMismatch);
}

// A table made by another tool: its declared types must fit the layout.
void Catalog::adopt_table() {
  std::vector<std::pair<std::string, std::string>> sql_columns;  // name, declared type
  {
    Statement info = db_.prepare("PRAGMA table_info(" + quote(schema_.table) + ")");
    Use use(info);
    while (db_.step(use)) sql_columns.emplace_back(text_of(use.get(), 1), text_of(use.get(), 2));
  }
  // Only the layout's columns are looked for, so additional SQL columns are tolerated. Declared
  // lengths are not compared: the width recorded is the layout's.
  for (const ColumnDef& c : schema_.columns) {
    const std::string* decl = nullptr;
    for (const auto& [name, type] : sql_columns)
      if (same_name(name, c.name)) decl = &type;
    if (!decl) throw QorError(ErrorCode::kInvalidColumn);
    bool fits =
        c.type == ColumnType::kInteger32 ? affinity_is_integer(*decl) : affinity_is_text(*decl);
    if (!fits) throw QorError(ErrorCode::kTypeMismatch);
  }
  // Once recorded, the table takes the check_layout path on the next load.
  record_columns();
}

void Catalog::create_table() {
  std::string sql = "CREATE TABLE " + quote(schema_.table) + "(";
  for (size_t i = 0; i < schema_.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += quote(schema_.columns[i].name);
    // The SQL type carries no width; that is kept in isam_columns alone. No primary key is
    // declared, so rows are identified by SQLite's rowid, which the Committer supplies or lets
    // SQLite choose.
    sql += schema_.columns[i].type == ColumnType::kInteger32 ? " INTEGER" : " TEXT";
  }
  db_.exec(sql + ")");
  record_columns();
}

void Catalog::record_columns() {
  Statement insert = db_.prepare(std::string("INSERT INTO ") + kColumnsCatalog +
                                 "(table_name, position, column_name, type_code, width)"
                                 " VALUES(?1, ?2, ?3, ?4, ?5)");
  for (size_t i = 0; i < schema_.columns.size(); ++i) {
    const ColumnDef& c = schema_.columns[i];
    Use use(insert);
    // SQLITE_STATIC makes SQLite read the string in place, so it must stay unchanged until the
    // step is done; the schema owns it throughout the loop.
    sqlite3_bind_text(use.get(), 1, schema_.table.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(use.get(), 2, static_cast<int>(i));
    sqlite3_bind_text(use.get(), 3, c.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(use.get(), 4, static_cast<int>(c.type));
    sqlite3_bind_int(use.get(), 5, c.width);
    db_.step(use);
  }
}

void Catalog::load_indexes() {
  schema_.indexes.clear();
  Statement query = db_.prepare(
      std::string("SELECT table_name, index_name, column_name, key_column, sql_index FROM ") +
      kIndexesCatalog + " ORDER BY rowid");
  Use use(query);
  const std::vector<ColumnDef>& columns = schema_.columns;
  while (db_.step(use)) {
    if (!same_name(text_of(use.get(), 0), schema_.table)) continue;
    // columns.size() is one past the last position and stands for "not found" until a column name
    // matches.
    IndexDef index{text_of(use.get(), 1), columns.size(), text_of(use.get(), 3),
                   text_of(use.get(), 4)};
    std::string column = text_of(use.get(), 2);
    for (size_t i = 0; i < columns.size(); ++i)
      if (same_name(columns[i].name, column)) index.column = i;
    // The catalog names an indexed column the layout does not have, so its records contradict each
    // other.
    if (index.column == columns.size()) throw QorError(ErrorCode::kDatabaseNeedsRepair);
    schema_.indexes.push_back(std::move(index));
  }
}

void Catalog::fill_keys(const IndexDef& index) {
  const ColumnDef& column = schema_.columns[index.column];
  const std::string& table = schema_.table;
  // Changes are gathered first and written after the query's scope ends, so the table is not
  // updated while it is being scanned.
  std::vector<std::pair<int64_t, std::string>> changes;
  {
    Statement query = db_.prepare("SELECT rowid, " + quote(column.name) + ", " +
                                  quote(index.key_column) + " FROM " + quote(table));
    Use use(query);
    while (db_.step(use)) {
      std::string text = text_of(use.get(), 1);
      // Cut or padded to the column width, as read_image does, so both derive the same key from a
      // row: "ABC" in a 25-wide column gets 22 spaces before text_key sees it.
      text.resize(static_cast<size_t>(column.width), ' ');
      std::string key = text_key(text);
      // NULL is tested separately, so a missing key is never mistaken for an empty one.
      bool same = sqlite3_column_type(use.get(), 2) != SQLITE_NULL && text_of(use.get(), 2) == key;
      if (!same) changes.emplace_back(sqlite3_column_int64(use.get(), 0), std::move(key));
    }
  }
  if (changes.empty()) return;
  Statement update = db_.prepare("UPDATE " + quote(table) + " SET " + quote(index.key_column) +
                                 " = ?1 WHERE rowid = ?2");
  for (const auto& [rowid, key] : changes) {
    Use use(update);
    sqlite3_bind_text(use.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(use.get(), 2, rowid);
    db_.step(use);
  }
}

// Changes nothing. An existing name gives an empty result before uniqueness and column type are
// considered, but an unknown column throws even then.
std::optional<IndexDef> Catalog::plan_index(const std::string& index, bool unique,
                                            const std::string& column) const {
  check_name(index);
  check_name(column);
  const std::vector<ColumnDef>& columns = schema_.columns;
  size_t col = columns.size();
  for (size_t i = 0; i < columns.size(); ++i)
    if (same_name(columns[i].name, column)) col = i;
  if (col == columns.size()) throw QorError(ErrorCode::kInvalidColumn);
  for (const IndexDef& existing : schema_.indexes)
    if (same_name(existing.name, index)) return std::nullopt;
  // Only what the system needs: a unique index on a text column.
  if (!unique || columns[col].type != ColumnType::kText)
    throw QorError(ErrorCode::kFeatureUnavailable);
  // For index "index" on table "QOR" this gives key column "index_key" and SQL index "QOR_index".
  // SQLite index names are shared by the whole database, hence the table name in front.
  IndexDef def{index, col, index + "_key", schema_.table + "_" + index};
  // The key column is added to the same SQL table, where it must not share a name with a data
  // column.
  for (const ColumnDef& c : columns)
    if (same_name(c.name, def.key_column)) throw QorError(ErrorCode::kInvalidName);
  return def;
}

void Catalog::write_index(const IndexDef& def) {
  const std::string& table = schema_.table;
  // The added column is NULL in every existing row, so the keys are filled before the unique index
  // is built. Two rows with equal keys make that build fail, before the catalog records the index.
  db_.exec("ALTER TABLE " + quote(table) + " ADD COLUMN " + quote(def.key_column) + " TEXT");
  fill_keys(def);
  db_.exec("CREATE UNIQUE INDEX " + quote(def.sql_index) + " ON " + quote(table) + "(" +
           quote(def.key_column) + ")");
  // is_unique is a literal 1 because plan_index refuses any other kind.
  Statement record = db_.prepare(std::string("INSERT INTO ") + kIndexesCatalog +
                                 "(table_name, index_name, column_name, is_unique, key_column,"
                                 " sql_index) VALUES(?1, ?2, ?3, 1, ?4, ?5)");
  Use use(record);
  sqlite3_bind_text(use.get(), 1, table.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(use.get(), 2, def.name.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(use.get(), 3, schema_.columns[def.column].name.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(use.get(), 4, def.key_column.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(use.get(), 5, def.sql_index.c_str(), -1, SQLITE_STATIC);
  db_.step(use);
}

// A malformed name throws "Invalid name" before the search; -1 marks no match internally and is
// never returned.
int Catalog::find_index(const std::string& index) const {
  check_name(index);
  int found = -1;
  for (size_t i = 0; i < schema_.indexes.size(); ++i)
    if (same_name(schema_.indexes[i].name, index)) found = static_cast<int>(i);
  if (found < 0) throw QorError(ErrorCode::kIndexNotFound);
  return found;
}

}  // namespace qor

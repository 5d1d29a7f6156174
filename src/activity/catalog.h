// The catalog of the SQLite store: the rules for table, column and index
// names, the catalog tables that record each table's layout and indexes,
// and the SQL table and index definitions. Internal to activity/.
#ifndef QOR_ACTIVITY_CATALOG_H_
#define QOR_ACTIVITY_CATALOG_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity/sqlite_db.h"
#include "activity/store_schema.h"
#include "activity/table_store.h"

namespace qor {

// Names of 1 to 30 bytes without NUL: else "Invalid name".
void check_name(std::string_view name, const char* file = __builtin_FILE(),
                int line = __builtin_LINE());

class Catalog {
 public:
  explicit Catalog(SqliteDb& db) : db_(db) {}

  const Schema& schema() const { return schema_; }

  // The table and its columns as the caller states them, checked before any
  // file is touched.
  void set_layout(const std::string& table, const Layout& layout);
  // In the open transaction: makes the catalog tables when absent, then
  // checks the stored table against the layout, takes over a table another
  // tool made, or creates it; reads its indexes (their keys are checked as
  // the rows are read).
  void load();
  // The index `create_index` would add; none when one of that name exists.
  std::optional<IndexDef> plan_index(const std::string& index, bool unique,
                                     const std::string& column) const;
  // In the open transaction: the key column, its SQL index and the
  // catalog's record of the index, the keys filled in from the rows.
  void write_index(const IndexDef& index);
  void add_index(IndexDef index) { schema_.indexes.push_back(std::move(index)); }
  // The position of the index of that name: "Index not found" when none.
  int find_index(const std::string& index) const;
  // Sets every key that is missing or out of step with its text, as another
  // tool may leave it; a key that would then be held twice is a duplicate.
  void fill_keys(const IndexDef& index);
  void clear_indexes() { schema_.indexes.clear(); }

 private:
  struct StoredColumn {
    std::string name;
    int type_code;
    int width;
  };

  void ensure_catalog();
  std::vector<StoredColumn> stored_columns();
  bool sql_table_exists();
  void check_layout(const std::vector<StoredColumn>& stored) const;
  void adopt_table();
  void create_table();
  void record_columns();
  void load_indexes();

  SqliteDb& db_;
  Schema schema_;
};

}  // namespace qor

#endif  // QOR_ACTIVITY_CATALOG_H_

// The shape of an open store table as the SQLite store works with it: its
// columns with their places in the record image, its indexes, and the key a
// row is indexed under. Internal to activity/; no SQLite in here.
#ifndef QOR_ACTIVITY_STORE_SCHEMA_H_
#define QOR_ACTIVITY_STORE_SCHEMA_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "activity/table_store.h"
#include "base/bytes.h"

namespace qor {

constexpr int kIntegerWidth = 4;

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

struct Schema {
  std::string table;
  std::vector<ColumnDef> columns;
  size_t image_size = 0;
  std::vector<IndexDef> indexes;

  bool is_indexed(size_t column) const {
    for (const IndexDef& index : indexes)
      if (index.column == column) return true;
    return false;
  }

  // The key `image` is held under in `index`, into a buffer that keeps its
  // memory from call to call.
  void key_into(const IndexDef& index, const uint8_t* image, std::string& out) const {
    const ColumnDef& c = columns[index.column];
    assign_text_key(out, std::string_view(reinterpret_cast<const char*>(image) + c.offset,
                                          static_cast<size_t>(c.width)));
  }
  std::string key_of(const IndexDef& index, const uint8_t* image) const {
    std::string key;
    key_into(index, image, key);
    return key;
  }
};

}  // namespace qor

#endif  // QOR_ACTIVITY_STORE_SCHEMA_H_

// An in-memory TableStore with the store's cursor rules, for tests of the
// passes that need no file. Layout-generic: rows are raw record images keyed
// by the folded text of the indexed column.
#ifndef QOR_TESTS_SUPPORT_MEMORY_STORE_H_
#define QOR_TESTS_SUPPORT_MEMORY_STORE_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "activity/table_store.h"

namespace qor::test {

class MemoryStore : public TableStore {
 public:
  void open_table(const std::string& file, const std::string& table, const Layout& layout) override;
  void create_index(const std::string& index, bool unique, const std::string& column) override;
  void set_index(const std::string& index) override;
  void seek_equal(std::string_view key) override;
  void insert_record(const uint8_t* image) override;
  void retrieve_record(uint8_t* image) override;
  void update_record(const uint8_t* image) override;
  void delete_record() override;
  void set_column_all(const std::string& column, std::string_view value) override;
  void move_first() override;
  void move_next() override;
  void move_previous() override;
  bool at_end() const override;
  bool may_hold_rows() const override { return !open_ || !rows_.empty(); }
  void close_table() override { open_ = false; }

  // Test access: the rows in index order, as raw images.
  std::vector<std::string> rows() const;
  size_t size() const { return rows_.size(); }
  int updates = 0;
  int inserts = 0;
  int seeks = 0;

 private:
  enum class Pos { kNone, kBeforeFirst, kRow, kGap };
  std::string fold(std::string_view key) const;
  std::string key_of(const std::string& image) const;

  bool open_ = false;
  Layout layout_;
  size_t image_size_ = 0;
  size_t key_offset_ = 0;
  size_t key_width_ = 0;
  std::set<std::string> indexes_;  // index names, upper-cased
  bool index_current_ = false;
  std::map<std::string, std::string> rows_;  // folded key -> image
  Pos pos_ = Pos::kNone;
  std::string cursor_key_;  // kRow: the row; kGap: the deleted row's key
};

}  // namespace qor::test

#endif  // QOR_TESTS_SUPPORT_MEMORY_STORE_H_

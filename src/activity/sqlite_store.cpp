// The table store on SQLite: the TableStore operations, each the plumbing,
// the catalog, the copy in memory and the commits put together.
#include "activity/sqlite_store.h"

#include <optional>
#include <utility>

#include "activity/catalog.h"
#include "activity/committer.h"
#include "activity/mem_table.h"
#include "activity/run_tables.h"
#include "activity/sqlite_db.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/throttle.h"

namespace qor {
namespace {

// Deferred updates of the current row read the clock only this often, so
// that an update costs little more than the copy of the image.
constexpr uint32_t kUpdatesPerClockCheck = 64;

// The whole table is held in memory from open_table to close_table: seeks,
// moves and reads are served from the copy, and changes go to the copy at
// once and to the file at each commit, all of them in one transaction. The
// file therefore always holds the state after some earlier operation.
class SqliteStore : public TableStore {
 public:
  explicit SqliteStore(const SqliteStoreOptions& options)
      : catalog_(db_),
        table_(catalog_.schema()),
        committer_(db_, catalog_, table_, run_tables_, options.commit_interval) {}
  ~SqliteStore() override {
    try {
      close_table();
    } catch (const QorError&) {
    }
  }

  void open_table(const std::string& file, const std::string& table, const Layout& layout) override;
  void create_index(const std::string& index, bool unique, const std::string& column) override;
  void set_index(const std::string& index) override;
  void seek_equal(std::string_view key) override;
  void insert_record(const uint8_t* image) override;
  void insert_records(const uint8_t* images, size_t count, size_t stride) override;
  bool may_hold_rows() const override { return !db_.is_open() || !table_.empty(); }
  void retrieve_record(uint8_t* image) override;
  void update_record(const uint8_t* image) override;
  void delete_record() override;
  void set_column_all(const std::string& column, std::string_view value) override;
  void move_first() override;
  void move_next() override;
  void move_previous() override;
  bool at_end() const override;
  void commit_changes() override;
  void hold_changes() override;
  void close_table() override;

  void replace_counted_logs(std::vector<CountedLog> logs, std::string run_time) override {
    require_open();
    run_tables_.replace_logs(std::move(logs), std::move(run_time));
    committer_.note_change();
  }
  std::vector<CreditIntent> credit_intents() const override {
    std::vector<CreditIntent> out;
    for (const auto& entry : run_tables_.intents()) out.push_back(entry.second);
    return out;
  }
  std::vector<int64_t> add_credit_intents(std::vector<CreditIntent> intents) override {
    require_open();
    committer_.note_change();
    return run_tables_.add(std::move(intents));
  }
  void remove_credit_intents(const std::vector<int64_t>& ids) override {
    require_open();
    run_tables_.remove(ids);
    committer_.note_change();
  }
  void mark_credit_intents_doubt(const std::vector<int64_t>& ids) override {
    require_open();
    run_tables_.mark_doubt(ids);
    committer_.note_change();
  }

 private:
  void require_open() const {
    if (!db_.is_open()) throw QorError(ErrorCode::kIllegalFunctionCall);
  }
  // Opens the way to the next operation: a commit when one is due.
  void ready() {
    require_open();
    if (!held_) committer_.maybe_commit();
  }
  void abandon();

  SqliteDb db_;
  Catalog catalog_;
  MemTable table_;
  RunTables run_tables_;
  Committer committer_;
  EveryNth clock_check_{kUpdatesPerClockCheck};
  bool held_ = false;  // changes wait for commit_changes()
  std::string value_scratch_;
};

void SqliteStore::open_table(const std::string& file, const std::string& table,
                             const Layout& layout) {
  close_table();
  catalog_.set_layout(table, layout);
  try {
    db_.open(file);
    // Write access is known before the first pass changes anything.
    db_.prove_writable();
    db_.begin();
    db_.remove_stale_journal();
    // What another program may have left in the run's own tables is
    // checked before anything is written.
    run_tables_.load(db_);
    catalog_.load();
    committer_.prepare_statements();
    // The rows are read while the check reads the file's every page.
    db_.start_check();
    committer_.load_rows();
    db_.finish_check();
    committer_.see_version();
    committer_.commit_now();
  } catch (...) {
    // Damage the check finds explains any failure before its verdict.
    try {
      if (db_.is_open()) db_.finish_check();
    } catch (...) {
      abandon();
      throw;
    }
    abandon();
    throw;
  }
}

void SqliteStore::create_index(const std::string& index, bool unique, const std::string& column) {
  require_open();
  std::optional<IndexDef> def = catalog_.plan_index(index, unique, column);
  if (!def) return;
  // The file holds every change first, so that the index is built over the
  // rows of the copy and a failed creation is undone by a plain rollback.
  committer_.commit_now();
  db_.begin();
  try {
    catalog_.write_index(*def);
    db_.commit();
  } catch (...) {
    db_.rollback();
    throw;
  }
  catalog_.add_index(std::move(*def));
  table_.build_keys(catalog_.schema().indexes.size() - 1);
  committer_.prepare_statements();
}

void SqliteStore::set_index(const std::string& index) {
  require_open();
  table_.set_index(catalog_.find_index(index));
}

void SqliteStore::abandon() {
  held_ = false;
  committer_.reset();
  db_.close();
  catalog_.clear_indexes();
  table_.reset();
  run_tables_.reset();
}

// A hold ends only with a commit that succeeded: after a failed one the
// changes are still held, and a close drops them.
void SqliteStore::commit_changes() {
  if (db_.is_open()) committer_.commit_now();
  held_ = false;
}

void SqliteStore::hold_changes() { held_ = true; }

void SqliteStore::close_table() {
  if (!db_.is_open()) return;
  // Held changes are dropped: the file keeps the last commit.
  if (held_) {
    held_ = false;
    abandon();
    return;
  }
  try {
    committer_.commit_now();
  } catch (...) {
    abandon();
    throw;
  }
  abandon();
}

// ---------------------------------------------------------------------------
// Cursor and row operations, all on the copy

void SqliteStore::seek_equal(std::string_view key) {
  ready();
  table_.seek_equal(key);
}

void SqliteStore::insert_record(const uint8_t* image) {
  ready();
  if (table_.insert(image)) committer_.note_change();
}

// Room for every row is made once; a failure part way leaves the rows
// before it in the changes, as single inserts would.
void SqliteStore::insert_records(const uint8_t* images, size_t count, size_t stride) {
  if (count == 0) return;
  ready();
  const size_t before = table_.changes().size();
  try {
    table_.insert_many(images, count, stride);
  } catch (...) {
    if (table_.changes().size() != before) committer_.note_change();
    throw;
  }
  if (table_.changes().size() != before) committer_.note_change();
}

void SqliteStore::retrieve_record(uint8_t* image) {
  require_open();
  table_.retrieve(image);
}

void SqliteStore::update_record(const uint8_t* image) {
  require_open();
  const bool key_columns = table_.changes_key_columns(image);
  if (key_columns) {
    clock_check_.restart();
    if (!held_) committer_.maybe_commit();
  } else if (clock_check_.tick()) {
    if (!held_) committer_.maybe_commit();
  }
  if (table_.update(image, key_columns)) committer_.note_change();
}

void SqliteStore::delete_record() {
  ready();
  if (table_.remove()) committer_.note_change();
}

// One pass over the copy's images; only the rows whose bytes change go to
// the next commit.
void SqliteStore::set_column_all(const std::string& column, std::string_view value) {
  ready();
  const Schema& schema = catalog_.schema();
  size_t at = 0;
  while (at < schema.columns.size() && !same_folded(schema.columns[at].name, column)) ++at;
  if (at == schema.columns.size()) throw QorError(ErrorCode::kInvalidColumn);
  const ColumnDef& c = schema.columns[at];
  if (c.type != ColumnType::kText) throw QorError(ErrorCode::kTypeMismatch);
  if (schema.is_indexed(at)) throw QorError(ErrorCode::kIllegalFunctionCall);
  assign_fixed_width(value_scratch_, value, static_cast<size_t>(c.width));
  if (table_.set_column_all(at, reinterpret_cast<const uint8_t*>(value_scratch_.data())))
    committer_.note_change();
}

void SqliteStore::move_first() {
  ready();
  table_.move_first();
}

void SqliteStore::move_next() {
  ready();
  table_.move_next();
}

void SqliteStore::move_previous() {
  ready();
  table_.move_previous();
}

bool SqliteStore::at_end() const { return !db_.is_open() || table_.at_end(); }

}  // namespace

std::unique_ptr<TableStore> make_sqlite_store(const SqliteStoreOptions& options) {
  return std::make_unique<SqliteStore>(options);
}

std::unique_ptr<TableStore> make_sqlite_store() { return make_sqlite_store(SqliteStoreOptions{}); }

}  // namespace qor

// The SQLite store's grouped commits and the reading of the file into the
// copy: the column codec between record images and SQL values, the write
// statements, and the commit of every change since the last one.
#include "activity/committer.h"

#include <cstring>

#include "base/bytes.h"

namespace qor {

namespace {
// New rows go into the file many a statement: a statement's own cost is
// then paid once for all of them.
constexpr size_t kRowsPerInsert = 64;
}  // namespace

// Inserts name their rowid, so that the file keeps the rowids the copy gave.
// Updates and deletes name the row by its rowid and by its keys as the file
// held them at the last commit: a row another program has since deleted,
// or replaced by another name under the same rowid, is not matched.
void Committer::prepare_statements() {
  const Schema& schema = catalog_.schema();
  const std::string table = quote(schema.table);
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
  for (const ColumnDef& c : schema.columns) add(c.name);
  for (const IndexDef& i : schema.indexes) add(i.key_column);
  // " AND <key> = ?<first> AND ..." for the keys the file holds.
  auto keys_match = [&](int first) {
    std::string out;
    for (const IndexDef& i : schema.indexes)
      out += " AND " + quote(i.key_column) + " = ?" + std::to_string(first++);
    return out;
  };
  const std::string last = "?" + std::to_string(n + 1);
  insert_ = db_.prepare("INSERT INTO " + table + "(" + names + ", rowid) VALUES(" + params + ", " +
                        last + ")");
  std::string rows;
  for (size_t r = 0; r < kRowsPerInsert; ++r) {
    rows += r == 0 ? "(" : ", (";
    for (int p = 1; p <= n + 1; ++p) {
      if (p > 1) rows += ", ";
      rows += "?" + std::to_string(static_cast<int>(r) * (n + 1) + p);
    }
    rows += ")";
  }
  insert_many_ = db_.prepare("INSERT INTO " + table + "(" + names + ", rowid) VALUES" + rows);
  update_ = db_.prepare("UPDATE " + table + " SET " + sets + " WHERE rowid = " + last +
                        keys_match(n + 2));
  delete_ = db_.prepare("DELETE FROM " + table + " WHERE rowid = ?1" + keys_match(2));
  // An update that changed no indexed column leaves them, and so the SQL
  // index, alone.
  std::string plain_sets;
  flush_columns_.clear();
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    if (schema.is_indexed(i)) continue;
    flush_columns_.push_back(i);
    if (!plain_sets.empty()) plain_sets += ", ";
    plain_sets += quote(schema.columns[i].name) + " = ?" + std::to_string(flush_columns_.size());
  }
  flush_ = Statement();
  if (!flush_columns_.empty()) {
    const int rowid_param = static_cast<int>(flush_columns_.size()) + 1;
    flush_ = db_.prepare("UPDATE " + table + " SET " + plain_sets + " WHERE rowid = ?" +
                         std::to_string(rowid_param) + keys_match(rowid_param + 1));
  }
  // The row that holds a key now, under the first index.
  find_ = Statement();
  delete_key_ = Statement();
  if (!schema.indexes.empty()) {
    const std::string key = quote(schema.indexes[0].key_column);
    find_ = db_.prepare("SELECT rowid FROM " + table + " WHERE " + key + " = ?1");
    delete_key_ = db_.prepare("DELETE FROM " + table + " WHERE " + key + " = ?1");
  }
  data_version_ = db_.prepare("PRAGMA data_version");
}

void Committer::reset() {
  for (Statement* s :
       {&insert_, &insert_many_, &update_, &delete_, &flush_, &find_, &delete_key_, &data_version_})
    *s = Statement();
  pending_ = false;
}

// One statement reads the rows with their keys as the file holds them; an
// index whose keys another tool left missing or out of step with their
// texts has them set right before the copy is indexed.
void Committer::load_rows() {
  const Schema& schema = catalog_.schema();
  table_.start_load();
  std::string select = "SELECT rowid";
  for (const ColumnDef& c : schema.columns) select += ", " + quote(c.name);
  for (const IndexDef& i : schema.indexes) select += ", " + quote(i.key_column);
  std::vector<bool> stale(schema.indexes.size(), false);
  {
    Statement query = db_.prepare(select + " FROM " + quote(schema.table) + " ORDER BY rowid");
    Use use(query);
    std::vector<uint8_t> image(schema.image_size, ' ');
    std::string key;
    const int first_key = 1 + static_cast<int>(schema.columns.size());
    while (db_.step(use)) {
      read_image(use.get(), 1, image.data());
      for (size_t i = 0; i < schema.indexes.size(); ++i) {
        if (stale[i]) continue;
        const int col = first_key + static_cast<int>(i);
        schema.key_into(schema.indexes[i], image.data(), key);
        const void* held = sqlite3_column_blob(use.get(), col);
        stale[i] = sqlite3_column_type(use.get(), col) == SQLITE_NULL ||
                   static_cast<size_t>(sqlite3_column_bytes(use.get(), col)) != key.size() ||
                   (!key.empty() && std::memcmp(held, key.data(), key.size()) != 0);
      }
      table_.add_stored(sqlite3_column_int64(use.get(), 0), image.data());
    }
  }
  for (size_t i = 0; i < schema.indexes.size(); ++i)
    if (stale[i]) catalog_.fill_keys(schema.indexes[i]);
  table_.finish_load();
}

void Committer::read_image(sqlite3_stmt* stmt, int first_col, uint8_t* image) const {
  const std::vector<ColumnDef>& columns = catalog_.schema().columns;
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnDef& c = columns[i];
    int col = first_col + static_cast<int>(i);
    uint8_t* out = image + c.offset;
    if (c.type == ColumnType::kInteger32) {
      // Another tool may store a wider value: the image keeps its low 32 bits.
      store_le32(out, static_cast<uint32_t>(sqlite3_column_int64(stmt, col)));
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

void Committer::bind_column(sqlite3_stmt* stmt, int param, const ColumnDef& c,
                            const uint8_t* image) const {
  const uint8_t* in = image + c.offset;
  if (c.type == ColumnType::kInteger32) {
    sqlite3_bind_int(stmt, param, static_cast<int32_t>(load_le32(in)));
  } else {
    sqlite3_bind_text(stmt, param, reinterpret_cast<const char*>(in), c.width, SQLITE_STATIC);
  }
}

void Committer::bind_image(sqlite3_stmt* stmt, const uint8_t* image) {
  const Schema& schema = catalog_.schema();
  int param = 1;
  for (const ColumnDef& c : schema.columns) bind_column(stmt, param++, c, image);
  key_scratch_.resize(schema.indexes.size());
  for (size_t i = 0; i < schema.indexes.size(); ++i)
    schema.key_into(schema.indexes[i], image, key_scratch_[i]);
  for (const std::string& key : key_scratch_)
    sqlite3_bind_text(stmt, param++, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
}

// Whether another connection committed changes to the file since the last
// look (SQLite's data_version moves only for other connections' commits).
bool Committer::foreign_changes() {
  Use use(data_version_);
  if (!db_.step(use)) return false;
  const int64_t version = sqlite3_column_int64(use.get(), 0);
  const bool changed = version != data_version_seen_;
  data_version_seen_ = version;
  return changed;
}

// Binds the keys of `image` from parameter `first` on.
void Committer::bind_keys(sqlite3_stmt* stmt, int first, const uint8_t* image) {
  const Schema& schema = catalog_.schema();
  match_scratch_.resize(schema.indexes.size());
  for (size_t i = 0; i < schema.indexes.size(); ++i) {
    schema.key_into(schema.indexes[i], image, match_scratch_[i]);
    sqlite3_bind_text(stmt, first++, match_scratch_[i].data(),
                      static_cast<int>(match_scratch_[i].size()), SQLITE_STATIC);
  }
}

// The rowid of the row of the file that holds `image`'s key now, or 0.
int64_t Committer::row_holding(const uint8_t* image) {
  if (!find_.get()) return 0;
  Use use(find_);
  bind_keys(use.get(), 1, image);
  return db_.step(use) ? sqlite3_column_int64(use.get(), 0) : 0;
}

// `image` into the file as the row of its name: the row that holds the key
// now, else a new row whose rowid SQLite chooses.
void Committer::write_by_key(const uint8_t* image) {
  const Schema& schema = catalog_.schema();
  const int rowid_param = static_cast<int>(schema.columns.size() + schema.indexes.size() + 1);
  const int64_t holder = row_holding(image);
  if (holder != 0) {
    // The row holds the key already: the key columns match themselves.
    Use use(update_);
    bind_image(use.get(), image);
    sqlite3_bind_int64(use.get(), rowid_param, holder);
    bind_keys(use.get(), rowid_param + 1, image);
    db_.step(use);
  } else {
    Use use(insert_);
    bind_image(use.get(), image);
    sqlite3_bind_null(use.get(), rowid_param);
    db_.step(use);
  }
}

// One transaction takes the file from the state of the last commit to the
// state of the copy. Deletions come first and re-keyed rows are deleted and
// inserted again, so that no statement meets a key that another row still
// holds in the file; each row is written whole by one statement, and a row
// whose image is as the file holds it is not written at all.
//
// Every update and delete names its row by rowid and by the keys the file
// held at the last commit. One that finds no such row meets another
// program's change (the row deleted, or its rowid taken by another name):
// the change goes to the row that holds the name now, or to a new row, and
// `foreign` is set so that the copy is read again after the commit.
void Committer::write_changes(bool& foreign) {
  const Schema& schema = catalog_.schema();
  const int rowid_param = static_cast<int>(schema.columns.size() + schema.indexes.size() + 1);
  const std::vector<uint32_t>& changes = table_.changes();
  if (table_.has_deletions()) {
    for (const uint32_t slot : changes) {
      const Row& row = table_.row(slot);
      if (!row.stored || !(row.deleted || row.rekeyed)) continue;
      const uint8_t* held = table_.committed_image(row);
      Use use(delete_);
      sqlite3_bind_int64(use.get(), 1, row.rowid);
      bind_keys(use.get(), 2, held);
      db_.step(use);
      if (db_.changes() > 0 || !delete_key_.get()) continue;
      foreign = true;
      Use by_key(delete_key_);
      bind_keys(by_key.get(), 1, held);
      db_.step(by_key);
    }
  }
  // The rest keep their keys or take keys no row of the file holds now;
  // the new rows are gathered into statements of many.
  const size_t image_size = schema.image_size;
  std::vector<uint32_t> fresh;
  fresh.reserve(kRowsPerInsert);
  for (const uint32_t slot : changes) {
    const Row& row = table_.row(slot);
    if (row.deleted) continue;
    const uint8_t* image = table_.image(slot);
    const bool in_place = row.stored && !row.rekeyed;
    if (in_place && std::memcmp(table_.committed_image(row), image, image_size) == 0)
      continue;  // changed back
    if (in_place) {
      // The keys the file holds are the row's own: a key in other letter
      // case folds to the same key.
      if (!row.key_columns && flush_.get()) {
        Use use(flush_);
        int param = 1;
        for (size_t i : flush_columns_) bind_column(use.get(), param++, schema.columns[i], image);
        sqlite3_bind_int64(use.get(), param, row.rowid);
        bind_keys(use.get(), param + 1, image);
        db_.step(use);
      } else {
        Use use(update_);
        bind_image(use.get(), image);
        sqlite3_bind_int64(use.get(), rowid_param, row.rowid);
        bind_keys(use.get(), rowid_param + 1, image);
        db_.step(use);
      }
      if (db_.changes() > 0) continue;
      foreign = true;
      // The rows gathered so far take their rowids before SQLite chooses
      // any for the rows written by key.
      insert_new_rows(fresh);
      fresh.clear();
      write_by_key(image);
    } else if (foreign) {
      // After another program's changes the rowids of the copy may be
      // taken, and the name itself may have a row by now.
      write_by_key(image);
    } else {
      fresh.push_back(slot);
      if (fresh.size() == kRowsPerInsert) {
        insert_new_rows(fresh);
        fresh.clear();
      }
    }
  }
  insert_new_rows(fresh);
}

// Rows whose keys no row of the file holds, under the rowids the copy gave
// them: kRowsPerInsert a statement, the rest one by one.
void Committer::insert_new_rows(const std::vector<uint32_t>& slots) {
  const Schema& schema = catalog_.schema();
  const int per_row = static_cast<int>(schema.columns.size() + schema.indexes.size() + 1);
  if (slots.size() == kRowsPerInsert) {
    many_keys_.resize(kRowsPerInsert * schema.indexes.size());
    Use use(insert_many_);
    int param = 1;
    for (size_t r = 0; r < slots.size(); ++r) {
      const uint8_t* image = table_.image(slots[r]);
      for (const ColumnDef& c : schema.columns) bind_column(use.get(), param++, c, image);
      for (size_t i = 0; i < schema.indexes.size(); ++i) {
        std::string& key = many_keys_[r * schema.indexes.size() + i];
        schema.key_into(schema.indexes[i], image, key);
        sqlite3_bind_text(use.get(), param++, key.data(), static_cast<int>(key.size()),
                          SQLITE_STATIC);
      }
      sqlite3_bind_int64(use.get(), param++, table_.row(slots[r]).rowid);
    }
    db_.step(use);
    return;
  }
  for (const uint32_t slot : slots) {
    Use use(insert_);
    bind_image(use.get(), table_.image(slot));
    sqlite3_bind_int64(use.get(), per_row, table_.row(slot).rowid);
    db_.step(use);
  }
}

// A commit of many rows into a file that holds none (a board's first run):
// SQLite builds an index from the rows at once far faster than it inserts
// them into it one at a time.
constexpr size_t kRowsForIndexAfter = 1024;

bool Committer::fills_an_empty_file(bool foreign) {
  const Schema& schema = catalog_.schema();
  if (foreign || schema.indexes.empty() || table_.changes().size() < kRowsForIndexAfter ||
      table_.has_deletions())
    return false;
  Statement any = db_.prepare("SELECT 1 FROM " + quote(schema.table) + " LIMIT 1");
  Use use(any);
  return !db_.step(use);
}

// Drops the schema's SQL indexes, or makes them again as the catalog made
// them, in the transaction open.
void Committer::set_indexes(bool present) {
  const Schema& schema = catalog_.schema();
  for (const IndexDef& index : schema.indexes) {
    if (present) {
      db_.exec("CREATE UNIQUE INDEX " + quote(index.sql_index) + " ON " + quote(schema.table) +
               "(" + quote(index.key_column) + ")");
    } else {
      db_.exec("DROP INDEX " + quote(index.sql_index));
    }
  }
}

void Committer::commit_now() {
  if (!table_.changes().empty() || db_.in_transaction() || run_tables_.dirty()) {
    const int64_t version_before = data_version_seen_;
    bool foreign = false;
    try {
      db_.begin();
      foreign = foreign_changes();
      // Another program may have left keys out of step with their names:
      // they are set right first, so that rows are matched by their keys.
      if (foreign)
        for (const IndexDef& index : catalog_.schema().indexes) catalog_.fill_keys(index);
      const bool index_after = fills_an_empty_file(foreign);
      if (index_after) set_indexes(false);
      write_changes(foreign);
      if (index_after) set_indexes(true);
      if (run_tables_.dirty()) run_tables_.write(db_);
      db_.commit();
    } catch (...) {
      db_.rollback();
      data_version_seen_ = version_before;
      throw;
    }
    table_.changes_committed();
    run_tables_.committed();
    if (foreign) {
      // The copy read again after another program changed the file.
      load_rows();
      table_.keep_place();
    }
  }
  pending_ = false;
}

}  // namespace qor

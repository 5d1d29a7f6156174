// The SQLite store's copy of a table in memory, operation by operation, on
// a file of 29,600 rows of generated callers' names (the size of a large
// board's table): the open that
// reads the file into the copy, a walk step, a seek, and a delete in a walk.
// No commit is timed: the walks and deletes run under hold_changes(), and
// the close drops what they changed.
//
// Flags: Google Benchmark's own; --rows=N changes the 29,600.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/sqlite_store.h"
#include "rows_main.h"
#include "support/board_gen.h"

namespace qor {
namespace {

int g_rows = 29600;

// The callers of a generated board: first names, initials, last names.
const std::vector<std::string>& names() {
  static const std::vector<std::string> callers = [] {
    bench::BoardSpec spec;
    spec.callers = g_rows;
    return bench::make_board_texts(spec).callers;
  }();
  return callers;
}

// One file of g_rows rows for the whole process, removed at exit.
class TableFile {
 public:
  TableFile() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-copy-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    dir_ = buf.data();
    auto store = open();
    for (const std::string& name : names()) store->insert_record(new_activity_image(name).data());
    store->close_table();
  }
  ~TableFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<TableStore> open() const {
    auto store = make_sqlite_store();
    store->open_table(dir_ + "/" + kActivityFile, kActivityTableName, activity_layout());
    store->create_index(kActivityIndexName, true, "name");
    store->set_index(kActivityIndexName);
    return store;
  }

 private:
  std::string dir_;
};

const TableFile& table_file() {
  static const TableFile file;
  return file;
}

void BM_Open(benchmark::State& state) {
  const TableFile& file = table_file();
  for (auto _ : state) {
    auto store = file.open();
    state.PauseTiming();
    store->close_table();
    state.ResumeTiming();
  }
  state.counters["rows"] = g_rows;
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

void BM_WalkStep(benchmark::State& state) {
  auto store = table_file().open();
  store->move_first();
  for (auto _ : state) {
    store->move_next();
    if (store->at_end()) store->move_first();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalkStep);

void BM_Seek(benchmark::State& state) {
  auto store = table_file().open();
  std::vector<std::string> order = names();
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  size_t at = 0;
  for (auto _ : state) {
    store->seek_equal(order[at]);
    if (++at == order.size()) at = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seek);

// A seek and the read of the row found, as the passes use them.
void BM_SeekRetrieve(benchmark::State& state) {
  auto store = table_file().open();
  std::vector<std::string> order = names();
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  ActivityImage image;
  size_t at = 0;
  for (auto _ : state) {
    store->seek_equal(order[at]);
    store->retrieve_record(image.data());
    benchmark::DoNotOptimize(image);
    if (++at == order.size()) at = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeekRetrieve);

// A walk deleting every row it meets, as the pack deletes inactive users:
// delete, step back, step on. Timed per row; the table is read again
// between walks, untimed.
void BM_DeleteInWalk(benchmark::State& state) {
  const TableFile& file = table_file();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = file.open();
    store->hold_changes();
    state.ResumeTiming();
    for (store->move_first(); !store->at_end(); store->move_next()) {
      store->delete_record();
      store->move_previous();
    }
    state.PauseTiming();
    store->close_table();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * g_rows);
}
BENCHMARK(BM_DeleteInWalk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor

int main(int argc, char** argv) {
  qor::bench::run_benchmarks(argc, argv, qor::g_rows);
  return 0;
}

// The hot paths of the passes on the SQLite store, each on a real file:
//   - a million update_record calls on one current row (the first pass
//     counting one caller's events), against a plain loop doing the same
//     38-byte writes into memory;
//   - 30,000 seek_equal + retrieve_record + update_record on a table of
//     30,000 rows, in random order (the second and third passes);
//   - a walk over 30,000 rows that sets FLAG on every row (the third pass
//     clearing its marks), and a walk that deletes every second row (the
//     third pass deleting the rows of users no longer active);
//   - the same marks set by one set_column_all call;
//   - 30,000 inserts into an empty table, one by one and in one
//     insert_records call, and the open of a table of 30,000 rows.
// Each figure but the first and the open includes the close_table that
// commits and syncs the work, and shows apart the part before the close
// (the copy in memory alone); the first shows its close apart. A summary with the ratio is
// printed after Google Benchmark's own table, and the peak memory of the
// process (the store holds its whole table in memory).
//
// Figures on the development machine (best of 3, a loaded machine):
//   before the in-memory copy: update 20.4 ns (ratio 1.8 to memory),
//   seek+retrieve+update 5.42 us, walk setting FLAG 2.81 us, walk deleting
//   half 4.27 us, insert 2.46 us per row;
//   with it: update 18 ns (ratio 1.7), seek+retrieve+update 3.1 us, walk
//   setting FLAG 1.9 us, walk deleting half 2.0 us, insert 3.3 us (the
//   copy's own work on top of the same SQL inserts, all at the close);
//   peak memory 19 MB for the whole benchmark process at 30,000 rows.
//   With the rows in slots (in memory: the part before the close):
//   set_column_all of FLAG 0.46 ms against 2.93 ms for the walk, walk
//   deleting half 3.0 ms (6.7 before), seek+retrieve+update 14.0 ms (16.3
//   before), open 24 ms (40 before), peak memory 14 MB (17.4 before).
//
// Flags: Google Benchmark's own; --rows=N changes the 30,000.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/sqlite_store.h"
#include "rows_main.h"

namespace qor {
namespace {

int g_rows = 30000;
constexpr int kUpdates = 1000000;

// Best seconds of each figure, for the summary.
std::map<std::string, double> g_best;

void keep_best(const std::string& name, double seconds) {
  auto it = g_best.find(name);
  if (it == g_best.end() || seconds < it->second) g_best[name] = seconds;
}

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-store-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    path_ = buf.data();
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file() const { return path_ + "/" + kActivityFile; }

 private:
  std::string path_;
};

std::unique_ptr<TableStore> open_store(const std::string& path) {
  auto store = make_sqlite_store();
  store->open_table(path, kActivityTableName, activity_layout());
  store->create_index(kActivityIndexName, true, "name");
  store->set_index(kActivityIndexName);
  return store;
}

std::string user_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Caller Number %06d", i);
  return buf;
}

void fill_table(const std::string& path, int rows) {
  auto store = open_store(path);
  for (int i = 0; i < rows; ++i) store->insert_record(new_activity_image(user_name(i)).data());
  store->close_table();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_UpdateCurrentRow(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    auto store = open_store(dir.file());
    ActivityImage image = new_activity_image("Ann Lee");
    store->insert_record(image.data());
    store->seek_equal(name_key("Ann Lee"));
    store->retrieve_record(image.data());
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kUpdates; ++i) {
      set_image_int32(image, kTotlmsgsOffset, i);
      set_image_int32(image, kUncrmsgsOffset, i);
      store->update_record(image.data());
    }
    keep_best("update", seconds_since(start));
    auto close_start = std::chrono::steady_clock::now();
    store->close_table();
    keep_best("update_close", seconds_since(close_start));
  }
}
BENCHMARK(BM_UpdateCurrentRow)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_UpdateInMemory(benchmark::State& state) {
  for (auto _ : state) {
    ActivityImage image = new_activity_image("Ann Lee");
    ActivityImage row{};
    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kUpdates; ++i) {
      set_image_int32(image, kTotlmsgsOffset, i);
      set_image_int32(image, kUncrmsgsOffset, i);
      std::memcpy(row.data(), image.data(), kActivityImageSize);
      benchmark::DoNotOptimize(row);
      benchmark::ClobberMemory();
    }
    keep_best("update_memory", seconds_since(start));
  }
}
BENCHMARK(BM_UpdateInMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Times `body` on a store opened over a table of `rows` rows (made outside
// the timing): "<name>_memory" while the changes are in the copy, "<name>"
// with the close that writes them.
template <typename Body>
void time_on_table(benchmark::State& state, const std::string& name, int rows, Body body) {
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    if (rows > 0) fill_table(dir.file(), rows);
    auto store = open_store(dir.file());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    body(*store);
    keep_best(name + "_memory", seconds_since(start));
    store->close_table();
    keep_best(name, seconds_since(start));
  }
}

void BM_SeekRetrieveUpdate(benchmark::State& state) {
  std::vector<int> order(static_cast<size_t>(g_rows));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  time_on_table(state, "seek", g_rows, [&](TableStore& store) {
    ActivityImage image;
    for (int i : order) {
      store.seek_equal(name_key(user_name(i)));
      store.retrieve_record(image.data());
      set_image_int32(image, kCrmsgsOffset, 5);
      image[kFlagOffset] = ' ';
      store.update_record(image.data());
    }
  });
}
BENCHMARK(BM_SeekRetrieveUpdate)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_WalkSettingFlags(benchmark::State& state) {
  time_on_table(state, "walk_flags", g_rows, [](TableStore& store) {
    ActivityImage image;
    store.move_first();
    store.move_previous();
    for (store.move_next(); !store.at_end(); store.move_next()) {
      store.retrieve_record(image.data());
      // New rows hold " ": "*" makes every update a change.
      image[kFlagOffset] = '*';
      store.update_record(image.data());
    }
  });
}
BENCHMARK(BM_WalkSettingFlags)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The same marks set by one set_column_all call.
void BM_SetColumnAll(benchmark::State& state) {
  time_on_table(state, "set_all", g_rows,
                [](TableStore& store) { store.set_column_all("FLAG", "*"); });
}
BENCHMARK(BM_SetColumnAll)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The open of a table of g_rows rows: the rows read in one statement and
// indexed.
void BM_Open(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    fill_table(dir.file(), g_rows);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto store = open_store(dir.file());
    keep_best("open", seconds_since(start));
    state.PauseTiming();
    store->close_table();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_WalkDeletingHalf(benchmark::State& state) {
  int deleted = 0;
  time_on_table(state, "walk_delete", g_rows, [&](TableStore& store) {
    ActivityImage image;
    bool drop = false;
    deleted = 0;
    store.move_first();
    store.move_previous();
    for (store.move_next(); !store.at_end(); store.move_next()) {
      store.retrieve_record(image.data());
      drop = !drop;
      if (drop) {
        store.delete_record();
        store.move_previous();
        ++deleted;
      }
    }
  });
  if (deleted != g_rows / 2 + g_rows % 2) state.SkipWithError("wrong number of deletions");
}
BENCHMARK(BM_WalkDeletingHalf)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// `in_one_call`: the rows go in by one insert_records call, as the first
// pass writes the new rows of a new table.
void inserts(benchmark::State& state, bool in_one_call) {
  std::vector<ActivityImage> images;
  for (int i = 0; i < g_rows; ++i)
    images.push_back(new_activity_image(user_name(i * 7919 % g_rows)));
  time_on_table(state, in_one_call ? "insert_many" : "insert", 0, [&](TableStore& store) {
    if (in_one_call) {
      store.insert_records(images[0].data(), images.size(), sizeof(ActivityImage));
    } else {
      for (const ActivityImage& image : images) store.insert_record(image.data());
    }
  });
}
void BM_Inserts(benchmark::State& state) { inserts(state, false); }
BENCHMARK(BM_Inserts)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
void BM_InsertRecords(benchmark::State& state) { inserts(state, true); }
BENCHMARK(BM_InsertRecords)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void print_summary() {
  auto best = [](const char* name) { return g_best.count(name) ? g_best[name] : 0.0; };
  std::printf("\nStore figures (best of the repetitions):\n");
  double upd = best("update"), mem = best("update_memory");
  std::printf(
      "  %d update_record on one current row: %.1f ms, %.2f ns each"
      " (then close_table %.1f ms)\n",
      kUpdates, upd * 1e3, upd * 1e9 / kUpdates, best("update_close") * 1e3);
  std::printf("  the same writes into memory:            %.1f ms, %.2f ns each\n", mem * 1e3,
              mem * 1e9 / kUpdates);
  if (mem > 0) std::printf("  ratio store / memory: %.1f\n", upd / mem);
  // Each figure whole (with the close that commits and syncs) and its
  // in-memory part (up to the close).
  auto row = [&](const char* what, const char* name, const std::string& memory) {
    std::printf("  %-44s %7.1f ms, %5.2f us each; in memory %6.2f ms, %6.3f us each\n", what,
                best(name) * 1e3, best(name) * 1e6 / g_rows, best(memory.c_str()) * 1e3,
                best(memory.c_str()) * 1e6 / g_rows);
  };
  char label[64];
  std::snprintf(label, sizeof label, "%d seek + retrieve + update (random):", g_rows);
  row(label, "seek", "seek_memory");
  std::snprintf(label, sizeof label, "walk of %d rows setting FLAG:", g_rows);
  row(label, "walk_flags", "walk_flags_memory");
  std::snprintf(label, sizeof label, "set_column_all FLAG on %d rows:", g_rows);
  row(label, "set_all", "set_all_memory");
  if (best("set_all_memory") > 0)
    std::printf("  ratio walk / set_column_all, in memory: %.0f\n",
                best("walk_flags_memory") / best("set_all_memory"));
  std::snprintf(label, sizeof label, "walk of %d rows deleting half:", g_rows);
  row(label, "walk_delete", "walk_delete_memory");
  std::snprintf(label, sizeof label, "%d inserts:", g_rows);
  row(label, "insert", "insert_memory");
  std::snprintf(label, sizeof label, "%d rows by one insert_records:", g_rows);
  row(label, "insert_many", "insert_many_memory");
  if (best("insert_many_memory") > 0)
    std::printf("  ratio one by one / in one call, in memory: %.2f\n",
                best("insert_memory") / best("insert_many_memory"));
  std::printf("  open of a table of %d rows:                  %7.1f ms, %5.2f us a row\n", g_rows,
              best("open") * 1e3, best("open") * 1e6 / g_rows);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("  peak memory of the process: %.1f MB (tables of up to %d rows held whole)\n",
              usage.ru_maxrss / 1024.0, g_rows);
}

}  // namespace
}  // namespace qor

int main(int argc, char** argv) {
  qor::bench::run_benchmarks(argc, argv, qor::g_rows);
  qor::print_summary();
  return 0;
}

// What finding a file as DOS does costs, on a real directory:
//   - the existence test and the resolution of a name spelt as the file
//     system spells it, against one bare stat (the cost before names were
//     resolved: a name that exists exactly must stay at about one stat);
//   - the same name written in another letter case, which reads the
//     directory, in directories of 10 and of 1,000 entries.
// A summary with the ratios is printed after Google Benchmark's own table.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fileutil/file_exists.h"
#include "fileutil/names.h"

namespace {

std::map<std::string, double> g_ns;

// A directory with CALLER1 and `others` more files; current directory.
class Board {
 public:
  explicit Board(int others) {
    char pattern[] = "/tmp/qor-names-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    for (int i = 0; i < others; ++i) touch("NODE" + std::to_string(i) + ".LOG");
    touch("CALLER1");
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~Board() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

 private:
  void touch(const std::string& name) {
    std::FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
    if (f) std::fclose(f);
  }
  std::string dir_;
  std::filesystem::path old_;
};

template <typename Body>
void run(benchmark::State& state, int others, Body body) {
  Board board(others);
  for (auto _ : state) body();
}

void BM_BareStat(benchmark::State& state) {
  run(state, 10, [] {
    struct stat st;
    benchmark::DoNotOptimize(::stat("CALLER1", &st));
  });
}
BENCHMARK(BM_BareStat);

void BM_ExistsExact(benchmark::State& state) {
  run(state, 10, [] { benchmark::DoNotOptimize(qor::file_exists("CALLER1")); });
}
BENCHMARK(BM_ExistsExact);

void BM_ResolveExact(benchmark::State& state) {
  run(state, 10, [] { benchmark::DoNotOptimize(qor::resolve_path("CALLER1")); });
}
BENCHMARK(BM_ResolveExact);

void BM_ResolveByCase(benchmark::State& state) {
  run(state, static_cast<int>(state.range(0)),
      [] { benchmark::DoNotOptimize(qor::resolve_path("caller1")); });
}
BENCHMARK(BM_ResolveByCase)->Arg(10)->Arg(1000);

// Google Benchmark's own reporter, keeping each run's time per iteration.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) g_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double stat_ns = g_ns["BM_BareStat"];
  if (stat_ns > 0) {
    std::printf("\nexistence test of an exact name: %.0f ns = %.2fx a bare stat (%.0f ns)\n",
                g_ns["BM_ExistsExact"], g_ns["BM_ExistsExact"] / stat_ns, stat_ns);
    std::printf("resolution of an exact name:     %.0f ns = %.2fx a bare stat\n",
                g_ns["BM_ResolveExact"], g_ns["BM_ResolveExact"] / stat_ns);
    std::printf("resolution by case, 10 entries:  %.0f ns; 1,000 entries: %.0f ns\n",
                g_ns["BM_ResolveByCase/10"], g_ns["BM_ResolveByCase/1000"]);
  }
  benchmark::Shutdown();
  return 0;
}

// The main() of the store benchmarks: Google Benchmark's own flags, and
// --rows=N for the number of rows of their tables.
#ifndef QOR_BENCH_ROWS_MAIN_H_
#define QOR_BENCH_ROWS_MAIN_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qor::bench {

// Takes --rows=N into `rows`, then runs every benchmark registered.
inline void run_benchmarks(int argc, char** argv, int& rows) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0)
      rows = std::max(1, std::atoi(argv[i] + 7));
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace qor::bench

#endif  // QOR_BENCH_ROWS_MAIN_H_

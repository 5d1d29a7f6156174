// The first pass over a large board against grep over the same logs.
//
// Builds 8 nodes' caller logs of 25 MB each (bench/board_gen.h), 50 scan and
// 50 skip texts and 5,000 callers, then times in the same run
//   grep -c -i -F -f scan-texts.txt CALLER1 ... CALLER8
// and the first pass (in a child process of its own, on the SQLite store,
// its echoes on a console with no display), and prints the ratio of the two
// times and the pass's peak memory. The best of --runs runs counts for each.
// Then the search micro-benchmarks of Google Benchmark run.
//
// Flags: --log-mb=N (per node), --nodes=N, --runs=N, --dir=PATH (build the
// board there and keep it; an existing board there is reused), --store=map
// (an in-memory stand-in instead of SQLite), --no-board.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "board_gen.h"
#include "config/config.h"
#include "console/console.h"
#include "base/error.h"
#include "logpass/caller_log_pass.h"
#include "logpass/search.h"

namespace qor {
namespace {

// Stands in for the SQLite store while it cannot be made: the same cursor
// rules for the operations the first pass uses.
class MapStore : public TableStore {
 public:
  void open_table(const std::string&, const std::string&, const Layout&) override {}
  void create_index(const std::string&, bool, const std::string&) override {}
  void set_index(const std::string&) override {}
  void seek_equal(std::string_view key) override {
    auto it = rows_.find(fold(key));
    current_ = it == rows_.end() ? nullptr : &it->second;
  }
  void insert_record(const uint8_t* image) override {
    ActivityImage img;
    std::memcpy(img.data(), image, img.size());
    rows_.emplace(fold(image_name(img)), img);
    current_ = nullptr;
  }
  void retrieve_record(uint8_t* image) override {
    if (!current_) throw QorError(ErrorCode::kNoCurrentRecord);
    std::memcpy(image, current_->data(), current_->size());
  }
  void update_record(const uint8_t* image) override {
    if (!current_) throw QorError(ErrorCode::kNoCurrentRecord);
    std::memcpy(current_->data(), image, current_->size());
  }
  void delete_record() override { throw QorError(ErrorCode::kIllegalFunctionCall); }
  void move_first() override {
    walk_ = rows_.begin();
    current_ = walk_ == rows_.end() ? nullptr : &walk_->second;
  }
  void move_next() override {
    if (walk_ != rows_.end()) ++walk_;
    current_ = walk_ == rows_.end() ? nullptr : &walk_->second;
  }
  void move_previous() override { move_first(); }  // enough for a walk from the top
  bool at_end() const override { return current_ == nullptr; }
  void close_table() override {}

 private:
  static std::string fold(std::string_view key) {
    std::string k(key.substr(0, kNameWidth));
    while (!k.empty() && k.back() == ' ') k.pop_back();
    for (char& c : k) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return k;
  }
  std::map<std::string, ActivityImage> rows_;
  std::map<std::string, ActivityImage>::iterator walk_ = rows_.end();
  ActivityImage* current_ = nullptr;
};

struct Options {
  double log_mb = 25;
  int nodes = 8;
  int runs = 3;
  std::string dir;
  bool board = true;
  bool map_store = false;  // --store=map: the in-memory stand-in
};

bench::BoardSpec board_spec(const Options& options) {
  bench::BoardSpec spec;
  spec.nodes = options.nodes;
  spec.log_bytes = static_cast<size_t>(options.log_mb * 1024 * 1024);
  return spec;
}

Config board_config(const bench::BoardSpec& spec, const bench::BoardTexts& texts) {
  Config config;
  config.log_path = "CALLER";
  config.node_count_text = std::to_string(spec.nodes);
  config.scan_strings = texts.scan_strings;
  config.skip_conferences = texts.skip_conferences;
  return config;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The child: one first pass in `dir` on a fresh table. Prints its time, the
// store used, the rows and the events counted.
int child_pass(const Options& options, const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) return 2;
  std::remove(kActivityFile);
  const bench::BoardSpec spec = board_spec(options);
  const bench::BoardTexts texts = bench::make_board_texts(spec);
  const Config config = board_config(spec, texts);
  std::unique_ptr<TableStore> store;
  const char* kind = "sqlite";
  try {
    if (options.map_store) throw QorError(ErrorCode::kIllegalFunctionCall);
    store = make_sqlite_store();
  } catch (const QorError&) {
    store = std::make_unique<MapStore>();
    kind = options.map_store ? "in-memory stand-in" : "in-memory stand-in (no SQLite store)";
  }
  NullDisplay display;
  NullKeyboard keyboard;
  Console console(display, keyboard);
  auto start = std::chrono::steady_clock::now();
  open_activity_table(console, *store);
  run_caller_log_pass(config, static_cast<int16_t>(spec.nodes), *store, console);
  double pass_seconds = seconds_since(start);
  long rows = 0;
  long long events = 0;
  store->move_first();
  for (; !store->at_end(); store->move_next()) {
    ActivityImage image;
    store->retrieve_record(image.data());
    ++rows;
    events += image_int32(image, kTotlmsgsOffset);
  }
  store->close_table();
  std::printf("%.6f %ld %lld %s\n", pass_seconds, rows, events, kind);
  return 0;
}

struct ChildResult {
  std::string out;
  long max_rss_kb = 0;
  double wall = 0;
  int status = -1;
};

// Runs argv with its standard output caught; rusage of that child alone.
ChildResult run_child(const std::vector<std::string>& args) {
  ChildResult result;
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  struct rusage usage;
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  result.wall = seconds_since(start);
  result.max_rss_kb = usage.ru_maxrss;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find the benchmark's own file");
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> log_names(const bench::BoardSpec& spec) {
  std::vector<std::string> names;
  for (int node = 1; node <= spec.nodes; ++node) names.push_back("CALLER" + std::to_string(node));
  return names;
}

// Builds the board in `dir` unless a board of the same size is there.
void build_board(const std::string& dir, const bench::BoardSpec& spec,
                 const bench::BoardTexts& texts) {
  std::filesystem::create_directories(dir);
  std::string scan_file;
  for (const std::string& s : texts.scan_strings) scan_file += s + "\n";
  FILE* f = std::fopen((dir + "/scan-texts.txt").c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write scan-texts.txt");
  std::fwrite(scan_file.data(), 1, scan_file.size(), f);
  std::fclose(f);
  for (const std::string& name : log_names(spec)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= spec.log_bytes &&
        static_cast<size_t>(st.st_size) < spec.log_bytes + (size_t{2} << 20)) {
      continue;
    }
    const int node = std::atoi(name.c_str() + 6);
    bench::write_caller_log(path, node, texts, spec);
  }
}

// Reads every log once so that both contenders start from the page cache.
void warm_cache(const std::string& dir, const bench::BoardSpec& spec) {
  std::vector<char> buf(1 << 20);
  for (const std::string& name : log_names(spec)) {
    int fd = ::open((dir + "/" + name).c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

void compare_with_grep(const Options& options) {
  const bench::BoardSpec spec = board_spec(options);
  const bench::BoardTexts texts = bench::make_board_texts(spec);
  std::string dir = options.dir;
  bool temporary = dir.empty();
  if (temporary) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
  }
  auto gen_start = std::chrono::steady_clock::now();
  build_board(dir, spec, texts);
  warm_cache(dir, spec);
  double total_mb = 0;
  for (const std::string& name : log_names(spec)) {
    total_mb += static_cast<double>(std::filesystem::file_size(dir + "/" + name)) / (1 << 20);
  }
  std::printf("board: %d nodes, %.1f MB of logs, %zu scan texts, %zu skip texts, %zu callers "
              "(%s, ready in %.1f s)\n",
              spec.nodes, total_mb, texts.scan_strings.size(), texts.skip_conferences.size(),
              texts.callers.size(), dir.c_str(), seconds_since(gen_start));

  std::vector<std::string> grep_args = {"grep", "-c", "-i", "-F", "-f", dir + "/scan-texts.txt"};
  for (const std::string& name : log_names(spec)) grep_args.push_back(dir + "/" + name);
  double grep_best = 1e300;
  long long grep_lines = 0;
  for (int run = 0; run < options.runs; ++run) {
    ChildResult r = run_child(grep_args);
    grep_best = std::min(grep_best, r.wall);
    grep_lines = 0;
    for (size_t pos = 0; (pos = r.out.find(':', pos)) != std::string::npos; ++pos) {
      grep_lines += std::atoll(r.out.c_str() + pos + 1);
    }
  }

  const std::vector<std::string> pass_args = {self_path(), "--child-pass=" + dir,
                                              "--log-mb=" + std::to_string(options.log_mb),
                                              "--nodes=" + std::to_string(options.nodes),
                                              options.map_store ? "--store=map" : "--store=sqlite"};
  double pass_best = 1e300;
  double pass_wall_best = 1e300;
  long rss_kb = 0;
  std::string pass_out;
  for (int run = 0; run < options.runs; ++run) {
    ChildResult r = run_child(pass_args);
    if (r.status != 0) throw std::runtime_error("the first pass failed: " + r.out);
    pass_best = std::min(pass_best, std::atof(r.out.c_str()));
    pass_wall_best = std::min(pass_wall_best, r.wall);
    rss_kb = std::max(rss_kb, r.max_rss_kb);
    pass_out = r.out;
  }
  double secs = 0;
  long rows = 0;
  long long events = 0;
  char kind[256] = "";
  std::sscanf(pass_out.c_str(), "%lf %ld %lld %255[^\n]", &secs, &rows, &events, kind);

  std::printf("grep -c -i -F -f: %.3f s (%lld matching lines)\n", grep_best, grep_lines);
  std::printf("first pass:       %.3f s (whole child %.3f s; %ld rows, %lld events counted; "
              "store: %s)\n",
              pass_best, pass_wall_best, rows, events, kind);
  std::printf("ratio first pass / grep: %.2f (target at most 2.00)\n", pass_best / grep_best);
  std::printf("first pass peak memory: %.1f MB (target under 32 MB)\n", rss_kb / 1024.0);
  std::fflush(stdout);
  if (temporary) std::filesystem::remove_all(dir);
}

// --- Micro-benchmarks of the searches -------------------------------------

std::vector<std::string> sample_event_lines(const bench::BoardTexts& texts) {
  bench::BoardRandom rng(99);
  std::string log;
  while (log.size() < 200000) bench::append_session(log, 1, texts, rng);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find("\r\n", pos);
    std::string line = log.substr(pos, end - pos);
    if (line.compare(0, 5, "     ") == 0) lines.push_back(line);
    pos = end + 2;
  }
  return lines;
}

void BM_ScanTextsOneByOne(benchmark::State& state) {
  const bench::BoardTexts texts = bench::make_board_texts(bench::BoardSpec{});
  const std::vector<std::string> lines = sample_event_lines(texts);
  size_t bytes = 0;
  for (auto _ : state) {
    int found = 0;
    for (const std::string& line : lines) {
      for (const std::string& scan : texts.scan_strings) {
        if (search_text_nocase(1, line, scan) != 0) {
          ++found;
          break;
        }
      }
      bytes += line.size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ScanTextsOneByOne);

void BM_ScanTextsAsPatternSet(benchmark::State& state) {
  const bench::BoardTexts texts = bench::make_board_texts(bench::BoardSpec{});
  const std::vector<std::string> lines = sample_event_lines(texts);
  const PatternSet set(texts.scan_strings);
  size_t bytes = 0;
  for (auto _ : state) {
    int found = 0;
    for (const std::string& line : lines) {
      found += set.found_in(line);
      bytes += line.size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ScanTextsAsPatternSet);

// What the event rule asks of every event line: the scan texts, then the
// skip texts of the lines that hold one.
void BM_EventTextsAsPatternSets(benchmark::State& state) {
  const bench::BoardTexts texts = bench::make_board_texts(bench::BoardSpec{});
  const std::vector<std::string> lines = sample_event_lines(texts);
  const PatternSet scan(texts.scan_strings);
  const PatternSet skip(texts.skip_conferences);
  size_t bytes = 0;
  for (auto _ : state) {
    int counted = 0;
    for (const std::string& line : lines) {
      counted += scan.found_in(line) && !skip.found_in(line);
      bytes += line.size();
    }
    benchmark::DoNotOptimize(counted);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_EventTextsAsPatternSets);

void BM_SkipTextsAsPatternSet(benchmark::State& state) {
  const bench::BoardTexts texts = bench::make_board_texts(bench::BoardSpec{});
  const PatternSet scan(texts.scan_strings);
  std::vector<std::string> lines;
  for (const std::string& line : sample_event_lines(texts)) {
    if (scan.found_in(line)) lines.push_back(line);
  }
  const PatternSet skip(texts.skip_conferences);
  size_t bytes = 0;
  for (auto _ : state) {
    int found = 0;
    for (const std::string& line : lines) {
      found += skip.found_in(line);
      bytes += line.size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_SkipTextsAsPatternSet);

void BM_SearchTextMarker(benchmark::State& state) {
  const std::string line = "ANN LEE SOMEWHERE IN A LONG LINE (TOWN, ST) 10:00 (1) ANN LEE (X)";
  for (auto _ : state) benchmark::DoNotOptimize(search_text(1, line, "(1)"));
}
BENCHMARK(BM_SearchTextMarker);

bool take_flag(const char* arg, const char* name, std::string& value) {
  size_t len = std::strlen(name);
  if (std::strncmp(arg, name, len) != 0 || arg[len] != '=') return false;
  value = arg + len + 1;
  return true;
}

}  // namespace
}  // namespace qor

int main(int argc, char** argv) {
  qor::Options options;
  std::string child_dir;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (qor::take_flag(argv[i], "--child-pass", v)) {
      child_dir = v;
    } else if (qor::take_flag(argv[i], "--log-mb", v)) {
      options.log_mb = std::atof(v.c_str());
    } else if (qor::take_flag(argv[i], "--nodes", v)) {
      options.nodes = std::atoi(v.c_str());
    } else if (qor::take_flag(argv[i], "--runs", v)) {
      options.runs = std::max(1, std::atoi(v.c_str()));
    } else if (qor::take_flag(argv[i], "--dir", v)) {
      options.dir = v;
    } else if (qor::take_flag(argv[i], "--store", v)) {
      options.map_store = v == "map";
    } else if (std::strcmp(argv[i], "--no-board") == 0) {
      options.board = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  try {
    if (!child_dir.empty()) return qor::child_pass(options, child_dir);
    if (options.board) qor::compare_with_grep(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "first_pass_bench: %s\n", e.what());
    return 1;
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

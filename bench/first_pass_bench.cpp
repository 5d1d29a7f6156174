// The first pass over a large board against grep, rg and a bare line split
// over the same logs.
//
// Builds two boards (tests/support/board_gen.h), each 8 nodes' caller logs of 25 MB,
// 50 scan and 50 skip texts, one with 5,000 callers and one with 30,000,
// then times on each, in the same run:
//   grep -c -i -F -f scan-texts.txt CALLER1 ... CALLER8     on one core
//   rg -c -i -f scan-regexes.txt ...  ("?" as "."), -j1 on one core and on
//                                      all cores (skipped without rg)
//   a memchr split of the logs into lines, one core and all cores
//   the first pass on 1, 2, 4 and all cores (in a child process of its own,
//                                      on the SQLite store, its echoes on a
//                                      console with no display)
// with the peak memory of each child, and prints the ratios of the targets.
// Output of grep and rg goes to a file: GNU grep stops at the first match
// when its output is /dev/null. Runs on fewer cores are pinned with
// taskset. The best of --runs runs counts for each. Then the search
// micro-benchmarks of Google Benchmark run.
//
// Flags: --log-mb=N (per node), --nodes=N, --runs=N, --callers=N (one board
// of N callers), --dir=PATH (build the boards there and keep them; boards
// there are reused), --store=map (an in-memory stand-in instead of SQLite),
// --no-board.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "base/allocator.h"
#include "base/error.h"
#include "base/int16.h"
#include "config/config.h"
#include "console/console.h"
#include "logpass/caller_log_pass.h"
#include "logpass/pattern_prefilter.h"
#include "logpass/search.h"
#include "support/board_gen.h"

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
  void set_column_all(const std::string&, std::string_view) override {
    throw QorError(ErrorCode::kIllegalFunctionCall);
  }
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
  std::vector<int> callers = {5000, 30000};
};

bench::BoardSpec board_spec(const Options& options) {
  bench::BoardSpec spec;
  spec.nodes = options.nodes;
  spec.log_bytes = static_cast<size_t>(options.log_mb * 1024 * 1024);
  return spec;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The child: one first pass in `dir` on a fresh table. Prints its time, the
// store used, the rows and the events counted.
// The child: one first pass over the board in `dir` (its "qor.cfg" and its
// logs) on a fresh table in `dir`/first-pass-work. Prints its time, the rows
// and the events counted, and the store used.
int child_pass(const Options& options, const std::string& dir) {
  NullDisplay display;
  NullKeyboard keyboard;
  Console console(display, keyboard);
  if (::chdir(dir.c_str()) != 0) return 2;
  std::optional<Config> read = read_configuration(console);
  if (!read) return 3;
  Config config = *read;
  const int16_t nodes = round_to_int16(text_to_number(config.node_count_text));
  config.log_path = std::filesystem::absolute(config.log_path).string();
  std::filesystem::create_directories("first-pass-work");
  if (::chdir("first-pass-work") != 0) return 2;
  std::remove(kActivityFile);
  std::unique_ptr<TableStore> store;
  const char* kind = "sqlite";
  try {
    if (options.map_store) throw QorError(ErrorCode::kIllegalFunctionCall);
    store = make_sqlite_store();
  } catch (const QorError&) {
    store = std::make_unique<MapStore>();
    kind = options.map_store ? "in-memory stand-in" : "in-memory stand-in (no SQLite store)";
  }
  auto start = std::chrono::steady_clock::now();
  open_activity_table(console, *store);
  // As in a run: the pass's changes held until it completes, then committed
  // (the commit is not part of the pass's time).
  store->hold_changes();
  run_caller_log_pass(config, nodes, *store, console);
  double pass_seconds = seconds_since(start);
  store->commit_changes();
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

std::string bench_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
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
  FILE* f = std::fopen((dir + "/scan.txt").c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write scan.txt");
  std::fwrite(scan_file.data(), 1, scan_file.size(), f);
  std::fclose(f);
  const std::string cfg = bench::board_config_text("CALLER", spec, texts, "USERS", "");
  f = std::fopen((dir + "/qor.cfg").c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write qor.cfg");
  std::fwrite(cfg.data(), 1, cfg.size(), f);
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

// The scan texts as regular expressions for rg: "?" any one byte, every
// other byte literal.
std::string as_regex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '?') {
      out += '.';
    } else if (std::strchr("\\.+*()[]{}|^$#&-~", c) != nullptr) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

bool have_program(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// `args` on the first `cores` cores (0: unpinned); best wall time of `runs`.
struct Timed {
  double seconds = 1e300;
  long rss_kb = 0;
  std::string out;
};

Timed time_child(std::vector<std::string> args, int cores, int runs) {
  // The first pass children report their own time on the first line; the
  // best run is the one with the least of it.
  if (cores > 0) {
    args.insert(args.begin(),
                {"taskset", "-c", cores == 1 ? "0" : "0-" + std::to_string(cores - 1)});
  }
  Timed best;
  for (int run = 0; run < runs; ++run) {
    ChildResult r = run_child(args);
    if (r.status != 0) throw std::runtime_error(args[0] + " failed: " + r.out);
    best.rss_kb = std::max(best.rss_kb, r.max_rss_kb);
    const bool reports_time = args.back().rfind("--store=", 0) == 0;
    const double seconds = reports_time ? std::atof(r.out.c_str()) : r.wall;
    if (seconds < best.seconds || best.out.empty()) {
      best.seconds = reports_time ? r.wall : seconds;
      best.out = r.out;
    }
  }
  return best;
}

long long sum_of_counts(const std::string& out) {
  long long sum = 0;
  for (size_t pos = 0; (pos = out.find(':', pos)) != std::string::npos; ++pos) {
    sum += std::atoll(out.c_str() + pos + 1);
  }
  return sum;
}

void print_line(const char* what, const Timed& t, const std::string& extra = "") {
  std::printf("  %-34s %8.3f s  peak %6.1f MB%s\n", what, t.seconds, t.rss_kb / 1024.0,
              extra.c_str());
}

// One board: the first pass on 1, 2, 4 and all cores against grep, rg and
// a bare memchr split of the same logs.
// The board in `dir`: its logs CALLER1.., "qor.cfg" and "scan.txt".
struct BoardFiles {
  std::string dir;
  std::vector<std::string> logs;
  std::vector<std::string> scan_texts;
  int nodes = 0;
};

BoardFiles board_files(const std::string& dir) {
  BoardFiles board;
  board.dir = std::filesystem::absolute(dir).string();
  for (int node = 1;; ++node) {
    const std::string log = board.dir + "/CALLER" + std::to_string(node);
    if (!std::filesystem::exists(log)) break;
    board.logs.push_back(log);
    board.nodes = node;
  }
  FILE* f = std::fopen((board.dir + "/scan.txt").c_str(), "rb");
  if (!f) throw std::runtime_error("no scan.txt in " + dir);
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    board.scan_texts.push_back(text);
  }
  std::fclose(f);
  return board;
}

// One board: the first pass on 1, 2, 4 and all cores against grep, rg and
// a bare memchr split of the same logs.
void compare_on_board(const Options& options, const std::string& board_dir) {
  const BoardFiles board = board_files(board_dir);
  const std::string dir = board.dir;
  std::string regexes;
  for (const std::string& s : board.scan_texts) regexes += as_regex(s) + "\n";
  {
    FILE* f = std::fopen((dir + "/scan-regexes.txt").c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write scan-regexes.txt");
    std::fwrite(regexes.data(), 1, regexes.size(), f);
    std::fclose(f);
  }
  std::vector<char> buf(1 << 20);
  double total_mb = 0;
  for (const std::string& log : board.logs) {
    total_mb += static_cast<double>(std::filesystem::file_size(log)) / (1 << 20);
    int fd = ::open(log.c_str(), O_RDONLY);  // into the page cache for every contender
    while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  const std::vector<std::string>& logs = board.logs;
  const int all = usable_cores();
  std::printf("board %s: %d nodes, %.1f MB of logs, %zu scan texts, %d cores\n", dir.c_str(),
              board.nodes, total_mb, board.scan_texts.size(), all);

  const std::string sink = dir + "/bench-output.txt";
  auto shell = [&](const std::string& command) {
    return std::vector<std::string>{
        "sh", "-c", command + " > " + bench_quote(sink) + "; cat " + bench_quote(sink)};
  };
  std::string log_args;
  for (const std::string& l : logs) log_args += " " + bench_quote(l);

  const Timed grep = time_child(
      shell("grep -c -i -F -f " + bench_quote(dir + "/scan.txt") + log_args), 1, options.runs);
  print_line("grep -c -i -F -f, 1 core", grep,
             "  (" + std::to_string(sum_of_counts(grep.out)) + " lines)");
  const bool rg = have_program("rg");
  Timed rg_one, rg_all;
  if (rg) {
    const std::string rg_command =
        "rg -c -i --no-config -f " + bench_quote(dir + "/scan-regexes.txt") + log_args;
    rg_one = time_child(shell(rg_command + " -j1"), 1, options.runs);
    print_line("rg -c -i -j1, 1 core", rg_one,
               "  (" + std::to_string(sum_of_counts(rg_one.out)) + " lines)");
    rg_all = time_child(shell(rg_command), 0, options.runs);
    print_line(("rg -c -i, all " + std::to_string(all) + " cores").c_str(), rg_all);
  } else {
    std::printf("  rg: not installed (apt-get install ripgrep), its lines skipped\n");
  }
  const std::vector<std::string> split_one = {
      self_path(), "--child-split=" + dir, "--nodes=" + std::to_string(board.nodes), "--threads=1"};
  print_line("memchr split into lines, 1 core", time_child(split_one, 1, options.runs));
  std::vector<std::string> split_all = split_one;
  split_all.back() = "--threads=" + std::to_string(all);
  print_line(("memchr split, all " + std::to_string(all) + " cores").c_str(),
             time_child(split_all, 0, options.runs));

  std::map<int, Timed> pass;
  std::vector<int> core_counts = {1, 2, 4, all};
  core_counts.erase(
      std::remove_if(core_counts.begin(), core_counts.end(), [&](int c) { return c > all; }),
      core_counts.end());
  core_counts.erase(std::unique(core_counts.begin(), core_counts.end()), core_counts.end());
  for (int cores : core_counts) {
    const std::vector<std::string> args = {self_path(), "--child-pass=" + dir,
                                           options.map_store ? "--store=map" : "--store=sqlite"};
    pass[cores] = time_child(args, cores == all ? 0 : cores, options.runs);
    long rows = 0;
    long long events = 0;
    double secs = 0;
    std::sscanf(pass[cores].out.c_str(), "%lf %ld %lld", &secs, &rows, &events);
    // The pass itself, as the child timed it: no process start, no close.
    pass[cores].seconds = secs;
    print_line(("first pass, " + std::to_string(cores) + " core" + (cores > 1 ? "s" : "")).c_str(),
               pass[cores],
               "  (" + std::to_string(rows) + " rows, " + std::to_string(events) + " events)");
  }
  std::printf("  ratio first pass 1 core / grep 1 core: %.2f (target at most 0.60)\n",
              pass[1].seconds / grep.seconds);
  if (rg) {
    std::printf("  ratio first pass all cores / rg all cores: %.2f (target at most 0.80)\n",
                pass[all].seconds / rg_all.seconds);
    std::printf("  ratio first pass 1 core / rg -j1 1 core: %.2f\n",
                pass[1].seconds / rg_one.seconds);
  }
  std::printf("  first pass peak memory, all cores: %.1f MB (target under 32 MB)\n",
              pass[all].rss_kb / 1024.0);
  std::fflush(stdout);
}

// A board of `callers` made in `dir`/callers-N (kept there and reused), or in
// a temporary directory removed afterwards.
void compare_on_made_board(const Options& options, int callers) {
  bench::BoardSpec spec = board_spec(options);
  spec.callers = callers;
  const bench::BoardTexts texts = bench::make_board_texts(spec);
  std::string base = options.dir;
  const bool temporary = base.empty();
  if (temporary) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qor-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    base = tmpl;
  }
  const std::string dir = base + "/callers-" + std::to_string(callers);
  build_board(dir, spec, texts);
  compare_on_board(options, dir);
  if (temporary) std::filesystem::remove_all(base);
}

// The child of the memchr split: every log read in 64 KB blocks and its
// carriage returns found one after another, one thread per log.
int child_split(const Options& options, const std::string& dir, int threads) {
  std::atomic<size_t> next{0};
  std::atomic<long long> lines{0};
  const int nodes = options.nodes;
  auto work = [&] {
    std::vector<char> block(64 * 1024);
    for (size_t i; (i = next++) < static_cast<size_t>(nodes);) {
      const std::string path = dir + "/CALLER" + std::to_string(i + 1);
      int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) continue;
      long long n = 0;
      ssize_t got;
      while ((got = ::read(fd, block.data(), block.size())) > 0) {
        const char* p = block.data();
        const char* end = p + got;
        while ((p = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p))))) {
          ++n;
          ++p;
        }
      }
      ::close(fd);
      lines += n;
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  std::printf("%lld\n", lines.load());
  return 0;
}

// --- Micro-benchmarks of the searches -------------------------------------

std::vector<std::string> sample_event_lines(const bench::BoardTexts& texts) {
  test::Random rng(99);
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

// Scan texts cut to their first range(1) bytes (short keys let the shift
// search move on by little), searched with the vector prefilter on the
// unit range(0) (0: none, 1: SSSE3, 2: AVX2) as far as the processor has it.
void BM_ShortScanTexts(benchmark::State& state) {
  const bench::BoardTexts texts = bench::make_board_texts(bench::BoardSpec{});
  const std::vector<std::string> lines = sample_event_lines(texts);
  std::vector<std::string> cut;
  for (const std::string& text : texts.scan_strings) {
    cut.push_back(text.substr(0, static_cast<size_t>(state.range(1))));
  }
  VectorPrefilter::limit_level(static_cast<VectorPrefilter::Level>(state.range(0)));
  const PatternSet scan(cut);
  size_t bytes = 0;
  for (auto _ : state) {
    int found = 0;
    for (const std::string& line : lines) {
      found += scan.found_in(line);
      bytes += line.size();
    }
    benchmark::DoNotOptimize(found);
  }
  VectorPrefilter::limit_level(VectorPrefilter::Level::kAvx2);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ShortScanTexts)->ArgsProduct({{0, 1, 2}, {3, 5, 8, 12}});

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
  std::string split_dir;
  std::vector<std::string> boards;
  int threads = 1;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (qor::take_flag(argv[i], "--child-pass", v)) {
      child_dir = v;
    } else if (qor::take_flag(argv[i], "--board", v)) {
      boards.push_back(v);
    } else if (qor::take_flag(argv[i], "--child-split", v)) {
      split_dir = v;
    } else if (qor::take_flag(argv[i], "--threads", v)) {
      threads = std::max(1, std::atoi(v.c_str()));
    } else if (qor::take_flag(argv[i], "--callers", v)) {
      options.callers = {std::max(1, std::atoi(v.c_str()))};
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
    // A child times the pass with the program's own allocator settings.
    if (!child_dir.empty()) {
      qor::tune_allocator_for_the_run();
      return qor::child_pass(options, child_dir);
    }
    if (!split_dir.empty()) return qor::child_split(options, split_dir, threads);
    if (!boards.empty()) {
      for (const std::string& board : boards) qor::compare_on_board(options, board);
    } else if (options.board) {
      for (int callers : options.callers) qor::compare_on_made_board(options, callers);
    }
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

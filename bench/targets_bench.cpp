// The speed and memory targets of whole runs, each against its peer, in
// rounds: in every round each contender of a case runs once, one after the
// other, so that a slow spell of the machine falls on all of them alike.
//
//   targets_bench --boards=DIR [--qor=BINARY] [--rounds=5] [--huge]
//                 [--today=FILE] [--record=FILE] [--before=BINARY]
//
// DIR holds the boards run-bench.sh makes with make_bench_board, each with
// its pristine USERS as USERS.orig:
//   board          8 logs of 25 MB, 5,000 callers, 32,766 USERS records
//   c30000         8 logs of 25 MB, 30,000 callers, 32,766 USERS records
//   c30000-u1      8 logs of 25 MB, 30,000 callers, a USERS of one record
//   huge-1, huge-16  (with --huge) one log of 2 GB; 16 logs of 200 MB
// Every qor run starts on a fresh board (no table, pristine USERS) made
// outside the timing. grep and rg write their counts to a file: GNU grep
// stops at the first match when its output is /dev/null. "One core" pins
// the child to CPU 0 with sched_setaffinity (qor then starts one worker).
//
// Every figure is the median of the rounds with its spread (lowest to
// highest), and each ratio is of the medians. --record=FILE writes the
// medians as "name seconds" lines; --today=FILE reads such a file, and
// the 30,000-caller-and-user run is then compared with its figure there;
// --before=BINARY runs that qor beside it in the same rounds as well.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_runs.h"
#include "fileutil/users_file.h"

namespace {

namespace fs = std::filesystem;
using qor::bench::Child;
using qor::bench::Clock;
using qor::bench::fresh_board;
using qor::bench::own_cpu;
using qor::bench::run_child;
using qor::bench::Sample;
using qor::bench::seconds_since;

std::vector<std::string> logs_of(const std::string& dir) {
  std::vector<std::string> logs;
  for (int n = 1; fs::exists(dir + "/CALLER" + std::to_string(n)); ++n)
    logs.push_back("CALLER" + std::to_string(n));
  return logs;
}

// The scan texts as rg patterns: "?" stands for any byte, the rest as is.
void write_rg_patterns(const std::string& dir) {
  std::ifstream in(dir + "/scan.txt");
  std::ofstream out(dir + "/scan.rg");
  std::string line;
  while (std::getline(in, line)) {
    std::string pattern;
    for (char c : line) {
      if (c == '\r') continue;
      if (c == '?') {
        pattern += '.';
      } else {
        if (std::string("\\.^$|()[]{}*+").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
      }
    }
    out << pattern << '\n';
  }
}

bool have_rg() { return std::system("command -v rg >/dev/null 2>&1") == 0; }

// --- Statistics -----------------------------------------------------------

struct Figure {
  std::vector<Sample> samples;
  double median(double Sample::*field) const {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(s.*field);
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double low() const {
    double m = samples.empty() ? 0 : samples[0].seconds;
    for (const Sample& s : samples) m = std::min(m, s.seconds);
    return m;
  }
  double high() const {
    double m = 0;
    for (const Sample& s : samples) m = std::max(m, s.seconds);
    return m;
  }
  long peak_kb() const {
    long m = 0;
    for (const Sample& s : samples) m = std::max(m, s.peak_kb);
    return m;
  }
};

// In-process figures have no peak of their own: it is left out.
void print_figure(const std::string& name, const Figure& f) {
  std::printf("  %-44s %8.3f s  (%.3f-%.3f)  cpu %.3f s", name.c_str(), f.median(&Sample::seconds),
              f.low(), f.high(), f.median(&Sample::cpu));
  if (f.peak_kb() > 0) std::printf("  peak %.1f MB", static_cast<double>(f.peak_kb()) / 1024);
  std::printf("\n");
}

void print_ratio(const std::string& what, double a, double b, const std::string& target) {
  if (b <= 0) return;
  std::printf("  => %s: %.2f (target %s)\n", what.c_str(), a / b, target.c_str());
}

// Runs every contender once per round, in the same order each round.
std::vector<Figure> rounds(int count, const std::vector<std::function<Sample()>>& contenders) {
  std::vector<Figure> figures(contenders.size());
  for (int r = 0; r < count; ++r)
    for (size_t i = 0; i < contenders.size(); ++i) figures[i].samples.push_back(contenders[i]());
  return figures;
}

// --- Contenders -----------------------------------------------------------

struct Options {
  std::string boards;
  std::string qor = QOR_BINARY;
  int rounds = 5;
  bool huge = false;
  std::string today;
  std::string record;
  std::string before;  // another qor binary, run beside in the same rounds
};

std::function<Sample()> qor_run(const Options& o, const std::string& dir, bool one_core) {
  return [&o, dir, one_core] {
    fresh_board(dir);
    return run_child(Child{{o.qor}, dir, "/dev/null", one_core});
  };
}

// A second run of `binary` on the board: the first, on a fresh board,
// untimed. Its table is full from the start, so its peak is the highest.
std::function<Sample()> second_run(const std::string& binary, const std::string& dir) {
  return [binary, dir] {
    fresh_board(dir);
    run_child(Child{{binary}, dir});
    return run_child(Child{{binary}, dir});
  };
}

std::function<Sample()> binary_run(const std::string& binary, const std::string& dir) {
  return [binary, dir] {
    fresh_board(dir);
    return run_child(Child{{binary}, dir});
  };
}

std::function<Sample()> grep_run(const std::string& dir) {
  std::vector<std::string> argv = {"grep", "-c", "-i", "-F", "-f", "scan.txt"};
  for (const std::string& log : logs_of(dir)) argv.push_back(log);
  return [dir, argv] { return run_child(Child{argv, dir, dir + "/peer.counts", true}); };
}

std::function<Sample()> rg_run(const std::string& dir) {
  std::vector<std::string> argv = {"rg", "-c", "-i", "-f", "scan.rg"};
  for (const std::string& log : logs_of(dir)) argv.push_back(log);
  return [dir, argv] { return run_child(Child{argv, dir, dir + "/peer.counts", false}); };
}

// The passes after the first of a second run on the board, called in this
// process: a first run by the binary, then the first pass untimed.
std::function<Sample()> second_run_settlement(const Options& o, const std::string& dir) {
  return [&o, dir] {
    fresh_board(dir);
    run_child(Child{{o.qor}, dir});
    const qor::bench::PassTimes t = qor::bench::run_passes_in_process(dir);
    Sample s;
    s.seconds = t.second + t.third;
    s.cpu = t.cpu_second_third;
    return s;
  };
}

// Reads, writes and reads again every 400-byte USERS record, plainly.
std::function<Sample()> bare_users_loop(const std::string& dir) {
  return [dir] {
    const std::string path = dir + "/USERS.loop";
    fs::copy_file(dir + "/USERS.orig", path, fs::copy_options::overwrite_existing);
    const double cpu = own_cpu();
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    char record[qor::kUserRecordSize];
    for (off_t at = qor::kUserRecordSize; at + 400 <= size; at += 400) {
      if (::pread(fd, record, sizeof record, at) != 400) break;
      if (::pwrite(fd, record, sizeof record, at) != 400) break;
    }
    for (off_t at = qor::kUserRecordSize; at + 400 <= size; at += 400)
      if (::pread(fd, record, sizeof record, at) != 400) break;
    ::close(fd);
    Sample s;
    s.seconds = seconds_since(start);
    s.cpu = own_cpu() - cpu;
    fs::remove(path);
    return s;
  };
}

// --- The cases --------------------------------------------------------------

std::map<std::string, double> read_figures(const std::string& path) {
  std::map<std::string, double> figures;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    double value = 0;
    if (fields >> name >> value) figures[name] = value;
  }
  return figures;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name, std::string& out) {
      const std::string prefix = std::string("--") + name + "=";
      if (arg.rfind(prefix, 0) != 0) return false;
      out = arg.substr(prefix.size());
      return true;
    };
    std::string v;
    if (value("boards", o.boards) || value("qor", o.qor) || value("today", o.today) ||
        value("record", o.record) || value("before", o.before)) {
    } else if (value("rounds", v)) {
      o.rounds = std::max(1, std::atoi(v.c_str()));
    } else if (arg == "--huge") {
      o.huge = true;
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  return o;
}

int run(const Options& o) {
  const std::string board = o.boards + "/board";
  const std::string c30k = o.boards + "/c30000";
  const std::string c30k_u1 = o.boards + "/c30000-u1";
  const bool rg = have_rg();
  for (const std::string& dir : {board, c30k, c30k_u1}) {
    if (!fs::exists(dir + "/qor.cfg") || !fs::exists(dir + "/USERS.orig"))
      throw std::runtime_error("no board in " + dir + " (bench/run-bench.sh makes them)");
    write_rg_patterns(dir);
  }
  std::map<std::string, double> record;
  const int n = o.rounds;
  std::printf("qor: %s; %d rounds; medians (lowest-highest)%s\n", o.qor.c_str(), n,
              rg ? "" : "; rg not installed, its figures skipped");

  std::printf("benchmark board (8 x 25 MB, 5,000 callers, 32,766 users)\n");
  std::vector<std::function<Sample()>> on_board = {qor_run(o, board, true), grep_run(board),
                                                   qor_run(o, board, false)};
  if (rg) on_board.push_back(rg_run(board));
  std::vector<Figure> b = rounds(n, on_board);
  print_figure("qor, one core", b[0]);
  print_figure("grep -c -i -F -f, one core", b[1]);
  print_figure("qor, all cores", b[2]);
  if (rg) print_figure("rg -c -i, all threads", b[3]);
  const double qor1 = b[0].median(&Sample::seconds), qor_all = b[2].median(&Sample::seconds);
  print_ratio("qor one core / grep", qor1, b[1].median(&Sample::seconds), "<= 0.5");
  if (rg) print_ratio("qor all cores / rg", qor_all, b[3].median(&Sample::seconds), "<= 0.6");
  if (qor_all > 0)
    std::printf("  => CPU scaling, one core / all cores: %.2fx (target >= 8x)\n", qor1 / qor_all);
  record["board.qor1"] = qor1;
  record["board.qor"] = qor_all;

  std::printf("30,000 callers, a USERS of one record, all cores\n");
  std::vector<std::function<Sample()>> on_u1 = {qor_run(o, c30k_u1, false)};
  if (rg) on_u1.push_back(rg_run(c30k_u1));
  std::vector<Figure> u = rounds(n, on_u1);
  print_figure("qor", u[0]);
  if (rg) {
    print_figure("rg -c -i, all threads", u[1]);
    print_ratio("qor / rg", u[0].median(&Sample::seconds), u[1].median(&Sample::seconds), "<= 1.0");
  }
  record["c30000-u1.qor"] = u[0].median(&Sample::seconds);

  std::printf("30,000 callers and 32,766 users, all cores\n");
  std::vector<std::function<Sample()>> on_c30k = {qor_run(o, c30k, false), second_run(o.qor, c30k)};
  if (!o.before.empty()) {
    on_c30k.push_back(binary_run(o.before, c30k));
    on_c30k.push_back(second_run(o.before, c30k));
  }
  std::vector<Figure> c = rounds(n, on_c30k);
  print_figure("qor", c[0]);
  print_figure("qor, a second run", c[1]);
  const double c_median = c[0].median(&Sample::seconds);
  record["c30000.qor"] = c_median;
  if (!o.before.empty()) {
    print_figure("qor before (" + o.before + ")", c[2]);
    print_figure("qor before, a second run", c[3]);
    print_ratio("qor / before, same rounds", c_median, c[2].median(&Sample::seconds), "<= 0.4");
    print_ratio("qor / before, second runs", c[1].median(&Sample::seconds),
                c[3].median(&Sample::seconds), "as low as it goes");
  }
  if (!o.today.empty()) {
    const auto today = read_figures(o.today);
    auto it = today.find("c30000.qor");
    if (it != today.end()) {
      std::printf("  %-44s %8.3f s  (recorded in %s)\n", "qor before", it->second, o.today.c_str());
      print_ratio("qor / before", c_median, it->second, "<= 0.4");
    }
  }
  std::printf(
      "  => peak memory at 30,000 callers: %.1f MB, a second run %.1f MB (target < 32 MB)\n",
      static_cast<double>(c[0].peak_kb()) / 1024, static_cast<double>(c[1].peak_kb()) / 1024);
  record["c30000.second-run"] = c[1].median(&Sample::seconds);

  std::printf("passes 2-3 of a second run, 32,766 users (benchmark board)\n");
  std::vector<Figure> s = rounds(n, {second_run_settlement(o, board), bare_users_loop(board)});
  print_figure("settlement and pack, in process", s[0]);
  print_figure("read, write, read every record", s[1]);
  print_ratio("passes 2-3 / bare loop", s[0].median(&Sample::seconds),
              s[1].median(&Sample::seconds), "as low as it goes");
  record["second-run.passes23"] = s[0].median(&Sample::seconds);

  if (o.huge) {
    for (const char* name : {"huge-1", "huge-16"}) {
      const std::string dir = o.boards + "/" + name;
      std::vector<Figure> h = rounds(1, {qor_run(o, dir, false)});
      std::printf("%s\n", name);
      print_figure("qor, all cores", h[0]);
      std::printf("  => peak memory: %.1f MB (target < 32 MB)\n",
                  static_cast<double>(h[0].peak_kb()) / 1024);
    }
  }

  for (const std::string& dir : {board, c30k, c30k_u1}) {
    fresh_board(dir);
    fs::remove(dir + "/peer.counts");
  }
  if (!o.record.empty()) {
    std::ofstream out(o.record);
    for (const auto& [name, value] : record) out << name << ' ' << value << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    if (o.boards.empty()) return 0;  // run with every bench executable: nothing to do
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "targets_bench: %s\n", e.what());
    return 1;
  }
}

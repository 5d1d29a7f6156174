// The cost of the second pass: a USERS file of 32,766 active users (13 MB)
// with a row for each in the SQLite activity table, settled with the report
// on and the screen echo going to a display that draws nothing, against a
// bare loop that reads and writes every 400-byte record of the same file
// once. The ratio should stay at or below 1.5. Then the second and third
// passes of a second run over the same logs' table (no new events: nothing
// to credit, every row as the last run left it) against the same loop: at
// or below 2.5. Then the walk's per-record output on its own: a report line
// laid out in one piece against the same items printed one by one, and a
// status line shown in one step against blanking the row and printing.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "base/printer.h"
#include "config/config.h"
#include "console/console.h"
#include "console/layout.h"
#include "fileutil/text_file.h"
#include "fileutil/users_file.h"
#include "pack/pack_pass.h"
#include "settlement/settlement_pass.h"

namespace {

constexpr int kUsers = 32766;  // records 2 to 32767

std::string user_name(int number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Caller Number %05d", number);
  return buf;
}

// The board: USERS, and the activity table with every user's row.
class BenchBoard {
 public:
  BenchBoard() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-settle-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    config_.users_path = dir_ + "/USERS";
    config_.report_path = dir_ + "/REPORT.TXT";
    write_users();
    store_ = qor::make_sqlite_store();
    fill_table();
  }

  // The table as a first pass leaves it: every user's row, four in five
  // holding at least one block of uncredited messages. Untimed.
  void fill_table() {
    store_->close_table();
    std::filesystem::remove(dir_ + "/" + qor::kActivityFile);
    store_->open_table(dir_ + "/" + qor::kActivityFile, qor::kActivityTableName,
                       qor::activity_layout());
    store_->create_index(qor::kActivityIndexName, true, "name");
    store_->set_index(qor::kActivityIndexName);
    for (int n = 2; n <= kUsers + 1; ++n) {
      qor::ActivityRecord row{user_name(n), 100 + n % 50, 100, n % 50, ' '};
      const qor::ActivityImage image = qor::encode_activity(row);
      store_->insert_record(image.data());
    }
    store_->close_table();
    reopen();
  }

  void reopen() {
    store_->open_table(dir_ + "/" + qor::kActivityFile, qor::kActivityTableName,
                       qor::activity_layout());
    store_->set_index(qor::kActivityIndexName);
  }
  ~BenchBoard() {
    store_->close_table();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Seconds for one whole second pass.
  double time_pass() {
    qor::NullDisplay display;
    qor::NullKeyboard keyboard;
    qor::Console console(display, keyboard);
    qor::UsersFile users;
    const auto start = std::chrono::steady_clock::now();
    qor::run_settlement_pass(config_, 10, *store_, users, console);
    const double seconds = elapsed(start);
    users.close();
    return seconds;
  }

  // Seconds for the second and third passes of a run; the table is opened
  // again afterwards (the third pass closes it), untimed.
  double time_second_and_third() {
    qor::NullDisplay display;
    qor::NullKeyboard keyboard;
    qor::Console console(display, keyboard);
    qor::UsersFile users;
    const auto start = std::chrono::steady_clock::now();
    qor::run_settlement_pass(config_, 10, *store_, users, console);
    qor::run_pack_pass(*store_, users, console);
    const double seconds = elapsed(start);
    reopen();
    return seconds;
  }

  // Seconds to read and write every record once, one request each.
  double time_bare_loop() const {
    const auto start = std::chrono::steady_clock::now();
    int fd = ::open(config_.users_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) std::abort();
    char record[qor::kUserRecordSize];
    for (int n = 2; n <= kUsers + 1; ++n) {
      const off_t offset = static_cast<off_t>(n - 1) * 400;
      if (::pread(fd, record, sizeof record, offset) != 400) std::abort();
      record[111] = static_cast<char>(record[111] + 1);
      if (::pwrite(fd, record, sizeof record, offset) != 400) std::abort();
    }
    ::close(fd);
    return elapsed(start);
  }

  off_t users_size() const { return static_cast<off_t>(kUsers + 1) * 400; }

 private:
  static double elapsed(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void write_users() const {
    std::string bytes(static_cast<size_t>(kUsers + 1) * 400, '\0');
    for (int n = 1; n <= kUsers + 1; ++n) {
      char* rec = bytes.data() + static_cast<size_t>(n - 1) * 400;
      for (int i = 0; i < 400; ++i) rec[i] = static_cast<char>((i * 7 + n) & 0xFF);
      std::string name = n == 1 ? std::string("SYSOP") : user_name(n);
      name.resize(25, ' ');
      std::memcpy(rec, name.data(), 25);
      rec[107] = 1;
      rec[111] = 0;
      rec[112] = 0;
    }
    FILE* f = std::fopen(config_.users_path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }

  std::string dir_;
  qor::Config config_;
  std::unique_ptr<qor::TableStore> store_;
};

BenchBoard& board() {
  static BenchBoard b;
  return b;
}

void BM_SettlementPass(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(board().time_pass());
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_SettlementPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareRecordLoop(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(board().time_bare_loop());
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_BareRecordLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The walk's output for one record, `lines` times: a report data line (in
// one piece or item by item) or a status line on row 20 (in one step or
// blanked, then printed). Seconds per line.
enum class LineWay { kReportWhole, kReportByItem, kStatusOneStep, kStatusBlankThenPrint };

double time_lines(LineWay way, int lines) {
  const char* base = std::getenv("TMPDIR");
  const std::string path = std::string(base && *base ? base : "/tmp") + "/qor-bench-report.txt";
  const std::string name = "Caller Number 00042" + std::string(6, ' ');
  const std::string status = "Updating User:" + name;
  qor::NullDisplay display;
  qor::NullKeyboard keyboard;
  qor::Console console(display, keyboard);
  qor::TextFileWriter report(path);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < lines; ++i) {
    const auto number = static_cast<int16_t>(2 + i % 32766);
    const auto total = static_cast<int16_t>(100 + i % 50);
    const auto uncredited = static_cast<int16_t>(i % 10);
    const auto credited = static_cast<int16_t>(100 + i % 40);
    switch (way) {
      case LineWay::kReportWhole:
        qor::print_items(report, {{number, qor::Sep::kComma},
                                  {name, qor::Sep::kComma},
                                  {total, qor::Sep::kComma},
                                  {uncredited, qor::Sep::kComma},
                                  {credited, qor::Sep::kEndLine}});
        break;
      case LineWay::kReportByItem:
        qor::print_number(report, number, qor::Sep::kComma);
        qor::print_text(report, name, qor::Sep::kComma);
        qor::print_number(report, total, qor::Sep::kComma);
        qor::print_number(report, uncredited, qor::Sep::kComma);
        qor::print_number(report, credited, qor::Sep::kEndLine);
        break;
      case LineWay::kStatusOneStep:
        console.show_status(qor::kStatusRow, status);
        break;
      case LineWay::kStatusBlankThenPrint:
        console.clear_status_row(qor::kStatusRow, qor::kStatusRow);
        console.print_text(status);
        break;
    }
  }
  // The close's sync is the disk's time, not the printer's.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.close();
  std::remove(path.c_str());
  return seconds / lines;
}

void BM_ReportLine(benchmark::State& state) {
  const auto way = static_cast<LineWay>(state.range(0));
  for (auto _ : state) state.SetIterationTime(time_lines(way, 100000) * 100000);
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ReportLine)
    ->ArgNames({"way"})
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void report_lines() {
  double best[4] = {1, 1, 1, 1};
  for (int round = 0; round < 7; ++round) {
    for (int way = 0; way < 4; ++way)
      best[way] = std::min(best[way], time_lines(static_cast<LineWay>(way), 100000));
  }
  std::printf("\nThe walk's output per record (best of 7 rounds of 100,000 lines):\n");
  std::printf("  report line, in one piece     %7.1f ns\n", best[0] * 1e9);
  std::printf("  report line, item by item     %7.1f ns  (ratio one piece / by item = %.2f)\n",
              best[1] * 1e9, best[0] / best[1]);
  std::printf("  status line, in one step      %7.1f ns\n", best[2] * 1e9);
  std::printf("  status line, blank then print %7.1f ns  (ratio one step / two = %.2f)\n",
              best[3] * 1e9, best[2] / best[3]);
}

// Best of five each way, alternating.
void report_ratio() {
  double best_pass = 1e9;
  double best_bare = 1e9;
  for (int round = 0; round < 5; ++round) {
    best_bare = std::min(best_bare, board().time_bare_loop());
    board().fill_table();
    best_pass = std::min(best_pass, board().time_pass());
  }
  std::printf(
      "\nSecond pass over %d active users, four in five earning credits,\n"
      "%lld-byte USERS file (best of 5):\n",
      kUsers, static_cast<long long>(board().users_size()));
  std::printf("  bare read+write loop  %8.3f s  (%.2f us per record)\n", best_bare,
              best_bare * 1e6 / kUsers);
  std::printf("  second pass           %8.3f s  (%.2f us per record)\n", best_pass,
              best_pass * 1e6 / kUsers);
  std::printf("  ratio pass / bare loop = %.2f (target <= 1.5)\n", best_pass / best_bare);

  // A settled board: one whole second and third pass first.
  board().time_second_and_third();
  double best_again = 1e9;
  for (int round = 0; round < 5; ++round) {
    best_bare = std::min(best_bare, board().time_bare_loop());
    best_again = std::min(best_again, board().time_second_and_third());
  }
  std::printf("Second and third pass of a second run (best of 5):\n");
  std::printf("  second + third pass   %8.3f s  (%.2f us per record)\n", best_again,
              best_again * 1e6 / kUsers);
  std::printf("  ratio passes / bare loop = %.2f (target <= 2.5)\n", best_again / best_bare);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_ratio();
  report_lines();
  return 0;
}

#include "logpass/caller_log_pass.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "activity/table_store.h"
#include "base/int16.h"
#include "config/config.h"
#include "config/text_input.h"
#include "console/console.h"
#include "fileutil/file_exists.h"
#include "logpass/line_forms.h"
#include "logpass/log_line.h"
#include "logpass/log_tally.h"

namespace qor {
namespace {

constexpr int kTitleRow = 13;
constexpr int kMissingRow = 18;
constexpr int kMissingPauseSeconds = 5;
// Every 4096th line gives the display a chance to catch up.
constexpr uint32_t kRefreshMask = 4096 - 1;
constexpr int16_t kFound = -1;
constexpr char kTitle[] =
    "              First Pass - QOR ISAM table update from callers logs";

struct NodeLog {
  std::string name;
  std::string marker;
};

void report_missing_log(const std::string& name, LogPassState& state, Console& console) {
  show_echo(state, console);
  console.clear_status_row(kMissingRow, kMissingRow);
  // One text: a long name wraps at column 80 instead of moving whole.
  console.print_text("              Logfile " + name + " - Not found.  Skipping...");
  console.pause(kMissingPauseSeconds);
}

void show_title(LogPassState& state, Console& console) {
  show_echo(state, console);
  console.clear_status_row(kTitleRow, kTitleRow);
  console.print_text(kTitle);
}

void read_log_line_by_line(const NodeLog& node, LogPassState& state, const Config& config,
                           TableStore& table, Console& console) {
  TextInput log;
  log.open(node.name);
  show_title(state, console);
  uint32_t lines = 0;
  while (!log.at_file_end()) {
    interpret_log_line(state, log.read_line_view(), node.marker, config, table, console);
    // A terminal shows the echo move on, and a long stretch of lines that
    // print nothing still lets the display catch up with the last echo.
    if ((++lines & kRefreshMask) == 0) {
      show_echo(state, console);
      console.refresh();
    }
  }
  log.close();
}

// --- Tallies applied to the pass state ------------------------------------

struct Counts {
  int16_t total;
  int16_t credited;
  int16_t uncredited;
};

// `events` saturating steps of one: from any 16-bit start the count rises
// one by one and then stands at 32767.
int16_t add_events(int16_t start, uint32_t events) {
  const int64_t sum = static_cast<int64_t>(start) + events;
  return sum > kInt16Max ? kInt16Max : narrow16(static_cast<int32_t>(sum));
}

Counts after_events(Counts start, uint32_t events) {
  return Counts{add_events(start.total, events), start.credited,
                add_events(start.uncredited, events)};
}

Counts loaded_counts(const ActivityImage& image) {
  return Counts{low16(image_int32(image, kTotlmsgsOffset)),
                low16(image_int32(image, kCrmsgsOffset)),
                low16(image_int32(image, kUncrmsgsOffset))};
}

void set_counts(ActivityImage& image, Counts counts) {
  set_image_int32(image, kTotlmsgsOffset, sign_extend(counts.total));
  set_image_int32(image, kCrmsgsOffset, sign_extend(counts.credited));
  set_image_int32(image, kUncrmsgsOffset, sign_extend(counts.uncredited));
}

// What the log before this one left behind.
struct CarriedIn {
  bool has_caller;
  Counts counts;
  std::string name;
  int16_t paren;
};

std::string resolve_name(const LogTally& tally, uint32_t index, const CarriedIn& carried) {
  if (index == kCarriedIn) return carried.name;
  const std::string_view text = tally.name(index);
  if (!tally.names[index].cut_by_carried_paren) return std::string(text);
  std::string key;
  line_forms::assign_name_key(key, text.substr(0, line_forms::off_cut(carried.paren)));
  return key;
}

// The rows the tallies change, held from the first look at each until they
// are written: a caller is sought in the table once in the pass, not once in
// every log, and its row is written once. New rows are added in the order
// the callers first appeared, so the table ends as line-by-line reading
// leaves it. Line-by-line reading works on the table itself: the rows are
// written, and forgotten, before it.
class PassRows {
 public:
  struct Held {
    ActivityImage image{};
    bool is_new = false;
    bool changed = false;  // to be written
  };

  explicit PassRows(TableStore& table) : table_(table) {}

  // The row of `key` as the pass has it: the table's, or a new one. It
  // stays where it is until forget().
  Held& row(std::string_view key) {
    folded_.assign(key.substr(0, kNameWidth));
    for (char& c : folded_) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    auto [it, added] = index_.emplace(folded_, rows_.size());
    if (!added) return rows_[it->second];
    rows_.emplace_back();
    Held& held = rows_.back();
    table_.seek_equal(key);
    if (table_.at_end()) {
      held.image = new_activity_image(key, ' ');
      held.is_new = true;
    } else {
      table_.retrieve_record(held.image.data());
    }
    return held;
  }

  // Writes every new and changed row; the cursor then stands on the row of
  // `current` (the current caller), if any.
  void write(const ActivityImage* current) {
    for (Held& held : rows_) {
      if (held.is_new) {
        table_.insert_record(held.image.data());
      } else if (held.changed) {
        table_.seek_equal(image_name(held.image));
        table_.update_record(held.image.data());
      }
      held.is_new = held.changed = false;
    }
    if (current) table_.seek_equal(image_name(*current));
  }

  void forget() {
    rows_.clear();
    index_.clear();
  }

 private:
  TableStore& table_;
  std::deque<Held> rows_;  // in order of first look; stays where it is
  std::unordered_map<std::string, size_t> index_;
  std::string folded_;
};

// The caller carried in, for the counted events and session-ending lines
// ahead of the log's first session line.
void apply_carried_caller(const LogTally& tally, const CarriedIn& carried, LogPassState& state,
                          PassRows& rows) {
  if (!carried.has_caller || !tally.carried_written_back) return;
  const Counts counts = after_events(carried.counts, tally.carried_increments);
  PassRows::Held& row = rows.row(image_name(state.current_record));
  set_counts(row.image, counts);
  row.changed = true;
  state.current_record = row.image;
  state.total_count = counts.total;
  state.credited_count = counts.credited;
  state.uncredited_count = counts.uncredited;
}

// Every caller of the log in order of first appearance: its row, new when
// the table has none, changed when the log writes it. Returns the counts
// each caller's row held before this log's events.
std::vector<Counts> apply_callers(const LogTally& tally, LogPassState& state, PassRows& rows) {
  std::vector<Counts> starts;
  starts.reserve(tally.callers.size());
  for (uint32_t i = 0; i < tally.callers.size(); ++i) {
    const CallerTally& caller = tally.callers[i];
    PassRows::Held& row = rows.row(std::string_view(caller.key.data(), kNameWidth));
    const Counts start = loaded_counts(row.image);
    starts.push_back(start);
    const Counts end = after_events(start, caller.increments);
    if (caller.written_back) {
      set_counts(row.image, end);
      row.changed = true;
    }
    if (i == tally.last_caller) {
      state.current_record = row.image;
      state.has_record = true;
      state.total_count = end.total;
      state.credited_count = end.credited;
      state.uncredited_count = end.uncredited;
    }
  }
  return starts;
}

void apply_echoes(const LogTally& tally, const CarriedIn& carried,
                  const std::vector<Counts>& starts, LogPassState& state, Console& console) {
  for (const EchoRun& run : tally.echoes) {
    if (run.needs_carried_caller && !carried.has_caller) continue;
    const std::string name = resolve_name(tally, run.name, carried);
    // Of a run that stays on row 20 only its last echo can show.
    const uint32_t first =
        echo_stays_on_row(run.skip, name.size()) ? run.repeat - 1 : 0;
    for (uint32_t i = first; i < run.repeat; ++i) {
      if (run.skip) {
        state.echo.skip(name, console);
        continue;
      }
      const Counts start = run.caller == kCarriedIn ? carried.counts : starts[run.caller];
      const Counts shown = after_events(start, run.first + i);
      state.echo.count(name, shown.total, shown.credited, shown.uncredited, console);
    }
  }
}

void apply_tally(const LogTally& tally, LogPassState& state, PassRows& rows,
                 Console& console) {
  const CarriedIn carried{state.has_record,
                          Counts{state.total_count, state.credited_count, state.uncredited_count},
                          state.current_name, state.last_paren_position};
  apply_carried_caller(tally, carried, state, rows);
  const std::vector<Counts> starts = apply_callers(tally, state, rows);
  apply_echoes(tally, carried, starts, state, console);
  if (tally.end_name != kCarriedIn) state.current_name = resolve_name(tally, tally.end_name, carried);
  if (tally.paren_set) state.last_paren_position = tally.end_paren;
}

// --- Worker threads ---------------------------------------------------------

// Tallies the logs in node order, at most `window` logs ahead of the one
// the pass takes next.
class LogWorkers {
 public:
  LogWorkers(const std::vector<NodeLog>& nodes, const PatternSet& scan, const PatternSet& skip,
             int workers)
      : nodes_(nodes), scan_(scan), skip_(skip), done_(nodes.size()) {
    window_ = static_cast<size_t>(workers) * 2;
    for (int i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked for
      }
    }
  }

  ~LogWorkers() {
    stop();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  LogWorkers(const LogWorkers&) = delete;
  LogWorkers& operator=(const LogWorkers&) = delete;

  bool running() const { return !threads_.empty(); }

  // Workers give up on the logs they read: the pass has ended.
  void stop() { stop_flag_.store(true, std::memory_order_relaxed); }

  // Node i's tally (i in node order), once its worker is done; nothing when
  // the worker could not read the log.
  std::optional<LogTally> take(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return done_[i] != nullptr; });
    std::optional<LogTally> tally = std::move(*done_[i]);
    done_[i].reset();
    pass_over(i);
    return tally;
  }

  // Node i's log is not wanted (it is missing at its turn).
  void drop(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    pass_over(i);
  }

 private:
  void pass_over(size_t i) {
    taken_ = i + 1;
    room_.notify_all();
  }

  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] {
          return stop_ || next_ >= nodes_.size() || next_ < taken_ + window_;
        });
        if (stop_ || next_ >= nodes_.size()) return;
        i = next_++;
      }
      auto outcome = std::make_unique<std::optional<LogTally>>();
      try {
        *outcome = tally_log(nodes_[i].name, nodes_[i].marker, scan_, skip_, stop_flag_);
      } catch (...) {
        // Read again, line by line, at its turn: it then fails as it would
        // have, or is read after all.
        outcome->reset();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (i >= taken_) done_[i] = std::move(outcome);  // else dropped meanwhile
      ready_.notify_all();
    }
  }

  const std::vector<NodeLog>& nodes_;
  const PatternSet& scan_;
  const PatternSet& skip_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  bool stop_ = false;
  std::atomic<bool> stop_flag_{false};
  size_t next_ = 0;
  size_t taken_ = 0;
  size_t window_ = 2;
  std::vector<std::unique_ptr<std::optional<LogTally>>> done_;
  std::vector<std::thread> threads_;
};

std::vector<NodeLog> node_logs(const Config& config, int16_t node_count) {
  std::vector<NodeLog> nodes;
  for (int node = 1; node <= node_count; ++node) {
    const int16_t node16 = static_cast<int16_t>(node);
    nodes.push_back(NodeLog{caller_log_name(config, node16), "(" + std::to_string(node16) + ")"});
  }
  return nodes;
}

void read_line_by_line(const std::vector<NodeLog>& nodes, LogPassState& state,
                       const Config& config, TableStore& table, Console& console) {
  for (const NodeLog& node : nodes) {
    if (file_exists(node.name) != kFound) {
      report_missing_log(node.name, state, console);
      continue;
    }
    read_log_line_by_line(node, state, config, table, console);
  }
}

// Tallies every log and applies the tallies in node order: by worker threads
// when `pool` is given, otherwise each log at its turn on this thread.
void read_by_tallies(const std::vector<NodeLog>& nodes, LogWorkers* pool, LogPassState& state,
                     const Config& config, TableStore& table, Console& console) {
  const PatternSet& scan = state.event_texts->scan;
  const PatternSet& skip = state.event_texts->skip;
  const std::atomic<bool> never{false};
  PassRows rows(table);
  const auto write_rows = [&] { rows.write(state.has_record ? &state.current_record : nullptr); };
  try {
    for (size_t i = 0; i < nodes.size(); ++i) {
      // Whether the log is there is asked when its turn comes.
      if (file_exists(nodes[i].name) != kFound) {
        if (pool) pool->drop(i);
        report_missing_log(nodes[i].name, state, console);
        continue;
      }
      std::optional<LogTally> tally;
      if (pool) {
        tally = pool->take(i);
      } else {
        try {
          tally = tally_log(nodes[i].name, nodes[i].marker, scan, skip, never);
        } catch (...) {
          tally.reset();
        }
      }
      if (!tally) {
        // Line by line, it fails where reading it fails, with what has
        // been read so far counted and shown.
        write_rows();
        rows.forget();
        read_log_line_by_line(nodes[i], state, config, table, console);
        continue;
      }
      show_title(state, console);
      apply_tally(*tally, state, rows, console);
    }
    write_rows();
  } catch (...) {
    if (pool) pool->stop();
    // What the logs before the failure did reaches the table, as it does
    // when they are read line by line; a second failure here changes
    // nothing about the first.
    try {
      write_rows();
    } catch (...) {
    }
    throw;
  }
}

void read_in_parallel(const std::vector<NodeLog>& nodes, int workers, bool threads,
                      LogPassState& state, const Config& config, TableStore& table,
                      Console& console) {
  if (!state.event_texts) state.event_texts.emplace(config);
  if (!threads) return read_by_tallies(nodes, nullptr, state, config, table, console);
  LogWorkers pool(nodes, state.event_texts->scan, state.event_texts->skip, workers);
  if (!pool.running()) return read_by_tallies(nodes, nullptr, state, config, table, console);
  read_by_tallies(nodes, &pool, state, config, table, console);
}

int worker_count(const LogPassOptions& options, size_t logs) {
  const int wanted = options.workers > 0 ? options.workers : usable_cores();
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(wanted), logs));
}

}  // namespace

std::string caller_log_name(const Config& config, int16_t node) {
  std::string name = config.log_path;
  if (config.node_count_text != "1") name += std::to_string(node);
  const size_t last = name.find_last_not_of(' ');
  name.erase(last == std::string::npos ? 0 : last + 1);
  return name;
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void run_caller_log_pass(const Config& config, int16_t node_count, TableStore& table,
                         Console& console, const LogPassOptions& options) {
  const std::vector<NodeLog> nodes = node_logs(config, node_count);
  LogPassState state;
  try {
    const int workers = std::max(1, worker_count(options, nodes.size()));
    if (options.reading == LogReading::kLineByLine) {
      read_line_by_line(nodes, state, config, table, console);
    } else {
      // One worker on one core: the tallies are made on this thread.
      const bool threads = options.reading == LogReading::kParallel || workers > 1;
      read_in_parallel(nodes, workers, threads, state, config, table, console);
    }
  } catch (...) {
    // The screen of a failure shows the last echo, as it stood.
    show_echo(state, console);
    throw;
  }
  show_echo(state, console);
}

}  // namespace qor

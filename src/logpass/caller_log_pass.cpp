#include "logpass/caller_log_pass.h"

#include <sched.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "activity/table_store.h"
#include "activity/working_counts.h"
#include "base/bytes.h"
#include "base/content_hash.h"
#include "base/error.h"
#include "base/int16.h"
#include "base/throttle.h"
#include "config/config.h"
#include "console/console.h"
#include "console/layout.h"
#include "fileutil/file_exists.h"
#include "fileutil/text_input.h"
#include "logpass/log_line.h"
#include "logpass/log_tally.h"
#include "logpass/log_workers.h"
#include "logpass/tally_apply.h"

namespace qor {
namespace {

constexpr int kMissingPauseSeconds = 5;
// Every 4096th line gives the display a chance to catch up.
constexpr uint32_t kLinesPerRefresh = 4096;
constexpr int16_t kFound = -1;
constexpr char kTitle[] = "              First Pass - QOR ISAM table update from callers logs";

void report_missing_log(const std::string& name, LogPassState& state, Console& console) {
  show_echo(state, console);
  console.clear_status_row(kMissingLogRow, kMissingLogRow);
  // One text: a long name wraps at column 80 instead of moving whole.
  console.print_text("              Logfile " + name + " - Not found.  Skipping...");
  console.pause(kMissingPauseSeconds);
}

void show_title(LogPassState& state, Console& console) {
  show_echo(state, console);
  console.clear_status_row(kFirstPassRow, kFirstPassRow);
  console.print_text(kTitle);
}

CountedLog counted_log(int16_t node, const std::string& path, uint64_t size,
                       const ContentHash& hash, const FileStamp& stamp) {
  CountedLog counted;
  counted.node = node;
  counted.name = path;
  counted.size = size;
  counted.hash = hash.value(size);
  counted.mtime_ns = stamp.modified_ns;
  counted.ctime_ns = stamp.changed_ns;
  counted.device = static_cast<uint64_t>(stamp.identity.device);
  counted.inode = static_cast<uint64_t>(stamp.identity.inode);
  return counted;
}

std::optional<CountedLog> read_log_line_by_line(const NodeLog& node, LogPassState& state,
                                                const Config& config, TableStore& table,
                                                Console& console) {
  TextInput log;
  // A log that has become a pipe, socket or device since the existence
  // test is missing too: it is never waited on or read, and not counted.
  if (!log.open_if_regular(node.name)) {
    report_missing_log(node.name, state, console);
    return std::nullopt;
  }
  ContentHash hash;
  log.hash_into(&hash);
  show_title(state, console);
  EveryNth refresh(kLinesPerRefresh);
  while (!log.at_file_end()) {
    interpret_log_line(state, log.read_line_view(), node.marker, config, table, console);
    // A terminal shows the echo move on, and a long stretch of lines that
    // print nothing still lets the display catch up with the last echo.
    if (refresh.tick()) {
      show_echo(state, console);
      console.refresh();
    }
  }
  FileStamp stamp;
  log.opened_stamp(&stamp);
  CountedLog counted = counted_log(node.node, log.opened_path(), log.read_end(), hash, stamp);
  log.close();
  return counted;
}

std::vector<NodeLog> node_logs(const Config& config, int16_t node_count) {
  std::vector<NodeLog> nodes;
  for (int node = 1; node <= node_count; ++node) {
    const int16_t node16 = static_cast<int16_t>(node);
    nodes.push_back(
        NodeLog{node16, caller_log_name(config, node16), "(" + std::to_string(node16) + ")"});
  }
  return nodes;
}

void read_line_by_line(const std::vector<NodeLog>& nodes, LogPassState& state, const Config& config,
                       TableStore& table, Console& console, std::vector<CountedLog>& counted) {
  for (const NodeLog& node : nodes) {
    if (file_exists(node.name) != kFound) {
      report_missing_log(node.name, state, console);
      continue;
    }
    if (auto log = read_log_line_by_line(node, state, config, table, console))
      counted.push_back(*log);
  }
}

// Whether every chunk of a log read ahead saw it as it stands now.
bool unchanged_since(const std::vector<LogTally>& tallies, const std::string& name) {
  if (tallies.empty()) return false;
  FileStamp now;
  if (!file_stamp(name, &now)) return false;
  for (const LogTally& tally : tallies) {
    if (!tally.stamped || tally.stamp != now) return false;
  }
  return true;
}

// How many chunks each log is read in. Chosen by the pass when there is more
// than one worker: every log larger than a chunk of about
// 1/(kPiecesPerWorker * workers) of all the logs is cut, whatever the number
// of logs, so that no log is left to run alone at the end while the other
// workers wait; no chunk below kLeastChunk bytes.
constexpr uint64_t kLeastChunk = 1 << 20;
constexpr uint64_t kPiecesPerWorker = 2;
constexpr uint64_t kMostChunks = 1 << 16;

// A log that is not there gets no chunk: it is read at its turn, if there.
std::vector<uint32_t> plan_chunks(const std::vector<NodeLog>& nodes, int workers,
                                  uint64_t chunk_bytes) {
  std::vector<uint64_t> sizes;
  std::vector<bool> present;
  uint64_t total = 0;
  for (const NodeLog& node : nodes) {
    FileStamp stamp;
    present.push_back(file_stamp(node.name, &stamp));
    const uint64_t size = present.back() && stamp.size > 0 ? static_cast<uint64_t>(stamp.size) : 0;
    sizes.push_back(size);
    total += size;
  }
  if (chunk_bytes == 0 && workers <= 1) {
    std::vector<uint32_t> whole;
    for (bool there : present) whole.push_back(there ? 1 : 0);
    return whole;
  }
  if (chunk_bytes == 0) {
    const uint64_t pieces = kPiecesPerWorker * static_cast<uint64_t>(workers);
    chunk_bytes = std::max(kLeastChunk, total / pieces);
  }
  std::vector<uint32_t> chunks;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const uint64_t n = (sizes[i] + chunk_bytes - 1) / chunk_bytes;
    chunks.push_back(present[i] ? static_cast<uint32_t>(std::clamp<uint64_t>(n, 1, kMostChunks))
                                : 0);
  }
  return chunks;
}

// The tallies of a log's chunks applied as one log; a Ctrl-Z ends it in the
// chunk it stands in. The chunks follow one another, so the bytes read end
// where the last chunk applied ended, and their hashes add up to the log's.
CountedLog apply_log(const NodeLog& node, const std::vector<LogTally>& tallies, LogPassState& state,
                     PassRows& rows, Console& console) {
  show_title(state, console);
  // Each chunk's callers, and the caller carried in, at most are new.
  size_t callers = 1;
  for (const LogTally& tally : tallies) callers += tally.callers.size();
  rows.reserve(callers);
  ContentHash hash;
  const LogTally* last = &tallies.front();
  for (const LogTally& tally : tallies) {
    apply_tally(tally, state, rows, console);
    hash.merge(tally.hash);
    last = &tally;
    if (tally.ends_log) break;
  }
  return counted_log(node.node, last->opened_path, last->read_end, hash, last->opened_stamp);
}

// Applies the workers' tallies in node order; a log they could not read, or
// that changed since, is read line by line at its turn.
void read_by_tallies(const std::vector<NodeLog>& nodes, LogWorkers& workers, LogPassState& state,
                     const Config& config, TableStore& table, Console& console,
                     std::vector<CountedLog>& counted) {
  PassRows rows(table);
  const auto write_rows = [&] { rows.write(state.has_record ? &state.current_record : nullptr); };
  try {
    for (size_t i = 0; i < nodes.size(); ++i) {
      // Whether the log is there is asked when its turn comes.
      if (file_exists(nodes[i].name) != kFound) {
        workers.drop(i);
        report_missing_log(nodes[i].name, state, console);
        continue;
      }
      // Read ahead: only what the log still holds at its turn counts, so a
      // log created, written or replaced since is read again now. Its
      // chunks all saw the log as it is now.
      std::optional<std::vector<LogTally>> tallies = workers.take(i);
      if (tallies && unchanged_since(*tallies, nodes[i].name)) {
        counted.push_back(apply_log(nodes[i], *tallies, state, rows, console));
        continue;
      }
      // Line by line, it fails where reading it fails, with what has been
      // read so far counted and shown.
      write_rows();
      rows.forget();
      if (auto log = read_log_line_by_line(nodes[i], state, config, table, console))
        counted.push_back(*log);
    }
    write_rows();
  } catch (...) {
    workers.stop();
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

// `threads` 0: the tallies are made on this thread, each log at its turn.
std::unique_ptr<LogWorkers> start_workers(const std::vector<NodeLog>& nodes, int threads,
                                          uint64_t chunk_bytes, LogPassState& state,
                                          const Config& config) {
  if (!state.event_texts) state.event_texts.emplace(config);
  const std::vector<uint32_t> chunks = plan_chunks(nodes, std::max(1, threads), chunk_bytes);
  // Never more threads than pieces to read.
  uint64_t pieces = 0;
  for (size_t i = 0; i < nodes.size(); ++i) pieces += i < chunks.size() ? chunks[i] : 1;
  threads = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(threads), pieces));
  return std::make_unique<LogWorkers>(nodes, *state.event_texts, threads, chunks);
}

// The logs may be cut in chunks (plan_chunks); read_in_parallel keeps the
// workers to the pieces there are.
int worker_count(const LogPassOptions& options, size_t logs) {
  const int wanted = options.workers > 0 ? options.workers : usable_cores();
  if (options.reading == LogReading::kLineByLine) {
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(wanted), logs));
  }
  return wanted;
}

// The worker threads that read the logs; 0 on one core, where the tallies
// are made on this thread.
int reading_threads(const LogPassOptions& options, size_t logs) {
  const int workers = std::max(1, worker_count(options, logs));
  const bool threads = options.reading == LogReading::kParallel || workers > 1;
  return threads ? workers : 0;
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

struct LogReadAhead::State {
  std::vector<NodeLog> nodes;
  LogPassOptions options;
  LogPassState pass;
  std::unique_ptr<LogWorkers> workers;  // stopped before the state they read
};

LogReadAhead::LogReadAhead(const Config& config, int16_t node_count, const LogPassOptions& options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.nodes = node_logs(config, node_count);
  s.options = options;
  if (options.reading == LogReading::kLineByLine) return;
  try {
    s.workers = start_workers(s.nodes, reading_threads(options, s.nodes.size()),
                              options.chunk_bytes, s.pass, config);
  } catch (const QorError&) {
    // Left to the pass, which meets the failure in its place.
    s.workers.reset();
    s.pass.event_texts.reset();
  }
}

LogReadAhead::~LogReadAhead() = default;

std::vector<CountedLog> run_caller_log_pass(LogReadAhead& ahead, const Config& config,
                                            TableStore& table, Console& console) {
  LogReadAhead::State& s = ahead.state();
  LogPassState& state = s.pass;
  std::vector<CountedLog> counted;
  try {
    if (s.options.reading == LogReading::kLineByLine) {
      read_line_by_line(s.nodes, state, config, table, console, counted);
    } else {
      if (!s.workers) {
        s.workers = start_workers(s.nodes, reading_threads(s.options, s.nodes.size()),
                                  s.options.chunk_bytes, state, config);
      }
      read_by_tallies(s.nodes, *s.workers, state, config, table, console, counted);
    }
  } catch (...) {
    // The screen of a failure shows the last echo, as it stood.
    show_echo(state, console);
    throw;
  }
  show_echo(state, console);
  return counted;
}

std::vector<CountedLog> run_caller_log_pass(const Config& config, int16_t node_count,
                                            TableStore& table, Console& console,
                                            const LogPassOptions& options) {
  LogReadAhead ahead(config, node_count, options);
  return run_caller_log_pass(ahead, config, table, console);
}

}  // namespace qor

// Inside the first pass: the worker threads that tally the node logs
// (log_tally.h) ahead of the pass, which takes the tallies in node order.
#ifndef QOR_LOGPASS_LOG_WORKERS_H_
#define QOR_LOGPASS_LOG_WORKERS_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logpass/log_tally.h"
#include "logpass/search.h"

namespace qor {

struct NodeLog {
  int16_t node;
  std::string name;
  std::string marker;
};

// Tallies the logs in node order, a log in one piece or in chunks (each
// chunk by a worker of its own), reading at most twice as many pieces ahead
// of the log the pass takes next as there are workers.
class LogWorkers {
 public:
  // Starts `workers` threads (fewer when the system refuses more). Node i's
  // log is read in chunks[i] chunks (1 when the vector is shorter).
  LogWorkers(const std::vector<NodeLog>& nodes, const PatternSet& scan, const PatternSet& skip,
             int workers, const std::vector<uint32_t>& chunks = {});
  // Stops the workers and waits for them.
  ~LogWorkers();

  LogWorkers(const LogWorkers&) = delete;
  LogWorkers& operator=(const LogWorkers&) = delete;

  // False when not one thread could be started.
  bool running() const { return !threads_.empty(); }

  // Workers give up on the logs they read: the pass has ended.
  void stop() { stop_flag_.store(true, std::memory_order_relaxed); }

  // Node i's tallies (i in node order), one per chunk, once its workers are
  // done; nothing when a worker could not read its part of the log.
  std::optional<std::vector<LogTally>> take(size_t i);
  // Node i's log is not wanted (it is missing at its turn).
  void drop(size_t i);

 private:
  void pass_over(size_t i);
  void work();

  struct Piece {
    size_t node;
    uint32_t chunk;
    uint32_t chunks;
  };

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
  std::vector<Piece> pieces_;       // in node order, chunks in order
  std::vector<size_t> first_piece_;  // per node, and one past the last
  std::vector<std::unique_ptr<std::optional<LogTally>>> done_;  // per piece
  std::vector<std::thread> threads_;
};

}  // namespace qor

#endif  // QOR_LOGPASS_LOG_WORKERS_H_

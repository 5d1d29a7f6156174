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
  std::string name;
  std::string marker;
};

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

}  // namespace qor

#endif  // QOR_LOGPASS_LOG_WORKERS_H_

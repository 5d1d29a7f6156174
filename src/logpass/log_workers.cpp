#include "logpass/log_workers.h"

#include <system_error>

namespace qor {

LogWorkers::LogWorkers(const std::vector<NodeLog>& nodes, const PatternSet& scan,
                       const PatternSet& skip, int workers)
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

LogWorkers::~LogWorkers() {
  stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::optional<LogTally> LogWorkers::take(size_t i) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [&] { return done_[i] != nullptr; });
  std::optional<LogTally> tally = std::move(*done_[i]);
  done_[i].reset();
  pass_over(i);
  return tally;
}

void LogWorkers::drop(size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  pass_over(i);
}

void LogWorkers::pass_over(size_t i) {
  taken_ = i + 1;
  room_.notify_all();
}

void LogWorkers::work() {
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

}  // namespace qor

#include "logpass/log_workers.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace qor {

LogWorkers::LogWorkers(const std::vector<NodeLog>& nodes, const EventTexts& texts, int workers,
                       const std::vector<uint32_t>& chunks)
    : nodes_(nodes), texts_(texts) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    first_piece_.push_back(pieces_.size());
    const uint32_t n = i < chunks.size() ? std::max<uint32_t>(1, chunks[i]) : 1;
    for (uint32_t c = 0; c < n; ++c) pieces_.push_back(Piece{i, c, n});
  }
  first_piece_.push_back(pieces_.size());
  done_.resize(pieces_.size());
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

std::optional<std::vector<LogTally>> LogWorkers::take(size_t i) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::vector<LogTally>> tallies(std::in_place);
  for (size_t p = first_piece_[i]; p < first_piece_[i + 1]; ++p) {
    ready_.wait(lock, [&] { return done_[p] != nullptr; });
    if (tallies && *done_[p]) {
      tallies->push_back(std::move(**done_[p]));
    } else {
      tallies.reset();
    }
    done_[p].reset();
    // A log of more chunks than the window holds: its later chunks start.
    taken_ = p + 1;
    room_.notify_all();
  }
  pass_over(i);
  return tallies;
}

void LogWorkers::drop(size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  pass_over(i);
}

void LogWorkers::pass_over(size_t i) {
  taken_ = first_piece_[i + 1];
  room_.notify_all();
}

void LogWorkers::work() {
  for (;;) {
    size_t i;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [&] {
        return stop_ || next_ >= pieces_.size() || next_ < taken_ + window_;
      });
      if (stop_ || next_ >= pieces_.size()) return;
      i = next_++;
    }
    const Piece& piece = pieces_[i];
    const NodeLog& node = nodes_[piece.node];
    auto outcome = std::make_unique<std::optional<LogTally>>();
    try {
      *outcome = tally_log_chunk(node.name, piece.chunk, piece.chunks, node.marker, texts_, stop_flag_);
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

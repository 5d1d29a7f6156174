// Inside the first pass: a plain pool of worker threads. It works pieces 0,
// 1, ... n-1, beginning them in that order, never more than `window` pieces
// ahead of the next one taken, and hands each piece's outcome back in that
// order. A pool without threads works each piece when it is taken, on the
// taking thread, so that one road serves every number of threads.
//
// Threads: take, skip_to and stop are called from one thread, the owner's;
// the work runs on the pool's threads and must only read what the owner
// shares with it (or what it makes itself). Every field that both sides
// touch is guarded by mutex_ (marked QOR_GUARDED_BY, checked by clang's
// -Wthread-safety), except the stop flag, which the work reads without it.
#ifndef QOR_LOGPASS_WORKER_POOL_H_
#define QOR_LOGPASS_WORKER_POOL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace qor {

enum class PieceState {
  kPending,  // not begun, or at work
  kDone,     // its work returned a value
  kFailed,   // its work threw, or ended after stop(); or it was never begun
};

template <typename Result>
struct PieceResult {
  PieceState state = PieceState::kPending;
  Result value{};  // kDone only
};

template <typename Result>
class WorkerPool {
 public:
  // The work of one piece. It reads `stop` now and then and returns early
  // once it is set (what it then returns is not used).
  using Work = std::function<Result(size_t piece, const std::atomic<bool>& stop)>;

  // Starts `threads` threads (fewer when the system refuses more; none
  // when 0) over `pieces` pieces.
  WorkerPool(size_t pieces, int threads, size_t window, Work work)
      : pieces_(pieces), window_(std::max<size_t>(1, window)), work_(std::move(work)) {
    {
      MutexLock lock(mutex_);
      results_.resize(pieces);
    }
    for (int i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work_loop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  // Stops the work and waits for every thread.
  ~WorkerPool() {
    stop();
    for (std::thread& t : threads_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t threads() const { return threads_.size(); }

  // The outcome of `piece`, once it has one. Pieces are taken in rising
  // order, each once. After stop() a piece never begun is failed at once.
  PieceResult<Result> take(size_t piece) QOR_EXCLUDES(mutex_) {
    if (threads_.empty()) return run(piece);
    MutexLock lock(mutex_);
    while (results_[piece].state == PieceState::kPending &&
           !(stopping_.load(std::memory_order_relaxed) && piece >= next_)) {
      done_.wait(mutex_);
    }
    PieceResult<Result> result = std::move(results_[piece]);
    if (result.state == PieceState::kPending) result.state = PieceState::kFailed;
    results_[piece] = PieceResult<Result>{};
    taken_ = std::max(taken_, piece + 1);
    room_.notify_all();
    return result;
  }

  // The pieces before `piece` are not wanted: their outcomes are dropped,
  // and those not begun yet are never begun.
  void skip_to(size_t piece) QOR_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (size_t p = taken_; p < piece && p < pieces_; ++p) results_[p] = PieceResult<Result>{};
    taken_ = std::max(taken_, piece);
    next_ = std::max(next_, taken_);
    room_.notify_all();
  }

  // Asks the pieces at work to give up and no other piece to begin.
  void stop() QOR_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    // Set with the mutex held: a thread that tested the flag under it and
    // then waits is woken by the notices below.
    stopping_.store(true, std::memory_order_relaxed);
    room_.notify_all();
    done_.notify_all();
  }

 private:
  PieceResult<Result> run(size_t piece) {
    PieceResult<Result> outcome;
    if (stopping_.load(std::memory_order_relaxed)) {
      outcome.state = PieceState::kFailed;
      return outcome;
    }
    try {
      outcome.value = work_(piece, stopping_);
      outcome.state = PieceState::kDone;
    } catch (...) {
      outcome.state = PieceState::kFailed;
    }
    // Work that saw the stop may have given up half way.
    if (stopping_.load(std::memory_order_relaxed)) {
      outcome = PieceResult<Result>{PieceState::kFailed};
    }
    return outcome;
  }

  void work_loop() QOR_EXCLUDES(mutex_) {
    for (;;) {
      size_t piece;
      {
        MutexLock lock(mutex_);
        while (!stopping_.load(std::memory_order_relaxed) && next_ < pieces_ &&
               next_ >= taken_ + window_) {
          room_.wait(mutex_);
        }
        if (stopping_.load(std::memory_order_relaxed) || next_ >= pieces_) return;
        piece = next_++;
      }
      PieceResult<Result> outcome = run(piece);
      MutexLock lock(mutex_);
      if (piece >= taken_) results_[piece] = std::move(outcome);  // else skipped meanwhile
      done_.notify_all();
    }
  }

  const size_t pieces_;
  const size_t window_;
  const Work work_;
  // The one stop flag: set once by stop() and never cleared. Waits test it
  // with mutex_ held; the work reads it without.
  std::atomic<bool> stopping_{false};
  Mutex mutex_;
  CondVar done_;  // a piece has an outcome, or the pool stops
  CondVar room_;  // a piece may begin (the window moved on), or the pool stops
  size_t next_ QOR_GUARDED_BY(mutex_) = 0;   // the first piece not begun
  size_t taken_ QOR_GUARDED_BY(mutex_) = 0;  // the pieces before it are taken or skipped
  std::vector<PieceResult<Result>> results_ QOR_GUARDED_BY(mutex_);
  // Made by the constructor and joined by the destructor, both on the
  // owner's thread: no lock needed.
  std::vector<std::thread> threads_;
};

}  // namespace qor

#endif  // QOR_LOGPASS_WORKER_POOL_H_

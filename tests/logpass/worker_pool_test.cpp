#include "logpass/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace qor {
namespace {

using std::chrono::microseconds;

// Pieces that end out of order (later ones sooner), each giving its number
// back; piece `failing` throws.
struct Pieces {
  explicit Pieces(size_t failing = SIZE_MAX) : failing(failing) {}
  size_t failing;
  std::atomic<int> begun{0};
  std::atomic<size_t> most_ahead{0};
  std::atomic<size_t> taken{0};

  WorkerPool<std::string>::Work work() {
    return [this](size_t piece, const std::atomic<bool>&) {
      ++begun;
      const size_t ahead = piece - taken.load();
      size_t seen = most_ahead.load();
      while (ahead > seen && !most_ahead.compare_exchange_weak(seen, ahead)) {
      }
      std::this_thread::sleep_for(microseconds(50 * (7 - piece % 7)));
      if (piece == failing) throw std::runtime_error("piece failed");
      return "piece " + std::to_string(piece);
    };
  }
};

TEST(WorkerPool, HandsBackEveryPieceInOrderWithinTheWindow) {
  for (int threads : {0, 1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Pieces pieces;
    {
      WorkerPool<std::string> pool(40, threads, 3, pieces.work());
      EXPECT_EQ(pool.threads(), static_cast<size_t>(threads));
      for (size_t p = 0; p < 40; ++p) {
        PieceResult<std::string> result = pool.take(p);
        ASSERT_EQ(result.state, PieceState::kDone);
        EXPECT_EQ(result.value, "piece " + std::to_string(p));
        pieces.taken = p + 1;
      }
    }
    EXPECT_EQ(pieces.begun, 40);
    // Never more than the window ahead of the pieces taken.
    EXPECT_LE(pieces.most_ahead.load(), 3u);
  }
}

TEST(WorkerPool, AFailingPieceIsFailedAndTheOthersGoOn) {
  for (int threads : {0, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Pieces pieces(5);
    WorkerPool<std::string> pool(12, threads, 4, pieces.work());
    for (size_t p = 0; p < 12; ++p) {
      PieceResult<std::string> result = pool.take(p);
      EXPECT_EQ(result.state, p == 5 ? PieceState::kFailed : PieceState::kDone) << p;
      if (p != 5) {
        EXPECT_EQ(result.value, "piece " + std::to_string(p));
      }
    }
  }
}

TEST(WorkerPool, SkippedPiecesAreNeverBegun) {
  Pieces pieces;
  WorkerPool<std::string> pool(20, 1, 1, pieces.work());
  pool.skip_to(15);
  for (size_t p = 15; p < 20; ++p) {
    EXPECT_EQ(pool.take(p).value, "piece " + std::to_string(p));
  }
  // At most piece 0 began before the skip.
  EXPECT_LE(pieces.begun, 6);
}

// A piece that works until it is told to stop: stop() ends it, its outcome
// and that of every piece never begun are failed, and the destructor
// returns.
TEST(WorkerPool, StopEndsThePiecesAtWorkAndFailsTheRest) {
  std::atomic<int> at_work{0};
  WorkerPool<int> pool(10, 2, 4, [&](size_t, const std::atomic<bool>& stop) {
    ++at_work;
    while (!stop.load()) std::this_thread::sleep_for(microseconds(100));
    return 1;
  });
  while (at_work < 2) std::this_thread::sleep_for(microseconds(100));
  pool.stop();
  for (size_t p = 0; p < 10; ++p) EXPECT_EQ(pool.take(p).state, PieceState::kFailed) << p;
  EXPECT_EQ(at_work, 2);
}

TEST(WorkerPool, StoppedPoolWithoutThreadsBeginsNothing) {
  int begun = 0;
  WorkerPool<int> pool(3, 0, 1, [&](size_t, const std::atomic<bool>&) { return ++begun; });
  EXPECT_EQ(pool.take(0).state, PieceState::kDone);
  pool.stop();
  EXPECT_EQ(pool.take(1).state, PieceState::kFailed);
  EXPECT_EQ(begun, 1);
}

}  // namespace
}  // namespace qor

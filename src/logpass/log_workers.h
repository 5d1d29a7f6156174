// Inside the first pass: the node logs as pieces of work for a worker pool
// (worker_pool.h), each log whole or in chunks, tallied (log_tally.h) ahead
// of the pass, which takes the tallies in node order.
//
// Shared with the pool's threads, read only: the node list and the event
// texts (search.h: a prepared PatternSet may be read by any number of
// threads). Each piece makes its own input and tally.
#ifndef QOR_LOGPASS_LOG_WORKERS_H_
#define QOR_LOGPASS_LOG_WORKERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logpass/line_rules.h"
#include "logpass/log_tally.h"
#include "logpass/worker_pool.h"

namespace qor {

struct NodeLog {
  int16_t node;
  std::string name;
  std::string marker;
};

class LogWorkers {
 public:
  // Node i's log is read in chunks[i] chunks (1 when the vector is
  // shorter; none when 0: the log is read at its turn), by `threads` threads reading at most twice
  // as many pieces ahead as there are threads; with no threads, each log is tallied when it is
  // taken. `nodes` and `texts` must outlive the workers.
  LogWorkers(const std::vector<NodeLog>& nodes, const EventTexts& texts, int threads,
             const std::vector<uint32_t>& chunks = {});

  // Node i's tallies (i in node order), one per chunk; nothing when a
  // piece of the log could not be read, or the log had no piece.
  std::optional<std::vector<LogTally>> take(size_t i);
  // Node i's log is not wanted (it is missing at its turn).
  void drop(size_t i);
  // The pass has ended: the pieces at work give up.
  void stop() { pool_.stop(); }

 private:
  struct Piece {
    size_t node;
    uint32_t chunk;
    uint32_t chunks;
  };

  static std::vector<Piece> pieces_of(size_t nodes, const std::vector<uint32_t>& chunks);
  LogTally work(size_t piece, const std::atomic<bool>& stop) const;

  const std::vector<NodeLog>& nodes_;
  const EventTexts& texts_;
  const std::vector<Piece> pieces_;  // in node order, chunks in order
  std::vector<size_t> first_piece_;  // per node, and one past the last
  WorkerPool<LogTally> pool_;
};

}  // namespace qor

#endif  // QOR_LOGPASS_LOG_WORKERS_H_

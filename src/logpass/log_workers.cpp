#include "logpass/log_workers.h"

#include <algorithm>

namespace qor {

std::vector<LogWorkers::Piece> LogWorkers::pieces_of(size_t nodes,
                                                     const std::vector<uint32_t>& chunks) {
  std::vector<Piece> pieces;
  for (size_t i = 0; i < nodes; ++i) {
    const uint32_t n = i < chunks.size() ? chunks[i] : 1;
    for (uint32_t c = 0; c < n; ++c) pieces.push_back(Piece{i, c, n});
  }
  return pieces;
}

LogWorkers::LogWorkers(const std::vector<NodeLog>& nodes, const EventTexts& texts, int threads,
                       const std::vector<uint32_t>& chunks)
    : nodes_(nodes),
      texts_(texts),
      pieces_(pieces_of(nodes.size(), chunks)),
      pool_(pieces_.size(), threads, 2 * static_cast<size_t>(std::max(1, threads)),
            [this](size_t piece, const std::atomic<bool>& stop) { return work(piece, stop); }) {
  size_t p = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    first_piece_.push_back(p);
    while (p < pieces_.size() && pieces_[p].node == i) ++p;
  }
  first_piece_.push_back(pieces_.size());
}

LogTally LogWorkers::work(size_t piece, const std::atomic<bool>& stop) const {
  const Piece& p = pieces_[piece];
  const NodeLog& node = nodes_[p.node];
  return tally_log_chunk(node.name, p.chunk, p.chunks, node.marker, texts_, stop);
}

std::optional<std::vector<LogTally>> LogWorkers::take(size_t i) {
  // A log that was not there to read ahead is read at its turn.
  if (first_piece_[i] == first_piece_[i + 1]) return std::nullopt;
  std::optional<std::vector<LogTally>> tallies(std::in_place);
  for (size_t p = first_piece_[i]; p < first_piece_[i + 1]; ++p) {
    PieceResult<LogTally> result = pool_.take(p);
    // A piece that failed is read again, line by line, at its turn: it
    // then fails as it would have, or is read after all.
    if (result.state != PieceState::kDone) {
      pool_.skip_to(first_piece_[i + 1]);
      return std::nullopt;
    }
    tallies->push_back(std::move(result.value));
  }
  return tallies;
}

void LogWorkers::drop(size_t i) { pool_.skip_to(first_piece_[i + 1]); }

}  // namespace qor

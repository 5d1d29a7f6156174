#include <algorithm>

#include "base/int16.h"
#include "config/config.h"
#include "settlement/settlement_pass.h"

namespace qor {

// The block-by-block conversion, done in one step: as many blocks as the
// uncredited messages hold, but never so many that the user's credit count
// would wrap. CRMSGS is a running total that stops at 32767, like the first
// pass's counters; it never holds a credit back.
int16_t convert_blocks(WorkingCounts& counts, int16_t messages_per_credit, int16_t credit_count) {
  if (!is_valid_messages_per_credit(messages_per_credit) ||
      counts.uncredited_count < messages_per_credit) {
    return 0;
  }
  int32_t blocks = counts.uncredited_count / messages_per_credit;
  blocks = std::min(blocks, additions_that_fit(credit_count, 1));
  if (blocks <= 0) return 0;
  const int32_t moved = blocks * messages_per_credit;
  counts.uncredited_count = narrow16(counts.uncredited_count - moved);
  counts.credited_count =
      narrow16(std::min<int32_t>(int32_t{counts.credited_count} + moved, kInt16Max));
  return narrow16(blocks);
}

}  // namespace qor

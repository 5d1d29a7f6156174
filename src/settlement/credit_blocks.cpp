#include <algorithm>

#include "base/int16.h"
#include "settlement/settlement_pass.h"

namespace qor {

WorkingCounts read_working_counts(const ActivityImage& image) {
  WorkingCounts counts;
  counts.total_count = low16(image_int32(image, kTotlmsgsOffset));
  counts.credited_count = low16(image_int32(image, kCrmsgsOffset));
  counts.uncredited_count = low16(image_int32(image, kUncrmsgsOffset));
  return counts;
}

void store_working_counts(const WorkingCounts& counts, ActivityImage& image) {
  set_image_int32(image, kTotlmsgsOffset, sign_extend(counts.total_count));
  set_image_int32(image, kCrmsgsOffset, sign_extend(counts.credited_count));
  set_image_int32(image, kUncrmsgsOffset, sign_extend(counts.uncredited_count));
  image[kFlagOffset] = ' ';
}

// The block-by-block conversion, done in one step: as many blocks as the
// uncredited messages hold, but never so many that the user's credit count
// would wrap. CRMSGS is a running total that stops at 32767, like the first
// pass's counters; it never holds a credit back.
int16_t convert_blocks(WorkingCounts& counts, int16_t messages_per_credit,
                       int16_t credit_count) {
  if (messages_per_credit < 1 || counts.uncredited_count < messages_per_credit) return 0;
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

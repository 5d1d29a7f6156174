/*
 * Moves a row's three counts between the 32-bit columns of its image and 16-bit working copies.
 */
#include "activity/working_counts.h"

#include "base/int16.h"

namespace qor {

WorkingCounts read_working_counts(const ActivityImage& image) {
  WorkingCounts counts;
  counts.total_count = low16(image_int32(image, kTotlmsgsOffset));
  counts.credited_count = low16(image_int32(image, kCrmsgsOffset));
  counts.uncredited_count = low16(image_int32(image, kUncrmsgsOffset));
  return counts;
}

// Reading and writing back is not neutral beyond 16 bits: a column of 40000 is read as -25536 and
// stored as -25536.
void write_working_counts(const WorkingCounts& counts, ActivityImage& image) {
  set_image_int32(image, kTotlmsgsOffset, sign_extend(counts.total_count));
  set_image_int32(image, kCrmsgsOffset, sign_extend(counts.credited_count));
  set_image_int32(image, kUncrmsgsOffset, sign_extend(counts.uncredited_count));
}

}  // namespace qor

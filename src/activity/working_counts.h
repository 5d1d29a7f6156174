// The 16-bit working copies of a row's three counts, as both the first pass
// (counting events) and the second (turning blocks into credits) use them.
#ifndef QOR_ACTIVITY_WORKING_COUNTS_H_
#define QOR_ACTIVITY_WORKING_COUNTS_H_

#include <cstdint>

#include "activity/activity_table.h"

namespace qor {

// TOTLMSGS, CRMSGS and UNCRMSGS.
struct WorkingCounts {
  int16_t total_count = 0;
  int16_t credited_count = 0;
  int16_t uncredited_count = 0;
};

// From an activity image: the low 16 bits of each column, signed.
WorkingCounts read_working_counts(const ActivityImage& image);
// Into the image: each count sign-extended; the other columns unchanged.
void write_working_counts(const WorkingCounts& counts, ActivityImage& image);

}  // namespace qor

#endif  // QOR_ACTIVITY_WORKING_COUNTS_H_

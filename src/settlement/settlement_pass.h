// The second pass: the USERS file backed up, every active record settled
// (full blocks of uncredited messages become credits), the optional report.
#ifndef QOR_SETTLEMENT_SETTLEMENT_PASS_H_
#define QOR_SETTLEMENT_SETTLEMENT_PASS_H_

#include <cstdint>

#include "activity/activity_table.h"

namespace qor {

class Console;
class TableStore;
class TextFileWriter;
class UsersFile;
struct Config;

// The 16-bit working copies of a row's TOTLMSGS, CRMSGS and UNCRMSGS.
struct WorkingCounts {
  int16_t total_count = 0;
  int16_t credited_count = 0;
  int16_t uncredited_count = 0;
};

// From an activity image: the low 16 bits of each column, signed.
WorkingCounts read_working_counts(const ActivityImage& image);
// Into the image: each count sign-extended, FLAG set to " ".
void store_working_counts(const WorkingCounts& counts, ActivityImage& image);

// Moves every whole block of `messages_per_credit` (1 or more) from
// uncredited_count to credited_count and returns the number of blocks moved,
// the credits earned. A negative uncredited_count earns nothing. No block
// is moved that would carry `credit_count` plus the credits past 32767:
// those messages stay uncredited for a later run. credited_count rises and
// stops at 32767 (past that limit total_count = credited_count +
// uncredited_count no longer holds, as for the first pass's counts).
int16_t convert_blocks(WorkingCounts& counts, int16_t messages_per_credit,
                       int16_t credit_count);

// The report's three header lines.
void write_report_header(TextFileWriter& report);

// Runs the second pass: the backup copy and "Creating " on row 14, the pass
// title on row 14, the USERS file opened (a missing one raises "File not
// found", or "Path not found" for a missing directory, and is never
// created), the report replaced and headed when `config.report_path` is not
// empty, every record from 2 to the record count settled with its texts on
// row 20, the completion text on row 14, the report closed. Leaves `users`
// open for the third pass. `messages_per_credit` must be 1 or more
// ("Illegal function call" otherwise, before anything is done).
void run_settlement_pass(const Config& config, int16_t messages_per_credit,
                         TableStore& table, UsersFile& users, Console& console);

}  // namespace qor

#endif  // QOR_SETTLEMENT_SETTLEMENT_PASS_H_

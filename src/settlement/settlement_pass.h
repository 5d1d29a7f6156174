// settlement/: the second pass, the USERS file backed up, every active
// record settled (full blocks of uncredited messages become credits), the
// optional report. May use base/, fileutil/, console/, config/, activity/
// (and logpass/, which it has no need of).
#ifndef QOR_SETTLEMENT_SETTLEMENT_PASS_H_
#define QOR_SETTLEMENT_SETTLEMENT_PASS_H_

#include <cstdint>

#include <string>

#include "activity/working_counts.h"
#include "fileutil/file_identity.h"

namespace qor {

class Console;
class TableStore;
class TextFileWriter;
class UsersFile;
struct Config;

// Moves every whole block of `messages_per_credit` (1 or more) from
// uncredited_count to credited_count and returns the number of blocks moved,
// the credits earned. A negative uncredited_count earns nothing. No block
// is moved that would carry `credit_count` plus the credits past 32767:
// those messages stay uncredited for a later run. credited_count rises and
// stops at 32767 (past that limit total_count = credited_count +
// uncredited_count no longer holds, as for the first pass's counts).
int16_t convert_blocks(WorkingCounts& counts, int16_t messages_per_credit, int16_t credit_count);

// users_path + ".QOR".
std::string backup_path(const Config& config);

// "Creating " + backup path on row 14, then the date-keeping copy. The copy's
// outcome is not examined: the run goes on whatever it is.
void backup_users_file(const Config& config, Console& console);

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
//
// Before the backup, `run_files` (the run's configuration, table and caller
// logs), the USERS file and its backup are told apart by identity: a USERS
// file or report that is one of the others raises "File already open", and
// one that is no regular file (or a backup name that is no regular file)
// "Path/File access error", before anything is written. A USERS record that
// another program has moved or cut short by the time its credits are
// written is not written: it earns nothing in this run, and its row gets
// back exactly the counts it held before its blocks were converted.
//
// The table is changed only in the store's copy until every record has been
// settled; then one commit makes the run's changes durable (the first
// pass's counts with them) together with an intent for every record to be
// credited, and only then are the records written (settlement/
// credit_writes.h). When no record is credited there is no such commit:
// the changes wait for the pack's. The store holds its changes from there
// on: the pack's commit, or the next run, takes what is left.
void run_settlement_pass(const Config& config, int16_t messages_per_credit, TableStore& table,
                         UsersFile& users, Console& console,
                         const RunFiles& run_files = RunFiles());

// Before the first pass: every pending intent a killed or failed run left,
// carried out on the USERS file at `users_path` against the record it names:
//   - it holds the name and the credit count as read: the new count is
//     written;
//   - it holds the name and the new count: nothing (the write had landed);
//   - it no longer holds the name (another record there, or the file too
//     short): nothing is written, and the row gets its blocks back;
//   - it holds the name and any other count: it is left and the intent
//     marked "doubt" for the sysop; no run adds those credits again.
// USERS is synced, then the intents carried out are cleared in one commit.
// Nothing is opened when there is no pending intent.
void carry_out_credit_intents(const std::string& users_path, TableStore& table,
                              const RunFiles& run_files);

}  // namespace qor

#endif  // QOR_SETTLEMENT_SETTLEMENT_PASS_H_

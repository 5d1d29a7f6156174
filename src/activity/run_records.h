// activity/: the run's own records in "msgact.ism", in tables of their own
// beside the table QOR (which they leave as it is):
//
//   QOR_LOGS     the caller logs the last run's first pass counted, written
//                in the same transaction as the counts made of them;
//   QOR_INTENTS  one row per USERS record the second pass is about to write,
//                committed with the rows whose blocks it pays and cleared
//                once the record is written and USERS synced. A run that is
//                killed or fails in between leaves them to the next run,
//                which carries them out before its first pass.
//
// Both are plain SQL tables that any SQLite tool can read. A table another
// program has given other columns, or filled with values of other types or
// out of range, stops the run with the store's messages ("Invalid column",
// "Type mismatch", "Database needs repair") before anything is changed.
#ifndef QOR_ACTIVITY_RUN_RECORDS_H_
#define QOR_ACTIVITY_RUN_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "activity/counted_logs.h"

namespace qor {

constexpr char kCountedLogsTable[] = "QOR_LOGS";
constexpr char kIntentsTable[] = "QOR_INTENTS";

// An intent's STATE: "pending" until carried out; "doubt" when the record
// holds the name but neither the count as read nor the count to write (the
// board changed it since, and nobody can tell whether the write landed
// first). A run never carries out an intent in doubt: the sysop decides.
constexpr char kIntentPending[] = "pending";
constexpr char kIntentDoubt[] = "doubt";

// One row of QOR_INTENTS: columns RECNO, NAME, CREDITS_READ, CREDITS_NEW,
// CRMSGS_READ, UNCRMSGS_READ, CRMSGS_NEW, UNCRMSGS_NEW, STATE.
struct CreditIntent {
  int64_t id = 0;             // the row's rowid (0: not stored yet)
  int16_t record_number = 0;  // RECNO: the USERS record, 2 to 32767
  std::string name;           // NAME: its 25-byte user_name as read
  int16_t credits_read = 0;   // CREDITS_READ: credit_count as read
  int16_t credits_new = 0;    // CREDITS_NEW: credit_count to be written
  // The row of the name: CRMSGS and UNCRMSGS before the blocks were
  // converted and after, so that a record that is not written gives its
  // row back exactly what the conversion took.
  int32_t crmsgs_read = 0;
  int32_t uncrmsgs_read = 0;
  int32_t crmsgs_new = 0;
  int32_t uncrmsgs_new = 0;
  std::string state = kIntentPending;  // STATE

  bool in_doubt() const { return state == kIntentDoubt; }
};

// Readers for programs that look at a board without running it: they open
// the file for reading only, never write, never create a file or journal,
// and never wait for a lock (a file another program is writing fails at
// once with "Permission denied"). An absent file or table gives none; a
// damaged one raises the store's messages.
std::vector<CountedLog> read_counted_logs(const std::string& table_file);
std::vector<CreditIntent> read_credit_intents(const std::string& table_file);

}  // namespace qor

#endif  // QOR_ACTIVITY_RUN_RECORDS_H_

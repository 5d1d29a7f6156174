// What the table records of a run besides the counts: the caller logs the
// last run counted (table QOR_LOGS) and the credits the second pass is about
// to write (table QOR_INTENTS). Read-only readers: they never write, never
// make a journal and never wait for another program.
#ifndef QOR_ACTIVITY_RUN_RECORDS_H_
#define QOR_ACTIVITY_RUN_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "activity/counted_logs.h"

namespace qor {

// One USERS record the second pass will write, or was writing when it
// stopped: "pending", or "doubt" when the run could not tell whether the
// record reached the file.
struct CreditIntent {
  int32_t recno = 0;
  std::string name;  // as read from the record
  int32_t credits_read = 0;
  int32_t credits_new = 0;
  int32_t crmsgs = 0;    // the row's counts before the conversion
  int32_t uncrmsgs = 0;
  std::string state;
};

// Absent file or table: empty.
std::vector<CountedLog> read_counted_logs(const std::string& table_file);
std::vector<CreditIntent> read_credit_intents(const std::string& table_file);

}  // namespace qor

#endif  // QOR_ACTIVITY_RUN_RECORDS_H_

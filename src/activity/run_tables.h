// The SQL side of the run's records (activity/run_records.h): the two
// tables' definitions, the checks of what another program may have left in
// them, and the copy of the credit intents that the SQLite store keeps and
// writes in its commits. Internal to activity/.
#ifndef QOR_ACTIVITY_RUN_TABLES_H_
#define QOR_ACTIVITY_RUN_TABLES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "activity/run_records.h"
#include "activity/sqlite_db.h"

namespace qor {

// In a transaction of `db`: checks the columns of whichever of the two
// tables exist ("Invalid column" for a column missing or added, "Type
// mismatch" for another declared type), then reads their rows ("Type
// mismatch" for a value of another type, "Database needs repair" for one
// out of range). Absent tables give none.
std::vector<CreditIntent> load_credit_intents(SqliteDb& db);
std::vector<CountedLog> load_counted_logs(SqliteDb& db);

// The intents of an open store and the changes to both tables that wait
// for the store's next commit. A failed commit keeps every change waiting,
// so the next commit writes them all again.
class RunTables {
 public:
  // Reads and checks both tables (the store's open).
  void load(SqliteDb& db);
  void reset();

  // The intents the file held when it was opened (an earlier run's), less
  // those removed since.
  const std::map<int64_t, CreditIntent>& intents() const { return intents_; }
  // QOR_LOGS's rows replaced by `logs`, each with `run_time`.
  void replace_logs(std::vector<CountedLog> logs, std::string run_time);
  // The ids the intents get.
  std::vector<int64_t> add(std::vector<CreditIntent> intents);
  void remove(const std::vector<int64_t>& ids);
  void mark_doubt(const std::vector<int64_t>& ids);

  bool dirty() const { return logs_ || !added_.empty() || !removed_.empty() || !restated_.empty(); }
  // In the commit's transaction: the tables made when absent, then every
  // waiting change.
  void write(SqliteDb& db);
  void committed();

 private:
  std::vector<CreditIntent>::iterator find_added(int64_t id);

  std::map<int64_t, CreditIntent> intents_;
  // Added since the last commit; once committed only their ids are known
  // (to the caller that added them), which is all a removal needs.
  std::vector<CreditIntent> added_;  // by rising id
  int64_t next_id_ = 1;
  int64_t stored_ = 0;  // rows the file holds as of the last commit
  std::optional<std::vector<CountedLog>> logs_;
  std::string run_time_;
  std::set<int64_t> removed_, restated_;  // restated: now "doubt"
};

}  // namespace qor

#endif  // QOR_ACTIVITY_RUN_TABLES_H_

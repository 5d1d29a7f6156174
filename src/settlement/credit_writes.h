// The USERS records the second pass credits, and the intents that stand for
// them in the table file until they are written: internal to settlement/.
//
// Order, so that no credit is lost and none paid twice:
//   1. the walk settles every record in the store's copy only (held);
//   2. one commit makes the run's changes durable, the first pass's counts
//      included, together with an intent for every record to be credited
//      (none when no record is credited: the changes wait for the pack's
//      commit, as nothing is paid before it);
//   3. the records are written, in steps of at most a tenth of a second;
//      after each step USERS is synced, then the step's intents are cleared
//      (the last step's with the run's next commit, the pack's).
// A run that ends or is killed anywhere leaves, for every credit the table
// records as moved, either the record written or its intent, which the
// next run carries out (carry_out_credit_intents, settlement_pass.h).
#ifndef QOR_SETTLEMENT_CREDIT_WRITES_H_
#define QOR_SETTLEMENT_CREDIT_WRITES_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activity/run_records.h"
#include "fileutil/users_file.h"

namespace qor {

class TableStore;

// The row of the intent's name gets back exactly what the conversion moved:
// CRMSGS and UNCRMSGS go back by the differences between the counts as read
// and as written, so that a row that still holds what the run wrote holds
// what it held before. A name without a row gets nothing.
void give_back_blocks(TableStore& table, const CreditIntent& intent);

class CreditWrites {
 public:
  CreditWrites(TableStore& table, UsersFile& users) : table_(table), users_(users) {}

  // Room for `records` records noted by add(), made once before the walk.
  void reserve(size_t records);
  // Noted by the walk: record `record_number`, of which the file held
  // `held` bytes, named `name`, earns `credits`. `intent` (given when
  // credits > 0) is what the table keeps until the record is written; it
  // is taken over (moved from).
  void add(int16_t record_number, std::string_view name, size_t held, int16_t credits,
           CreditIntent* intent);
  // Step 2: every change of the store so far and the intents, in one
  // commit. The store holds its changes again after it. Without an intent
  // there is nothing to commit for: the changes stay held for the pack.
  void commit_intents();
  // Step 3. Each record is read again just before its write, so that what
  // the board's programs changed in it meanwhile is kept and only the
  // credits are added; one that is no longer where the walk read it (fewer
  // of its bytes, another name) is not written, and its row gets back its
  // blocks.
  void write_records();

 private:
  // What giving a record's row back its blocks needs of its intent.
  struct Moved {
    int32_t crmsgs_read, uncrmsgs_read, crmsgs_new, uncrmsgs_new;
  };
  struct Pending {
    int16_t record_number;
    int16_t credits;
    uint16_t held;
    bool has_intent;
    int64_t intent_id;  // once the store has it (0 from a store that keeps none)
    Moved moved;
    std::array<char, kUserNameSize> name;
  };

  size_t write_block(size_t next, std::vector<size_t>& gone);
  void clear_step(size_t first, size_t end, const std::vector<size_t>& gone);

  TableStore& table_;
  UsersFile& users_;
  std::vector<Pending> pending_;
  std::vector<CreditIntent> intents_;  // until the store takes them over
  std::vector<UserRecord> block_ = std::vector<UserRecord>(UserRecordReader::kBlockRecords);
};

}  // namespace qor

#endif  // QOR_SETTLEMENT_CREDIT_WRITES_H_

// The intents a killed or failed run left, carried out before the next
// run's first pass.
#include <algorithm>
#include <vector>

#include "activity/table_store.h"
#include "base/int16.h"
#include "settlement/credit_writes.h"
#include "settlement/settlement_pass.h"

namespace qor {

void carry_out_credit_intents(const std::string& users_path, TableStore& table,
                              const RunFiles& run_files) {
  std::vector<CreditIntent> intents;
  for (CreditIntent& in : table.credit_intents())
    if (!in.in_doubt()) intents.push_back(std::move(in));
  if (intents.empty()) return;
  std::stable_sort(intents.begin(), intents.end(),
                   [](const CreditIntent& a, const CreditIntent& b) {
                     return a.record_number < b.record_number;
                   });

  // Nothing reaches the table before USERS is synced: a row given back with
  // its intent still in the file would be given back again.
  table.hold_changes();
  UsersFile users;
  users.open(users_path, run_files);
  std::vector<int64_t> done, doubt;
  UserRecord record;
  for (const CreditIntent& in : intents) {
    const size_t held = users.read_user_records(in.record_number, 1, &record);
    // The name and the credit count must both be there.
    const bool named = held >= kCreditCountOffset + 2 && record.user_name() == in.name;
    if (!named) {
      give_back_blocks(table, in);
      done.push_back(in.id);
    } else if (record.credit_count() == in.credits_read) {
      record.set_credit_count(in.credits_new);
      users.write_user_record(in.record_number, record);
      done.push_back(in.id);
    } else if (record.credit_count() == in.credits_new) {
      done.push_back(in.id);
    } else {
      doubt.push_back(in.id);
    }
  }
  users.sync();
  users.close();
  table.remove_credit_intents(done);
  table.mark_credit_intents_doubt(doubt);
  table.commit_changes();
}

}  // namespace qor

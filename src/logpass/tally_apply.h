// Inside the first pass: a log's tally (log_tally.h) applied to the pass
// state, the rows it changes and row 20, with what reading the log line by
// line would have left.
#ifndef QOR_LOGPASS_TALLY_APPLY_H_
#define QOR_LOGPASS_TALLY_APPLY_H_

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "logpass/log_line.h"
#include "logpass/log_tally.h"

namespace qor {

class Console;

// The rows the tallies change, held from the first look at each until they
// are written: a caller is sought in the table once in the pass, not once in
// every log, and its row is written once. New rows are added in the order
// the callers first appeared, so the table ends as line-by-line reading
// leaves it. Line-by-line reading works on the table itself: the rows are
// written, and forgotten, before it.
class PassRows {
 public:
  struct Held {
    ActivityImage image{};
    FoldedKey folded;  // of its NAME
    bool is_new = false;
    bool changed = false;  // to be written
  };

  explicit PassRows(TableStore& table) : table_(table) {}

  // The row of `key` (folded: `folded`) as the pass has it: the table's,
  // or a new one. It stays where it is until forget().
  Held& row(std::string_view key, const FoldedKey& folded);
  // Asks the memory for what row() of `folded` will read first: its slot,
  // then (once the slot is at hand) the row the slot names. Looks taken in
  // a long run of different callers wait far less when each is asked for
  // some looks ahead.
  void prefetch_slot(const FoldedKey& folded) const {
    __builtin_prefetch(&slots_[folded.hash & (slots_.size() - 1)]);
  }
  void prefetch_row(const FoldedKey& folded) const {
    const uint32_t slot = slots_[folded.hash & (slots_.size() - 1)];
    if (slot != 0) __builtin_prefetch(&rows_[slot - 1]);
  }
  // Writes every new and changed row; the cursor then stands on the row of
  // `current` (the current caller), if any.
  void write(const ActivityImage* current);
  void forget();

 private:
  void grow_index();

  TableStore& table_;
  std::deque<Held> rows_;  // in order of first look; stays where it is
  // Open addressing over rows_ by NAME: slot = row + 1, 0 empty.
  std::vector<uint32_t> slots_ = std::vector<uint32_t>(1024, 0);
};

// Applies the tally of the log that comes next in node order.
void apply_tally(const LogTally& tally, LogPassState& state, PassRows& rows, Console& console);

}  // namespace qor

#endif  // QOR_LOGPASS_TALLY_APPLY_H_

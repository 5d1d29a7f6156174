// Inside the first pass: a log's tally (log_tally.h) applied to the pass
// state, the rows it changes and row 20, with what reading the log line by
// line would have left.
#ifndef QOR_LOGPASS_TALLY_APPLY_H_
#define QOR_LOGPASS_TALLY_APPLY_H_

#include <array>
#include <cstddef>
#include <cstdint>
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
  // One cache line: a look at a held row reads nothing else.
  struct alignas(64) Held {
    std::array<uint64_t, 3> words;  // of its NAME folded: the first 24 bytes
    ActivityImage image;
    uint8_t last;  // of its NAME folded: the 25th byte
    bool is_new : 1;
    bool changed : 1;  // to be written

    bool holds(const FoldedKey& folded) const {
      return words[0] == folded.words[0] && words[1] == folded.words[1] &&
             words[2] == folded.words[2] && last == folded.words[3];
    }
  };

  // The table holds no row, or only the rows held here: a caller not held
  // is new without a seek.
  explicit PassRows(TableStore& table) : table_(table), only_held_(!table.may_hold_rows()) {}

  // The row of `key` (folded: `folded`) as the pass has it: the table's,
  // or a new one. The reference holds until the next call.
  Held& row(std::string_view key, const FoldedKey& folded);
  // Asks the memory for what row() of `folded` will read first: its slot,
  // then (once the slot is at hand) the row the slot names. Looks taken in
  // a long run of different callers wait far less when each is asked for
  // some looks ahead.
  void prefetch_slot(const FoldedKey& folded) const {
    prefetch(&slots_[folded.hash & (slots_.size() - 1)]);
  }
  void prefetch_row(const FoldedKey& folded) const {
    // The first slot of its probe whose tag is the key's: nearly always its
    // row.
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = folded.hash & ~uint64_t{0xFFFFFFFF};
    for (size_t slot = folded.hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
      if ((slots_[slot] & ~uint64_t{0xFFFFFFFF}) != tag) continue;
      prefetch(&rows_[static_cast<uint32_t>(slots_[slot]) - 1]);
      return;
    }
  }
  // Room for `more` rows beyond those held; taken only while none is held,
  // so that the rows are never copied for it.
  void reserve(size_t more);
  // Writes every new and changed row; the cursor then stands on the row of
  // `current` (the current caller), if any.
  void write(const ActivityImage* current);
  // Drops the rows held, once they are written: the table may be changed
  // behind them from then on.
  void forget();

 private:
  void grow_index();
  static size_t slots_for(size_t rows);
  // Asks for the cache line at `at`. The compiler may drop a prefetch
  // builtin that nothing else needs (as in the probe above), never this.
  static void prefetch(const void* at) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(at)));
#else
    __builtin_prefetch(at);
#endif
  }

  TableStore& table_;
  // Every row of the table is among rows_ (and written or not).
  bool only_held_;
  std::vector<Held> rows_;  // in order of first look
  // Open addressing over rows_ by NAME: a slot holds the row's index + 1 in
  // its low half (0: empty) and the high half of the key's hash, so that
  // the rows of other keys are passed over without being looked at.
  std::vector<uint64_t> slots_ = std::vector<uint64_t>(kLeastSlots, 0);
  static constexpr size_t kLeastSlots = 1024;
};
static_assert(sizeof(PassRows::Held) == 64, "a held row fills one cache line");

// Applies the tally of the log that comes next in node order.
void apply_tally(const LogTally& tally, LogPassState& state, PassRows& rows, Console& console);

}  // namespace qor

#endif  // QOR_LOGPASS_TALLY_APPLY_H_

// The second pass's record writes with their intents.
#include "settlement/credit_writes.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "base/int16.h"
#include "console/stop_signals.h"

namespace qor {

namespace {

// A step of record writes ends once it has taken this long: a kill leaves
// the intents of at most this much writing to be looked at again.
constexpr std::chrono::milliseconds kStepTime{100};

}  // namespace

void give_back_blocks(TableStore& table, const CreditIntent& intent) {
  table.seek_equal(intent.name);
  if (table.at_end()) return;
  ActivityImage image;
  table.retrieve_record(image.data());
  const int64_t credited = int64_t{image_int32(image, kCrmsgsOffset)} -
                           (int64_t{intent.crmsgs_new} - intent.crmsgs_read);
  const int64_t uncredited = int64_t{image_int32(image, kUncrmsgsOffset)} +
                             (int64_t{intent.uncrmsgs_read} - intent.uncrmsgs_new);
  if (credited < INT32_MIN || credited > INT32_MAX || uncredited < INT32_MIN ||
      uncredited > INT32_MAX)
    return;
  set_image_int32(image, kCrmsgsOffset, static_cast<int32_t>(credited));
  set_image_int32(image, kUncrmsgsOffset, static_cast<int32_t>(uncredited));
  table.update_record(image.data());
}

void CreditWrites::reserve(size_t records) {
  pending_.reserve(records);
  intents_.reserve(records);
}

void CreditWrites::add(int16_t record_number, std::string_view name, size_t held, int16_t credits,
                       CreditIntent* intent) {
  Pending p{record_number, credits, static_cast<uint16_t>(held), intent != nullptr, 0, {}, {}};
  name.copy(p.name.data(), p.name.size());
  if (intent) {
    p.moved = {intent->crmsgs_read, intent->uncrmsgs_read, intent->crmsgs_new,
               intent->uncrmsgs_new};
    intents_.push_back(std::move(*intent));
  }
  pending_.push_back(p);
}

void CreditWrites::commit_intents() {
  // With no credit to pay the run has nothing to make durable before the
  // pack: its counts, its rows and the record of its logs wait for the
  // pack's commit, which then writes each row once (and never writes a row
  // the pack removes again). A run that ends before that leaves the table
  // as it found it and USERS unpaid, so that it can be repeated as it is.
  if (intents_.empty()) return;
  const std::vector<int64_t> ids = table_.add_credit_intents(std::move(intents_));
  intents_ = std::vector<CreditIntent>();
  size_t next = 0;
  for (Pending& p : pending_)
    if (p.has_intent && next < ids.size()) p.intent_id = ids[next++];
  table_.commit_changes();
  table_.hold_changes();
}

void CreditWrites::write_records() {
  using Clock = std::chrono::steady_clock;
  size_t next = 0;
  while (next < pending_.size()) {
    const size_t first = next;
    const auto started = Clock::now();
    std::vector<size_t> gone;
    do {
      next = write_block(next, gone);
      // A safe point: every record of the block is written.
      stop_if_requested();
    } while (next < pending_.size() && Clock::now() - started < kStepTime);
    users_.sync();
    clear_step(first, next, gone);
    // The last step's intents are cleared with the run's next commit.
    if (next < pending_.size()) {
      table_.commit_changes();
      table_.hold_changes();
    }
  }
}

// Writes the records of one block of the file from pending_[next] on and
// returns where the next block starts. Records that follow one another in
// the file are written together.
size_t CreditWrites::write_block(size_t next, std::vector<size_t>& gone) {
  const int32_t first = pending_[next].record_number;
  size_t end = next;
  while (end < pending_.size() &&
         pending_[end].record_number - first < UserRecordReader::kBlockRecords)
    ++end;
  const size_t span = static_cast<size_t>(pending_[end - 1].record_number - first + 1);
  const size_t held = users_.read_user_records(narrow16(first), span, block_.data());
  size_t run_start = next;
  auto write_run = [&](size_t run_end) {
    if (run_end > run_start) {
      const Pending& p = pending_[run_start];
      users_.write_user_records(p.record_number, run_end - run_start,
                                &block_[static_cast<size_t>(p.record_number - first)]);
    }
  };
  for (size_t i = next; i < end; ++i) {
    const Pending& p = pending_[i];
    const size_t at = static_cast<size_t>(p.record_number - first);
    UserRecord& record = block_[at];
    // A partial last record that the file still holds as the walk read it
    // is written whole.
    const size_t start = at * kUserRecordSize;
    const size_t now_held = held > start ? std::min(held - start, kUserRecordSize) : 0;
    if (now_held == 0 || now_held < p.held ||
        record.user_name() != std::string_view(p.name.data(), p.name.size())) {
      write_run(i);
      run_start = i + 1;
      gone.push_back(i);
      continue;
    }
    if (i > run_start && pending_[i - 1].record_number + 1 != p.record_number) {
      write_run(i);
      run_start = i;
    }
    record.set_credit_count(add_saturating(record.credit_count(), p.credits));
  }
  write_run(end);
  return end;
}

// The intents of pending_[first, end) cleared, and the rows of the records
// that were not written given back their blocks: both reach the file with
// the next commit, after USERS has been synced.
void CreditWrites::clear_step(size_t first, size_t end, const std::vector<size_t>& gone) {
  for (size_t i : gone) {
    const Pending& p = pending_[i];
    if (!p.has_intent) continue;
    CreditIntent in;
    in.name.assign(p.name.data(), p.name.size());
    in.crmsgs_read = p.moved.crmsgs_read;
    in.uncrmsgs_read = p.moved.uncrmsgs_read;
    in.crmsgs_new = p.moved.crmsgs_new;
    in.uncrmsgs_new = p.moved.uncrmsgs_new;
    give_back_blocks(table_, in);
  }
  std::vector<int64_t> ids;
  for (size_t i = first; i < end; ++i)
    if (pending_[i].has_intent && pending_[i].intent_id != 0) ids.push_back(pending_[i].intent_id);
  if (!ids.empty()) table_.remove_credit_intents(ids);
}

}  // namespace qor

#include "settlement/settlement_pass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "base/error.h"
#include "base/int16.h"
#include "config/config.h"
#include "console/console.h"
#include "console/layout.h"
#include "fileutil/file_identity.h"
#include "fileutil/text_file.h"
#include "fileutil/users_file.h"
#include "settlement/pass_files.h"

namespace qor {

namespace {

constexpr char kPassTitle[] = "           Second Pass - USERS File update from QOR ISAM Tables";
constexpr char kPassComplete[] =
    "       Second Pass Complete - USERS File updated from QOR ISAM Tables";

// What one record's settlement works with besides the record itself.
struct PassContext {
  int16_t messages_per_credit;
  TableStore& table;
  Console& console;
  TextFileWriter* report;  // null: no report
};

void show_user(Console& console, std::string_view prefix, std::string_view name,
               std::string_view suffix = {}) {
  console.clear_status_row(kStatusRow, kStatusRow);
  std::string line;
  line.reserve(prefix.size() + name.size() + suffix.size());
  line.append(prefix).append(name).append(suffix);
  console.print_text(line);
}

// Makes the row of `name` current. A name without a row is shown, and gets
// a row with zero counts when its record is active; false when the record
// is inactive and has no row, which ends its settlement.
bool find_or_create_row(const PassContext& pass, std::string_view name, bool active) {
  pass.table.seek_equal(name);
  if (!pass.table.at_end()) return true;
  show_user(pass.console, "Make usr.rec: ", name, "*");
  if (!active) return false;
  const ActivityImage fresh = new_activity_image(name);
  pass.table.insert_record(fresh.data());
  // An insert leaves the cursor undefined; the new row is always found again.
  pass.table.seek_equal(name);
  return true;
}

void write_report_line(TextFileWriter& report, int16_t record_number, std::string_view name,
                       const WorkingCounts& counts) {
  print_number(report, record_number, Sep::kComma);
  print_text(report, name, Sep::kComma);
  print_number(report, counts.total_count, Sep::kComma);
  print_number(report, counts.uncredited_count, Sep::kComma);
  print_number(report, counts.credited_count, Sep::kEndLine);
}

// User records whose new credit counts wait for their rows to be durable.
// The store groups its changes into transactions, so a row written a moment
// ago may still be taken back by a kill or a power cut; a user record
// written before that would then be paid the same blocks again by the next
// run. The records are therefore written only after the store has made
// their rows durable, in batches: a kill between the two costs at most the
// credits of the records still waiting, and never grants credits twice.
class PendingUserWrites {
 public:
  PendingUserWrites(TableStore& table, UsersFile& users, int16_t messages_per_credit)
      : table_(table), users_(users), messages_per_credit_(messages_per_credit) {}

  // `name` is the record's name as the walk read it, `held` how many of its
  // bytes the file held then.
  void add(int16_t record_number, int16_t credits, std::string_view name, size_t held) {
    if (pending_.empty()) oldest_ = Clock::now();
    Pending p{record_number, credits, static_cast<uint16_t>(held), {}};
    name.copy(p.name.data(), p.name.size());
    pending_.push_back(p);
    if (pending_.size() >= kMaxRecords || Clock::now() - oldest_ >= kMaxAge) flush();
  }

  // Rows made durable, then every waiting record written, in record order.
  // Each record is read again right before it is written, so that whatever
  // the board's other programs changed in it meanwhile is kept: only the
  // credits earned are added. A record that is no longer where the walk
  // read it (the file now holds fewer of its bytes, or another name stands
  // there) is not written: it earns nothing in this run, and its row gets back the
  // messages the run had credited, for a later run to pay.
  void flush() {
    if (pending_.empty()) return;
    table_.commit_changes();
    // The waiting records are read again a block at a time (they come in
    // record order). A record counts as written only once its write has
    // returned, so that a flush repeated after a failure never adds the same
    // credits twice.
    while (written_ < pending_.size()) {
      const int32_t first = pending_[written_].record_number;
      size_t end = written_;
      while (end < pending_.size() &&
             pending_[end].record_number - first < UserRecordReader::kBlockRecords)
        ++end;
      const size_t span = static_cast<size_t>(pending_[end - 1].record_number - first + 1);
      const size_t held = users_.read_user_records(narrow16(first), span, block_.data());
      // Records that follow one another in the file are written together;
      // they count as written once their write has returned.
      size_t run_start = written_;
      auto write_run = [&](size_t run_end) {
        if (run_end > run_start) {
          const Pending& p = pending_[run_start];
          users_.write_user_records(p.record_number, run_end - run_start,
                                    &block_[static_cast<size_t>(p.record_number - first)]);
        }
        written_ = run_end;
      };
      for (size_t i = written_; i < end; ++i) {
        const Pending& p = pending_[i];
        const size_t at = static_cast<size_t>(p.record_number - first);
        UserRecord& record = block_[at];
        // A partial last record that the file still holds as the walk read
        // it is written whole.
        const size_t start = at * kUserRecordSize;
        const size_t now_held = held > start ? std::min(held - start, kUserRecordSize) : 0;
        if (now_held == 0 || now_held < p.held ||
            record.user_name() != std::string_view(p.name.data(), p.name.size())) {
          write_run(i);
          written_ = run_start = i + 1;
          if (p.credits > 0) gone_.push_back(p);
          continue;
        }
        if (i > run_start && pending_[i - 1].record_number + 1 != p.record_number) {
          write_run(i);
          run_start = i;
        }
        record.set_credit_count(add_saturating(record.credit_count(), p.credits));
      }
      write_run(end);
    }
    pending_.clear();
    written_ = 0;
    give_back_credits();
  }

 private:
  using Clock = std::chrono::steady_clock;
  // At most 4096 records, at most a quarter second old.
  static constexpr size_t kMaxRecords = 4096;
  static constexpr std::chrono::milliseconds kMaxAge{250};

  struct Pending {
    int16_t record_number;
    int16_t credits;
    uint16_t held;
    std::array<char, kUserNameSize> name;
  };

  // The rows of records that were not written: the blocks the run moved
  // to CRMSGS go back to UNCRMSGS. The change reaches the file with the
  // table's next commit.
  void give_back_credits() {
    for (const Pending& p : gone_) {
      const std::string_view name(p.name.data(), p.name.size());
      table_.seek_equal(name);
      if (table_.at_end()) continue;
      ActivityImage image;
      table_.retrieve_record(image.data());
      WorkingCounts counts = read_working_counts(image);
      const int32_t moved = int32_t{p.credits} * messages_per_credit_;
      const int32_t credited = counts.credited_count - moved;
      const int32_t uncredited = counts.uncredited_count + moved;
      if (credited < INT16_MIN || uncredited > INT16_MAX) continue;
      counts.credited_count = narrow16(credited);
      counts.uncredited_count = narrow16(uncredited);
      write_working_counts(counts, image);
      table_.update_record(image.data());
    }
    gone_.clear();
  }

  TableStore& table_;
  UsersFile& users_;
  const int16_t messages_per_credit_;
  std::vector<Pending> pending_;
  std::vector<Pending> gone_;
  size_t written_ = 0;
  std::vector<UserRecord> block_ = std::vector<UserRecord>(UserRecordReader::kBlockRecords);
  Clock::time_point oldest_;
};

// One USERS record against its row; an inactive record changes nothing.
void settle_record(const PassContext& pass, int16_t record_number, const UserRecord& record,
                   size_t held, PendingUserWrites& users) {
  const std::string_view name = record.user_name();
  const bool active = record.active();
  if (!find_or_create_row(pass, name, active)) return;

  ActivityImage image;
  pass.table.retrieve_record(image.data());
  WorkingCounts counts = read_working_counts(image);
  const int16_t credits =
      convert_blocks(counts, pass.messages_per_credit, record.credit_count());
  if (!active) return;

  if (pass.report) write_report_line(*pass.report, record_number, name, counts);
  write_working_counts(counts, image);
  image[kFlagOffset] = ' ';
  pass.table.update_record(image.data());
  show_user(pass.console, "Updating User:", name);
  // The row is written (and made durable) before the user record: a failure
  // between the two may lose this run's credits for the user, but never
  // grants them twice. A record that earns nothing is written back only
  // when it is the partial last one, which is written whole.
  if (credits > 0 || held < kUserRecordSize) users.add(record_number, credits, name, held);
}

}  // namespace

void write_report_header(TextFileWriter& report) {
  print_text(report, "User                User         ", Sep::kComma);
  print_text(report, "Total", Sep::kComma);
  print_text(report, "Uncredited", Sep::kComma);
  print_text(report, "Credited", Sep::kEndLine);
  print_text(report, "No.                 Name         ", Sep::kComma);
  print_text(report, "Events", Sep::kComma);
  print_text(report, "Events", Sep::kComma);
  print_text(report, "Events", Sep::kEndLine);
  print_text(report, std::string(75, '-'), Sep::kEndLine);
}

void run_settlement_pass(const Config& config, int16_t messages_per_credit,
                         TableStore& table, UsersFile& users, Console& console,
                         const RunFiles& run_files) {
  // Blocks of fewer than one message are no blocks; the driver never asks.
  if (!is_valid_messages_per_credit(messages_per_credit)) {
    throw QorError(ErrorCode::kIllegalFunctionCall);
  }

  // An exact comparison: a path of one blank names a report file.
  const bool with_report = !config.report_path.empty();
  // Every file this pass writes is looked at before anything is written,
  // and again as it is opened.
  const PassFiles files = check_pass_files(config, run_files);

  backup_users_file(config, console);
  console.write_row(kSecondPassRow, kPassTitle);
  users.open(config.users_path, files.users_others);

  std::unique_ptr<TextFileWriter> report;
  if (with_report) {
    report = std::make_unique<TextFileWriter>(config.report_path, [&](const std::string& target) {
      check_output_name(target, files.report_others, true);
    });
    write_report_header(*report);
  }

  // Counted once: records that another program adds during the pass are
  // left for the next run. The walk counts in 32 bits so that a count of
  // 32767 ends it instead of wrapping the 16-bit record number.
  const int16_t record_count = users.compute_record_count();
  const PassContext pass{messages_per_credit, table, console, report.get()};
  UserRecordReader records(users, record_count);
  PendingUserWrites writes(table, users, messages_per_credit);
  try {
    for (int32_t number = 2; number <= record_count; ++number) {
      const UserRecord& record = records.get(number);
      settle_record(pass, narrow16(number), record, records.held(number), writes);
    }
  } catch (const QorError&) {
    // The run ends, and its close makes the rows durable: the records they
    // were written for follow them first, if the files still allow it.
    try {
      writes.flush();
    } catch (const QorError&) {
    }
    throw;
  }
  writes.flush();

  console.write_row(kSecondPassRow, kPassComplete);
  if (report) report->close();
}

}  // namespace qor

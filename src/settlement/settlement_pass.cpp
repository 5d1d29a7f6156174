#include "settlement/settlement_pass.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_table.h"
#include "activity/run_records.h"
#include "activity/table_store.h"
#include "base/error.h"
#include "base/int16.h"
#include "config/config.h"
#include "console/console.h"
#include "console/layout.h"
#include "console/stop_signals.h"
#include "fileutil/file_identity.h"
#include "fileutil/text_file.h"
#include "fileutil/users_file.h"
#include "settlement/credit_writes.h"
#include "settlement/pass_files.h"
#include "settlement/users_backup.h"

namespace qor {

namespace {

constexpr char kPassTitle[] = "           Second Pass - USERS File update from QOR ISAM Tables";
constexpr char kPassComplete[] =
    "       Second Pass Complete - USERS File updated from QOR ISAM Tables";

// Room for the longest status line: "Make usr.rec: ", a 25-byte name, "*".
constexpr size_t kStatusLineRoom = 64;

// What one record's settlement works with besides the record itself.
struct PassContext {
  int16_t messages_per_credit;
  TableStore& table;
  Console& console;
  TextFileWriter* report;  // null: no report
};

// Row 20 blanked, then prefix, name and suffix as one text: a status line
// is shown for every record, so it is put together without allocating.
void show_user(Console& console, std::string_view prefix, std::string_view name,
               std::string_view suffix = {}) {
  char line[kStatusLineRoom];
  const size_t length = prefix.size() + name.size() + suffix.size();
  if (length > sizeof line) {
    console.show_status(kStatusRow, std::string(prefix).append(name).append(suffix));
    return;
  }
  prefix.copy(line, prefix.size());
  name.copy(line + prefix.size(), name.size());
  suffix.copy(line + prefix.size() + name.size(), suffix.size());
  console.show_status(kStatusRow, std::string_view(line, length));
}

// The row a new name gets from its settlement: NAME the name cut or padded
// to its width, zero counts (nothing to credit) and the mark of a row
// settled in this pass (see settle_record).
ActivityImage settled_new_row(std::string_view name) { return new_activity_image(name, '*'); }

void write_report_line(TextFileWriter& report, int16_t record_number, std::string_view name,
                       const WorkingCounts& counts) {
  print_items(report, {{record_number, Sep::kComma},
                       {name, Sep::kComma},
                       {counts.total_count, Sep::kComma},
                       {counts.uncredited_count, Sep::kComma},
                       {counts.credited_count, Sep::kEndLine}});
}

// One USERS record against its row; an inactive record changes nothing.
void settle_record(const PassContext& pass, int16_t record_number, const UserRecord& record,
                   size_t held, CreditWrites& writes) {
  const std::string_view name = record.user_name();
  const bool active = record.active();
  pass.table.seek_equal(name);
  if (pass.table.at_end()) {
    // A name without a row is shown; an active record gets the row its
    // settlement would leave: with zero counts it earns nothing, so the
    // row is inserted as settled (an insert leaves no row current, so it
    // is not read back).
    show_user(pass.console, "Make usr.rec: ", name, "*");
    if (!active) return;
    pass.table.insert_record(settled_new_row(name).data());
    if (pass.report) write_report_line(*pass.report, record_number, name, WorkingCounts{});
    show_user(pass.console, "Updating User:", name);
    if (held < kUserRecordSize) writes.add(record_number, name, held, 0, nullptr);
    return;
  }

  ActivityImage image;
  pass.table.retrieve_record(image.data());
  WorkingCounts counts = read_working_counts(image);
  const int16_t credits = convert_blocks(counts, pass.messages_per_credit, record.credit_count());
  if (!active) return;

  if (pass.report) write_report_line(*pass.report, record_number, name, counts);
  const int32_t crmsgs_read = image_int32(image, kCrmsgsOffset);
  const int32_t uncrmsgs_read = image_int32(image, kUncrmsgsOffset);
  write_working_counts(counts, image);
  // FLAG means something only inside the third pass, which first blanks it
  // on every row and then marks the row of every active user with "*": the
  // row of an active user settled here gets that mark now, so that the
  // third pass leaves it as the second pass's commit wrote it and the file
  // gets each row once.
  image[kFlagOffset] = '*';
  pass.table.update_record(image.data());
  show_user(pass.console, "Updating User:", name);
  // The record is written only once its row and its intent are durable
  // (CreditWrites). A record that earns nothing is written back only when
  // it is the partial last one, which is written whole.
  if (credits > 0) {
    CreditIntent intent;
    intent.record_number = record_number;
    intent.name = std::string(name);
    intent.credits_read = record.credit_count();
    intent.credits_new = add_saturating(record.credit_count(), credits);
    intent.crmsgs_read = crmsgs_read;
    intent.uncrmsgs_read = uncrmsgs_read;
    intent.crmsgs_new = image_int32(image, kCrmsgsOffset);
    intent.uncrmsgs_new = image_int32(image, kUncrmsgsOffset);
    writes.add(record_number, name, held, credits, &intent);
  } else if (held < kUserRecordSize) {
    writes.add(record_number, name, held, 0, nullptr);
  }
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

void run_settlement_pass(const Config& config, int16_t messages_per_credit, TableStore& table,
                         UsersFile& users, Console& console, const RunFiles& run_files) {
  // Blocks of fewer than one message are no blocks; the driver never asks.
  if (!is_valid_messages_per_credit(messages_per_credit)) {
    throw QorError(ErrorCode::kIllegalFunctionCall);
  }

  // An exact comparison: a path of one blank names a report file.
  const bool with_report = !config.report_path.empty();
  // Every file this pass writes is looked at before anything is written,
  // and again as it is opened.
  const PassFiles files = check_pass_files(config, run_files);

  // The backup is made before any record is written; the disk writes it
  // back during the walk, and it is put in place after it.
  UsersBackup backup(config, console);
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
  CreditWrites writes(table, users);
  // Every record of the walk may have a write to come.
  if (record_count > 1) writes.reserve(static_cast<size_t>(record_count - 1));
  // The walk changes the store's copy only: a failure or a stop before the
  // commit below leaves the table file and USERS as the run found them.
  for (int32_t number = 2; number <= record_count; ++number) {
    stop_if_requested();
    const UserRecord& record = records.get(number);
    settle_record(pass, narrow16(number), record, records.held(number), writes);
  }
  backup.finish();
  // The run's first commit: the first pass's counts, the rows and the
  // intents of the records to be credited, before any record is written
  // (with nothing to credit, the pack's commit is the first).
  writes.commit_intents();
  writes.write_records();

  console.write_row(kSecondPassRow, kPassComplete);
  if (report) report->close();
}

}  // namespace qor

#include "driver/run.h"

#include <ctime>
#include <memory>
#include <new>
#include <optional>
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
#include "fileutil/names.h"
#include "fileutil/run_lock.h"
#include "fileutil/users_file.h"
#include "logpass/caller_log_pass.h"
#include "pack/pack_pass.h"
#include "settlement/settlement_pass.h"

namespace qor {

namespace {

constexpr char kModuleTag[] = "QOR320  ";

// Rows 1 to 11: the title box, a notice line of 28 characters and a contact
// box of four lines of 22 characters each.
void show_banner(Console& console) {
  const std::string top = std::string(24, ' ') + "\xDA" + std::string(30, '\xC4') + "\xBF";
  const std::string bottom = std::string(24, ' ') + "\xC0" + std::string(30, '\xC4') + "\xD9";
  const std::string inner_top = std::string(28, ' ') + "\xC9" + std::string(22, '\xCD') + "\xBB";
  const std::string inner_bottom = std::string(28, ' ') + "\xC8" + std::string(22, '\xCD') + "\xBC";
  static constexpr std::string_view kNotice = "Sysop batch accounting tool.";
  static constexpr std::string_view kContact[4] = {
      "  Message activity    ",
      "  credits for the     ",
      "  board's callers.    ",
      "  Run from board dir. ",
  };
  static_assert(kNotice.size() == 28);
  static_assert(kContact[0].size() == 22 && kContact[1].size() == 22 && kContact[2].size() == 22 &&
                kContact[3].size() == 22);
  console.print_text(top);
  console.print_text(std::string(24, ' ') + "\xB3" + std::string(11, ' ') + "Quorvane" +
                     std::string(11, ' ') + "\xB3");
  console.print_text(std::string(24, ' ') + "\xB3" + std::string(9, ' ') + "Version 3.20" +
                     std::string(9, ' ') + "\xB3");
  console.print_text(bottom);
  console.print_text(std::string(26, ' ') + std::string(kNotice));
  console.print_text(inner_top);
  for (std::string_view line : kContact) {
    console.print_text(std::string(28, ' ') + "\xBA" + std::string(line) + "\xBA");
  }
  console.print_text(inner_bottom);
}

// Every failure of the close on the error path is dropped: the run is
// already ending with the first failure's message.
void close_all_quietly(TableStore* store, UsersFile& users) {
  try {
    if (store) store->close_table();
  } catch (...) {
  }
  try {
    users.close();
  } catch (...) {
  }
}

// The message starts on the row below the cursor's row, even when the
// cursor stands at column 1.
void report_unhandled(Console& console, const std::string& message, const std::string& location) {
  console.end_line();
  console.print_text(message + " in module " + kModuleTag + " at address " + location);
}

// Now as local time, "YYYY-MM-DD HH:MM:SS".
std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32] = "";
  if (::localtime_r(&now, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The files the run reads or keeps besides USERS, its backup and the
// report: none of them may also be written as one of those.
RunFiles files_of_the_run(const Config& config, int16_t node_count) {
  RunFiles files;
  files.add(kConfigFileName);
  files.add(kActivityFile);
  for (int32_t node = 1; node <= node_count; ++node)
    files.add(caller_log_name(config, static_cast<int16_t>(node)));
  return files;
}

// The reading of the logs begun; none when the node count is one the run
// will refuse in its place, after the table's opening.
std::unique_ptr<LogReadAhead> start_log_reading(const Config& config) {
  int16_t node_count = 0;
  try {
    node_count = round_to_int16(text_to_number(config.node_count_text));
  } catch (const QorError&) {
    return nullptr;
  }
  return std::make_unique<LogReadAhead>(config, node_count);
}

}  // namespace

int run_qor(Platform& platform) {
  Console console(platform.display, platform.keyboard);
  // One run per board. Declared before the store: the lock's open of the
  // table file is closed only after the store has closed its own.
  RunLock lock;
  std::unique_ptr<TableStore> store;
  UsersFile users;
  std::string message;
  std::string location;
  try {
    console.clear_screen();
    show_banner(console);
    std::optional<Config> config = read_configuration(console);
    if (!config) {
      console.finish();
      return kExitOk;
    }
    const int16_t messages_per_credit = read_messages_per_credit(*config, console);
    lock.acquire(resolve_path(kActivityFile));
    // The logs are read while the table opens and its intents are carried
    // out; the pass takes what was read at each log's turn.
    std::unique_ptr<LogReadAhead> ahead = start_log_reading(*config);
    store = platform.make_store ? platform.make_store() : make_sqlite_store();
    open_activity_table(console, *store);
    const int16_t node_count = round_to_int16(text_to_number(config->node_count_text));
    // The credits a killed or failed run left to pay are paid (or given
    // back) before anything is counted again.
    carry_out_credit_intents(config->users_path, *store, files_of_the_run(*config, node_count));

    // The first pass's changes are held past its completion line, through
    // the second pass's checks and opens: they reach the file with the
    // second pass's first commit, once the run can pay (or with the pack's
    // commit, when it has nothing to pay). A run that fails or
    // is killed before then leaves the table as it found it, so that the
    // next run over the same logs counts every event once.
    store->hold_changes();
    // The record of the logs the pass counted goes with its counts.
    store->replace_counted_logs(ahead ? run_caller_log_pass(*ahead, *config, *store, console)
                                      : run_caller_log_pass(*config, node_count, *store, console),
                                local_time_text());
    ahead.reset();
    stop_if_requested();
    console.write_row(kFirstPassRow,
                      "       First Pass Complete - QOR ISAM table updated from callers logs");
    run_settlement_pass(*config, messages_per_credit, *store, users, console,
                        files_of_the_run(*config, node_count));
    // The third pass ends with every file closed, its changes on disk.
    run_pack_pass(*store, users, console);
    lock.release();
    console.finish();
    return kExitOk;
  } catch (const QorError& e) {
    message = e.what();
    location = e.location();
  } catch (const std::bad_alloc&) {
    QorError e(ErrorCode::kOutOfMemory);
    message = e.what();
    location = e.location();
  } catch (const std::exception&) {
    // A failure of the library below that has no message of the system's own.
    QorError e(ErrorCode::kIllegalFunctionCall);
    message = e.what();
    location = e.location();
  }
  report_unhandled(console, message, location);
  close_all_quietly(store.get(), users);
  lock.release();
  // A run stopped by the system has nobody to press a key.
  if (platform.interactive && !stop_requested()) {
    console.print_text("Hit any key to return to system", Sep::kSemicolon);
    console.wait_key();
    console.end_line();
  }
  console.finish();
  return kExitUnhandledError;
}

}  // namespace qor

#include "pack/pack_pass.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "activity/activity_table.h"
#include "activity/table_store.h"
#include "console/console.h"
#include "console/layout.h"
#include "console/stop_signals.h"
#include "fileutil/users_file.h"

namespace qor {

namespace {

constexpr char kPackTitle[] = "                     Third Pass - QOR ISAM Tables Pack";
constexpr char kPackComplete[] = "                Third Pass Complete - QOR ISAM Tables Packed";
constexpr char kFlagColumn[] = "FLAG";
constexpr char kInactive[] = "Inactive ISAM:";
constexpr uint8_t kUnmarked = ' ';
constexpr uint8_t kMarked = '*';

// Stands the cursor before the first row, so that each move_next of a walk
// reaches the next row in index order (the first one first).
void start_walk(TableStore& table) {
  table.move_first();
  table.move_previous();
}

// The current row, with FLAG set to `flag`.
void set_flag(TableStore& table, uint8_t flag) {
  ActivityImage image;
  table.retrieve_record(image.data());
  image[kFlagOffset] = flag;
  table.update_record(image.data());
}

// Every row gets a blank FLAG: whatever an earlier run or another program
// left in the column never counts as a mark. One store call does what a
// walk setting the column row by row would.
void clear_marks(TableStore& table) {
  table.set_column_all(kFlagColumn, std::string(1, static_cast<char>(kUnmarked)));
}

// Marks the row of every active USERS record from record 2 on. The count is
// taken anew: the board may have added records since the second pass.
void mark_active_users(TableStore& table, UsersFile& users) {
  const int16_t record_count = users.compute_record_count();
  UserRecordReader records(users, record_count);
  for (int32_t number = 2; number <= record_count; ++number) {
    const UserRecord& record = records.get(number);
    if (!record.active()) continue;
    table.seek_equal(record.user_name());
    // A record made active by another program after the second pass read it
    // has no row yet; it simply has nothing to keep.
    if (table.at_end()) continue;
    set_flag(table, kMarked);
  }
}

// Deletes every unmarked row and names it on row 20. After a delete,
// move_previous and move_next reach the row that followed the deleted one.
void delete_unmarked(TableStore& table, Console& console) {
  ActivityImage image;
  start_walk(table);
  for (table.move_next(); !table.at_end(); table.move_next()) {
    table.retrieve_record(image.data());
    if (image[kFlagOffset] == kMarked) continue;
    table.delete_record();
    // "Inactive ISAM:" and the name, put together without allocating: a
    // board's first pack may delete a row for nearly every caller.
    std::array<char, sizeof kInactive - 1 + kNameWidth> line;
    const std::string_view name = image_name(image);
    std::memcpy(line.data(), kInactive, sizeof kInactive - 1);
    std::memcpy(line.data() + sizeof kInactive - 1, name.data(), name.size());
    console.show_status(kStatusRow,
                        std::string_view(line.data(), sizeof kInactive - 1 + name.size()));
    table.move_previous();
  }
}

}  // namespace

void run_pack_pass(TableStore& table, UsersFile& users, Console& console) {
  console.write_row(kThirdPassRow, kPackTitle);
  console.write_row(kThirdPassStepRow, "Initializing usr.flag");
  clear_marks(table);
  console.clear_status_row(kThirdPassStepRow, kThirdPassStepRow);
  console.print_text("Comparing USERS to MSGACT.ISM");
  mark_active_users(table, users);
  delete_unmarked(table, console);
  // The pack's changes, and whatever the second pass left to go with them,
  // in one commit; the table may hold its changes until then.
  stop_if_requested();
  table.commit_changes();
  table.close_table();
  users.close();
  console.clear_status_row(kThirdPassStepRow, kThirdPassRow);
  console.print_text(kPackComplete);
}

}  // namespace qor

// The message activity table: table "QOR" in "msgact.ism", one row per
// caller name, unique index "index" on NAME.
#ifndef QOR_ACTIVITY_ACTIVITY_TABLE_H_
#define QOR_ACTIVITY_ACTIVITY_TABLE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "activity/table_store.h"

namespace qor {

class Console;

constexpr char kActivityFile[] = "msgact.ism";
constexpr char kActivityTableName[] = "QOR";
constexpr char kActivityIndexName[] = "index";
constexpr size_t kNameWidth = 25;

// The 38-byte record image.
constexpr size_t kActivityImageSize = 38;
constexpr size_t kNameOffset = 0;
constexpr size_t kTotlmsgsOffset = 25;
constexpr size_t kCrmsgsOffset = 29;
constexpr size_t kUncrmsgsOffset = 33;
constexpr size_t kFlagOffset = 37;

using ActivityImage = std::array<uint8_t, kActivityImageSize>;

struct ActivityRecord {
  std::string name;  // NAME, 25 characters
  int32_t totlmsgs = 0;
  int32_t crmsgs = 0;
  int32_t uncrmsgs = 0;
  char flag = ' ';
};

// NAME, TOTLMSGS, CRMSGS, UNCRMSGS, FLAG.
const Layout& activity_layout();

ActivityImage encode_activity(const ActivityRecord& record);
ActivityRecord decode_activity(const ActivityImage& image);

// A 25-character name key: cut to 25, or padded on the right with spaces.
std::string name_key(std::string_view name);

// Reads and writes of one field of an image.
int32_t image_int32(const ActivityImage& image, size_t offset);
void set_image_int32(ActivityImage& image, size_t offset, int32_t value);
std::string_view image_name(const ActivityImage& image);
// The image of a new row: NAME = key (cut or padded to 25), counts 0.
ActivityImage new_activity_image(std::string_view name, char flag = ' ');

// Opens the activity table with its texts on row 13, creating it on the
// first run; failures of the index creation and selection are ignored.
void open_activity_table(Console& console, TableStore& store);

}  // namespace qor

#endif  // QOR_ACTIVITY_ACTIVITY_TABLE_H_

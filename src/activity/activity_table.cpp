#include "activity/activity_table.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/error.h"
#include "console/console.h"
#include "console/layout.h"
#include "fileutil/names.h"

namespace qor {

const Layout& activity_layout() {
  static const Layout layout = {
      {"NAME", ColumnType::kText, 25},       {"TOTLMSGS", ColumnType::kInteger32, 4},
      {"CRMSGS", ColumnType::kInteger32, 4}, {"UNCRMSGS", ColumnType::kInteger32, 4},
      {"FLAG", ColumnType::kText, 1},
  };
  return layout;
}

int32_t image_int32(const ActivityImage& image, size_t offset) {
  return static_cast<int32_t>(load_le32(image.data() + offset));
}

void set_image_int32(ActivityImage& image, size_t offset, int32_t value) {
  store_le32(image.data() + offset, static_cast<uint32_t>(value));
}

std::string_view image_name(const ActivityImage& image) {
  return std::string_view(reinterpret_cast<const char*>(image.data()) + kNameOffset, kNameWidth);
}

std::string name_key(std::string_view name) {
  std::string key;
  assign_fixed_width(key, name, kNameWidth);
  return key;
}

ActivityImage encode_activity(const ActivityRecord& record) {
  ActivityImage image;
  std::string key = name_key(record.name);
  std::memcpy(image.data() + kNameOffset, key.data(), kNameWidth);
  set_image_int32(image, kTotlmsgsOffset, record.totlmsgs);
  set_image_int32(image, kCrmsgsOffset, record.crmsgs);
  set_image_int32(image, kUncrmsgsOffset, record.uncrmsgs);
  image[kFlagOffset] = static_cast<uint8_t>(record.flag);
  return image;
}

ActivityRecord decode_activity(const ActivityImage& image) {
  ActivityRecord record;
  record.name = std::string(image_name(image));
  record.totlmsgs = image_int32(image, kTotlmsgsOffset);
  record.crmsgs = image_int32(image, kCrmsgsOffset);
  record.uncrmsgs = image_int32(image, kUncrmsgsOffset);
  record.flag = static_cast<char>(image[kFlagOffset]);
  return record;
}

// Made in place: the second pass of a board's first run makes one for
// nearly every USERS record, the first pass one for every new caller.
ActivityImage new_activity_image(std::string_view name, char flag) {
  ActivityImage image;
  const size_t kept = std::min(name.size(), kNameWidth);
  if (kept > 0) std::memcpy(image.data() + kNameOffset, name.data(), kept);
  std::memset(image.data() + kNameOffset + kept, ' ', kNameWidth - kept);
  set_image_int32(image, kTotlmsgsOffset, 0);
  set_image_int32(image, kCrmsgsOffset, 0);
  set_image_int32(image, kUncrmsgsOffset, 0);
  image[kFlagOffset] = static_cast<uint8_t>(flag);
  return image;
}

void open_activity_table(Console& console, TableStore& store) {
  console.write_row(kFirstPassRow, "Opening MSGACT.ISM....");
  store.open_table(resolve_path(kActivityFile), kActivityTableName, activity_layout());
  // The index exists on every run after the first; neither its creation nor
  // its selection may stop the run, but a disk with no room for the index
  // is full: going on without it would only end the run later with a
  // message that names the missing index instead of the disk.
  console.clear_status_row(kFirstPassRow, kFirstPassRow);
  console.print_text("Creating/Selecting Index...");
  try {
    store.create_index(kActivityIndexName, true, "name");
  } catch (const QorError& e) {
    if (e.code() == ErrorCode::kDiskFull) throw;
  }
  try {
    store.set_index(kActivityIndexName);
  } catch (const QorError&) {
  }
}

}  // namespace qor

// The board's USERS file: 400-byte records, no header, record n at byte
// (n - 1) * 400. Only user_name, active_byte and credit_count are used; every
// other byte is carried unchanged.
#ifndef QOR_FILEUTIL_USERS_FILE_H_
#define QOR_FILEUTIL_USERS_FILE_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

constexpr size_t kUserRecordSize = 400;
constexpr size_t kUserNameOffset = 0;
constexpr size_t kUserNameSize = 25;
constexpr size_t kActiveByteOffset = 107;
constexpr size_t kCreditCountOffset = 111;

class RunFiles;

struct UserRecord {
  std::array<uint8_t, kUserRecordSize> bytes{};

  std::string_view user_name() const {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + kUserNameOffset,
                            kUserNameSize);
  }
  bool active() const { return bytes[kActiveByteOffset] != 0; }
  int16_t credit_count() const {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[kCreditCountOffset]) |
                                static_cast<uint16_t>(bytes[kCreditCountOffset + 1]) << 8);
  }
  void set_credit_count(int16_t value) {
    uint16_t v = static_cast<uint16_t>(value);
    bytes[kCreditCountOffset] = static_cast<uint8_t>(v & 0xFF);
    bytes[kCreditCountOffset + 1] = static_cast<uint8_t>(v >> 8);
  }
};

// Consecutive records lie in memory as they lie in the file.
static_assert(sizeof(UserRecord) == kUserRecordSize);

// The USERS file open for record access: read and write, no lock, shared
// with the board's other programs. Never creates the file.
class UsersFile {
 public:
  UsersFile() = default;
  ~UsersFile();
  UsersFile(const UsersFile&) = delete;
  UsersFile& operator=(const UsersFile&) = delete;

  // Opens the file the board calls `path` (found by resolve_path). Raises
  // "File not found" ("Path not found" for a missing directory) when
  // the file does not exist, and the file system's failure otherwise. Only
  // a regular file is opened, never waited for: a pipe, socket or device
  // raises "Path/File access error"; a file that is one of `others` (the
  // run's other files) raises "File already open".
  void open(const std::string& path);
  void open(const std::string& path, const RunFiles& others);
  // Opens it for reading only (open_to_look): no record may be written.
  void open_read_only(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  void close();

  // The present length / 400, rounded half to even; "Overflow" past 32767.
  int16_t compute_record_count();
  // Bytes beyond the end of the file read as 0.
  void read_user_record(int16_t record_number, UserRecord& record);
  // `count` consecutive records from `first_record` on, in one read; returns
  // how many of the bytes asked for the file held (the rest read as 0).
  size_t read_user_records(int16_t first_record, size_t count, UserRecord* records);
  // Writes all 400 bytes.
  void write_user_record(int16_t record_number, const UserRecord& record);
  // `count` consecutive whole records from `first_record` on, in one write.
  void write_user_records(int16_t first_record, size_t count, const UserRecord* records);
  // Every record written so far on the disk (fdatasync).
  void sync();

 private:
  int fd_ = -1;
  std::string path_;
};

// A walk over records 2 to `last` (or any part of it, in rising order) that
// reads the file a block of kBlockRecords records at a time.
class UserRecordReader {
 public:
  static constexpr int32_t kBlockRecords = 256;

  UserRecordReader(UsersFile& users, int32_t last) : users_(users), last_(last) {}

  // Record `number` (1 to `last`); the reference holds until the next call.
  const UserRecord& get(int32_t number);
  // How many bytes of record `number`, as get() read it, the file held
  // (kUserRecordSize for a whole record).
  size_t held(int32_t number) const {
    const size_t start = static_cast<size_t>(number - first_) * kUserRecordSize;
    return bytes_ > start ? std::min(bytes_ - start, kUserRecordSize) : 0;
  }

 private:
  UsersFile& users_;
  const int32_t last_;
  int32_t first_ = 0;
  int32_t filled_ = 0;
  size_t bytes_ = 0;
  std::vector<UserRecord> block_ = std::vector<UserRecord>(kBlockRecords);
};

}  // namespace qor

#endif  // QOR_FILEUTIL_USERS_FILE_H_

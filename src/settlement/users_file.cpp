#include "settlement/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "base/int16.h"
#include "console/console.h"
#include "base/error.h"
#include "fileutil/copy_file.h"
#include "fileutil/dos_names.h"

namespace qor {

namespace {

constexpr size_t kCopyBufferLength = 4096;

off_t record_offset(int16_t record_number) {
  // Record 1 starts the file; numbers below it name no record.
  if (record_number < 1) throw QorError(ErrorCode::kIllegalFunctionCall);
  return static_cast<off_t>(record_number - 1) * static_cast<off_t>(kUserRecordSize);
}

}  // namespace

std::string backup_path(const Config& config) { return config.users_path + ".QOR"; }

void backup_users_file(const Config& config, Console& console) {
  const std::string destination = backup_path(config);
  console.write_row(14, "Creating " + destination);
  // The run goes on whatever the copy's outcome; its status is not looked at.
  std::string buffer(kCopyBufferLength, ' ');
  int16_t status = 0;
  copy_file(config.users_path, destination, buffer, status, &console.keyboard());
}

UsersFile::~UsersFile() {
  if (fd_ >= 0) ::close(fd_);
}

void UsersFile::open(const std::string& name) {
  close();
  const std::string path = resolve_dos_name(name);
  // No O_CREAT: a USERS file that is not there must never be made empty
  // here, or the third pass would find no active user and empty the table.
  // No lock either: the board's other programs share the file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) raise_errno(errno, path);
  fd_ = fd;
  path_ = path;
}

void UsersFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) raise_errno(errno, path_);
}

int16_t UsersFile::compute_record_count() {
  if (fd_ < 0) throw QorError(ErrorCode::kBadFileNameOrNumber);
  struct stat st;
  if (::fstat(fd_, &st) != 0) raise_errno(errno, path_);
  return round_to_int16(static_cast<double>(st.st_size) / static_cast<double>(kUserRecordSize));
}

void UsersFile::read_user_record(int16_t record_number, UserRecord& record) {
  read_user_records(record_number, 1, &record);
}

void UsersFile::read_user_records(int16_t first_record, size_t count, UserRecord* records) {
  if (fd_ < 0) throw QorError(ErrorCode::kBadFileNameOrNumber);
  const off_t offset = record_offset(first_record);
  uint8_t* bytes = records[0].bytes.data();
  const size_t wanted = count * kUserRecordSize;
  size_t done = 0;
  while (done < wanted) {
    const ssize_t got =
        ::pread(fd_, bytes + done, wanted - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raise_errno(errno, path_);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  // What lies beyond the end of the file reads as 0.
  std::memset(bytes + done, 0, wanted - done);
}

void UsersFile::write_user_record(int16_t record_number, const UserRecord& record) {
  if (fd_ < 0) throw QorError(ErrorCode::kBadFileNameOrNumber);
  const off_t offset = record_offset(record_number);
  size_t done = 0;
  while (done < kUserRecordSize) {
    const ssize_t put = ::pwrite(fd_, record.bytes.data() + done, kUserRecordSize - done,
                                 offset + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    // A disk that takes nothing more is full.
    if (put == 0) raise_errno(ENOSPC, path_);
    if (put < 0) raise_errno(errno, path_);
    done += static_cast<size_t>(put);
  }
}

}  // namespace qor

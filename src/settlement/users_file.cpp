#include "settlement/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "base/int16.h"
#include "console/console.h"
#include "base/error.h"
#include "fileutil/copy_file.h"
#include "fileutil/file_identity.h"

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

void UsersFile::open(const std::string& path) { open(path, RunFiles()); }

void UsersFile::open(const std::string& path, const RunFiles& others) {
  close();
  // No O_CREAT: a USERS file that is not there must never be made empty
  // here, or the third pass would find no active user and empty the table.
  // No lock either: the board's other programs share the file. Not blocking
  // on the open: a pipe would wait for its other end for ever.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A socket, or a device without its unit, refuses the open.
  if (fd < 0 && errno == ENXIO) throw QorError(ErrorCode::kPathFileAccessError);
  if (fd < 0) raise_errno(errno, path);
  try {
    check_opened_file(fd, path, others);
  } catch (...) {
    ::close(fd);
    throw;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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

size_t UsersFile::read_user_records(int16_t first_record, size_t count, UserRecord* records) {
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
  return done;
}

void UsersFile::write_user_record(int16_t record_number, const UserRecord& record) {
  write_user_records(record_number, 1, &record);
}

void UsersFile::write_user_records(int16_t first_record, size_t count, const UserRecord* records) {
  if (fd_ < 0) throw QorError(ErrorCode::kBadFileNameOrNumber);
  const off_t offset = record_offset(first_record);
  const uint8_t* bytes = records[0].bytes.data();
  const size_t wanted = count * kUserRecordSize;
  size_t done = 0;
  while (done < wanted) {
    const ssize_t put = ::pwrite(fd_, bytes + done, wanted - done, offset + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    // A disk that takes nothing more is full.
    if (put == 0) raise_errno(ENOSPC, path_);
    if (put < 0) raise_errno(errno, path_);
    done += static_cast<size_t>(put);
  }
}

const UserRecord& UserRecordBlocks::get(int32_t number) {
  if (number < first_ || number >= first_ + filled_) {
    first_ = number;
    filled_ = std::min(kRecords, last_ - number + 1);
    bytes_ = users_.read_user_records(narrow16(number), static_cast<size_t>(filled_),
                                      block_.data());
  }
  return block_[static_cast<size_t>(number - first_)];
}

}  // namespace qor

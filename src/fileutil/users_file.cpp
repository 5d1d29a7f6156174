#include "fileutil/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/file_io.h"
#include "base/int16.h"
#include "fileutil/file_identity.h"
#include "fileutil/look_open.h"
#include "fileutil/names.h"
#include "fileutil/safe_open.h"

namespace qor {

namespace {

off_t record_offset(int16_t record_number) {
  // Record 1 starts the file; numbers below it name no record.
  if (record_number < 1) throw QorError(ErrorCode::kIllegalFunctionCall);
  return static_cast<off_t>(record_number - 1) * static_cast<off_t>(kUserRecordSize);
}

}  // namespace

UsersFile::~UsersFile() {
  if (fd_ >= 0) close_file(fd_);
}

void UsersFile::open(const std::string& path) { open(path, RunFiles()); }

void UsersFile::open(const std::string& path, const RunFiles& others) {
  close();
  // No O_CREAT: a USERS file that is not there must never be made empty
  // here, or the third pass would find no active user and empty the table.
  // No lock either: the board's other programs share the file. Not blocking
  // on the open: a pipe would wait for its other end for ever. A link is
  // followed only when it can be trusted.
  std::string name = trusted_path(resolve_path(path));
  const int fd = open_trusted_regular(name, O_RDWR);
  // A pipe, socket or device is refused, and so is a link planted at the
  // name since the look-up.
  if (fd < 0 && (errno == ENXIO || errno == ELOOP)) throw QorError(ErrorCode::kPathFileAccessError);
  if (fd < 0) raise_errno(errno, name);
  try {
    check_opened_file(fd, name, others);
  } catch (...) {
    close_file(fd);
    throw;
  }
  fd_ = fd;
  path_ = std::move(name);
}

void UsersFile::open_read_only(const std::string& path) {
  close();
  std::string name = resolve_path(path);
  fd_ = open_to_look(name);
  path_ = std::move(name);
}

void UsersFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (const int err = close_file(fd)) raise_errno(err, path_);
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
        pread_some(fd_, bytes + done, wanted - done, offset + static_cast<off_t>(done));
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
    const ssize_t put =
        pwrite_some(fd_, bytes + done, wanted - done, offset + static_cast<off_t>(done));
    // A disk that takes nothing more is full.
    if (put == 0) raise_errno(ENOSPC, path_);
    if (put < 0) raise_errno(errno, path_);
    done += static_cast<size_t>(put);
  }
}

void UsersFile::sync() {
  if (fd_ < 0) throw QorError(ErrorCode::kBadFileNameOrNumber);
  if (const int err = sync_file(fd_)) raise_errno(err, path_);
}

const UserRecord& UserRecordReader::get(int32_t number) {
  if (number < first_ || number >= first_ + filled_) {
    first_ = number;
    filled_ = std::min(kBlockRecords, last_ - number + 1);
    bytes_ =
        users_.read_user_records(narrow16(number), static_cast<size_t>(filled_), block_.data());
  }
  return block_[static_cast<size_t>(number - first_)];
}

}  // namespace qor

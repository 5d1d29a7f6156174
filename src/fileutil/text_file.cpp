#include "fileutil/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/file_io.h"
#include "fileutil/copy_file.h"
#include "fileutil/names.h"
#include "fileutil/safe_open.h"

namespace qor {

TextFileWriter::TextFileWriter(const std::string& path, const OpenCheck& check)
    : path_(trusted_path(resolve_path(path))), buffer_(new char[kBufferSize]) {
  struct stat old;
  const bool replacing = ::lstat(path_.c_str(), &old) == 0;
  if (replacing && !S_ISREG(old.st_mode)) throw QorError(ErrorCode::kPathFileAccessError);
  // A file that may not be written is not replaced either.
  if (replacing && ::access(path_.c_str(), W_OK) != 0) raise_errno(errno, path_);
  if (check) check(path_);
  const std::string temporary = copy_temporary_name(path_);
  // What a killed run left under the temporary name goes first; the name
  // itself is removed, never what a link there leads to.
  struct stat leftover;
  if (::lstat(temporary.c_str(), &leftover) == 0) {
    if (S_ISDIR(leftover.st_mode)) throw QorError(ErrorCode::kPathFileAccessError);
    if (::unlink(temporary.c_str()) != 0) raise_errno(errno, temporary);
  }
  const int fd =
      open_without_links(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
  // A link put on the way since the name was looked at.
  if (fd < 0 && errno == ELOOP) throw QorError(ErrorCode::kPathFileAccessError);
  if (fd < 0) raise_errno(errno, path_);
  fd_ = fd;
  temporary_ = temporary;
  if (replacing) ::fchmod(fd_, old.st_mode & 07777);
}

TextFileWriter::~TextFileWriter() { close_descriptor(); }

void TextFileWriter::close() {
  if (fd_ < 0) return;
  flush();
  // Synced before the run relies on it.
  int err = sync_file(fd_);
  const int fd = fd_;
  fd_ = -1;
  if (const int closed = close_file(fd); err == 0) err = closed;
  if (err == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
    raise_errno(err, path_);
  }
  temporary_.clear();
  sync_directory_of(path_);
}

void TextFileWriter::write(std::string_view bytes) {
  for (unsigned char ch : bytes) {
    if (ch == '\r') {
      column_ = 0;
    } else if (ch >= 32) {
      ++column_;
    }
  }
  append(bytes);
}

void TextFileWriter::write_plain(std::string_view bytes) {
  column_ += static_cast<int>(bytes.size());
  append(bytes);
}

void TextFileWriter::end_line() {
  append("\r\n");
  column_ = 0;
}

void TextFileWriter::append(std::string_view bytes) {
  if (fd_ < 0) throw QorError(ErrorCode::kBadFileNameOrNumber);
  // Most writes are a line or less and fit what is left of the buffer.
  if (bytes.size() <= kBufferSize - used_) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return;
  }
  while (!bytes.empty()) {
    if (used_ == kBufferSize) flush();
    const size_t n = std::min(bytes.size(), kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
  }
}

// The disk taking fewer bytes than given is a full disk; a refused write
// keeps the file system's reason. Either way the file is closed first, so
// that nothing more is written to it.
void TextFileWriter::flush() {
  size_t done = 0;
  while (done < used_) {
    const ssize_t put = write_some(fd_, buffer_.get() + done, used_ - done);
    if (put <= 0) {
      const int err = put == 0 ? ENOSPC : errno;
      used_ = 0;
      close_descriptor();
      raise_errno(err, path_);
    }
    done += static_cast<size_t>(put);
  }
  used_ = 0;
}

void TextFileWriter::close_descriptor() {
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    close_file(fd);
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

}  // namespace qor

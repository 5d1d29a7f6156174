#include "fileutil/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/file_io.h"
#include "fileutil/names.h"

namespace qor {

TextFileWriter::TextFileWriter(const std::string& path, const OpenCheck& check)
    : path_(resolve_path(path)), buffer_(new char[kBufferSize]) {
  // Opened without emptying it and without waiting for a reader: only once
  // the file is known to be a regular file that may be replaced is it
  // emptied.
  const int fd = open_file(path_.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644);
  // A pipe without a reader or a socket refuses a non-blocking open.
  if (fd < 0 && errno == ENXIO) throw QorError(ErrorCode::kPathFileAccessError);
  if (fd < 0) raise_errno(errno, path_);
  try {
    struct stat st;
    if (::fstat(fd, &st) != 0) raise_errno(errno, path_);
    if (!S_ISREG(st.st_mode)) throw QorError(ErrorCode::kPathFileAccessError);
    if (check) check(fd);
    if (::ftruncate(fd, 0) != 0) raise_errno(errno, path_);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  } catch (...) {
    close_file(fd);
    throw;
  }
  fd_ = fd;
}

TextFileWriter::~TextFileWriter() {
  if (fd_ < 0) return;
  try {
    flush();
  } catch (...) {
    // The run is already ending with another failure; this one is dropped.
  }
  close_descriptor();
}

void TextFileWriter::close() {
  if (fd_ < 0) return;
  flush();
  // Synced before the run relies on it.
  if (const int err = sync_file(fd_)) {
    close_descriptor();
    raise_errno(err, path_);
  }
  const int fd = fd_;
  fd_ = -1;
  if (const int err = close_file(fd)) raise_errno(err, path_);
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

void TextFileWriter::end_line() {
  append("\r\n");
  column_ = 0;
}

void TextFileWriter::append(std::string_view bytes) {
  if (fd_ < 0) throw QorError(ErrorCode::kBadFileNameOrNumber);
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
  const int fd = fd_;
  fd_ = -1;
  close_file(fd);
}

}  // namespace qor

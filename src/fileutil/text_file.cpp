#include "fileutil/text_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/file_io.h"
#include "fileutil/names.h"

namespace qor {

TextFileWriter::TextFileWriter(const std::string& path)
    : path_(resolve_path(path)), buffer_(new char[kBufferSize]) {
  fd_ = open_file(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd_ < 0) raise_errno(errno, path_);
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

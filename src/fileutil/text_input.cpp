#include "fileutil/text_input.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/content_hash.h"
#include "base/error.h"
#include "base/file_io.h"
#include "fileutil/names.h"
#include "fileutil/safe_open.h"
#include "fileutil/stop_bits.h"

namespace qor {

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kNul = '\0';
constexpr char kCtrlZ = 26;
constexpr char kQuote = '"';
constexpr char kComma = ',';
constexpr char kBlank = ' ';

// Position of `c` in buffer[from, to), or `to`.
size_t find_byte(const std::vector<char>& buffer, size_t from, size_t to, char c) {
  if (from >= to) return to;
  const void* hit = std::memchr(buffer.data() + from, c, to - from);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - buffer.data()) : to;
}

}  // namespace

TextInput::~TextInput() { close(); }

void TextInput::open(const std::string& path) {
  if (!open_if_regular(path)) throw QorError(ErrorCode::kPathFileAccessError);
}

bool TextInput::open_if_regular(const std::string& path) {
  if (is_open()) throw QorError(ErrorCode::kFileAlreadyOpen);
  // No lock and no exclusive mode: the nodes may still be writing. A pipe,
  // socket, device or directory is neither waited on nor read.
  std::string name = resolve_path(path);
  // Only read: the file's access time is left alone where the file system
  // lets us (open_regular_for_reading).
  const int fd = open_regular_for_reading(name);
  if (fd < 0 && errno == ENXIO) return false;
  if (fd < 0) raise_errno(errno, name);
  adopt(fd, std::move(name));
  return true;
}

void TextInput::adopt(int fd, std::string name) {
  if (is_open()) {
    close_file(fd);
    throw QorError(ErrorCode::kFileAlreadyOpen);
  }
  fd_ = fd;
  path_ = std::move(name);
  start_reading();
  buffer_.resize(kBlockSize);
  pos_ = end_ = 0;
}

void TextInput::start_reading() {
  eof_ = false;
  pending_lf_ = false;
  ctrl_z_ = false;
  ranged_ = false;
  file_pos_ = read_end_ = 0;
  hash_ = nullptr;
}

void TextInput::open_text(std::string text) {
  if (is_open()) throw QorError(ErrorCode::kFileAlreadyOpen);
  from_text_ = true;
  start_reading();
  path_.clear();
  buffer_.assign(text.begin(), text.end());
  pos_ = 0;
  end_ = buffer_.size();
  mark_stops(buffer_.data(), end_, stop_bits_);
}

void TextInput::close() {
  if (fd_ >= 0) close_file(fd_);
  fd_ = -1;
  from_text_ = false;
  start_reading();
  path_.clear();
  std::string().swap(line_);
  // Give the block back: a closed input holds no memory.
  std::vector<char>().swap(buffer_);
  std::vector<uint64_t>().swap(stop_bits_);
  pos_ = end_ = 0;
}

void TextInput::limit_to(uint64_t begin, uint64_t end) {
  ranged_ = true;
  file_pos_ = read_end_ = begin;
  file_end_ = std::max(begin, end);
}

bool TextInput::opened_stamp(FileStamp* stamp) const {
  return fd_ >= 0 && file_stamp_of(fd_, stamp);
}

uint64_t TextInput::line_start_from(uint64_t from, uint64_t limit) {
  require_open();
  if (fd_ < 0 || from == 0 || from >= limit) return limit;
  std::vector<char> block(kBlockSize);
  // The byte before `from`, then blocks from `from` on.
  uint64_t at = from - 1;
  bool have_prev = false;
  char prev = 0;
  bool after_cr = false;  // the byte before was a return that ends a line
  while (at < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - at, block.size()));
    const ssize_t n = pread_some(fd_, block.data(), want, static_cast<off_t>(at));
    if (n < 0) raise_errno(errno, path_);
    if (n == 0) return limit;
    for (ssize_t j = 0; j < n; ++j, ++at) {
      const char c = block[static_cast<size_t>(j)];
      if (after_cr) return c == kLf ? at + 1 : at;
      if (have_prev && c == kCr && prev != kLf) after_cr = true;
      prev = c;
      have_prev = true;
    }
  }
  return limit;
}

bool TextInput::is_open() const { return fd_ >= 0 || from_text_; }

void TextInput::require_open() const {
  if (!is_open()) throw QorError(ErrorCode::kBadFileNameOrNumber);
}

void TextInput::set_end() {
  eof_ = true;
  pending_lf_ = false;
  pos_ = end_ = 0;
}

bool TextInput::fill() {
  if (pos_ < end_) return true;
  if (eof_ || fd_ < 0) {
    set_end();
    return false;
  }
  ssize_t n;
  const uint64_t block_start = file_pos_;
  if (ranged_) {
    const uint64_t left = file_end_ - file_pos_;
    n = left == 0 ? 0
                  : pread_some(fd_, buffer_.data(), std::min<uint64_t>(left, buffer_.size()),
                               static_cast<off_t>(file_pos_));
  } else {
    n = read_some(fd_, buffer_.data(), buffer_.size());
  }
  if (n < 0) raise_errno(errno, path_);
  if (n == 0) {
    set_end();
    return false;
  }
  file_pos_ += static_cast<uint64_t>(n);
  pos_ = 0;
  end_ = static_cast<size_t>(n);
  // The reading stops at the block's first Ctrl-Z, if it has one: the
  // bytes taken in end with it.
  const size_t first_sub = find_byte(buffer_, 0, end_, kCtrlZ);
  mark_stops(buffer_.data(), end_, stop_bits_);
  const size_t taken = first_sub < end_ ? first_sub + 1 : end_;
  if (hash_) hash_->add(block_start, buffer_.data(), taken);
  read_end_ = block_start + taken;
  return true;
}

int TextInput::peek() {
  if (pending_lf_) {
    pending_lf_ = false;
    if (peek() == kLf) advance();
  }
  if (pos_ == end_ && !fill()) return -1;
  char c = buffer_[pos_];
  if (c == kCtrlZ) {
    // Nothing after a Ctrl-Z is ever read.
    set_end_at_ctrl_z();
    return -1;
  }
  return static_cast<unsigned char>(c);
}

bool TextInput::at_end_of_block() {
  require_open();
  return peek() < 0;
}

size_t TextInput::next_stop() { return next_marked(stop_bits_, pos_, end_); }

void TextInput::read_line(std::string& line) {
  line.clear();
  if (at_file_end()) throw QorError(ErrorCode::kInputPastEndOfFile);
  // Whether the byte taken last was a line feed: a carriage return right
  // after one is text, not the end of the line.
  bool after_lf = false;
  for (;;) {
    if (pos_ == end_ && !fill()) return;  // the end of the file ends the last line
    size_t stop = next_stop();
    if (stop > pos_) {
      line.append(buffer_.data() + pos_, stop - pos_);
      after_lf = buffer_[stop - 1] == kLf;
      pos_ = stop;
    }
    if (stop == end_) continue;
    char c = buffer_[pos_];
    if (c == kCr) {
      ++pos_;
      if (after_lf) {
        line.push_back(kCr);
        after_lf = false;
        continue;
      }
      if (peek() == kLf) advance();
      return;
    }
    if (c == kNul) {
      ++pos_;
      after_lf = false;
      continue;
    }
    set_end_at_ctrl_z();
    return;
  }
}

std::string_view TextInput::read_line_view() {
  // A byte in the block that is no Ctrl-Z is no end of the file: the usual
  // case needs no further look.
  const bool more = pos_ < end_ && !pending_lf_ && buffer_[pos_] != kCtrlZ;
  if (!more && at_file_end()) throw QorError(ErrorCode::kInputPastEndOfFile);
  // at_file_end has left at least one byte in the block. The quick way
  // holds when the block has the line's end in it: a carriage return that
  // does not follow a line feed (that one would be text), or a Ctrl-Z, with
  // no NUL to drop before it.
  const size_t stop = next_stop();
  if (stop < end_) {
    const char c = buffer_[stop];
    const bool text_cr = c == kCr && stop > pos_ && buffer_[stop - 1] == kLf;
    if (c != kNul && !text_cr) {
      const std::string_view line(buffer_.data() + pos_, stop - pos_);
      if (c == kCtrlZ) {
        set_end_at_ctrl_z();  // the block itself stays as it is
        return line;
      }
      pos_ = stop + 1;
      if (pos_ < end_) {
        if (buffer_[pos_] == kLf) ++pos_;
      } else {
        pending_lf_ = true;  // the next block may open with it
      }
      return line;
    }
  }
  read_line(line_);
  return line_;
}

std::string TextInput::read_line() {
  std::string line;
  read_line(line);
  return line;
}

std::string TextInput::read_item() {
  if (at_file_end()) throw QorError(ErrorCode::kInputPastEndOfFile);
  while (peek() == kBlank) advance();
  if (peek() == kQuote) {
    advance();
    return read_quoted_item();
  }
  return read_plain_item();
}

std::string TextInput::read_quoted_item() {
  std::string item;
  bool closed = false;
  for (int c = peek(); c >= 0; c = peek()) {
    advance();
    if (c == kQuote) {
      closed = true;
      break;
    }
    if (c != kNul) item.push_back(static_cast<char>(c));
  }
  if (!closed) return item;
  while (peek() == kBlank) advance();
  int c = peek();
  if (c == kComma) {
    advance();
  } else if (c == kCr) {
    advance();
    if (peek() == kLf) advance();
  }
  return item;
}

std::string TextInput::read_plain_item() {
  std::string item;
  bool after_lf = false;
  for (int c = peek(); c >= 0; c = peek()) {
    advance();
    if (c == kComma) break;
    if (c == kCr) {
      if (after_lf) {  // dropped with the line feed before it
        after_lf = false;
        continue;
      }
      if (peek() == kLf) advance();
      break;
    }
    after_lf = c == kLf;
    if (c != kLf && c != kNul) item.push_back(static_cast<char>(c));
  }
  size_t first = item.find_first_not_of(std::string_view(" \t\n", 3));
  if (first == std::string::npos) return std::string();
  size_t last = item.find_last_not_of(kBlank);
  return item.substr(first, last + 1 - first);
}

}  // namespace qor

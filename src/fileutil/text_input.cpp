#include "fileutil/text_input.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/file_io.h"
#include "fileutil/names.h"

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
  if (is_open()) throw QorError(ErrorCode::kFileAlreadyOpen);
  // No lock and no exclusive mode: the nodes may still be writing.
  std::string name = resolve_path(path);
  const int fd = open_file(name.c_str(), O_RDONLY);
  if (fd < 0) raise_errno(errno, name);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close_file(fd);
    raise_errno(EISDIR, name);
  }
  fd_ = fd;
  path_ = std::move(name);
  eof_ = false;
  buffer_.resize(kBlockSize);
  pos_ = end_ = 0;
  next_cr_ = next_nul_ = next_sub_ = kUnknown;
}

void TextInput::open_text(std::string text) {
  if (is_open()) throw QorError(ErrorCode::kFileAlreadyOpen);
  from_text_ = true;
  eof_ = false;
  path_.clear();
  buffer_.assign(text.begin(), text.end());
  pos_ = 0;
  end_ = buffer_.size();
  next_cr_ = next_nul_ = next_sub_ = kUnknown;
}

void TextInput::close() {
  if (fd_ >= 0) close_file(fd_);
  fd_ = -1;
  from_text_ = false;
  eof_ = false;
  path_.clear();
  // Give the block back: a closed input holds no memory.
  std::vector<char>().swap(buffer_);
  pos_ = end_ = 0;
  next_cr_ = next_nul_ = next_sub_ = kUnknown;
}

bool TextInput::is_open() const { return fd_ >= 0 || from_text_; }

void TextInput::require_open() const {
  if (!is_open()) throw QorError(ErrorCode::kBadFileNameOrNumber);
}

void TextInput::set_end() {
  eof_ = true;
  pos_ = end_ = 0;
  next_cr_ = next_nul_ = next_sub_ = kUnknown;
}

bool TextInput::fill() {
  if (pos_ < end_) return true;
  if (eof_ || fd_ < 0) {
    set_end();
    return false;
  }
  const ssize_t n = read_some(fd_, buffer_.data(), buffer_.size());
  if (n < 0) raise_errno(errno, path_);
  if (n == 0) {
    set_end();
    return false;
  }
  pos_ = 0;
  end_ = static_cast<size_t>(n);
  next_cr_ = next_nul_ = next_sub_ = kUnknown;
  return true;
}

int TextInput::peek() {
  if (pos_ == end_ && !fill()) return -1;
  char c = buffer_[pos_];
  if (c == kCtrlZ) {
    // Nothing after a Ctrl-Z is ever read.
    set_end();
    return -1;
  }
  return static_cast<unsigned char>(c);
}

bool TextInput::at_file_end() {
  require_open();
  return peek() < 0;
}

size_t TextInput::next_stop() {
  // A cached position is good while it is not behind the read position:
  // nothing between the two can hold the character.
  if (next_cr_ == kUnknown || next_cr_ < pos_) next_cr_ = find_byte(buffer_, pos_, end_, kCr);
  if (next_nul_ == kUnknown || next_nul_ < pos_) next_nul_ = find_byte(buffer_, pos_, end_, kNul);
  if (next_sub_ == kUnknown || next_sub_ < pos_) {
    next_sub_ = find_byte(buffer_, pos_, end_, kCtrlZ);
  }
  return std::min({next_cr_, next_nul_, next_sub_});
}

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
    set_end();  // Ctrl-Z
    return;
  }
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

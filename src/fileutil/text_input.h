// Sequential text input: the line, item and end-of-file rules shared by
// "qor.cfg" and the caller logs. Files are read in blocks, opened read-only
// with no lock, so other programs may go on writing them. Memory use grows
// with the longest line or item only, never with the size of the file.
#ifndef QOR_FILEUTIL_TEXT_INPUT_H_
#define QOR_FILEUTIL_TEXT_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileutil/file_identity.h"

namespace qor {

class ContentHash;

class TextInput {
 public:
  // Bytes asked of the file system per read.
  static constexpr size_t kBlockSize = 64 * 1024;

  TextInput() = default;
  ~TextInput();
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;

  // Opens the file the board calls `path` (found by resolve_path)
  // read-only; raises QorError on failure ("Path/File access error" for
  // a directory, pipe, socket or device, which is never waited on or
  // read). "File already open" when this input is open already.
  void open(const std::string& path);
  // The same, but false (nothing open) where the name leads to a
  // directory, pipe, socket or device.
  bool open_if_regular(const std::string& path);
  // Reads the file already open as `fd` (its file-system name `name`) from
  // its current offset, by the same rules; the input owns and closes `fd`.
  // For readers that open the file their own way.
  void adopt(int fd, std::string name);
  // After open, before the first read: only bytes [begin, end) of the file
  // are read, as if they were the whole file.
  void limit_to(uint64_t begin, uint64_t end);
  // After open: the first offset from `from` (1 or more) below `limit` at
  // which reading the whole file surely begins a line: after a carriage
  // return that follows a byte other than a line feed (such a return always
  // ends a line), and after the line feed that goes with it. `limit` when
  // there is none. The read position does not move.
  uint64_t line_start_from(uint64_t from, uint64_t limit);
  // Whether reading ended at a Ctrl-Z (rather than at the end of the data).
  bool ended_by_ctrl_z() const { return ctrl_z_; }
  // After open, before the first read: every byte taken in from the file
  // from then on is also added to `hash` at its offset in the file, up to
  // and with the Ctrl-Z that ends the reading, nothing after it. The hash
  // must outlive the reading; nullptr stops it.
  void hash_into(ContentHash* hash) { hash_ = hash; }
  // The offset in the file just past the last byte taken in: once
  // at_file_end holds, past the Ctrl-Z that ended the reading or where the
  // data ended (the end of the range of limit_to).
  uint64_t read_end() const { return read_end_; }
  // The open file's status (fstat), as the file stands now; false when it
  // cannot be had or the input reads no file.
  bool opened_stamp(FileStamp* stamp) const;
  // The name handed to the file system (resolve_path), empty when closed.
  const std::string& opened_path() const { return path_; }
  // Reads from an in-memory text instead of a file (for tests and fuzzing).
  void open_text(std::string text);
  // Closing a closed input is no error.
  void close();
  bool is_open() const;

  // True when no character remains or the next one is Ctrl-Z. Consumes
  // nothing (a NUL counts as a character here). Once true it stays true:
  // what another program appends afterwards is not read.
  bool at_file_end() {
    // A byte in the block that is no Ctrl-Z is no end (and an open input).
    if (pos_ < end_ && !pending_lf_ && buffer_[pos_] != 26) return false;
    return at_end_of_block();
  }
  // One whole line, up to a carriage return (and a line feed right after
  // it). A line feed alone is text, and so is a carriage return directly
  // after such a line feed. NUL dropped; Ctrl-Z ends the file; no length
  // limit. Raises "Input past end of file" at the end. `line` is cleared
  // first and its storage reused.
  void read_line(std::string& line);
  std::string read_line();
  // The same line as a view: into the read block when the line lies whole
  // in it with nothing dropped, else into a buffer of the input's own. The
  // view is good until the next read, close or open.
  std::string_view read_line_view();
  // One comma- or line-delimited item, quoted or plain. A quoted item keeps
  // every byte between its quotes except NUL; a plain item loses its
  // leading blanks, tabs and line feeds and its trailing blanks. Raises
  // "Input past end of file" at the end.
  std::string read_item();

  // Every read raises "Bad file name or number" while the input is closed.

 private:
  // The reading state of a freshly opened input.
  void start_reading();
  // at_file_end once the block holds no plain next byte.
  bool at_end_of_block();
  // The next byte, or -1 at the end of the file (or at Ctrl-Z).
  int peek();
  void advance() { ++pos_; }
  // Refills the buffer when it is used up; false at the end of the file.
  bool fill();
  // Marks the end of the file for good (end of data or a Ctrl-Z).
  void set_end();
  void set_end_at_ctrl_z() {
    set_end();
    ctrl_z_ = true;
  }
  void require_open() const;
  // The first carriage return, NUL or Ctrl-Z at or after pos_ in the
  // buffer, or end_: looked up in the block's bitmap of such bytes.
  size_t next_stop();
  std::string read_quoted_item();
  std::string read_plain_item();

  int fd_ = -1;
  bool from_text_ = false;
  bool eof_ = false;
  // A line ended by the carriage return that closed the block: a line feed
  // opening the next block still belongs to that line end.
  bool pending_lf_ = false;
  bool ctrl_z_ = false;
  // Reading a part of the file (limit_to): the next offset and the end.
  // file_pos_ is the next offset for whole files too.
  bool ranged_ = false;
  uint64_t file_pos_ = 0;
  uint64_t file_end_ = 0;
  ContentHash* hash_ = nullptr;
  uint64_t read_end_ = 0;
  std::string path_;
  std::string line_;  // read_line_view's own buffer
  std::vector<char> buffer_;
  // The carriage returns, NULs and Ctrl-Zs of the block, a bit each.
  std::vector<uint64_t> stop_bits_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace qor

#endif  // QOR_FILEUTIL_TEXT_INPUT_H_

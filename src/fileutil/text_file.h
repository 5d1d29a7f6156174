// A text file written with the print rules: the activity report.
#ifndef QOR_FILEUTIL_TEXT_FILE_H_
#define QOR_FILEUTIL_TEXT_FILE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/printer.h"

namespace qor {

// An output text file as a print target: no line width, lines ended by
// CR LF, the column count being the bytes of code 32 and above written since
// the last carriage return. Output is buffered.
//
// Failures are raised as QorError: a file that cannot be created with the
// file system's message ("Path not found", "Permission denied", ...); a
// disk that takes fewer bytes than given as "Disk full" and a refused write
// as the file system's message, the file being closed first in both cases.
class TextFileWriter : public PrintTarget {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  // Called with the file-system name of the file to be replaced (or
  // created) before anything is written; raises to refuse it.
  using OpenCheck = std::function<void(const std::string& target)>;

  // Writes the file the board calls `path` (found by resolve_path, so an
  // existing file in another letter case is the one replaced; a link only
  // when trusted_path may follow it, else "Path/File access error"). The
  // text is written under copy_temporary_name of that name, created anew
  // (never through a link), and renamed over the name by close() once it is
  // whole and on disk: a reader never sees half a report, and a writer that
  // fails or is dropped unclosed leaves the old file as it was. A replaced
  // file's mode is kept; a new one gets 0666 less the umask. Only a regular
  // file is replaced (a pipe, socket, device or directory is refused with
  // "Path/File access error", a file that may not be written with
  // "Permission denied"); `check`, when given, may refuse the file too.
  explicit TextFileWriter(const std::string& path, const OpenCheck& check = nullptr);
  // Drops the unfinished text (the temporary file) when close() was not
  // called or failed; never raises.
  ~TextFileWriter() override;
  TextFileWriter(const TextFileWriter&) = delete;
  TextFileWriter& operator=(const TextFileWriter&) = delete;

  // Writes out the buffer, syncs, closes and renames the text over its
  // name; raises as above (the old file then stays). Closing a closed
  // writer does nothing.
  void close();
  bool is_open() const { return fd_ >= 0; }

  // PrintTarget. Writing to a closed writer raises "Bad file name or number".
  int column_count() const override { return column_; }
  int line_width() const override { return 0; }
  bool at_column_one() const override { return column_ == 0; }
  void write(std::string_view bytes) override;
  void write_plain(std::string_view bytes) override;
  void end_line() override;

 private:
  void append(std::string_view bytes);
  void flush();
  // Closes the temporary file and removes it.
  void close_descriptor();

  int fd_ = -1;
  std::string path_;       // the name replaced
  std::string temporary_;  // the name written, until it is renamed
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  int column_ = 0;
};

}  // namespace qor

#endif  // QOR_FILEUTIL_TEXT_FILE_H_

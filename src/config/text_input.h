// Sequential text input: the line, item and end-of-file rules shared by
// "qor.cfg" and the caller logs. Files are read in blocks, opened read-only
// with no lock, so other programs may go on writing them.
#ifndef QOR_CONFIG_TEXT_INPUT_H_
#define QOR_CONFIG_TEXT_INPUT_H_

#include <cstddef>
#include <string>
#include <vector>

namespace qor {

class TextInput {
 public:
  TextInput() = default;
  ~TextInput();
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;

  // Opens `path` read-only; raises QorError on failure.
  void open(const std::string& path);
  // Reads from an in-memory text instead of a file (for tests and fuzzing).
  void open_text(std::string text);
  void close();
  bool is_open() const;

  // True when no character remains or the next one is Ctrl-Z. Consumes
  // nothing (a NUL counts as a character here).
  bool at_file_end();
  // One whole line, up to a carriage return (and a line feed right after
  // it); NUL dropped; raises "Input past end of file" at the end.
  void read_line(std::string& line);
  std::string read_line();
  // One comma- or line-delimited item, quoted or plain.
  std::string read_item();

 private:
  // The next byte, or -1 at the end of the file (or at Ctrl-Z).
  int peek();
  void advance();
  bool fill();

  int fd_ = -1;
  bool from_text_ = false;
  bool eof_ = false;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace qor

#endif  // QOR_CONFIG_TEXT_INPUT_H_

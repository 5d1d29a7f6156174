// The date-keeping file copy, which never ends the run and never prompts.
#ifndef QOR_FILEUTIL_COPY_FILE_H_
#define QOR_FILEUTIL_COPY_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qor {

// Copies `source` to `destination` in blocks of buffer.size() bytes through
// `buffer` (which must be longer than 64 characters; its content is
// overwritten) and gives the copy the source's time stamps. The copy is
// written under copy_temporary_name(destination), synced, and renamed over
// the destination only when it is whole: a copy that fails or is killed
// leaves the destination as it was, and a failed one removes its temporary
// file (one that a killed copy left is removed by the next call). Only a
// regular file is copied, onto a regular file or a name that is free; a
// link at the destination is followed only when trusted_path may follow
// it (else the destination is left alone). The copy gets the source's mode
// and, when the process runs as root, its owner and group. The bytes are
// moved by the kernel (copy_file_range) where the file system can, else
// through `buffer`. `status` receives the stage reached:
//   0  the buffer was 64 characters or shorter; nothing was opened
//   1  the source name was refused, or the source could not be opened or
//      is no regular file
//   2  the source was opened; the copy completed, or failed at the
//      destination (the destination is then unchanged)
// The disk filling up (a short write, a sync or a close that refuses the
// last blocks) is a failure at the destination. `discard_typeahead`, when
// given, is called first: the keys typed before the copy are dropped.
// The name the copy is written under before it replaces `destination`.
std::string copy_temporary_name(std::string_view destination);

void copy_file(std::string_view source, std::string_view destination, std::string& buffer,
               int16_t& status, const std::function<void()>& discard_typeahead = {});

// copy_file in two steps, so that the disk writes the copy back while the
// caller goes on: the constructor does everything up to the bytes moved
// and starts their writeback; finish() stamps, syncs and renames, and sets
// the status as copy_file does. A copy dropped before finish() (a failure
// or a stop in between) is deleted: the destination stays as it was.
class FileCopy {
 public:
  FileCopy(std::string_view source, std::string_view destination, std::string& buffer,
           const std::function<void()>& discard_typeahead = {});
  ~FileCopy();
  FileCopy(const FileCopy&) = delete;
  FileCopy& operator=(const FileCopy&) = delete;

  void finish(int16_t& status);

  struct State;  // the copy's files and stage, inside copy_file.cpp

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qor

#endif  // QOR_FILEUTIL_COPY_FILE_H_

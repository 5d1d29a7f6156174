// The date-keeping file copy, which never ends the run and never prompts.
#ifndef QOR_FILEUTIL_COPY_FILE_H_
#define QOR_FILEUTIL_COPY_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

class Keyboard;

// Copies `source` to `destination` in blocks of buffer.size() bytes through
// `buffer` (which must be longer than 64 characters; its content is
// overwritten) and gives the copy the source's modification time. Both
// names are judged by their length as written and then found as DOS finds
// them (resolve_dos_name): an existing destination in another letter case
// is the one replaced. `status`
// receives the stage reached:
//   0  the buffer was 64 characters or shorter; nothing was opened
//   1  the source name was refused or the source could not be opened
//   2  the source was opened; the copy completed, or failed at the
//      destination (a short write deletes the partial destination)
// Keys typed before the copy are discarded when a keyboard is given.
void copy_file(std::string_view source, std::string_view destination, std::string& buffer,
               int16_t& status, Keyboard* keyboard = nullptr);

}  // namespace qor

#endif  // QOR_FILEUTIL_COPY_FILE_H_

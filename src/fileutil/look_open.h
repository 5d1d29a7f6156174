// Opening a board file only to look at it: read-only, never waiting on a
// pipe, and leaving its access time alone where the file system lets us.
#ifndef QOR_FILEUTIL_LOOK_OPEN_H_
#define QOR_FILEUTIL_LOOK_OPEN_H_

#include <sys/types.h>

#include <string>

namespace qor {

// Opens the file-system name `name` (already resolved) by
// open_regular_for_reading: read-only, never waiting on a pipe, its access
// time left alone where allowed. A directory, pipe, socket or device raises
// "Path/File access error", as the run's own opens do; a file that cannot be
// opened raises the file system's failure. The descriptor is the caller's
// to close.
int open_to_look(const std::string& name);

// A byte-for-byte copy of `source` (opened by open_to_look) as the new file
// `destination` (which must not exist) with permission bits `mode`. Raises
// the file system's failure; a failed copy may leave part of `destination`.
void copy_looked_at(const std::string& source, const std::string& destination, mode_t mode);

}  // namespace qor

#endif  // QOR_FILEUTIL_LOOK_OPEN_H_

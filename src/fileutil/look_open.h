// Opening a board file only to look at it: read-only, never waiting on a
// pipe, and leaving its access time alone where the file system lets us.
#ifndef QOR_FILEUTIL_LOOK_OPEN_H_
#define QOR_FILEUTIL_LOOK_OPEN_H_

#include <string>

namespace qor {

// Opens the file-system name `name` (already resolved) for reading only,
// without blocking (a FIFO opens at once and is then refused) and, when
// the file is ours, without changing its access time. Only a regular file
// is kept: a directory raises the failure of reading one, a pipe, socket or
// device "Path/File access error"; a file that cannot be opened raises the
// file system's failure. The descriptor is the caller's to close.
int open_to_look(const std::string& name);

}  // namespace qor

#endif  // QOR_FILEUTIL_LOOK_OPEN_H_

// Opening the board's files safely in a directory that the nodes' users may
// write too: symbolic links followed only when they can be trusted, and
// nothing but a regular file ever read or written (a pipe, socket or device
// is never opened in a way that waits, and never read).
#ifndef QOR_FILEUTIL_SAFE_OPEN_H_
#define QOR_FILEUTIL_SAFE_OPEN_H_

#include <sys/types.h>

#include <string>

namespace qor {

// A symbolic link may be followed to a file the run writes or creates only
// when it belongs to the user the run runs as, or to root: a link planted
// by anyone else in a directory they may write is never followed.
bool trusted_link_owner(uid_t owner);

// The file-system name (after resolve_path) with every symbolic link along
// it, in its directories as at its end and in what each link leads to,
// replaced by what the link leads to: the same file by a name that holds no
// link. Raises "Path/File access error" at a link that is not trusted
// (trusted_link_owner) and at a chain of more than 40 links. The walk stops
// at the first part of the name that does not exist; that part and the rest
// stay as written (the name of a file still to be created).
std::string trusted_path(const std::string& fs_name);

// Opens `link_free` (a name trusted_path has given) with `flags` (and
// `mode` when it may create the file), refusing any symbolic link met on
// the way, in a directory as at the end (ELOOP): a link put at a part of
// the name since trusted_path looked at it is never followed. Where the
// kernel cannot refuse links on the way, only the last part is guarded
// (O_NOFOLLOW). -1 with errno set on failure.
int open_without_links(const std::string& link_free, int flags, mode_t mode = 0);

// Opens `fs_name` (after resolve_path) with `flags` (and `mode` when it may
// create the file), through trusted links only and never through a link at
// its end; the open never waits on a pipe or device (O_NONBLOCK, cleared
// again once the file is open). Only a regular file is kept open.
//   >= 0  the descriptor
//   -1    failed, errno set: ELOOP for an untrusted link, ENXIO for a file
//         that is no regular file (a pipe, socket, device or directory),
//         else the file system's reason
int open_trusted_regular(const std::string& fs_name, int flags, mode_t mode = 0);

// Opens `fs_name` for reading, links followed (a file that is only read
// needs no trust), without waiting on a pipe or device, without moving its
// access time where allowed, and only when it is a regular file: the descriptor, or -1 with errno
// set (ENXIO for a pipe, socket, device or directory, which are never read).
int open_regular_for_reading(const std::string& fs_name);

// Syncs the directory that holds `path`, so that a rename or removal in it
// is on disk; best effort, never fails.
void sync_directory_of(const std::string& path);

}  // namespace qor

#endif  // QOR_FILEUTIL_SAFE_OPEN_H_

// The operating system's error behind a failed read, write, sync or truncate of
// any file SQLite works on (the table file and its journal), kept for the
// failure the run reports. SQLite's own record of it is lost for a journal
// that could not be synced (a full disk then reads as a mere I/O error), so
// the store opens its file through a thin layer over SQLite's own file
// system that notes each such errno. Internal to activity/.
#ifndef QOR_ACTIVITY_ERRNO_VFS_H_
#define QOR_ACTIVITY_ERRNO_VFS_H_

namespace qor {

// The name of the layer, registered (not as the default) on the first call.
const char* errno_vfs_name();

// The errno of the latest failed read, write, sync or truncate on this
// thread, or 0; taking it clears it.
int take_file_errno();

}  // namespace qor

#endif  // QOR_ACTIVITY_ERRNO_VFS_H_

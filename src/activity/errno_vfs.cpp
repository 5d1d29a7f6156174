/*
 * Wraps SQLite's default file system in a second one that forwards calls to it and, around reads,
 * writes, truncates, syncs and deletes, saves a failed call's errno in a per-thread slot.
 * errno_vfs_name() registers the layer once; x_open then pairs SQLite's file handle with the real
 * one and picks a method table by the real file's version. The methods in that table unwrap the
 * handle and pass the call on. take_file_errno() must run on the thread whose call failed.
 */
#include "activity/errno_vfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <mutex>

namespace qor {
namespace {

constexpr char kVfsName[] = "qor-errno";

// A later success leaves this as it is; only another noted failure or take_file_errno() changes
// it.
thread_local int last_file_errno = 0;

// Our file: the real one follows it in the same allocation.
struct File {
  // Must stay the first member: SQLite passes a pointer to this part, and real_of casts it back to
  // File*.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// A failed call's errno, as the real file system left it.
int noted(int rc) {
  // Relies on the caller having zeroed errno before the call. A failure with errno ENOSPC stores
  // ENOSPC; one that set no errno keeps the value already held.
  if (rc != SQLITE_OK && errno != 0) last_file_errno = errno;
  return rc;
}

int x_close(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  // Successful system calls need not reset errno, so a stale value would otherwise pass for this
  // read's error.
  errno = 0;
  const int rc = real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
  // A short read is the end of the file, no failure.
  return rc == SQLITE_IOERR_SHORT_READ ? rc : noted(rc);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  errno = 0;
  return noted(real_of(f)->pMethods->xWrite(real_of(f), buf, n, off));
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  errno = 0;
  return noted(real_of(f)->pMethods->xTruncate(real_of(f), size));
}
int x_sync(sqlite3_file* f, int flags) {
  errno = 0;
  return noted(real_of(f)->pMethods->xSync(real_of(f), flags));
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
// Lock results are not noted: a lock held elsewhere is an ordinary outcome, and its errno would
// displace that of an earlier I/O failure.
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

// The methods of our file for a real file of `version` (1 to 3): the calls
// a version does not have stay empty, as SQLite expects.
sqlite3_io_methods methods_for(int version) {
  sqlite3_io_methods m{};
  // SQLite reads iVersion to learn which later members it may call, so it must agree with those
  // filled in below.
  m.iVersion = version;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved_lock;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (version >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

// SQLite keeps a pointer to one of these while a file is open, so they need static lifetime.
const sqlite3_io_methods kMethods[3] = {methods_for(1), methods_for(2), methods_for(3)};

sqlite3_vfs* real_vfs = nullptr;
// SQLite links this object into its list without copying it, so it must outlive the registration.
sqlite3_vfs vfs{};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // Cleared so that the test after the open does not read uninitialised memory if the real open
  // fails early.
  file->real->pMethods = nullptr;
  const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  // Tests the methods and not rc: SQLite calls xClose even after a failed open when methods are
  // set, and the real file must then get its close.
  if (file->real->pMethods) {
    int version = file->real->pMethods->iVersion;
    // Clamped to the tables at hand: a real version of 5 is offered as 3 and uses kMethods[2].
    version = version < 1 ? 1 : version > 3 ? 3 : version;
    file->base.pMethods = &kMethods[version - 1];
  }
  return rc;
}

// Every other call of the file system goes straight to the real one.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // Lets the ENOENT test below see this delete's errno and not an earlier call's.
  errno = 0;
  const int rc = real_vfs->xDelete(real_vfs, name, sync_dir);
  // A journal that is already gone is no failure to SQLite.
  return errno == ENOENT ? rc : noted(rc);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) {
  return real_vfs->xDlSym(real_vfs, lib, sym);
}
void x_dl_close(sqlite3_vfs*, void* lib) { real_vfs->xDlClose(real_vfs, lib); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return real_vfs->xSleep(real_vfs, us); }
int x_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
  return real_vfs->xGetLastError ? real_vfs->xGetLastError(real_vfs, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

void register_vfs() {
  real_vfs = sqlite3_vfs_find(nullptr);
  if (!real_vfs) return;
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per open file. With a 16-byte File and a real size of 120 it
  // is 136, the real file starting at byte 16.
  vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
  vfs.mxPathname = real_vfs->mxPathname;
  vfs.zName = kVfsName;
  vfs.xOpen = x_open;
  vfs.xDelete = x_delete;
  vfs.xAccess = x_access;
  vfs.xFullPathname = x_full_pathname;
  vfs.xDlOpen = x_dl_open;
  vfs.xDlError = x_dl_error;
  vfs.xDlSym = x_dl_sym;
  vfs.xDlClose = x_dl_close;
  vfs.xRandomness = x_randomness;
  vfs.xSleep = x_sleep;
  vfs.xCurrentTime = x_current_time;
  vfs.xGetLastError = x_get_last_error;
  // A version 1 file system lacks this member, so it must not be read there; with null, SQLite
  // falls back to xCurrentTime.
  vfs.xCurrentTimeInt64 = real_vfs->iVersion >= 2 ? x_current_time_int64 : nullptr;
  sqlite3_vfs_register(&vfs, 0);
}

}  // namespace

const char* errno_vfs_name() {
  static std::once_flag once;
  // Concurrent first callers wait here until registration ends. If no default file system was
  // found, the search is not repeated and later calls return null too.
  std::call_once(once, register_vfs);
  return real_vfs ? kVfsName : nullptr;
}

int take_file_errno() {
  const int err = last_file_errno;
  last_file_errno = 0;
  return err;
}

}  // namespace qor

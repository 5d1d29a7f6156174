// One run per board: an exclusive advisory lock held on the table file for
// the whole length of a run.
#ifndef QOR_FILEUTIL_RUN_LOCK_H_
#define QOR_FILEUTIL_RUN_LOCK_H_

#include <string>

namespace qor {

// The lock is a whole-file flock() on its own open of the file. SQLite
// locks with fcntl() byte ranges, which flock() neither sees nor blocks, so
// other SQLite tools work on the file as before; only another run asks for
// the same lock, and it is refused at once: a run that waited for the
// first to end would count the same logs again.
//
// The open must outlive every other use of the file by this process:
// closing any descriptor of a file drops all fcntl() locks the process
// holds on it, SQLite's included. Release it only after the table is closed.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock() { release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock on `path`, creating an empty file when there is none (an
  // empty file is what SQLite takes for a new database). While another run
  // holds it, raises "Permission denied" at once, the failure of a file
  // that another program holds. A file that cannot be opened raises the
  // open's failure ("Path not found", "Permission denied", ...). On a file
  // system without flock() there is no lock to take, and the run goes on.
  void acquire(const std::string& path);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace qor

#endif  // QOR_FILEUTIL_RUN_LOCK_H_

// A mutex, its scoped lock and a condition variable that clang's
// -Wthread-safety analysis understands: a field marked QOR_GUARDED_BY(mu)
// may be touched only while `mu` is held, a function marked
// QOR_REQUIRES(mu) only be called with it held, and the build fails where
// the code does otherwise. With other compilers the marks are empty.
#ifndef QOR_BASE_MUTEX_H_
#define QOR_BASE_MUTEX_H_

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QOR_THREAD_ANNOTATION(x)
#endif

#define QOR_CAPABILITY(x) QOR_THREAD_ANNOTATION(capability(x))
#define QOR_SCOPED_CAPABILITY QOR_THREAD_ANNOTATION(scoped_lockable)
#define QOR_GUARDED_BY(x) QOR_THREAD_ANNOTATION(guarded_by(x))
#define QOR_REQUIRES(...) QOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QOR_EXCLUDES(...) QOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QOR_ACQUIRE(...) QOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QOR_RELEASE(...) QOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace qor {

class QOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QOR_ACQUIRE() { mu_.lock(); }
  void unlock() QOR_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from its making to its end.
class QOR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QOR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QOR_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu`, which the caller holds, while it waits; holds it again
  // when it returns, which may be early (the caller tests its condition
  // again). Every wait on one CondVar goes with the same mutex.
  void wait(Mutex& mu) QOR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held, by the caller's MutexLock
  }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace qor

#endif  // QOR_BASE_MUTEX_H_

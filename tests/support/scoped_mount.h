// Mounts for fault tests that need a real file system to fail: a small
// tmpfs that fills up, and a read-only view of a directory. Mounting needs
// root; a test that cannot mount skips with the reason.
#ifndef QOR_TESTS_SUPPORT_SCOPED_MOUNT_H_
#define QOR_TESTS_SUPPORT_SCOPED_MOUNT_H_

#include <string>

namespace qor::test {

class ScopedMount {
 public:
  // A tmpfs of `bytes` bytes on the existing directory `dir`.
  static ScopedMount tmpfs(const std::string& dir, long bytes);
  // `dir` becomes a read-only view of `source`.
  static ScopedMount read_only_bind(const std::string& source, const std::string& dir);

  ScopedMount(ScopedMount&& other) noexcept;
  ScopedMount& operator=(ScopedMount&&) = delete;
  ~ScopedMount();

  bool mounted() const { return mounted_; }
  // Why the mount failed, for GTEST_SKIP.
  const std::string& reason() const { return reason_; }

 private:
  ScopedMount() = default;
  std::string dir_;
  bool mounted_ = false;
  std::string reason_;
};

// Fills the file system holding `dir` with a file "filler" until it is full.
void fill_file_system(const std::string& dir);

// The number of file descriptors this process has open.
int open_descriptor_count();

}  // namespace qor::test

#endif  // QOR_TESTS_SUPPORT_SCOPED_MOUNT_H_

/*
 * Exercises the descriptor wrappers on a real temporary file, and the path and errno helpers on
 * plain values. The file test is one chain: each step relies on the bytes and the open descriptor
 * left by the steps before.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/test_support.h"

namespace qor {
namespace {

TEST(FileIo, DirectoryOfAPath) {
  struct Case {
    const char* path;
    const char* directory;
  } cases[] = {
      {"USERS", "."},  {"bbs/USERS", "bbs"},
      {"/USERS", "/"}, {"/bbs/data/USERS", "/bbs/data"},
      {"bbs/", "bbs"}, {"", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(directory_of(c.path), c.directory);
  }
}

// The one list of the errors that mean a full disk, and the failure they
// all map to.
TEST(FileIo, DiskFullErrors) {
  for (int err : {ENOSPC, EFBIG, EDQUOT}) {
    SCOPED_TRACE(err);
    EXPECT_TRUE(is_disk_full(err));
    EXPECT_EQ(error_from_errno(err), ErrorCode::kDiskFull);
  }
  for (int err : {0, EIO, EACCES, EINTR}) {
    SCOPED_TRACE(err);
    EXPECT_FALSE(is_disk_full(err));
  }
}

TEST(FileIo, WritesReadsAndClosesAFile) {
  test::TempDir dir;
  const std::string path = dir.file("data");
  const int fd = open_file(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(write_some(fd, "abcdef", 6), 6);
  EXPECT_EQ(pwrite_some(fd, "XY", 2, 2), 2);
  char buf[8] = {};
  // Eight bytes are asked for at offset 1 of a six-byte file, so the read comes back short with
  // five.
  EXPECT_EQ(pread_some(fd, buf, sizeof buf, 1), 5);
  EXPECT_EQ(std::string(buf, 5), "bXYef");
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(read_some(fd, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abX");
  EXPECT_EQ(close_file(fd), 0);
  // close_file returns the errno value itself instead of -1, so closing the same descriptor again
  // gives EBADF.
  EXPECT_EQ(close_file(fd), EBADF);
  EXPECT_LT(open_file(dir.file("missing").c_str(), O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace qor

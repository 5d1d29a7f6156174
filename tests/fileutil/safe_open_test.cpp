#include "fileutil/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::TempDir;
using test::write_file;

constexpr uid_t kNobody = 65534;

// A directory of files and links, entered: names are relative to it.
//   data/users       a file
//   data/sub/        a directory
//   to_users  ->  data/users        (a link in the directory itself)
//   to_data   ->  data              (a link as a directory)
//   chain     ->  to_users          (a link to a link)
//   abs       ->  <dir>/data/users  (an absolute link)
//   dangling  ->  data/new          (a link to a name still free)
//   up        ->  ../x              (a link that climbs out of the directory)
//   loop      ->  loop
class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir("data", 0755), 0);
    ASSERT_EQ(::mkdir("data/sub", 0755), 0);
    write_file("data/users", "records");
    link("data/users", "to_users");
    link("data", "to_data");
    link("to_users", "chain");
    link(dir_.path() + "/data/users", "abs");
    link("data/new", "dangling");
    link("../x", "up");
    link("loop", "loop");
  }

  static void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0) << name;
  }

  TempDir dir_{true};
};

TEST_F(TrustedPathTest, TrustedLinksAreReplacedByWhatTheyLeadTo) {
  const std::string abs_users = dir_.path() + "/data/users";
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"data/users", "data/users"},
      {"./data//users", "data/users"},
      {"to_users", "data/users"},
      {"chain", "data/users"},
      {"to_data/users", "data/users"},
      {"to_data/sub/../users", "data/users"},
      {"abs", abs_users},
      {dir_.path() + "/chain", abs_users},
      {"dangling", "data/new"},
      {"to_data/none/deeper", "data/none/deeper"},
      {"missing", "missing"},
      {"up", "../x"},
      {"..", ".."},
      {".", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted_path(c.name), c.expected) << c.name;
  EXPECT_THROW(trusted_path("loop"), QorError);
}

// A link owned by another user is never followed, wherever it stands in the
// name: at its end, as a directory on the way, or inside what a trusted
// link leads to.
TEST_F(TrustedPathTest, LinkOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  ASSERT_EQ(::lchown("to_users", kNobody, kNobody), 0);
  ASSERT_EQ(::lchown("to_data", kNobody, kNobody), 0);
  ASSERT_EQ(::lchown("dangling", kNobody, kNobody), 0);
  for (const char* name : {"to_users", "chain", "to_data/users", "to_data/none", "dangling"}) {
    try {
      trusted_path(name);
      ADD_FAILURE() << name << " was followed";
    } catch (const QorError& e) {
      EXPECT_EQ(e.code(), ErrorCode::kPathFileAccessError) << name;
    }
  }
  // Links of root's and of the running user's own are still followed.
  EXPECT_EQ(trusted_path("abs"), dir_.path() + "/data/users");
  EXPECT_EQ(open_trusted_regular("to_users", O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
}

// Only a regular file is kept open, and no open waits: a pipe without a
// writer, a device, a directory.
TEST_F(TrustedPathTest, OnlyRegularFilesAreOpenedAndNoneIsWaitedFor) {
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  link("/dev/zero", "zero");
  for (const char* name : {"fifo", "zero", "data/sub"}) {
    EXPECT_EQ(open_regular_for_reading(name), -1) << name;
    EXPECT_EQ(errno, ENXIO) << name;
    EXPECT_EQ(open_trusted_regular(name, O_RDONLY), -1) << name;
    EXPECT_EQ(errno, ENXIO) << name;
  }
  const int fd = open_trusted_regular("chain", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
  ::close(fd);
  const int created = open_trusted_regular("dangling", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(created, 0);
  ::close(created);
  EXPECT_TRUE(test::path_exists("data/new"));
}

// The name trusted_path gave is opened with no link followed on the way: a
// link put at one of its directories since (here: one the name never had)
// is refused, not followed.
TEST_F(TrustedPathTest, LinkPutOnTheWayAfterTheLookUpIsNotFollowed) {
  const std::string name = trusted_path("to_data/sub/new");
  EXPECT_EQ(name, "data/sub/new");
  ASSERT_EQ(::rename("data/sub", "data/sub.real"), 0);
  link("sub.real", "data/sub");
  const int fd = open_without_links(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  const int err = errno;
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, ELOOP);
  EXPECT_FALSE(test::path_exists("data/sub.real/new"));
}

}  // namespace
}  // namespace qor

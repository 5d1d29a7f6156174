#include "fileutil/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::path_exists;
using test::read_file;
using test::write_file;

// A fixed, old modification time with a fraction, so a copy that keeps the
// time is told from one that merely happens to be recent.
constexpr time_t kSourceSeconds = 981173106;  // 2001-02-03
constexpr long kSourceNanos = 123456789;

void set_mtime(const std::string& path, time_t seconds, long nanos) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// A file content that shows a dropped or repeated block.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
  return bytes;
}

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { descriptors_ = test::open_descriptor_count(); }
  // Every path of the copy closes every handle it opened.
  void TearDown() override { EXPECT_EQ(test::open_descriptor_count(), descriptors_); }

  // Copies with a buffer of `buffer_length` blanks; returns the status.
  int16_t copy(const std::string& source, const std::string& destination,
               size_t buffer_length = 4096) {
    std::string buffer(buffer_length, ' ');
    int16_t status = -1;
    copy_file(source, destination, buffer, status, [this] { keyboard_.discard_typeahead(); });
    return status;
  }

  std::string make_source(const std::string& bytes) {
    std::string path = dir_.file("USERS");
    write_file(path, bytes);
    set_mtime(path, kSourceSeconds, kSourceNanos);
    return path;
  }

  void expect_source_time(const std::string& path) {
    struct timespec t = mtime_of(path);
    EXPECT_EQ(t.tv_sec, kSourceSeconds);
    EXPECT_EQ(t.tv_nsec, kSourceNanos);
  }

  test::TempDir dir_;
  test::FakeKeyboard keyboard_;
  int descriptors_ = 0;
};

// In two steps the destination changes only at finish(): until then the
// previous copy stands, and a copy dropped unfinished leaves it and no
// temporary file.
TEST_F(CopyFileTest, TwoStepCopyReplacesTheDestinationOnlyAtFinish) {
  const std::string bytes = pattern(3 * 4096 + 17);
  const std::string source = make_source(bytes);
  const std::string destination = dir_.file("USERS.QOR");
  const std::string temporary = copy_temporary_name(destination);
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "finished" : "dropped");
    write_file(destination, "previous");
    std::string buffer(4096, ' ');
    {
      FileCopy copy(source, destination, buffer);
      EXPECT_EQ(read_file(destination), "previous");
      EXPECT_EQ(read_file(temporary), bytes);
      if (finished) {
        int16_t status = -1;
        copy.finish(status);
        EXPECT_EQ(status, 2);
      }
    }
    EXPECT_EQ(read_file(destination), finished ? bytes : "previous");
    EXPECT_FALSE(path_exists(temporary));
    if (finished) expect_source_time(destination);
  }
}

TEST_F(CopyFileTest, CopiesEveryBlockAndKeepsTheTime) {
  // Whole blocks, a last partial block, a file shorter than one block, and
  // the shortest buffer the copy accepts.
  struct Case {
    size_t size;
    size_t buffer;
  } cases[] = {{8192, 4096}, {13 * 400 + 7, 4096}, {100, 4096}, {1000, 65}, {1, 65}};
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", buffer " + std::to_string(c.buffer));
    std::string source = make_source(pattern(c.size));
    std::string destination = dir_.file("USERS.QOR");
    EXPECT_EQ(copy(source, destination, c.buffer), 2);
    EXPECT_EQ(read_file(destination), pattern(c.size));
    expect_source_time(destination);
  }
}

TEST_F(CopyFileTest, BufferOf64OrLessOpensNothing) {
  std::string source = make_source("data");
  EXPECT_EQ(copy(source, dir_.file("USERS.QOR"), 64), 0);
  EXPECT_EQ(copy(source, dir_.file("USERS.QOR"), 0), 0);
  EXPECT_FALSE(path_exists(dir_.file("USERS.QOR")));
}

TEST_F(CopyFileTest, DiscardsTypeAheadOnEveryCall) {
  std::string source = make_source("data");
  copy(source, dir_.file("USERS.QOR"), 10);
  copy(dir_.file("missing"), dir_.file("USERS.QOR"));
  copy(source, dir_.file("USERS.QOR"));
  EXPECT_EQ(keyboard_.discards, 3);
}

TEST_F(CopyFileTest, RefusedOrMissingSourceGivesStatusOneAndNoDestination) {
  const std::string long_name = dir_.path() + "/" + std::string(65, 'n');
  const std::string names[] = {"",
                               dir_.file("missing"),
                               dir_.file("nodir/USERS"),
                               long_name.substr(0, 65),
                               std::string("USE\0RS", 6),
                               dir_.path()};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(copy(name, dir_.file("USERS.QOR")), 1);
    EXPECT_FALSE(path_exists(dir_.file("USERS.QOR")));
  }
}

TEST_F(CopyFileTest, NamesOfExactly64CharactersAreUsed) {
  std::string base = dir_.path() + "/";
  ASSERT_LT(base.size(), 60u);
  std::string source = base + std::string(64 - base.size(), 's');
  std::string destination = base + std::string(64 - base.size(), 'd');
  write_file(source, "abc");
  EXPECT_EQ(copy(source, destination), 2);
  EXPECT_EQ(read_file(destination), "abc");
  // One character more is refused before any request.
  EXPECT_EQ(copy(source, destination + "x"), 2);
  EXPECT_FALSE(path_exists(destination + "x"));
}

TEST_F(CopyFileTest, EmptySourceGivesEmptyDestinationWithItsTime) {
  std::string source = make_source("");
  EXPECT_EQ(copy(source, dir_.file("USERS.QOR")), 2);
  EXPECT_EQ(read_file(dir_.file("USERS.QOR")), "");
  expect_source_time(dir_.file("USERS.QOR"));
}

TEST_F(CopyFileTest, ExistingDestinationIsReplacedAndTakesTheSourceTime) {
  std::string destination = dir_.file("USERS.QOR");
  write_file(destination, pattern(20000));
  std::string source = make_source("short");
  EXPECT_EQ(copy(source, destination), 2);
  EXPECT_EQ(read_file(destination), "short");
  expect_source_time(destination);
}

TEST_F(CopyFileTest, DestinationThatCannotBeCreatedGivesStatusTwoAndStaysUnchanged) {
  std::string source = make_source("data");
  // A directory of that name cannot be replaced by a file.
  ASSERT_EQ(::mkdir(dir_.file("ADIR").c_str(), 0755), 0);
  write_file(dir_.file("ADIR/inside"), "kept");
  EXPECT_EQ(copy(source, dir_.file("ADIR")), 2);
  EXPECT_EQ(read_file(dir_.file("ADIR/inside")), "kept");
  // A missing directory.
  EXPECT_EQ(copy(source, dir_.file("nodir/USERS.QOR")), 2);
  EXPECT_FALSE(path_exists(dir_.file("nodir")));
}

TEST_F(CopyFileTest, CopyOntoItselfLeavesTheSourceWhole) {
  std::string source = make_source(pattern(5000));
  EXPECT_EQ(copy(source, source), 2);
  EXPECT_EQ(read_file(source), pattern(5000));
}

TEST_F(CopyFileTest, ReadOnlyDestinationGivesStatusTwoAndStaysUnchanged) {
  // Root ignores permission bits, so the destination lies on a read-only
  // view of its directory.
  ASSERT_EQ(::mkdir(dir_.file("backups").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.file("view").c_str(), 0755), 0);
  write_file(dir_.file("backups/USERS.QOR"), "previous run");
  set_mtime(dir_.file("backups/USERS.QOR"), 1000000000, 0);
  test::ScopedMount view =
      test::ScopedMount::read_only_bind(dir_.file("backups"), dir_.file("view"));
  if (!view.mounted()) GTEST_SKIP() << view.reason();
  std::string source = make_source(pattern(3000));
  EXPECT_EQ(copy(source, dir_.file("view/USERS.QOR")), 2);
  EXPECT_EQ(read_file(dir_.file("backups/USERS.QOR")), "previous run");
  EXPECT_EQ(mtime_of(dir_.file("backups/USERS.QOR")).tv_sec, 1000000000);
}

TEST_F(CopyFileTest, DiskFullDeletesThePartialDestination) {
  ASSERT_EQ(::mkdir(dir_.file("small").c_str(), 0755), 0);
  test::ScopedMount disk = test::ScopedMount::tmpfs(dir_.file("small"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  std::string source = make_source(pattern(200 * 1024));
  EXPECT_EQ(copy(source, dir_.file("small/USERS.QOR")), 2);
  EXPECT_FALSE(path_exists(dir_.file("small/USERS.QOR")));
  // The source is untouched.
  EXPECT_EQ(read_file(source), pattern(200 * 1024));
}

// A copy that fails midway leaves the destination as the last whole copy
// made it, and no temporary file.
TEST_F(CopyFileTest, ReadFailureLeavesThePreviousDestination) {
  // Reading this file fails at once with a device error.
  std::string destination = dir_.file("USERS.QOR");
  write_file(destination, "old");
  EXPECT_EQ(copy("/proc/self/mem", destination), 2);
  EXPECT_EQ(read_file(destination), "old");
  EXPECT_FALSE(path_exists(copy_temporary_name(destination)));
}

TEST_F(CopyFileTest, DiskFullKeepsThePreviousDestination) {
  ASSERT_EQ(::mkdir(dir_.file("small").c_str(), 0755), 0);
  test::ScopedMount disk = test::ScopedMount::tmpfs(dir_.file("small"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string destination = dir_.file("small/USERS.QOR");
  write_file(destination, "previous run");
  set_mtime(destination, 1000000000, 0);
  std::string source = make_source(pattern(200 * 1024));
  EXPECT_EQ(copy(source, destination), 2);
  EXPECT_EQ(read_file(destination), "previous run");
  EXPECT_EQ(mtime_of(destination).tv_sec, 1000000000);
  EXPECT_FALSE(path_exists(copy_temporary_name(destination)));
}

// What a killed copy leaves (its temporary file) is removed by the next
// copy, which then completes.
TEST_F(CopyFileTest, TemporaryFileOfAKilledCopyIsReplaced) {
  const std::string destination = dir_.file("USERS.QOR");
  write_file(destination, "previous run");
  write_file(copy_temporary_name(destination), "half a cop");
  std::string source = make_source(pattern(10000));
  EXPECT_EQ(copy(source, destination), 2);
  EXPECT_EQ(read_file(destination), pattern(10000));
  expect_source_time(destination);
  EXPECT_FALSE(path_exists(copy_temporary_name(destination)));
}

// The copy is the source's twin in who may read it: its mode whatever the
// mode of the file it replaces (a world-writable one a node left, say), and
// when the copy runs as root, its owner and group too.
TEST_F(CopyFileTest, CopyTakesTheSourcesModeAndOwner) {
  const std::string destination = dir_.file("USERS.QOR");
  for (const mode_t mode : {0600u, 0640u}) {
    SCOPED_TRACE(mode);
    const std::string source = make_source("records");
    ASSERT_EQ(::chmod(source.c_str(), mode), 0);
    write_file(destination, "previous run");
    ASSERT_EQ(::chmod(destination.c_str(), 0666), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(source.c_str(), 1234, 4321), 0);
      ASSERT_EQ(::chown(destination.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(copy(source, destination), 2);
    EXPECT_EQ(read_file(destination), "records");
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 4321u);
    }
    // A new copy too.
    ::unlink(destination.c_str());
    EXPECT_EQ(copy(source, destination), 2);
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// A link at the destination is followed only when it can be trusted: the
// copy then replaces the file it leads to and the link stays. One owned by
// another user is left alone, and so is what it leads to.
TEST_F(CopyFileTest, LinkAtTheDestinationIsFollowedOnlyWhenTrusted) {
  const std::string source = make_source("records");
  const std::string target = dir_.file("elsewhere");
  const std::string link = dir_.file("USERS.QOR");
  write_file(target, "old backup");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(copy(source, link), 2);
  EXPECT_EQ(read_file(target), "records");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
  write_file(target, "old backup");
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  EXPECT_EQ(copy(source, link), 2);
  EXPECT_EQ(read_file(target), "old backup");
  EXPECT_FALSE(path_exists(copy_temporary_name(link)));
  EXPECT_FALSE(path_exists(copy_temporary_name(target)));
}

// Only regular files are copied: a pipe as the source neither blocks the
// open nor is read (status 1); a pipe or a device as the destination is
// left alone (status 2).
TEST_F(CopyFileTest, PipesAndDevicesAreNotCopied) {
  const std::string fifo = dir_.file("FIFO");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(copy(fifo, dir_.file("USERS.QOR")), 1);
  EXPECT_FALSE(path_exists(dir_.file("USERS.QOR")));
  EXPECT_EQ(copy("/dev/zero", dir_.file("USERS.QOR")), 1);
  EXPECT_FALSE(path_exists(dir_.file("USERS.QOR")));
  EXPECT_EQ(copy(make_source("abc"), fifo), 2);
  EXPECT_FALSE(path_exists(copy_temporary_name(fifo)));
  EXPECT_EQ(copy(make_source("abc"), "/dev/null"), 2);
}

}  // namespace
}  // namespace qor

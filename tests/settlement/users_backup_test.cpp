/*
 * Calls backup_users_file on its own, outside a whole pass, and checks the bytes on disk and row
 * 14 of a test console. A test points users_path into its temporary directory, usually writes a
 * USERS file there, makes the call and looks for the copy whose name ends in .QOR. Failure is not
 * thrown to the caller, so the tests recognise it by the absent backup.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "settlement/settlement_pass.h"
#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::make_user_record;
using test::path_exists;
using test::read_file;
using test::TempDir;
using test::write_file;

class BackupTest : public ::testing::Test {
 protected:
  // The length covers the whole path, directory and slash included: with a base of 20 characters,
  // 60 gives 40 times U. The base must not be longer than the length, or the unsigned subtraction
  // wraps.
  std::string users_path_of_length(size_t length) {
    std::string base = dir_.path() + "/";
    return base + std::string(length - base.size(), 'U');
  }

  TempDir dir_;
  test::TestConsole tc_;
};

TEST_F(BackupTest, CopiesTheUsersFileWithItsTimeAndShowsTheName) {
  Config config;
  config.users_path = dir_.file("USERS");
  const std::string users = make_user_record("A", 1, 0) + make_user_record("B", 1, 3);
  write_file(config.users_path, users);
  // The second entry is the modification time, the one compared below; its 500 nanoseconds would
  // be lost if only whole seconds were copied.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, config.users_path.c_str(), times, 0), 0);
  // At 1041 bytes against 800 for two records, an old backup that was overwritten but not cut
  // would keep 241 stale bytes.
  write_file(dir_.file("USERS.QOR"),
             "previous backup, longer than the new one " + std::string(1000, 'p'));
  tc_.console.write_row(14, std::string(79, '#'));

  backup_users_file(config, tc_.console);

  EXPECT_EQ(backup_path(config), config.users_path + ".QOR");
  EXPECT_EQ(read_file(dir_.file("USERS.QOR")), users);
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("USERS.QOR").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  // Row 14 is not blanked first: the tail of the earlier text stays.
  const std::string shown = "Creating " + config.users_path + ".QOR";
  EXPECT_EQ(tc_.row(14), shown + std::string(79 - shown.size(), '#'));
  EXPECT_EQ(tc_.keyboard.discards, 1);
}

// The USERS path as a DOS board writes it: found by case and with "\\"; an
// existing backup that differs in case is the one replaced; a new one gets
// the name as written, in the directory found. The screen shows the name as
// written.
TEST_F(BackupTest, NamesAreFoundAsDosFindsThem) {
  ASSERT_EQ(::mkdir(dir_.file("BBS").c_str(), 0755), 0);
  write_file(dir_.file("BBS/USERS"), "records");
  write_file(dir_.file("BBS/USERS.QOR"), std::string(9000, 'o'));
  Config config;
  config.users_path = dir_.path() + "/bbs\\users";
  backup_users_file(config, tc_.console);
  EXPECT_EQ(read_file(dir_.file("BBS/USERS.QOR")), "records");
  // On a file system that tells case apart, a second backup could appear beside the old one; this
  // rules it out.
  EXPECT_FALSE(path_exists(dir_.file("BBS/users.QOR")));
  EXPECT_EQ(tc_.row(14), "Creating " + dir_.path() + "/bbs\\users.QOR");

  ::unlink(dir_.file("BBS/USERS.QOR").c_str());
  config.users_path = dir_.path() + "/Bbs/Users";
  backup_users_file(config, tc_.console);
  EXPECT_EQ(read_file(dir_.file("BBS/Users.QOR")), "records");
  EXPECT_EQ(read_file(dir_.file("BBS/USERS")), "records");
}

TEST_F(BackupTest, FailedCopyIsNotReported) {
  struct Case {
    const char* what;
    std::string users_path;
    bool users_exists;
  } cases[] = {
      {"missing USERS file", dir_.file("USERS"), false},
      {"USERS path of 61 characters", users_path_of_length(61), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    config.users_path = c.users_path;
    if (c.users_exists) write_file(c.users_path, std::string(800, 'u'));
    EXPECT_NO_THROW(backup_users_file(config, tc_.console));
    EXPECT_FALSE(path_exists(backup_path(config)));
    // The name is shown even when no copy results, so row 14 is no proof of a backup.
    EXPECT_EQ(tc_.row(14).substr(0, 9), "Creating ");
  }
}

TEST_F(BackupTest, DiskThatFillsUpLeavesNoPartialBackup) {
  ASSERT_EQ(::mkdir(dir_.file("bbs").c_str(), 0755), 0);
  // The disk holds 65536 bytes. USERS takes 40000, leaving at most 25536, so the copy starts with
  // room but cannot finish.
  test::ScopedMount disk = test::ScopedMount::tmpfs(dir_.file("bbs"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  Config config;
  config.users_path = dir_.file("bbs/USERS");
  write_file(config.users_path, std::string(100 * 400, 'u'));
  backup_users_file(config, tc_.console);
  EXPECT_FALSE(path_exists(backup_path(config)));
  EXPECT_EQ(read_file(config.users_path), std::string(100 * 400, 'u'));
}

// The longest path still copied: with the suffix it makes 64 characters, while the 61 refused
// above would make 65.
TEST_F(BackupTest, UsersPathOf60CharactersIsBackedUp) {
  Config config;
  config.users_path = users_path_of_length(60);
  write_file(config.users_path, std::string(800, 'u'));
  backup_users_file(config, tc_.console);
  EXPECT_EQ(read_file(backup_path(config)), std::string(800, 'u'));
}

}  // namespace
}  // namespace qor

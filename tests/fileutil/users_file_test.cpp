/*
 * Checks a file of 400-byte user records read and written by number, the first being 1. The read
 * and write tests put raw record bytes on disk, open the file through UsersFile and compare whole
 * records and the whole file afterwards, so a stray write beside the wanted record shows. Others
 * check the record count derived from the file length, the error codes of refused operations, and
 * a block reader against single reads.
 */
#include "fileutil/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::code_of;
using test::make_user_record;
using test::path_exists;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string record_text(const UserRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
}

// A file of `size` bytes without writing them (a hole reads as zeros).
void make_sized_file(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(UsersFile, RecordCountRoundsHalvesToEven) {
  // The count is the length divided by 400, with a half going to the even neighbour: 600 bytes are
  // 1.5 and give 2, 1000 are 2.5 and also give 2, 1400 are 3.5 and give 4. One byte past a half
  // rounds up, so 201 gives 1.
  struct Case {
    off_t size;
    int16_t count;
  } cases[] = {{0, 0},           {199, 0},  {200, 0},          {201, 1},
               {400, 1},         {600, 2},  {799, 2},          {1000, 2},
               {1400, 4},        {1600, 4}, {13106600, 32766}, {13106601, 32767},
               {13106999, 32767}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    make_sized_file(dir.file("USERS"), c.size);
    UsersFile users;
    users.open(dir.file("USERS"));
    EXPECT_EQ(users.compute_record_count(), c.count);
  }
}

TEST(UsersFile, RecordCountPast32767IsOverflow) {
  TempDir dir;
  // 13107000 / 400 is 32767.5, whose even neighbour 32768 does not fit int16_t; one byte less
  // still gives 32767.
  make_sized_file(dir.file("USERS"), 13107000);
  UsersFile users;
  users.open(dir.file("USERS"));
  EXPECT_EQ(code_of([&] { users.compute_record_count(); }), ErrorCode::kOverflow);
}

TEST(UsersFile, RecordCountFollowsThePresentLength) {
  TempDir dir;
  write_file(dir.file("USERS"), std::string(800, 'u'));
  UsersFile users;
  users.open(dir.file("USERS"));
  EXPECT_EQ(users.compute_record_count(), 2);
  // Another program adds a record while the file is open.
  int fd = ::open(dir.file("USERS").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, std::string(400, 'n').data(), 400), 400);
  ::close(fd);
  // The length is asked for at each call, not kept from open: 1200 / 400 is 3.
  EXPECT_EQ(users.compute_record_count(), 3);
}

TEST(UsersFile, MissingFileIsNeverCreated) {
  TempDir dir;
  UsersFile users;
  EXPECT_EQ(code_of([&] { users.open(dir.file("USERS")); }), ErrorCode::kFileNotFound);
  // The system reports a missing directory and a missing file with the same ENOENT, yet the two
  // must raise different codes.
  EXPECT_EQ(code_of([&] { users.open(dir.file("BBS/USERS")); }), ErrorCode::kPathNotFound);
  EXPECT_EQ(code_of([&] { users.open(""); }), ErrorCode::kFileNotFound);
  EXPECT_EQ(code_of([&] { users.open(dir.path()); }), ErrorCode::kPathFileAccessError);
  EXPECT_FALSE(path_exists(dir.file("USERS")));
  EXPECT_FALSE(path_exists(dir.file("BBS")));
  EXPECT_FALSE(users.is_open());
}

TEST(UsersFile, FileOnAReadOnlyDiskIsRefused) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("bbs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("view").c_str(), 0755), 0);
  write_file(dir.file("bbs/USERS"), std::string(800, 'u'));
  test::ScopedMount view = test::ScopedMount::read_only_bind(dir.file("bbs"), dir.file("view"));
  if (!view.mounted()) GTEST_SKIP() << view.reason();
  UsersFile users;
  // The refusal comes at open, before a record is touched, so a file that cannot be written cannot
  // be opened just for reading either.
  EXPECT_EQ(code_of([&] { users.open(dir.file("view/USERS")); }), ErrorCode::kPermissionDenied);
}

TEST(UsersFile, ReadsAndWritesWholeRecordsByNumber) {
  TempDir dir;
  const std::string r1 = make_user_record("SYSOP", 1, 0, 1);
  const std::string r2 = make_user_record("JOHN DOE", 1, 5, 2);
  const std::string r3 = make_user_record("JANE ROE", 0, -3, 3);
  write_file(dir.file("USERS"), r1 + r2 + r3);
  UsersFile users;
  users.open(dir.file("USERS"));
  UserRecord record;
  users.read_user_record(2, record);
  EXPECT_EQ(record_text(record), r2);
  EXPECT_EQ(record.user_name(), "JOHN DOE                 ");
  EXPECT_TRUE(record.active());
  EXPECT_EQ(record.credit_count(), 5);

  record.set_credit_count(-2);
  users.write_user_record(2, record);
  users.read_user_record(3, record);
  EXPECT_FALSE(record.active());
  EXPECT_EQ(record.credit_count(), -3);

  std::string expected = r2;
  // -2 is FFFE in 16 bits, stored low byte first at offsets 111 and 112 of the record; no other
  // byte of the file may differ.
  expected[111] = '\xFE';
  expected[112] = '\xFF';
  EXPECT_EQ(read_file(dir.file("USERS")), r1 + expected + r3);
}

TEST(UsersFile, PartialLastRecordReadsZerosAndIsWrittenWhole) {
  TempDir dir;
  const std::string whole = make_user_record("A", 1, 0, 1) + make_user_record("B", 1, 0, 2);
  const std::string part = make_user_record("PARTIAL", 1, 9, 3).substr(0, 200);
  write_file(dir.file("USERS"), whole + part);
  UsersFile users;
  users.open(dir.file("USERS"));
  UserRecord record;
  users.read_user_record(3, record);
  // The credit count lies within the 200 bytes present, so it still reads 9. By the rounding rule
  // these 1000 bytes count as 2 records, yet record 3 can be read and written: access is not
  // limited by the count.
  EXPECT_EQ(record_text(record), part + std::string(200, '\0'));
  EXPECT_EQ(record.credit_count(), 9);
  users.write_user_record(3, record);
  EXPECT_EQ(read_file(dir.file("USERS")), whole + part + std::string(200, '\0'));

  // Wholly beyond the end: all zeros, and the file does not change.
  users.read_user_record(9, record);
  // The record still held the partial user from the read before, so the zeros must overwrite it.
  EXPECT_EQ(record_text(record), std::string(400, '\0'));
  EXPECT_EQ(read_file(dir.file("USERS")).size(), 1200u);
}

TEST(UsersFile, RecordNumbersBelowOneAreRefused) {
  TempDir dir;
  write_file(dir.file("USERS"), std::string(800, 'u'));
  UsersFile users;
  users.open(dir.file("USERS"));
  UserRecord record;
  // Record 0 would start at offset -400, so the number is refused before the file is touched.
  EXPECT_EQ(code_of([&] { users.read_user_record(0, record); }), ErrorCode::kIllegalFunctionCall);
  EXPECT_EQ(code_of([&] { users.write_user_record(-1, record); }), ErrorCode::kIllegalFunctionCall);
  EXPECT_EQ(read_file(dir.file("USERS")), std::string(800, 'u'));
}

TEST(UsersFile, WriteOnAFullDiskIsDiskFull) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("small").c_str(), 0755), 0);
  test::ScopedMount disk = test::ScopedMount::tmpfs(dir.file("small"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  write_file(dir.file("small/USERS"), std::string(800, 'u'));
  test::fill_file_system(dir.file("small"));
  UsersFile users;
  users.open(dir.file("small/USERS"));
  UserRecord record;
  // Record 200 starts at byte 79600, far past the end of the file, so the write needs new space
  // that the full disk cannot give.
  EXPECT_EQ(code_of([&] { users.write_user_record(200, record); }), ErrorCode::kDiskFull);
}

TEST(UsersFile, ReaderGivesEveryRecordAcrossItsBlocks) {
  TempDir dir;
  const std::string path = dir.file("USERS");
  std::string bytes;
  // Two full blocks and three records more take the reader over block changes and end in a partly
  // filled block.
  const int32_t last = 2 * UserRecordReader::kBlockRecords + 3;
  for (int32_t n = 1; n <= last; ++n) {
    bytes += make_user_record("USER " + std::to_string(n), n % 2, static_cast<int16_t>(n), 0);
  }
  write_file(path, bytes);
  UsersFile users;
  users.open(path);
  UserRecordReader reader(users, last);
  UserRecord single;
  for (int32_t n = 2; n <= last; ++n) {
    SCOPED_TRACE(n);
    // Single reads between the reader's own must not disturb it. Each record has its own name, so
    // a record off by one place would show.
    users.read_user_record(static_cast<int16_t>(n), single);
    EXPECT_EQ(record_text(reader.get(n)), record_text(single));
  }
  users.close();
}

TEST(UsersFile, CloseIsQuietWhenNotOpen) {
  UsersFile users;
  EXPECT_NO_THROW(users.close());
  EXPECT_NO_THROW(users.close());
}

}  // namespace
}  // namespace qor

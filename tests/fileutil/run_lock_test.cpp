#include "fileutil/run_lock.h"

#include <sqlite3.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/test_support.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

ErrorCode code_of_acquiring(RunLock& lock, const std::string& path) {
  try {
    lock.acquire(path);
  } catch (const QorError& e) {
    return e.code();
  }
  return ErrorCode::kIllegalFunctionCall;
}

// A second lock of the same file is refused at once with "Permission
// denied" (a run that waited would count the same logs again after the
// first); once the first is released it is taken.
TEST(RunLock, SecondHolderIsRefusedAtOnce) {
  test::TempDir dir;
  const std::string path = dir.file("msgact.ism");
  RunLock first;
  first.acquire(path);
  ASSERT_TRUE(first.held());
  EXPECT_TRUE(test::path_exists(path)) << "the lock makes the file it locks";
  EXPECT_EQ(test::read_file(path), "");

  RunLock second;
  const auto started = Clock::now();
  EXPECT_EQ(code_of_acquiring(second, path), ErrorCode::kPermissionDenied);
  EXPECT_LT(Clock::now() - started, milliseconds(100));
  EXPECT_FALSE(second.held());

  first.release();
  second.acquire(path);
  EXPECT_TRUE(second.held());
}

// A lock whose file cannot be opened ends the run with the open's failure.
TEST(RunLock, OpenThatFailsRaisesItsFailure) {
  test::TempDir dir;
  RunLock lock;
  EXPECT_EQ(code_of_acquiring(lock, dir.file("nodir/msgact.ism")), ErrorCode::kPathNotFound);
  EXPECT_FALSE(lock.held());
}

// The lock is no SQLite lock: another SQLite connection reads and writes
// the file while it is held.
TEST(RunLock, SqliteToolsWorkWhileItIsHeld) {
  test::TempDir dir;
  const std::string path = dir.file("msgact.ism");
  RunLock lock;
  lock.acquire(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  lock.release();
}

}  // namespace
}  // namespace qor

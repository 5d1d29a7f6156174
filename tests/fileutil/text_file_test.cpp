#include "fileutil/text_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "fileutil/copy_file.h"
#include "support/scoped_mount.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::read_file;
using test::TempDir;

ErrorCode code_of_creating(const std::string& path) {
  try {
    TextFileWriter writer(path);
  } catch (const QorError& e) {
    return e.code();
  }
  return ErrorCode::kIllegalFunctionCall;
}

TEST(TextFileWriter, PrintZonesAndLineEndsFollowThePrintRules) {
  TempDir dir;
  const std::string path = dir.file("REPORT.TXT");
  {
    TextFileWriter out(path);
    print_text(out, "User                User         ", Sep::kComma);
    print_text(out, "Total", Sep::kComma);
    print_text(out, "Uncredited", Sep::kComma);
    print_text(out, "Credited", Sep::kEndLine);
    // Zones go on past column 80 in a file; no item starts a new line.
    print_text(out, std::string(100, 'x'), Sep::kComma);
    print_number(out, -5, Sep::kSemicolon);
    print_number(out, 7, Sep::kEndLine);
    out.close();
  }
  EXPECT_EQ(read_file(path), "User                User         " + std::string(9, ' ') + "Total" +
                                 std::string(9, ' ') + "Uncredited" + std::string(4, ' ') +
                                 "Credited\r\n" + std::string(100, 'x') + std::string(12, ' ') +
                                 "-5  7 \r\n");
}

TEST(TextFileWriter, ColumnCountsPrintableBytesSinceTheLastCarriageReturn) {
  TempDir dir;
  TextFileWriter out(dir.file("R"));
  EXPECT_EQ(out.line_width(), 0);
  EXPECT_TRUE(out.at_column_one());
  out.write("ab\x07\tc");  // control bytes take no column
  EXPECT_EQ(out.column_count(), 3);
  out.write("xyz\rq\n");  // a carriage return starts the count again
  EXPECT_EQ(out.column_count(), 1);
  out.write("\xB3\xC4");  // code page 437 bytes above 127 take a column each
  EXPECT_EQ(out.column_count(), 3);
  out.end_line();
  EXPECT_EQ(out.column_count(), 0);
  out.close();
  EXPECT_EQ(read_file(dir.file("R")), "ab\x07\tcxyz\rq\n\xB3\xC4\r\n");
}

// A statement printed in one piece counts its columns as the same items
// written one by one: the items that follow it in the line land alike.
TEST(TextFileWriter, StatementInOnePieceKeepsTheColumnCount) {
  TempDir dir;
  const std::string name = "ANNE" + std::string(21, ' ');
  const std::string bell = "AN\x07NE" + std::string(20, ' ');
  for (const std::string& text : {name, bell}) {
    SCOPED_TRACE(text);
    TextFileWriter whole(dir.file("W")), single(dir.file("S"));
    print_items(whole, {{int16_t{12}, Sep::kComma}, {text, Sep::kSemicolon}});
    print_number(single, 12, Sep::kComma);
    print_text(single, text, Sep::kSemicolon);
    EXPECT_EQ(whole.column_count(), single.column_count());
    for (TextFileWriter* out : {&whole, &single}) {
      print_number(*out, -3, Sep::kComma);
      print_text(*out, "end");
      out->close();
    }
    EXPECT_EQ(read_file(dir.file("W")), read_file(dir.file("S")));
  }
}

TEST(TextFileWriter, ReplacesAnExistingFileAndWritesPastItsBuffer) {
  TempDir dir;
  const std::string path = dir.file("R");
  test::write_file(path, std::string(300000, 'o'));
  {
    TextFileWriter out(path);
    for (int i = 0; i < 5000; ++i) {
      print_number(out, static_cast<int16_t>(i), Sep::kComma);
      print_text(out, "line", Sep::kEndLine);
    }
    out.close();
  }
  std::string content = read_file(path);
  EXPECT_EQ(content.size(), 5000u * (14 + 4 + 2));
  EXPECT_EQ(content.substr(0, 20), " 0 " + std::string(11, ' ') + "line\r\n");
  EXPECT_EQ(content.substr(content.size() - 20), " 4999 " + std::string(8, ' ') + "line\r\n");
}

// A new file gets the mode the umask gives a new file; a replaced one keeps
// its own.
TEST(TextFileWriter, NewFileTakesTheUmasksModeAndAReplacedOneKeepsItsOwn) {
  TempDir dir;
  const std::string path = dir.file("R");
  struct Case {
    mode_t umask;
    mode_t old_mode;  // 0: no file before
    mode_t expected;
  } cases[] = {
      {0027, 0, 0640}, {0022, 0, 0644}, {0, 0, 0666}, {0022, 0600, 0600}, {0077, 0664, 0664}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.old_mode));
    ::unlink(path.c_str());
    if (c.old_mode) {
      test::write_file(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), c.old_mode), 0);
    }
    const mode_t mask = ::umask(c.umask);
    {
      TextFileWriter out(path);
      out.close();
    }
    ::umask(mask);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
}

// The text is written under another name and takes the file's name only
// when it is whole: until then, and for good when the writer is dropped
// unclosed, the name holds the old file.
TEST(TextFileWriter, OldFileStaysUntilTheNewOneIsWhole) {
  TempDir dir;
  const std::string path = dir.file("R");
  test::write_file(path, "old report");
  {
    TextFileWriter out(path);
    print_text(out, std::string(200000, 'n'), Sep::kEndLine);
    EXPECT_EQ(read_file(path), "old report");
  }
  EXPECT_EQ(read_file(path), "old report");
  EXPECT_FALSE(test::path_exists(copy_temporary_name(path)));
  // A temporary file a killed run left goes; the new text replaces the old.
  test::write_file(copy_temporary_name(path), "left by a kill");
  TextFileWriter out(path);
  print_text(out, "new", Sep::kEndLine);
  out.close();
  EXPECT_EQ(read_file(path), "new\r\n");
  EXPECT_FALSE(test::path_exists(copy_temporary_name(path)));
}

// A link at the name is followed when the user running owns it (or root
// does): the file it leads to is replaced and the link stays. One owned by
// another user is refused, and the file it leads to keeps every byte.
TEST(TextFileWriter, LinkIsFollowedOnlyWhenTrusted) {
  TempDir dir;
  const std::string target = dir.file("elsewhere");
  const std::string link = dir.file("R");
  test::write_file(target, "outside");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  {
    TextFileWriter out(link);
    print_text(out, "report", Sep::kEndLine);
    out.close();
  }
  EXPECT_EQ(read_file(target), "report\r\n");
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  EXPECT_EQ(code_of_creating(link), ErrorCode::kPathFileAccessError);
  EXPECT_EQ(read_file(target), "report\r\n");
  ::unlink(target.c_str());
  EXPECT_EQ(code_of_creating(link), ErrorCode::kPathFileAccessError);
  EXPECT_FALSE(test::path_exists(target));
}

TEST(TextFileWriter, FileThatCannotBeCreatedRaisesItsReason) {
  TempDir dir;
  EXPECT_EQ(code_of_creating(dir.file("nodir/REPORT")), ErrorCode::kPathNotFound);
  EXPECT_EQ(code_of_creating(dir.path()), ErrorCode::kPathFileAccessError);
  ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("view").c_str(), 0755), 0);
  test::ScopedMount view = test::ScopedMount::read_only_bind(dir.file("data"), dir.file("view"));
  if (!view.mounted()) GTEST_SKIP() << view.reason();
  EXPECT_EQ(code_of_creating(dir.file("view/REPORT")), ErrorCode::kPermissionDenied);
}

// Only a regular file is replaced, and none is waited for: a pipe (with or
// without a reader), a device and a socket are refused at once.
TEST(TextFileWriter, PipesDevicesAndSocketsAreRefusedWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir.file("FIFO");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(code_of_creating(fifo), ErrorCode::kPathFileAccessError);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(code_of_creating(fifo), ErrorCode::kPathFileAccessError);
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "something was written into the pipe";
  ::close(reader);
  EXPECT_EQ(code_of_creating("/dev/null"), ErrorCode::kPathFileAccessError);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("SOCK");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(code_of_creating(sock_path), ErrorCode::kPathFileAccessError);
  ::close(sock);
}

// A file the check refuses keeps every byte.
TEST(TextFileWriter, FileRefusedByTheCheckIsLeftUnchanged) {
  TempDir dir;
  const std::string path = dir.file("qor.cfg");
  test::write_file(path, "keep me");
  EXPECT_THROW(
      TextFileWriter(path, [](const std::string&) { throw QorError(ErrorCode::kFileAlreadyOpen); }),
      QorError);
  EXPECT_EQ(read_file(path), "keep me");
}

TEST(TextFileWriter, FullDiskRaisesDiskFullAndClosesTheFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("small").c_str(), 0755), 0);
  test::ScopedMount disk = test::ScopedMount::tmpfs(dir.file("small"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const int descriptors = test::open_descriptor_count();

  // While the lines still fit the buffer, nothing reaches the disk; the
  // buffer written out when full is refused.
  TextFileWriter out(dir.file("small/REPORT"));
  ErrorCode code = ErrorCode::kIllegalFunctionCall;
  try {
    for (int i = 0; i < 20000; ++i) print_text(out, std::string(70, 'r'), Sep::kEndLine);
  } catch (const QorError& e) {
    code = e.code();
  }
  EXPECT_EQ(code, ErrorCode::kDiskFull);
  EXPECT_FALSE(out.is_open());
  EXPECT_EQ(test::open_descriptor_count(), descriptors);
  EXPECT_THROW(print_text(out, "more"), QorError);
  EXPECT_NO_THROW(out.close());
}

TEST(TextFileWriter, CloseOnAFullDiskRaisesDiskFull) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("small").c_str(), 0755), 0);
  test::ScopedMount disk = test::ScopedMount::tmpfs(dir.file("small"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  test::fill_file_system(dir.file("small"));
  TextFileWriter out(dir.file("small/REPORT"));
  print_text(out, std::string(5000, 'r'));
  try {
    out.close();
    ADD_FAILURE() << "close did not fail";
  } catch (const QorError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kDiskFull);
  }
  EXPECT_FALSE(out.is_open());
}

TEST(TextFileWriter, DestructorOnAFullDiskNeverRaises) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("small").c_str(), 0755), 0);
  test::ScopedMount disk = test::ScopedMount::tmpfs(dir.file("small"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  test::fill_file_system(dir.file("small"));
  const int descriptors = test::open_descriptor_count();
  EXPECT_NO_THROW({
    TextFileWriter out(dir.file("small/REPORT"));
    print_text(out, std::string(5000, 'r'));
  });
  EXPECT_EQ(test::open_descriptor_count(), descriptors);
}

}  // namespace
}  // namespace qor

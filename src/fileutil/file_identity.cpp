#include "fileutil/file_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "fileutil/names.h"

namespace qor {

namespace {

FileFacts facts_of(const struct stat& st) {
  FileFacts facts;
  facts.kind = S_ISREG(st.st_mode) ? FileKind::kRegular : FileKind::kOther;
  facts.identity = {st.st_dev, st.st_ino};
  return facts;
}

FileStamp stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.identity = {st.st_dev, st.st_ino};
  stamp.size = st.st_size;
  stamp.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace

bool file_stamp(const std::string& board_name, FileStamp* stamp) {
  struct stat st;
  if (::stat(resolve_path(board_name).c_str(), &st) != 0) return false;
  *stamp = stamp_of(st);
  return true;
}

bool file_stamp_of(int fd, FileStamp* stamp) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *stamp = stamp_of(st);
  return true;
}

void RunFiles::add(const std::string& board_name) {
  if (board_name.empty()) return;
  struct stat st;
  if (::stat(resolve_path(board_name).c_str(), &st) == 0) files_.push_back({st.st_dev, st.st_ino});
}

bool RunFiles::holds(const FileIdentity& identity) const {
  return std::find(files_.begin(), files_.end(), identity) != files_.end();
}

FileFacts check_output_file(const std::string& board_name, const RunFiles& others,
                            bool may_be_missing) {
  const std::string path = resolve_path(board_name);
  struct stat st;
  int rc;
  do {
    rc = ::stat(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // A missing file, or a missing directory on the way, which the open
    // that follows reports.
    if (may_be_missing && (err == ENOENT || err == ENOTDIR)) return FileFacts{};
    raise_errno(err, path);
  }
  const FileFacts facts = facts_of(st);
  if (facts.kind != FileKind::kRegular) throw QorError(ErrorCode::kPathFileAccessError);
  if (others.holds(facts.identity)) throw QorError(ErrorCode::kFileAlreadyOpen);
  return facts;
}

void check_opened_file(int fd, const std::string& path, const RunFiles& others) {
  struct stat st;
  if (::fstat(fd, &st) != 0) raise_errno(errno, path);
  const FileFacts facts = facts_of(st);
  if (facts.kind != FileKind::kRegular) throw QorError(ErrorCode::kPathFileAccessError);
  if (others.holds(facts.identity)) throw QorError(ErrorCode::kFileAlreadyOpen);
}

}  // namespace qor

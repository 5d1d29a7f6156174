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

}  // namespace

FileFacts examine_file(const std::string& board_name) {
  const std::string path = resolve_path(board_name);
  struct stat st;
  int rc;
  do {
    rc = ::stat(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return facts_of(st);
  // A missing file (or a link to one) in a directory that exists; a
  // missing directory on the way is a failure of its own.
  const int err = errno;
  if (err == ENOENT && error_from_errno(err, path) == ErrorCode::kFileNotFound) return FileFacts{};
  raise_errno(err, path);
}

void RunFiles::add(const std::string& board_name) {
  if (board_name.empty()) return;
  struct stat st;
  if (::stat(resolve_path(board_name).c_str(), &st) == 0) files_.push_back({st.st_dev, st.st_ino});
}

bool RunFiles::holds(const FileIdentity& identity) const {
  return std::find(files_.begin(), files_.end(), identity) != files_.end();
}

FileFacts check_output_file(const std::string& path, const RunFiles& others,
                            bool may_be_missing) {
  FileFacts facts;
  try {
    facts = examine_file(path);
  } catch (const QorError& e) {
    // A missing directory is reported by the open that follows.
    if (!may_be_missing || e.code() != ErrorCode::kPathNotFound) throw;
  }
  switch (facts.kind) {
    case FileKind::kMissing:
      if (!may_be_missing) throw QorError(ErrorCode::kFileNotFound);
      return facts;
    case FileKind::kOther:
      throw QorError(ErrorCode::kPathFileAccessError);
    case FileKind::kRegular:
      break;
  }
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

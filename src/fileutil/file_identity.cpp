/*
 * Keeps one file from serving two purposes in a run, and takes stamps that show whether a file has
 * changed. Files are compared by device and inode, so two spellings or two hard links of one file
 * count as the same. A caller first fills a RunFiles, then passes it to check_output_file before
 * the open and to check_opened_file after it, since the name may lead elsewhere by then.
 */
#include "fileutil/file_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file_io.h"
#include "fileutil/names.h"
#include "fileutil/safe_open.h"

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
  // Widened to 64 bits before the multiplication, so a narrower time_t cannot overflow: 2 s and 5
  // ns give 2000000005.
  stamp.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

// Where a name puts its file: the directory (by identity) and the last
// part of the name.
struct Place {
  bool found = false;
  FileIdentity directory;
  std::string leaf;
};

// The file itself need not exist, only its directory. That is looked up with links followed, so
// different spellings of one directory compare equal. A name ending in "/" has no last part and is
// not found.
Place place_of(const std::string& fs_name) {
  Place place;
  const size_t slash = fs_name.find_last_of('/');
  place.leaf = slash == std::string::npos ? fs_name : fs_name.substr(slash + 1);
  struct stat st;
  if (place.leaf.empty() || ::stat(directory_of(fs_name).c_str(), &st) != 0) return place;
  place.found = true;
  place.directory = {st.st_dev, st.st_ino};
  return place;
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
  if (!board_name.empty()) names_.push_back(board_name);
}

void RunFiles::reserve(const std::string& board_name) {
  if (!board_name.empty()) reserved_.push_back(board_name);
}

bool RunFiles::holds(const FileIdentity& identity) const {
  if (std::find(files_.begin(), files_.end(), identity) != files_.end()) return true;
  for (const std::string& name : names_) {
    struct stat st;
    if (::stat(resolve_path(name).c_str(), &st) == 0 &&
        FileIdentity{st.st_dev, st.st_ino} == identity)
      return true;
  }
  return false;
}

bool RunFiles::reserves(const std::string& fs_name) const {
  if (reserved_.empty()) return false;
  const Place place = place_of(fs_name);
  if (!place.found) return false;
  for (const std::string& name : reserved_) {
    std::string fs;
    try {
      fs = trusted_path(resolve_path(name));
    } catch (const QorError&) {
      // An untrusted link at a reserved name must not end the check of another file, so the place
      // of the name itself is compared instead.
      fs = resolve_path(name);
    }
    const Place other = place_of(fs);
    if (other.found && other.directory == place.directory && same_folded(other.leaf, place.leaf))
      return true;
  }
  return false;
}

FileFacts check_output_file(const std::string& board_name, const RunFiles& others,
                            bool may_be_missing) {
  return check_output_name(trusted_path(resolve_path(board_name)), others, may_be_missing);
}

FileFacts check_output_name(const std::string& path, const RunFiles& others, bool may_be_missing) {
  // Comes before the lstat because a reserved name is refused even while no file has it.
  if (others.reserves(path)) throw QorError(ErrorCode::kFileAlreadyOpen);
  struct stat st;
  int rc;
  do {
    rc = ::lstat(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // A missing file, or a missing directory on the way, which the open
    // that follows reports.
    if (may_be_missing && (err == ENOENT || err == ENOTDIR)) {
      // The kind stays kMissing and the identity zero, so callers must test the kind before using
      // the identity.
      FileFacts missing;
      missing.name = path;
      return missing;
    }
    raise_errno(err, path);
  }
  FileFacts facts = facts_of(st);
  facts.name = path;
  // lstat does not follow a link at the end of the name, so such a link is refused here too.
  if (facts.kind != FileKind::kRegular) throw QorError(ErrorCode::kPathFileAccessError);
  if (others.holds(facts.identity)) throw QorError(ErrorCode::kFileAlreadyOpen);
  return facts;
}

// Throws without closing `fd`, which stays the caller's to close.
void check_opened_file(int fd, const std::string& path, const RunFiles& others) {
  struct stat st;
  if (::fstat(fd, &st) != 0) raise_errno(errno, path);
  const FileFacts facts = facts_of(st);
  if (facts.kind != FileKind::kRegular) throw QorError(ErrorCode::kPathFileAccessError);
  if (others.holds(facts.identity)) throw QorError(ErrorCode::kFileAlreadyOpen);
}

}  // namespace qor

// Which file a name leads to (device and inode, links followed), and the
// set of files a run already uses, so that no file serves two purposes.
#ifndef QOR_FILEUTIL_FILE_IDENTITY_H_
#define QOR_FILEUTIL_FILE_IDENTITY_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qor {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// What a file's status says of its contents: a file written, truncated or
// replaced since the stamp was taken has another stamp.
struct FileStamp {
  FileIdentity identity;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp& other) const {
    return identity == other.identity && size == other.size && modified_ns == other.modified_ns &&
           changed_ns == other.changed_ns;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of the file the board calls `board_name` (links followed), or
// false when it cannot be had.
bool file_stamp(const std::string& board_name, FileStamp* stamp);
// The stamp of the open file `fd` (fstat), or false.
bool file_stamp_of(int fd, FileStamp* stamp);

enum class FileKind {
  kMissing,  // no file of that name (or a link that leads nowhere)
  kRegular,
  kOther,  // a directory, pipe, socket or device
};

struct FileFacts {
  FileKind kind = FileKind::kMissing;
  FileIdentity identity;
  std::string name;  // the file-system name checked, with no link in it
};

// The files of one run (configuration, table, caller logs, USERS, backup).
// A file added by name is looked up again at every check, so that a file
// replaced in the meantime is compared as it is now, never by the inode it
// had before; a name that leads to no file then matches nothing.
class RunFiles {
 public:
  // The file the board calls `board_name`.
  void add(const std::string& board_name);
  // A file already open, as fstat saw it.
  void add(const FileIdentity& identity) { files_.push_back(identity); }
  // A name no other role may take whether or not a file has it now (the
  // table's companion files, which the table may create at any moment):
  // matched by directory and name, letter case ignored.
  void reserve(const std::string& board_name);
  // Whether `identity` is one of the files, as each name leads now.
  bool holds(const FileIdentity& identity) const;
  // Whether the file-system name `fs_name` is one of the reserved names.
  bool reserves(const std::string& fs_name) const;

 private:
  std::vector<std::string> names_;
  std::vector<FileIdentity> files_;
  std::vector<std::string> reserved_;
};

// A file the run is about to write or create, by the board's name (through
// resolve_path, then trusted_path: a link that may not be followed raises
// "Path/File access error"): raises "Path/File access error" when the name
// leads to something other than a regular file, and "File already open"
// when it is one of `others` or one of their reserved names. A missing file
// passes when `may_be_missing` is set, and so does a missing directory on
// the way, which the open that follows reports; otherwise the file
// system's failure is raised ("File not found", "Path not found"). Returns
// what it found.
FileFacts check_output_file(const std::string& path, const RunFiles& others, bool may_be_missing);
// The same checks on a file-system name taken as it stands (no letter-case
// lookup, no link followed: a link there is no regular file).
FileFacts check_output_name(const std::string& fs_name, const RunFiles& others,
                            bool may_be_missing);

// For a file already open as `fd` under `path`: the same checks on what was
// opened, so that a name swapped between the look-up and the open is caught.
void check_opened_file(int fd, const std::string& path, const RunFiles& others);

}  // namespace qor

#endif  // QOR_FILEUTIL_FILE_IDENTITY_H_

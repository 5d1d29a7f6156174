/*
 * Turns error codes into the fixed message texts and system errno values into those codes. A
 * QorError carries its message as the exception text, plus a compact location made from the source
 * file's tag and the line. raise_errno joins the two: it classifies the errno, using the path to
 * tell a missing file from a missing directory, and throws.
 */
#include "base/error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file_io.h"

namespace qor {

const char* error_message(ErrorCode code) {
  switch (code) {
    case ErrorCode::kIllegalFunctionCall:
      return "Illegal function call";
    case ErrorCode::kOverflow:
      return "Overflow";
    case ErrorCode::kOutOfMemory:
      return "Out of memory";
    case ErrorCode::kTypeMismatch:
      return "Type mismatch";
    case ErrorCode::kBadFileNameOrNumber:
      return "Bad file name or number";
    case ErrorCode::kFileNotFound:
      return "File not found";
    case ErrorCode::kFileAlreadyOpen:
      return "File already open";
    case ErrorCode::kDeviceIoError:
      return "Device I/O error";
    case ErrorCode::kDiskFull:
      return "Disk full";
    case ErrorCode::kInputPastEndOfFile:
      return "Input past end of file";
    case ErrorCode::kBadFileName:
      return "Bad file name";
    case ErrorCode::kTooManyFiles:
      return "Too many files";
    case ErrorCode::kPermissionDenied:
      return "Permission denied";
    case ErrorCode::kDiskNotReady:
      return "Disk not ready";
    case ErrorCode::kFeatureUnavailable:
      return "Feature unavailable";
    case ErrorCode::kPathFileAccessError:
      return "Path/File access error";
    case ErrorCode::kPathNotFound:
      return "Path not found";
    case ErrorCode::kInvalidName:
      return "Invalid name";
    case ErrorCode::kTableNotFound:
      return "Table not found";
    case ErrorCode::kIndexNotFound:
      return "Index not found";
    case ErrorCode::kInvalidColumn:
      return "Invalid column";
    case ErrorCode::kNoCurrentRecord:
      return "No current record";
    case ErrorCode::kDuplicateValue:
      return "Duplicate value for unique index";
    case ErrorCode::kNullIndex:
      return "Invalid operation on NULL index";
    case ErrorCode::kDatabaseNeedsRepair:
      return "Database needs repair";
  }
  // Reached only by a value outside the cases above, such as an integer cast to ErrorCode.
  return "Illegal function call";
}

namespace {

// A stable 16-bit tag of a source file's base name (FNV-1a folded).
uint16_t file_tag(const char* file) {
  // Only the part after the last slash is hashed, so the tag does not depend on the directory the
  // source was built from.
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  uint32_t h = 2166136261u;
  for (const char* p = base; *p; ++p) {
    // Without the unsigned cast, a byte of 0x80 or above could be sign-extended and change the
    // upper bits of the hash.
    h ^= static_cast<unsigned char>(*p);
    h *= 16777619u;
  }
  return static_cast<uint16_t>((h >> 16) ^ (h & 0xFFFFu));
}

bool directory_of_exists(const std::string& path) {
  // A bare name lies in the current directory, which is taken to exist.
  if (path.find('/') == std::string::npos) return true;
  struct stat st;
  return ::stat(directory_of(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

QorError::QorError(ErrorCode code, const char* file, int line)
    : std::runtime_error(error_message(code)),
      code_(code),
      segment_(file_tag(file)),
      offset_(static_cast<uint16_t>(line)) {}

std::string QorError::location() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X:%04X", static_cast<unsigned>(segment_),
                static_cast<unsigned>(offset_));
  return buf;
}

ErrorCode error_from_errno(int err, const std::string& path) {
  // Asked before the switch, so a disk-full errno wins over any case below.
  if (is_disk_full(err)) return ErrorCode::kDiskFull;
  switch (err) {
    case ENOENT:
      // ENOENT covers both a missing file and a missing directory. For "logs/a.txt" the answer is
      // "Path not found" when logs is no directory, otherwise "File not found". The directory is
      // looked at after the failure, so the answer reflects its state at that moment. An empty
      // path gives "File not found".
      return (!path.empty() && !directory_of_exists(path)) ? ErrorCode::kPathNotFound
                                                           : ErrorCode::kFileNotFound;
    case ENOTDIR:
      return ErrorCode::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return ErrorCode::kPermissionDenied;
    case EMFILE:
    case ENFILE:
      return ErrorCode::kTooManyFiles;
    case ENOMEM:
      return ErrorCode::kOutOfMemory;
    case EISDIR:
    case EEXIST:
    case ELOOP:
      return ErrorCode::kPathFileAccessError;
    case ENAMETOOLONG:
    case EINVAL:
      return ErrorCode::kBadFileName;
    case EBADF:
      return ErrorCode::kBadFileNameOrNumber;
    case ENXIO:
    case ENODEV:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
      return ErrorCode::kDiskNotReady;
    case EIO:
    // Any errno not listed above is reported as a device error too.
    default:
      return ErrorCode::kDeviceIoError;
  }
}

void raise_errno(int err, const std::string& path, const char* file, int line) {
  // The file and line are passed through, so location() names the place given by the caller, not
  // this function.
  throw QorError(error_from_errno(err, path), file, line);
}

}  // namespace qor

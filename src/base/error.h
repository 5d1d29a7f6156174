// base/: the ground floor that every other folder stands on: the error type
// and its mapping of OS errors, the 16-bit rules, the print rules, the POSIX
// file calls and the every-n-th-call throttle. It uses nothing else of src/.
//
// The unhandled error: every failure that no rule of the run handles itself.
//
// Any code raises a QorError; the run driver alone catches it, prints the
// message with its location, closes every file and ends with status 255.
// Outcomes the system handles itself (a seek that finds nothing, a missing
// caller log, a failed backup copy) are ordinary return values, never this.
#ifndef QOR_BASE_ERROR_H_
#define QOR_BASE_ERROR_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qor {

// Error numbers of the system's failures; each has one fixed message text.
enum class ErrorCode : int {
  kIllegalFunctionCall = 5,
  kOverflow = 6,
  kOutOfMemory = 7,
  kTypeMismatch = 13,
  kBadFileNameOrNumber = 52,
  kFileNotFound = 53,
  kFileAlreadyOpen = 55,
  kDeviceIoError = 57,
  kDiskFull = 61,
  kInputPastEndOfFile = 62,
  kBadFileName = 64,
  kTooManyFiles = 67,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kFeatureUnavailable = 73,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
  // The table store's own failures.
  kInvalidName = 81,
  kTableNotFound = 82,
  kIndexNotFound = 83,
  kInvalidColumn = 84,
  kNoCurrentRecord = 85,
  kDuplicateValue = 86,
  kNullIndex = 87,
  kDatabaseNeedsRepair = 88,
};

// The message text of a failure, e.g. "Disk full".
const char* error_message(ErrorCode code);

class QorError : public std::runtime_error {
 public:
  // The location defaults to the place that raises the error.
  explicit QorError(ErrorCode code, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE());

  ErrorCode code() const { return code_; }
  // "XXXX:XXXX": a tag of the source file, then its line, both in hex.
  std::string location() const;

 private:
  ErrorCode code_;
  uint16_t segment_;
  uint16_t offset_;
};

// The system's failure for an operating-system error number (errno).
// `path`, when given, lets a missing file be told from a missing directory.
ErrorCode error_from_errno(int err, const std::string& path = std::string());

// Raises the failure for `err` at the caller's place.
[[noreturn]] void raise_errno(int err, const std::string& path = std::string(),
                              const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace qor

#endif  // QOR_BASE_ERROR_H_

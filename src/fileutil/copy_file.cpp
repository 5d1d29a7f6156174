#include "fileutil/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/file_io.h"
#include "fileutil/file_exists.h"
#include "fileutil/safe_open.h"

namespace qor {

namespace {

// The stages the copy reaches; the status reports the last one reached.
constexpr int16_t kStageNothingOpened = 0;
constexpr int16_t kStageSource = 1;
constexpr int16_t kStageDestination = 2;

// The copy needs room for a NUL-ended name of the longest accepted length.
constexpr size_t kMinBufferLength = kMaxFileNameLength + 1;

// A name the copy will hand to the file system: 1 to 64 bytes, and no NUL
// inside it (which would silently name a different, shorter file).
bool acceptable_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxFileNameLength &&
         name.find('\0') == std::string_view::npos;
}

// The name, NUL-ended, over the start of the caller's buffer: the file
// system gets its C string without any allocation of ours.
const char* name_in_buffer(std::string_view name, std::string& buffer) {
  std::memcpy(buffer.data(), name.data(), name.size());
  buffer[name.size()] = '\0';
  return buffer.data();
}

}  // namespace

// One call's state. Every failure leaves the guarded steps at once for the
// clean-up, which alone closes and deletes; each handle is cleared before
// its close so that nothing is ever closed twice.
//
// The copy is written under a temporary name beside the destination and
// renamed over it only once every byte is written and synced: a copy that
// fails, or a process killed in the middle of one, leaves the previous
// destination as it was.
struct FileCopy::State {
  int16_t stage = kStageNothingOpened;
  int source = -1;
  int destination = -1;            // the temporary file
  std::string temporary;           // its name, once it has been created
  std::string destination_name;    // the destination, no link left in it
  bool copied = false;             // every byte moved: finish() completes it
  struct timespec stamps[2] = {};  // access, modification
};

namespace {

using CopyState = FileCopy::State;

// What a block loop ends with.
enum class LoopEnd { kDone, kShortWrite, kDeviceFailure };

// How a refused write ends the copy: the disk is full, or the device failed.
LoopEnd refused(ssize_t put) {
  return put >= 0 || is_disk_full(errno) ? LoopEnd::kShortWrite : LoopEnd::kDeviceFailure;
}

// Through the caller's buffer, one read and one write a block.
LoopEnd copy_through_buffer(const CopyState& state, std::string& buffer) {
  for (;;) {
    const ssize_t got = read_some(state.source, buffer.data(), buffer.size());
    if (got < 0) return LoopEnd::kDeviceFailure;
    if (got == 0) return LoopEnd::kDone;
    const ssize_t put = write_some(state.destination, buffer.data(), static_cast<size_t>(got));
    // A write that takes fewer bytes than given means the disk is full;
    // any other refusal is a device failure.
    if (put != got) return refused(put);
  }
}

// The bytes moved by the kernel, file to file, without passing through
// this process: large blocks, no copy in memory. A file system that cannot
// do it for these two files hands the copy to the buffer loop before the
// first byte is moved.
constexpr size_t kKernelBlock = size_t{1} << 30;

LoopEnd copy_blocks(const CopyState& state, std::string& buffer) {
  bool moved_any = false;
  for (;;) {
    const ssize_t put =
        ::copy_file_range(state.source, nullptr, state.destination, nullptr, kKernelBlock, 0);
    if (put == 0) return LoopEnd::kDone;
    if (put > 0) {
      moved_any = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (!moved_any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                       errno == EOPNOTSUPP || errno == EBADF || errno == EPERM))
      return copy_through_buffer(state, buffer);
    return refused(put);
  }
}

// The whole copy stamped, synced, closed, and renamed over the destination
// (its name with no link left in it).
// Any failure leaves the temporary file for the clean-up to delete.
void complete_copy(const std::string& destination, CopyState& state) {
  ::futimens(state.destination, state.stamps);
  if (::fsync(state.destination) != 0) return;
  const int fd = state.destination;
  state.destination = -1;
  if (close_file(fd) != 0) return;
  if (::rename(state.temporary.c_str(), destination.c_str()) != 0) return;
  state.temporary.clear();
  sync_directory_of(destination);
}

// Opens both files and copies; each failure returns at once to the clean-up,
// with the stage it reached.
void guarded_copy(std::string_view source, std::string_view destination, std::string& buffer,
                  CopyState& state) {
  if (buffer.size() < kMinBufferLength) return;

  state.stage = kStageSource;
  if (!acceptable_name(source)) return;
  // Not blocking on the open: a pipe would wait for a writer for ever.
  state.source = open_file(name_in_buffer(source, buffer), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (state.source < 0) return;
  struct stat source_stat;
  if (::fstat(state.source, &source_stat) != 0 || !S_ISREG(source_stat.st_mode)) {
    // Only a regular file is copied: a directory, pipe or device counts as a
    // source that would not open.
    const int fd = state.source;
    state.source = -1;
    close_file(fd);
    return;
  }
  state.stamps[0] = source_stat.st_atim;
  state.stamps[1] = source_stat.st_mtim;

  state.stage = kStageDestination;
  if (!acceptable_name(destination)) return;
  // The copy replaces the file the name leads to through trusted links; a
  // link that may not be followed is left alone.
  std::string destination_name;
  try {
    destination_name = trusted_path(std::string(destination));
  } catch (const QorError&) {
    return;
  }
  struct stat existing;
  if (::lstat(destination_name.c_str(), &existing) == 0) {
    // The source itself as the destination is left alone; so is anything
    // that is no regular file, and a file that may not be written.
    if (existing.st_dev == source_stat.st_dev && existing.st_ino == source_stat.st_ino) return;
    if (!S_ISREG(existing.st_mode)) return;
    if (::access(destination_name.c_str(), W_OK) != 0) return;
  }
  // A temporary file that a killed copy left behind is removed first (the
  // name, never what a link there leads to).
  const std::string temporary = copy_temporary_name(destination_name);
  struct stat leftover;
  if (::lstat(temporary.c_str(), &leftover) == 0) {
    if (S_ISDIR(leftover.st_mode) || ::unlink(temporary.c_str()) != 0) return;
  }
  state.destination =
      open_without_links(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
  if (state.destination < 0) return;
  state.temporary = temporary;
  // The copy is the source's twin: its mode, and when the run may give
  // them, its owner and group (the owner first: a change of owner clears
  // the set-id bits).
  if (::geteuid() == 0 &&
      ::fchown(state.destination, source_stat.st_uid, source_stat.st_gid) != 0) {
    // A file system without owners: the copy stays the run's own.
  }
  ::fchmod(state.destination, source_stat.st_mode & 07777);

  // A short write (a full disk) and a device failure end the same way: the
  // clean-up deletes the partial copy.
  if (copy_blocks(state, buffer) != LoopEnd::kDone) return;
  state.copied = true;
  state.destination_name = destination_name;
  // The disk starts writing the copy now; the sync of finish() then waits
  // for what is left of it.
  ::sync_file_range(state.destination, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Closes what is open; a copy that did not complete is deleted, so the
// destination stays as it was before the call.
void clean_up(CopyState& state) {
  if (state.source < 0) return;
  if (state.destination >= 0) {
    const int fd = state.destination;
    state.destination = -1;
    close_file(fd);
  }
  if (!state.temporary.empty()) {
    ::unlink(state.temporary.c_str());
    state.temporary.clear();
  }
  const int fd = state.source;
  state.source = -1;
  close_file(fd);
}

}  // namespace

std::string copy_temporary_name(std::string_view destination) {
  return std::string(destination) + ".$$$";
}

// Errors come back as results of each request here, never as prompts or
// signals, so the guard is the early return of each step to the clean-up.
FileCopy::FileCopy(std::string_view source, std::string_view destination, std::string& buffer,
                   const std::function<void()>& discard_typeahead)
    : state_(std::make_unique<State>()) {
  if (discard_typeahead) discard_typeahead();
  guarded_copy(source, destination, buffer, *state_);
  if (!state_->copied) clean_up(*state_);
}

FileCopy::~FileCopy() { clean_up(*state_); }

void FileCopy::finish(int16_t& status) {
  if (state_->copied) {
    state_->copied = false;
    complete_copy(state_->destination_name, *state_);
  }
  clean_up(*state_);
  status = state_->stage;
}

void copy_file(std::string_view source, std::string_view destination, std::string& buffer,
               int16_t& status, const std::function<void()>& discard_typeahead) {
  FileCopy copy(source, destination, buffer, discard_typeahead);
  copy.finish(status);
}

}  // namespace qor

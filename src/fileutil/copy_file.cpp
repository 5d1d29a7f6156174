#include "fileutil/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "fileutil/file_exists.h"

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

// One call's state. Every failure leaves the guarded steps at once for the
// clean-up, which alone closes and deletes; each handle is cleared before
// its close so that nothing is ever closed twice.
struct CopyState {
  int16_t stage = kStageNothingOpened;
  // The destination took fewer bytes than given: the disk is full, and the
  // partial copy is deleted.
  bool short_write = false;
  int source = -1;
  int destination = -1;
  struct timespec stamps[2] = {};  // access, modification
};

// What a block loop ends with.
enum class LoopEnd { kDone, kShortWrite, kDeviceFailure };

LoopEnd copy_blocks(const CopyState& state, std::string& buffer) {
  for (;;) {
    const ssize_t got = read_some(state.source, buffer.data(), buffer.size());
    if (got < 0) return LoopEnd::kDeviceFailure;
    if (got == 0) return LoopEnd::kDone;
    const ssize_t put = write_some(state.destination, buffer.data(), static_cast<size_t>(got));
    if (put == got) continue;
    // A write that takes fewer bytes than given means the disk is full;
    // any other refusal is a device failure and keeps what was written.
    if (put >= 0 || is_disk_full(errno)) return LoopEnd::kShortWrite;
    return LoopEnd::kDeviceFailure;
  }
}

// Opens both files and copies; each failure returns at once to the clean-up,
// with the stage it reached.
void guarded_copy(std::string_view source, std::string_view destination, std::string& buffer,
                  CopyState& state) {
  if (buffer.size() < kMinBufferLength) return;

  state.stage = kStageSource;
  if (!acceptable_name(source)) return;
  state.source = open_file(name_in_buffer(source, buffer), O_RDONLY);
  if (state.source < 0) return;
  struct stat source_stat;
  if (::fstat(state.source, &source_stat) != 0 || S_ISDIR(source_stat.st_mode)) {
    // A directory is no file to copy: it counts as a source that would not open.
    const int fd = state.source;
    state.source = -1;
    close_file(fd);
    return;
  }
  state.stamps[0] = source_stat.st_atim;
  state.stamps[1] = source_stat.st_mtim;

  state.stage = kStageDestination;
  if (!acceptable_name(destination)) return;
  const char* destination_name = name_in_buffer(destination, buffer);
  // Creating the source itself as the destination would empty it before a
  // byte is read.
  struct stat existing;
  if (::stat(destination_name, &existing) == 0 && existing.st_dev == source_stat.st_dev &&
      existing.st_ino == source_stat.st_ino) {
    return;
  }
  state.destination = open_file(destination_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (state.destination < 0) return;

  switch (copy_blocks(state, buffer)) {
    case LoopEnd::kDone:
      ::futimens(state.destination, state.stamps);
      return;
    case LoopEnd::kShortWrite:
      state.short_write = true;
      return;
    case LoopEnd::kDeviceFailure:
      return;
  }
}

// Closes what is open; a short write deletes the partial copy.
void clean_up(std::string_view destination, std::string& buffer, CopyState& state) {
  if (state.source < 0) return;
  if (state.destination >= 0) {
    const int fd = state.destination;
    state.destination = -1;
    // The last blocks may only be refused when the file is closed.
    if (is_disk_full(close_file(fd))) state.short_write = true;
    if (state.short_write) ::unlink(name_in_buffer(destination, buffer));
  }
  const int fd = state.source;
  state.source = -1;
  close_file(fd);
}

}  // namespace

void copy_file(std::string_view source, std::string_view destination, std::string& buffer,
               int16_t& status, const std::function<void()>& discard_typeahead) {
  // Errors come back as results of each request here, never as prompts or
  // signals, so the guard is the early return of each step to the clean-up.
  if (discard_typeahead) discard_typeahead();
  CopyState state;
  guarded_copy(source, destination, buffer, state);
  clean_up(destination, buffer, state);
  status = state.stage;
}

}  // namespace qor

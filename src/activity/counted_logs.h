// activity/: the record the table keeps of the caller logs a run counted,
// written in the same transaction as the counts the first pass made of
// them, so that whoever moves the logs aside afterwards can tell a log that
// is counted from one that is not by asking the table, not the screen.
#ifndef QOR_ACTIVITY_COUNTED_LOGS_H_
#define QOR_ACTIVITY_COUNTED_LOGS_H_

#include <cstdint>
#include <string>

namespace qor {

// One caller log as the first pass read it.
struct CountedLog {
  int16_t node = 0;
  std::string name;      // as handed to the file system (resolved)
  uint64_t size = 0;     // bytes read from its start: to its end, or through a Ctrl-Z
  int64_t mtime_ns = 0;  // its time stamps when it was read
  int64_t ctime_ns = 0;
  uint64_t device = 0;  // its identity when it was read
  uint64_t inode = 0;
  uint64_t hash = 0;  // ContentHash of those `size` bytes (base/content_hash.h)
};

}  // namespace qor

#endif  // QOR_ACTIVITY_COUNTED_LOGS_H_

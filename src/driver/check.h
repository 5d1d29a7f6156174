// The look before a night's run: everything the run reads, read by the
// run's own rules (the configuration reader, the number rules, the name
// resolution, the log line rules, the USERS record reader), with nothing
// changed: no file is created, opened for writing or locked, and no time
// stamp moves (files are opened read-only, not blocking, without touching
// their access time where the file system allows it).
#ifndef QOR_DRIVER_CHECK_H_
#define QOR_DRIVER_CHECK_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qor {

// What the look found: the plain report's lines, section by section, and
// the records of the script form.
class CheckReport {
 public:
  void heading(std::string_view title);
  void line(std::string_view text);
  // A warning: what is wrong with `file` and how to put it right.
  void warn(std::string_view code, std::string_view file, std::string_view text);
  // A caller log against the table's record of the logs last counted:
  // missing, counted, grown or uncounted.
  void log_state(int node, std::string_view state, uint64_t counted_bytes, std::string_view name);
  void intent(int32_t recno, std::string_view name, int32_t read, int32_t written,
              std::optional<int32_t> now);
  void lock(bool held) { lock_held_ = held; }

  int warnings() const { return static_cast<int>(warnings_.size()); }
  // 0 with no warning, 1 with any.
  int status() const { return warnings_.empty() ? 0 : 1; }
  void print_plain(std::ostream& out) const;
  void print_script(std::ostream& out) const;

 private:
  struct Warning {
    std::string code, file, text;
  };
  std::vector<std::string> lines_;
  std::vector<Warning> warnings_;
  std::vector<std::string> records_;  // log and intent records, in order
  bool lock_held_ = false;
};

// What the sections hand on to one another.
struct CheckBoard {
  std::optional<Config> config;
  int16_t node_count = 0;
  bool node_count_known = false;
  std::string table_file;  // msgact.ism, resolved
  // A private copy of it outside the board (empty when there is none), for
  // the table's own readers: SQLite then never opens the board's file, so
  // it can neither lock it nor move its access time.
  std::string table_copy;
  // Identities of the files the run only reads (qor.cfg, the logs), as
  // "device:inode", for the aliasing checks of the files it writes.
  std::vector<std::string> read_files;
  std::string users_identity;
  // Each USERS record's credit count as read (index: record number).
  std::vector<int16_t> credits;
};

// Bytes as the plain report shows them (every line and warning goes through
// it): code page 437 glyphs in UTF-8,
// so that a control byte is seen rather than acted on.
std::string shown(std::string_view bytes);
// "device:inode" of what the file-system name leads to, or empty.
std::string identity_of(const std::string& name);

// Whether a run of qor holds the board whose table file is `table_file`,
// found without taking the lock.
bool board_lock_held(const std::string& table_file);

// Makes board.table_copy; removed again by remove_table_copy.
void copy_table(CheckBoard& board);
void remove_table_copy(CheckBoard& board);

// The sections, in the order of the report.
void check_configuration(CheckBoard& board, CheckReport& report);
void check_logs(CheckBoard& board, CheckReport& report);
void check_users(CheckBoard& board, CheckReport& report);
void check_outputs(CheckBoard& board, CheckReport& report);
void check_table(CheckBoard& board, CheckReport& report);

// Looks at the board in the current directory; prints the plain report, or
// the script form with `script`, on `out`. Returns the exit status: 0 with
// no warning, 1 with any.
int run_check(bool script, std::ostream& out);

}  // namespace qor

#endif  // QOR_DRIVER_CHECK_H_

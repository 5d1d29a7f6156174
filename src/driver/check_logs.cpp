// The check's caller log section: each node's log found and named as the
// first pass finds it, its lines read and interpreted by the first pass's
// own line rules into a table in memory, and its bytes compared with the
// table's record of the logs the last run counted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "activity/activity_table.h"
#include "activity/run_records.h"
#include "activity/table_store.h"
#include "base/content_hash.h"
#include "base/error.h"
#include "base/file_io.h"
#include "console/console.h"
#include "driver/check.h"
#include "fileutil/file_exists.h"
#include "fileutil/look_open.h"
#include "fileutil/names.h"
#include "fileutil/text_input.h"
#include "logpass/caller_log_pass.h"
#include "logpass/line_rules.h"
#include "logpass/log_line.h"

namespace qor {

namespace {

constexpr size_t kNamesShown = 8;

// The first pass's table, in memory, watched: which names the session lines
// sought and how many events were counted.
class WatchedTable : public TableStore {
 public:
  explicit WatchedTable(std::unique_ptr<TableStore> store) : store_(std::move(store)) {}
  // A set, so a name sought on many lines is listed once and in sorted order; check_one_log
  // empties it before it reads a log.
  std::set<std::string> sought;
  // Runs on across the logs and is not reset; check_one_log takes the difference between its value
  // before and after a log.
  uint64_t events = 0;

  void open_table(const std::string& file, const std::string& table,
                  const Layout& layout) override {
    store_->open_table(file, table, layout);
  }
  void create_index(const std::string& index, bool unique, const std::string& column) override {
    store_->create_index(index, unique, column);
  }
  void set_index(const std::string& index) override { store_->set_index(index); }
  void seek_equal(std::string_view key) override {
    // Noted before the seek is passed on, so a name is listed whether or not the table holds a row
    // for it.
    sought.emplace(key);
    store_->seek_equal(key);
  }
  void insert_record(const uint8_t* image) override { store_->insert_record(image); }
  void retrieve_record(uint8_t* image) override {
    store_->retrieve_record(image);
    std::copy(image, image + kActivityImageSize, last_.begin());
  }
  // The image is compared with the one last retrieved or updated: a change in either message count
  // adds one event, even when both change, and an update of other columns alone adds nothing. This
  // relies on the row having been retrieved, or updated, since the table last moved to it.
  void update_record(const uint8_t* image) override {
    ActivityImage next;
    std::copy(image, image + kActivityImageSize, next.begin());
    if (image_int32(next, kTotlmsgsOffset) != image_int32(last_, kTotlmsgsOffset) ||
        image_int32(next, kUncrmsgsOffset) != image_int32(last_, kUncrmsgsOffset))
      ++events;
    last_ = next;
    store_->update_record(image);
  }
  void delete_record() override { store_->delete_record(); }
  void set_column_all(const std::string& column, std::string_view value) override {
    store_->set_column_all(column, value);
  }
  void move_first() override { store_->move_first(); }
  void move_next() override { store_->move_next(); }
  void move_previous() override { store_->move_previous(); }
  bool at_end() const override { return store_->at_end(); }
  void close_table() override { store_->close_table(); }

 private:
  std::unique_ptr<TableStore> store_;
  ActivityImage last_{};
};

// Each CR or LF byte lands in one kind of line end: a CR directly followed by LF makes one crlf,
// and what is left over is lf_only or bare_cr.
struct LogBytes {
  uint64_t size = 0;
  uint64_t crlf = 0;
  uint64_t lf_only = 0;
  uint64_t bare_cr = 0;
  uint64_t prefix_hash = 0;  // of the first `prefix` bytes
  bool prefix_whole = false;
};

LogBytes scan_bytes(int fd, uint64_t prefix) {
  LogBytes bytes;
  ContentHash hash;
  char block[64 * 1024];
  uint64_t at = 0;
  // Lives outside the block loop so that a CR ending one block still pairs with an LF that starts
  // the next.
  bool prev_cr = false;
  for (;;) {
    const ssize_t n = pread_some(fd, block, sizeof block, static_cast<off_t>(at));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = block[i];
      if (c == '\n') {
        if (prev_cr) {
          ++bytes.crlf;
          // The CR was counted as bare when it was met, so its LF takes that back. For CR LF LF CR
          // the counts end at crlf 1, lf_only 1 and bare_cr 1.
          --bytes.bare_cr;
        } else {
          ++bytes.lf_only;
        }
      }
      if (c == '\r') ++bytes.bare_cr;
      prev_cr = c == '\r';
    }
    // The last block is cut at the prefix: for a prefix of 100000 and full blocks, 65536 bytes are
    // added from the first and 34464 from the second, and later blocks add none.
    if (at < prefix) hash.add(at, block, static_cast<size_t>(std::min<uint64_t>(prefix - at, n)));
    at += static_cast<uint64_t>(n);
  }
  bytes.size = at;
  // False when the log is now shorter than the prefix, so that the hash covers fewer bytes than
  // were asked for.
  bytes.prefix_whole = at >= prefix;
  bytes.prefix_hash = hash.value(prefix);
  return bytes;
}

bool is_event(LineEffect effect) {
  return effect == LineEffect::kCountedEvent || effect == LineEffect::kExcludedEvent;
}

// A line indented by a tab that the line rules would count if it were
// indented by five blanks.
bool counts_if_not_tabbed(std::string_view line, std::string_view marker, const EventTexts& texts,
                          std::string& spaced) {
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line.substr(0, first).find('\t') == std::string_view::npos)
    return false;
  // A line already taken as an event, counted or excluded, loses nothing by its tab.
  if (is_event(line_meaning(line, marker, texts, true).effect)) return false;
  spaced.assign(5, ' ');
  spaced.append(line.substr(first));
  return line_meaning(spaced, marker, texts, true).effect == LineEffect::kCountedEvent;
}

// Keeps the separator and takes either slash as one: "logs/node1" gives "logs/". A bare file name
// gives an empty string, on which check_one_log skips its folder warning.
std::string folder_of(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

bool is_directory(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const CountedLog* record_of(const std::vector<CountedLog>& counted, int node) {
  for (const CountedLog& log : counted)
    if (log.node == node) return &log;
  return nullptr;
}

std::string names_list(const std::set<std::string>& names) {
  std::string list;
  size_t n = 0;
  for (const std::string& name : names) {
    if (n == kNamesShown) {
      list += ", and " + std::to_string(names.size() - n) + " more";
      break;
    }
    std::string trimmed = name.substr(0, name.find_last_not_of(' ') + 1);
    list += (n++ ? ", " : "") + trimmed;
  }
  return list;
}

// What the node logs share: the line state and the table carry on from one log to the next. The
// configuration is held by reference and must outlive the pass. Members are built in declaration
// order, so display and keyboard have to stay above the console.
struct LogPass {
  explicit LogPass(const Config& c) : config(c), texts(c) {}
  const Config& config;
  EventTexts texts;
  std::string spaced;
  LogPassState state;
  WatchedTable table{make_sqlite_store()};
  NullDisplay display;
  NullKeyboard keyboard;
  Console console{display, keyboard};
  std::vector<CountedLog> counted;
};

// Reads the log twice: the raw bytes for the line ends and the comparison with the last run's
// record, then the lines for what would count. A log that is missing or cannot be opened is given
// its state and left, and check_logs goes on to the next node.
void check_one_log(LogPass& pass, int16_t node, CheckBoard& board, CheckReport& report) {
  const std::string name = caller_log_name(pass.config, node);
  const std::string resolved = resolve_path(name);
  const std::string marker = "(" + std::to_string(node) + ")";
  std::string heading = "node " + std::to_string(node) + ": \"" + name + "\"";
  if (resolved != name) heading += " -> " + resolved;
  const CountedLog* record = record_of(pass.counted, node);

  if (file_exists(name) != -1) {
    report.line(heading + ": not found (the run shows \"Not found\" and pauses 5 seconds)");
    report.log_state(node, "missing", 0, resolved);
    const std::string folder = folder_of(name);
    // The length is tested first, so a missing log draws at most one of these warnings. With a
    // short enough name and a folder that exists, it is just a line in the report.
    if (name.size() > kMaxFileNameLength) {
      report.warn("log-name", name,
                  "the caller log's name is longer than 64 characters, so it is never found; "
                  "fix: a shorter name on line 1");
    } else if (!folder.empty() && !is_directory(resolve_path(folder))) {
      report.warn("log-folder", name,
                  "the folder of this caller log does not exist: nothing is counted and each "
                  "node costs a 5-second pause; fix: correct the folder on line 1 of qor.cfg");
    }
    return;
  }
  int fd = -1;
  try {
    fd = open_to_look(resolved);
  } catch (const QorError& e) {
    report.line(heading + ": cannot be read");
    report.log_state(node, "uncounted", 0, resolved);
    report.warn("log-unreadable", resolved,
                std::string("the run ends with \"") + e.what() +
                    "\" at this log; fix: let the board's user read it");
    return;
  }
  board.read_files.push_back(identity_of(resolved));
  struct stat st {};
  ::fstat(fd, &st);
  const LogBytes bytes = scan_bytes(fd, record ? record->size : 0);

  // The table's record: the log as counted, counted and more after it, or
  // anything else.
  std::string state = "uncounted";
  uint64_t counted_bytes = 0;
  // Name, device, inode and hash must all agree: the inode shows a log replaced by a new file, the
  // hash one rewritten in place.
  if (record && record->name == resolved && bytes.prefix_whole &&
      record->device == static_cast<uint64_t>(st.st_dev) &&
      record->inode == static_cast<uint64_t>(st.st_ino) && bytes.prefix_hash == record->hash) {
    // With a record of 1000 bytes, an unchanged log of 1000 is counted and one of 1500 with the
    // same first 1000 is grown, with 1000 as its counted bytes. One of 900 fails prefix_whole
    // above and stays uncounted.
    state = bytes.size == record->size ? "counted" : "grown";
    counted_bytes = record->size;
  }
  report.log_state(node, state, counted_bytes, resolved);

  // The reader is given a descriptor of its own, and fd is closed here. A duplicate shares the
  // file position of fd, so the byte scan must not move it, or the lines would be read from the
  // wrong place.
  const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  close_file(fd);
  uint64_t lines = 0;
  uint64_t tabbed = 0;
  pass.table.sought.clear();
  const uint64_t events_before = pass.table.events;
  try {
    TextInput input;
    if (dup_fd < 0) raise_errno(errno, resolved);
    input.adopt(dup_fd, resolved);
    while (!input.at_file_end()) {
      const std::string_view line = input.read_line_view();
      ++lines;
      if (counts_if_not_tabbed(line, marker, pass.texts, pass.spaced)) ++tabbed;
      // Lines are interpreted from the top of the log, also in the part the last run counted, so
      // the event count below is for the whole log. The table written to is the one in memory.
      interpret_log_line(pass.state, line, marker, pass.config, pass.table, pass.console);
    }
  } catch (const QorError& e) {
    report.warn("log-unreadable", resolved,
                std::string("the run ends with \"") + e.what() + "\" reading this log");
  }
  const uint64_t events = pass.table.events - events_before;
  const char* as_recorded = state == "counted" ? "counted by the last run"
                            : state == "grown" ? "counted by the last run, and grown since"
                                               : "not counted yet";
  report.line(heading + ": " + std::to_string(bytes.size) + " bytes, " + std::to_string(lines) +
              " lines (" + as_recorded + ")");
  report.line("  line ends: " + std::to_string(bytes.crlf) + " CR LF, " +
              std::to_string(bytes.lf_only) + " LF only, " + std::to_string(bytes.bare_cr) +
              " bare CR");
  report.line("  event lines that count: " + std::to_string(events));
  if (!pass.table.sought.empty()) report.line("  callers named: " + names_list(pass.table.sought));
  // One CR anywhere rules this warning out, so a log of mixed line ends does not get it.
  if (bytes.lf_only > 0 && bytes.crlf == 0 && bytes.bare_cr == 0) {
    report.warn("lf-only", resolved,
                "this log has LF line ends and no CR: the run reads it as one line, so nothing "
                "in it can count; fix: convert it to CR LF line ends (for example unix2dos) or "
                "have the node write CR LF");
  }
  if (tabbed > 0) {
    report.warn("tab-indent", resolved,
                std::to_string(tabbed) +
                    " lines begin with a tab and would count if they began with five spaces, "
                    "as an event line must; fix: have the node software write five spaces");
  }
}

}  // namespace

void check_logs(CheckBoard& board, CheckReport& report) {
  report.heading("Caller logs");
  if (!board.config || !board.node_count_known) {
    report.line("not looked at: the configuration cannot be read");
    return;
  }
  if (board.node_count < 1) {
    report.line("no node: no log is looked for");
    return;
  }
  LogPass pass(*board.config);
  try {
    if (!board.table_copy.empty()) pass.counted = read_counted_logs(board.table_copy);
  } catch (const QorError&) {
    // Named with the table; every log is then uncounted.
  }
  try {
    pass.table.open_table(":memory:", kActivityTableName, activity_layout());
    pass.table.create_index(kActivityIndexName, true, "name");
    pass.table.set_index(kActivityIndexName);
  } catch (const QorError& e) {
    report.line(std::string("lines not interpreted: ") + e.what());
    return;
  }
  // A 32-bit counter can step past a count of 32767 and end the loop; a 16-bit one could not.
  for (int32_t node = 1; node <= board.node_count; ++node)
    check_one_log(pass, static_cast<int16_t>(node), board, report);
}

}  // namespace qor

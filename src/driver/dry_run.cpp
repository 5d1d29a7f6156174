/*
 * Sets the accounting run up to work on private copies and reports what it changed. Preparation
 * makes a temporary folder, copies the files the run may write, takes a snapshot of the table rows
 * and user credits, and last puts path redirects in force that lead to the copies. After the run,
 * the report lifts the redirects, reads the copies again and compares them with the snapshot. The
 * destructor lifts them too and removes the folder unless it is to be kept. A report makes sense
 * only after a preparation that returned true.
 */
#include "driver/dry_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "activity/table_look.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/int16.h"
#include "config/config.h"
#include "console/console.h"
#include "driver/check.h"
#include "fileutil/file_exists.h"
#include "fileutil/look_open.h"
#include "fileutil/names.h"
#include "fileutil/text_input.h"
#include "fileutil/users_file.h"
#include "logpass/caller_log_pass.h"
#include "settlement/settlement_pass.h"

namespace qor {

namespace {

// qor.cfg as the run will read it, read without a screen; none when the
// run will stop on it (it then writes nothing either).
std::optional<Config> quiet_configuration() {
  // A missing or unreadable configuration gives no value, and prepare then offers the activity
  // table alone for copying.
  try {
    if (file_exists(kConfigFileName) != -1) return std::nullopt;
    NullDisplay display;
    NullKeyboard keyboard;
    Console console(display, keyboard);
    TextInput input;
    const std::string name = resolve_path(kConfigFileName);
    input.adopt(open_to_look(name), name);
    return parse_configuration(input, console);
  } catch (const QorError&) {
    return std::nullopt;
  }
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path that ends in a slash has no last part, so "file" stands in for it.
  return base.empty() ? std::string("file") : base;
}

bool folder_exists(const std::string& path) {
  struct stat st;
  return ::stat(directory_of(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat does not follow a link, so a link in the folder is unlinked and what it points to is
  // left alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Following "." or ".." would loop or climb out of the folder.
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// The table's name key: trailing spaces dropped, a-z folded.
std::string key_of(std::string_view name) {
  const size_t end = name.find_last_not_of(' ');
  return fold_ascii(end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1));
}

std::string trimmed(std::string_view name) {
  const size_t end = name.find_last_not_of(' ');
  return std::string(end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1));
}

}  // namespace

DryRun::~DryRun() {
  // Repeated here for a dry run that ends without a report. folder_ is empty when no folder was
  // made, and then nothing is removed.
  set_path_redirects({});
  if (!keep_ && !folder_.empty()) remove_tree(folder_);
}

std::vector<DryRun::UserCredits> DryRun::read_users(const std::string& file) {
  std::vector<UserCredits> users;
  try {
    UsersFile input;
    input.open_read_only(file);
    const int16_t count = input.compute_record_count();
    UserRecordReader reader(input, count);
    // Indexed by record number: a count of 5 makes six slots, of which 2 to 5 are filled and 0 and
    // 1 stay blank. A negative count is taken as 0.
    users.resize(static_cast<size_t>(std::max<int16_t>(count, 0)) + 1);
    for (int32_t n = 2; n <= count; ++n) {
      const UserRecord& record = reader.get(n);
      users[static_cast<size_t>(n)] = {std::string(record.user_name()), record.credit_count()};
    }
  } catch (const QorError&) {
  }
  // After a failure this is what was read before it, which may be nothing.
  return users;
}

void DryRun::copy_into_folder(const std::vector<std::string>& names,
                              const std::vector<std::string>& read_only) {
  // One copy per file: names that lead to the same file (a report that is
  // USERS under another name or through a link) lead to the same copy, so
  // the run meets them as it would in the board.
  std::map<std::string, std::string> copy_of_identity;
  // Numbers the copies, so two files of the same base name in different folders do not collide:
  // 1-USERS, 2-USERS.
  int index = 0;
  for (const std::string& name : names) {
    const std::string key = resolve_path(name);
    if (redirects_.count(key)) continue;
    // A folder that is not there keeps the run's own failure; nothing can
    // be created in it.
    if (!folder_exists(key)) continue;
    const std::string identity = identity_of(key);
    // A file the run reads (qor.cfg, a log) is refused by the run before it
    // writes anything; it stays the board's, to be refused.
    bool is_read = false;
    // A file that is not there has an empty identity, and read_only may hold an empty one for a
    // missing log. Without the test for empty, a report not yet written would match such a log and
    // get no redirect.
    for (const std::string& other : read_only) is_read |= !identity.empty() && identity == other;
    if (is_read) continue;
    if (!identity.empty()) {
      auto found = copy_of_identity.find(identity);
      if (found != copy_of_identity.end()) {
        redirects_[key] = found->second;
        continue;
      }
    }
    const std::string target = folder_ + "/" + std::to_string(++index) + "-" + base_name(key);
    struct stat st;
    if (::stat(key.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) {
        copy_looked_at(key, target, st.st_mode);
        // A journal a stopped run left is the table's too: the run on the
        // copy rolls it back as it would in the board.
        struct stat journal;
        if (name == kActivityFile && ::stat((key + "-journal").c_str(), &journal) == 0 &&
            S_ISREG(journal.st_mode))
          copy_looked_at(key + "-journal", target + "-journal", journal.st_mode);
      } else if (S_ISDIR(st.st_mode)) {
        // An empty folder, like the FIFO below, gives the run the same kind of thing to meet at
        // that name.
        if (::mkdir(target.c_str(), 0700) != 0) raise_errno(errno, target);
      } else if (S_ISFIFO(st.st_mode)) {
        if (::mkfifo(target.c_str(), 0600) != 0) raise_errno(errno, target);
      } else {
        continue;  // a device or socket: the run refuses it without writing
      }
      copy_of_identity[identity] = target;
    }
    // Also reached when the file does not exist: nothing is copied, and the redirect leads the run
    // to create the file in the private folder instead of the board.
    redirects_[key] = target;
  }
}

bool DryRun::prepare(std::ostream& err) {
  // A table another run is writing cannot be copied whole; the real run
  // would be refused as well.
  if (board_lock_held(resolve_path(kActivityFile))) {
    err << "qor: another run of qor holds this board; --dry-run copies nothing while it "
           "runs: try again when it has ended\n";
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in this string,
  // which is how it can become folder_ below.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qor-dry-run.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    err << "qor: --dry-run cannot make its private folder " << pattern << ": "
        << std::strerror(errno) << "\n";
    return false;
  }
  // Set as soon as the folder exists, so the destructor can remove it even when copying fails
  // further down.
  folder_ = pattern;
  const std::optional<Config> config = quiet_configuration();
  std::vector<std::string> names = {kActivityFile};
  std::vector<std::string> read_only = {identity_of(resolve_path(kConfigFileName))};
  if (config) {
    names.push_back(config->users_path);
    names.push_back(backup_path(*config));
    if (!config->report_path.empty()) names.push_back(config->report_path);
    try {
      const int16_t nodes = round_to_int16(text_to_number(config->node_count_text));
      for (int32_t node = 1; node <= nodes; ++node)
        read_only.push_back(
            identity_of(resolve_path(caller_log_name(*config, static_cast<int16_t>(node)))));
    } catch (const QorError&) {
    }
  }
  try {
    copy_into_folder(names, read_only);
  } catch (const QorError& e) {
    err << "qor: --dry-run cannot copy the board's files into " << folder_ << ": " << e.what()
        << "\n";
    return false;
  }
  const std::string table_key = resolve_path(kActivityFile);
  table_copy_ = redirects_.count(table_key) ? redirects_[table_key] : table_key;
  rows_before_ = TableLook(table_copy_).activity_rows();
  if (config) {
    const std::string users_key = resolve_path(config->users_path);
    const auto it = redirects_.find(users_key);
    if (it != redirects_.end()) users_copy_ = it->second;
    users_before_ = read_users(users_key);
  }
  // Put in force last, so that the lookups and the reading of USERS above went to the board's own
  // files.
  set_path_redirects(redirects_);
  return true;
}

void DryRun::report(std::ostream& out) {
  set_path_redirects({});
  const std::vector<ActivityRecord> rows_after = TableLook(table_copy_).activity_rows();
  const std::vector<UserCredits> users_after =
      users_copy_.empty() ? std::vector<UserCredits>() : read_users(users_copy_);

  out << "\nDry run: what the real run would have done\n";
  int users_paid = 0;
  int64_t credits = 0;
  std::string lines;
  for (size_t n = 2; n < users_after.size(); ++n) {
    // A record beyond the end of the snapshot counts as having had 0.
    const int16_t before = n < users_before_.size() ? users_before_[n].credits : 0;
    const int16_t after = users_after[n].credits;
    if (before == after) continue;
    ++users_paid;
    // A change from 3 to 5 adds 2; a fall in credits would take away from the sum.
    credits += after - before;
    std::string name = shown(trimmed(users_after[n].name));
    if (name.size() < 25) name.resize(25, ' ');
    lines += "    " + std::to_string(n) + "\t" + name + "  " + std::to_string(before) + " -> " +
             std::to_string(after) + "\n";
  }
  out << "  Credits (" << users_paid << " users; record, name, credits before -> after):\n"
      << lines;
  // Rows are matched by key, not by position, so a row whose counts alone changed is in neither
  // list. With 40 rows before, 3 created and 5 lost, the table ends at 38.
  std::set<std::string> before_keys, after_keys;
  for (const ActivityRecord& row : rows_before_) before_keys.insert(key_of(row.name));
  for (const ActivityRecord& row : rows_after) after_keys.insert(key_of(row.name));
  int created = 0, lost = 0;
  std::string created_lines, lost_lines;
  for (const ActivityRecord& row : rows_after) {
    if (before_keys.count(key_of(row.name))) continue;
    ++created;
    created_lines += "    " + shown(trimmed(row.name)) + "\n";
  }
  for (const ActivityRecord& row : rows_before_) {
    if (after_keys.count(key_of(row.name))) continue;
    ++lost;
    lost_lines += "    " + shown(trimmed(row.name)) + "\n";
  }
  out << "  Rows created (" << created << "):\n" << created_lines;
  out << "  Names lost from the table (" << lost << "):\n" << lost_lines;
  out << "  Totals: " << credits << " credits to " << users_paid << " users; " << created
      << " rows created; " << lost << " names lost; the table " << rows_before_.size() << " -> "
      << rows_after.size() << " rows\n";
  // Printed while the folder is still there; the destructor does the removing.
  out << "  The copies and the report were in " << folder_
      << (keep_ ? " (kept)\n" : " (removed; --keep keeps them)\n");
  out.flush();
}

}  // namespace qor

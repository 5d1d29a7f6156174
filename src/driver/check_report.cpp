// The check's report: the plain text for the sysop and the script form for
// the nightly routine, built from the same findings.
#include <sys/stat.h>

#include <string>

#include "console/screen.h"
#include "driver/check.h"

namespace qor {

namespace {

// A field of the script form: the bytes as they are, except the three that
// would end a field or a record.
std::string field(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = '?';
  return out;
}

}  // namespace

std::string shown(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Taken as unsigned char, so bytes of 128 and above are passed on as 128 to 255 and not as
  // negative numbers.
  for (unsigned char c : bytes) out += cp437_to_utf8(c);
  return out;
}

// Two names of one file, through a link or otherwise, give the same "device:inode" text. An empty
// result means the file could not be looked at, so two empty results must not be taken as a match;
// copy_into_folder tests for that.
std::string identity_of(const std::string& name) {
  struct stat st;
  if (name.empty() || ::stat(name.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void CheckReport::heading(std::string_view title) {
  if (!lines_.empty()) lines_.emplace_back();
  lines_.emplace_back(title);
}

void CheckReport::line(std::string_view text) { lines_.emplace_back("  " + std::string(text)); }

void CheckReport::warn(std::string_view code, std::string_view file, std::string_view text) {
  warnings_.push_back({std::string(code), std::string(file), std::string(text)});
}

// Goes into the script form alone; the plain text gets its words on a log through line().
void CheckReport::log_state(int node, std::string_view state, uint64_t counted_bytes,
                            std::string_view name) {
  records_.push_back("log\t" + std::to_string(node) + "\t" + std::string(state) + "\t" +
                     std::to_string(counted_bytes) + "\t" + field(name));
}

void CheckReport::intent(int32_t recno, std::string_view name, int32_t read, int32_t written,
                         std::optional<int32_t> now) {
  // A missing `now` becomes "-", which a reader can tell from a count of 0.
  records_.push_back("intent\t" + std::to_string(recno) + "\t" + field(name) + "\t" +
                     std::to_string(read) + "\t" + std::to_string(written) + "\t" +
                     (now ? std::to_string(*now) : std::string("-")));
}

void CheckReport::print_plain(std::ostream& out) const {
  for (const std::string& line : lines_) out << shown(line) << "\n";
  out << "\n";
  if (warnings_.empty()) {
    out << "No warnings: the board reads as it is meant to.\n";
    return;
  }
  out << "Warnings (" << warnings_.size() << "), each with its fix:\n";
  int n = 0;
  for (const Warning& w : warnings_) {
    // Warnings are kept as raw bytes and turned into UTF-8 at this point, so print_script can
    // still give the bytes themselves.
    out << "  " << ++n << ". [" << w.code << "] " << shown(w.file) << ": " << shown(w.text) << "\n";
  }
}

void CheckReport::print_script(std::ostream& out) const {
  out << "qor-check\t1\n";
  // The names in these records went through field() when they were added, so they are written as
  // they stand.
  for (const std::string& record : records_) out << record << "\n";
  for (const Warning& w : warnings_)
    out << "warning\t" << field(w.code) << "\t" << field(w.file) << "\t" << field(w.text) << "\n";
  out << "lock\t" << (lock_held_ ? "held" : "free") << "\n";
  // Comes last, so output without it was cut short.
  out << "end\t" << status() << "\n";
}

}  // namespace qor

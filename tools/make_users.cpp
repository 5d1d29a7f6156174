// make_users: writes a board's USERS file from a readable description, so
// that the sample board keeps no opaque binary.
//
//   make_users DESCRIPTION USERS
//   make_users --help | --version
//
// DESCRIPTION holds one line per USERS record, in record order:
//   name | active | credits
// name: at most 25 characters, stored padded with spaces; active: 1 or 0
// (the active byte); credits: the credit count, -32768 to 32767. Blank lines
// and lines starting with "#" are skipped. Every other byte of a record is 0.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "fileutil/users_file.h"

namespace {

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    fields.push_back(trim(line.substr(start, bar - start)));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

bool parse_int(const std::string& text, long low, long high, long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Returns an empty text when the line makes a record, else what is wrong.
std::string parse_record(const std::string& line, qor::UserRecord& record) {
  std::vector<std::string> fields = split_fields(line);
  if (fields.size() != 3) return "expected three fields: name | active | credits";
  const std::string& name = fields[0];
  if (name.empty()) return "empty name";
  if (name.size() > qor::kUserNameSize) return "name longer than 25 characters";
  long active = 0;
  if (!parse_int(fields[1], 0, 1, active)) return "active must be 0 or 1";
  long credits = 0;
  if (!parse_int(fields[2], -32768, 32767, credits)) {
    return "credits must be a whole number from -32768 to 32767";
  }
  record = qor::UserRecord{};
  for (size_t i = 0; i < qor::kUserNameSize; ++i) {
    record.bytes[qor::kUserNameOffset + i] = static_cast<uint8_t>(i < name.size() ? name[i] : ' ');
  }
  record.bytes[qor::kActiveByteOffset] = static_cast<uint8_t>(active);
  record.set_credit_count(static_cast<int16_t>(credits));
  return "";
}

std::string usage_text(const std::string& program) {
  return "Usage: " + program +
         " DESCRIPTION USERS\n"
         "       " +
         program +
         " --help | --version\n"
         "\n"
         "Writes the USERS file USERS (replacing it) from the text file DESCRIPTION,\n"
         "for trying qor on a test board. Each line of DESCRIPTION makes one\n"
         "400-byte record, in record order:\n"
         "\n"
         "    name | active | credits\n"
         "\n"
         "  name     at most 25 characters, at offset 0, padded with blanks\n"
         "  active   1 or 0, the active byte at offset 107\n"
         "  credits  -32768 to 32767, the credit count at offset 111 (16 bits,\n"
         "           low byte first)\n"
         "\n"
         "Blank lines and lines starting with # are skipped; every other byte of a\n"
         "record is 0. Record 1 is the board's own, which qor never changes.\n"
         "\n"
         "Exit status: 0 USERS written; 1 a wrong line (named with its number; USERS\n"
         "             is left as it was) or a file that cannot be read or\n"
         "             written; 2 a command line it does not take.\n"
         "\n"
         "More: man qor-make-users\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Installed, the tool is qor-make-users; in the build tree, make_users.
  std::string program = argc > 0 ? argv[0] : "make_users";
  program = program.substr(program.rfind('/') + 1);
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << usage_text(program);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << program << " " << qor::program_version() << "\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: " << program << " DESCRIPTION USERS\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << program << ": cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string bytes;
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    std::string content = trim(line);
    if (content.empty() || content[0] == '#') continue;
    qor::UserRecord record;
    std::string problem = parse_record(line, record);
    if (!problem.empty()) {
      std::cerr << argv[1] << ":" << line_number << ": " << problem << "\n";
      return 1;
    }
    bytes.append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
  }
  // A read that stopped short of the end (a directory, an I/O error) writes
  // nothing: USERS is left as it was.
  if (!in.eof()) {
    std::cerr << program << ": cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << program << ": cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}

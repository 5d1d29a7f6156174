/*
 * Gives tests throwaway directories, whole-file reads and writes, shell commands, made-up user
 * records and a way to turn a thrown QorError into a value. The helpers keep no state between
 * calls, but a TempDir may change the current directory of the whole process, so those that do
 * must be destroyed in reverse order of creation.
 */
#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qor::test {

std::string TestConsole::row(int r) const { return rstrip(console.screen().row_bytes(r)); }

TempDir::TempDir(bool enter) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  if (enter) {
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Goes back before the directory is removed. Errors go to ec, because a destructor must not
  // throw.
  if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_, ec);
  // Make everything removable again (tests may take write bits away).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool path_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int rc = ::pclose(pipe);
  // This is the raw wait status, so an exit code of 1 reads as 256; it is left untouched when
  // popen fails.
  if (status) *status = rc;
  return out;
}

std::string rstrip(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string make_user_record(const std::string& name, uint8_t active, int16_t credits,
                             unsigned seed) {
  // With seed 1, byte 30 is 210 + 13 + 1 = 224. The name, active byte and credits then overwrite
  // their own places.
  std::string rec(400, '\0');
  for (size_t i = 0; i < rec.size(); ++i)
    rec[i] = static_cast<char>((i * 7 + seed * 13 + 1) & 0xFF);
  std::string key = name.substr(0, 25);
  key.resize(25, ' ');
  rec.replace(0, 25, key);
  rec[107] = static_cast<char>(active);
  // Stored low byte first: 300 is 0x012C, giving 2C then 01, and -1 gives FF FF.
  uint16_t c = static_cast<uint16_t>(credits);
  rec[111] = static_cast<char>(c & 0xFF);
  rec[112] = static_cast<char>(c >> 8);
  return rec;
}

ErrorCode code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const QorError& e) {
    return e.code();
  }
  // ADD_FAILURE does not end the test, so a value must still be returned. Exceptions of other
  // types pass through to the caller.
  ADD_FAILURE() << "no QorError raised";
  return ErrorCode::kIllegalFunctionCall;
}

std::optional<ErrorCode> error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const QorError& e) {
    return e.code();
  }
  return std::nullopt;
}

}  // namespace qor::test

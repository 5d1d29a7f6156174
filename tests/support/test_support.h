// Shared test helpers: a scripted keyboard, a recording display, a console
// built on them, temporary directories and small file helpers.
#ifndef QOR_TESTS_SUPPORT_TEST_SUPPORT_H_
#define QOR_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "console/console.h"

namespace qor::test {

// Never waits: records each call instead.
class FakeKeyboard : public Keyboard {
 public:
  void discard_typeahead() override { ++discards; }
  void wait_key() override { ++key_waits; }
  void pause(int seconds) override { pauses.push_back(seconds); }

  int discards = 0;
  int key_waits = 0;
  std::vector<int> pauses;
};

class FakeDisplay : public Display {
 public:
  void update(const Screen&) override { ++updates; }
  void present(const Screen&) override { ++presents; }
  void finish(const Screen&) override { ++finishes; }

  int updates = 0;
  int presents = 0;
  int finishes = 0;
};

// A console on a fake display and keyboard.
struct TestConsole {
  FakeDisplay display;
  FakeKeyboard keyboard;
  Console console{display, keyboard};

  // A screen row as raw bytes with trailing blanks removed.
  std::string row(int r) const;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. While `enter` is set, the current
// directory is changed to it (and back afterwards).
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string old_cwd_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);
// The lines, each ended by CR LF, as qor.cfg and the caller logs hold them.
std::string crlf_lines(const std::vector<std::string>& lines);

// A text quoted for /bin/sh.
std::string shell_quote(const std::string& text);
// Runs a shell command; its standard output (nothing when it could not be
// started), and its wait status in `status` when given.
std::string run_command(const std::string& command, int* status = nullptr);

// Raw bytes with trailing blanks removed.
std::string rstrip(std::string text);

// A 400-byte USERS record with the given name (padded with spaces to 25),
// active byte and credit count; the other bytes are a recognisable pattern
// derived from `seed`.
std::string make_user_record(const std::string& name, uint8_t active, int16_t credits,
                             unsigned seed = 0);

// The code of the QorError that `action` raises; a test failure, and
// kIllegalFunctionCall, when it raises none.
ErrorCode code_of(const std::function<void()>& action);

// The code of the QorError that `action` raises, or none when it raises
// none (for steps that may or may not fail).
std::optional<ErrorCode> error_of(const std::function<void()>& action);

}  // namespace qor::test

#endif  // QOR_TESTS_SUPPORT_TEST_SUPPORT_H_

/*
 * Forks a child for each run and lets exec_qor turn it into the program, while the parent keeps
 * the pid. run_board feeds the keys, drains the output and reaps the child in one call;
 * start_board returns at once, so its pid must later go to wait_board or the ended child stays a
 * zombie. The readers look at the board's files afterwards: read_activity reports trouble through
 * its error string, and credit_count_of works on bytes already loaded.
 */
#include "e2e/board_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qor::test {

std::string bench_board_tool() {
  std::string tool = std::filesystem::path(QOR_BINARY).parent_path().string() + "/make_bench_board";
  return ::access(tool.c_str(), X_OK) == 0 ? tool : std::string();
}

bool make_board(const std::string& dir, const std::vector<std::string>& options) {
  const std::string tool = bench_board_tool();
  if (tool.empty()) return false;
  std::string command = "'" + tool + "' '" + dir + "'";
  for (const std::string& option : options) command += " '" + option + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_bench_board failed");
  return true;
}

namespace {

// `envp` null: the tests' own environment.
[[noreturn]] void exec_qor(const std::string& dir, int in_fd, int out_fd,
                           char* const* envp = nullptr) {
  // dup2 leaves its copies without close-on-exec, so descriptors 0 to 2 survive the exec. A
  // failure leaves through _exit, which skips the test process's exit handlers and buffered
  // output; the parent sees status 127.
  if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(out_fd, STDERR_FILENO) < 0 || ::chdir(dir.c_str()) != 0) {
    ::_exit(127);
  }
  if (envp) {
    char* const argv[] = {const_cast<char*>(QOR_BINARY), nullptr};
    ::execve(QOR_BINARY, argv, envp);
  } else {
    ::execl(QOR_BINARY, QOR_BINARY, static_cast<char*>(nullptr));
  }
  ::_exit(127);
}

// Keeps a death by signal apart from an exit code: exit(3) gives 3, SIGKILL gives -1.
int decode_status(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

}  // namespace

BoardRun run_board(const std::string& dir, const std::string& input,
                   const std::vector<std::string>& environment) {
  // The array borrows the strings of `environment`, and execve needs the closing null. An empty
  // list selects the tests' own environment, so a truly empty one cannot be asked for.
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int in_pipe[2];
  int out_pipe[2];
  // Without close-on-exec the program would inherit the write end of its own input pipe and could
  // not see its input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) exec_qor(dir, in_pipe[0], out_pipe[1], environment.empty() ? nullptr : envp.data());
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The input is small (a few keys): it fits the pipe, so writing it all
  // before reading the output cannot block.
  ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && ::write(in_pipe[1], input.data(), input.size()) < 0) {
    // The program may have ended before reading its keys.
  }
  ::close(in_pipe[1]);
  BoardRun run;
  char buf[4096];
  // Ends when the last write end closes, which is why the parent has given up its copy of
  // out_pipe[1]. Draining comes before waitpid because a program with more output than the pipe
  // holds would block and not exit.
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  run.status = decode_status(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  run.duration = std::chrono::steady_clock::now() - started;
  return run;
}

pid_t start_board(const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0) ::_exit(127);
    exec_qor(dir, null_in, null_out);
  }
  return pid;
}

int wait_board(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(wstatus);
}

std::vector<ActivityRow> read_activity(const std::string& path, std::string& error) {
  std::vector<ActivityRow> rows;
  error.clear();
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error, not a new empty database. SQLite can hand
  // back a handle even when opening fails, so that path closes it too.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = std::string("cannot open: ") + (db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const char* verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (!verdict || std::string(verdict) != "ok") {
      error = std::string("integrity check: ") + (verdict ? verdict : "(null)");
    }
  } else {
    error = std::string("integrity check failed: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  stmt = nullptr;
  if (error.empty()) {
    const char* sql = "SELECT NAME, TOTLMSGS, CRMSGS, UNCRMSGS, FLAG FROM QOR";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      error = std::string("cannot read table QOR: ") + sqlite3_errmsg(db);
    } else {
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ActivityRow row;
        // Taking the bytes with their length keeps padding and embedded zeros; NULL or an empty
        // value gives an empty string.
        const auto text = [&](int col) {
          const char* t = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, col));
          return t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(stmt, col)))
                   : std::string();
        };
        row.name = text(0);
        row.totlmsgs = sqlite3_column_int64(stmt, 1);
        row.crmsgs = sqlite3_column_int64(stmt, 2);
        row.uncrmsgs = sqlite3_column_int64(stmt, 3);
        row.flag = text(4);
        rows.push_back(row);
      }
      if (rc != SQLITE_DONE) error = std::string("reading table QOR: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

int16_t credit_count_of(const std::string& users, size_t n) {
  // Record 2 starts at 400, so its count is at 511 and 512, low byte first: 2C 01 is 300. The
  // casts to uint8_t stop a byte of 80 hex or more from spreading its sign into the high byte.
  const size_t at = (n - 1) * 400 + 111;
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(users[at])) |
                              static_cast<uint16_t>(static_cast<uint8_t>(users[at + 1])) << 8);
}

}  // namespace qor::test

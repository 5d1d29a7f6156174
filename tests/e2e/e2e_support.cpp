/*
 * Runs programs for the end-to-end tests, and sets up and inspects the board directories they run
 * in. run_program starts a binary without a shell and returns its two streams, its exit status and
 * its output cut into screen rows. copy_sample_board needs the make_users tool beside the qor
 * binary and reports its absence as false, so that a test can skip; other setup failures throw.
 * set_config_line then edits the qor.cfg copied there, while snapshot and board_locked only look
 * at a board.
 */
#include "e2e/e2e_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/test_support.h"

namespace qor::test {

QorRun run_program(const std::string& program, const std::string& dir,
                   const std::vector<std::string>& args) {
  // Standard error goes to a file, so that neither stream can fill up while
  // the other one is read.
  char error_path[] = "/tmp/qor-stderr-XXXXXX";
  const int error_fd = ::mkstemp(error_path);
  if (error_fd < 0) throw std::runtime_error("mkstemp failed");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Any failed step ends the child with 127, so a program that could not be started shows up as
    // that status.
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 ||
        ::dup2(pipe_fds[1], STDOUT_FILENO) < 0 || ::dup2(error_fd, STDERR_FILENO) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(error_fd);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  QorRun run;
  char buf[4096];
  // read returns 0 only once no write end is open, which is why the parent has closed its own copy
  // first.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // After death by a signal, status keeps the value QorRun starts with.
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  ::close(error_fd);
  run.errors = read_file(error_path);
  ::unlink(error_path);

  size_t start = 0;
  while (start < run.output.size()) {
    size_t end = run.output.find('\n', start);
    if (end == std::string::npos) end = run.output.size();
    run.rows.push_back(run.output.substr(start, end - start));
    start = end + 1;
  }
  // Pads short output with empty rows and drops rows past 25; output still holds everything.
  run.rows.resize(25);
  return run;
}

// Goes one level deep: a directory appears as "<dir>", its contents unread.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename().string()] =
        entry.is_regular_file() ? read_file(entry.path().string()) : std::string("<dir>");
  }
  return files;
}

std::string make_users_tool() {
  std::string tool = std::filesystem::path(QOR_BINARY).parent_path().string() + "/make_users";
  return ::access(tool.c_str(), X_OK) == 0 ? tool : std::string();
}

bool copy_sample_board(const std::string& dir) {
  std::string tool = make_users_tool();
  if (tool.empty()) return false;
  const std::string examples = std::string(QOR_SOURCE_DIR) + "/examples/";
  for (const char* name : {"qor.cfg", "CALLER1", "CALLER2", "CALLER3"}) {
    write_file(dir + "/" + name, read_file(examples + name));
  }
  std::string command = "'" + tool + "' '" + examples + "users.txt' '" + dir + "/USERS'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_users failed");
  return true;
}

void set_config_line(const std::string& dir, int line, const std::string& value) {
  std::vector<std::string> lines;
  const std::string cfg = read_file(dir + "/qor.cfg");
  size_t start = 0;
  // Only text ended by CR LF becomes a line. The line number counts from 1, and at() throws if the
  // file has fewer.
  for (size_t end; (end = cfg.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(cfg.substr(start, end - start));
  lines.at(static_cast<size_t>(line - 1)) = value;
  write_file(dir + "/qor.cfg", crlf_lines(lines));
}

bool board_locked(const std::string& board) {
  const int fd = ::open((board + "/msgact.ism").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes this a probe: a free lock is taken here and let go at once by the close.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

}  // namespace qor::test

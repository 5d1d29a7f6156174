/* fault_preload: a library loaded ahead of the C library into the real qor
 * binary (LD_PRELOAD) that fails, or kills the process at, one chosen file
 * call, so that the tests can place a fault or a kill exactly where they
 * mean to: the N-th matching call of the run.
 *
 * Environment:
 *   QOR_FAULT_CALL    write|pwrite|read|pread|open|fsync|fdatasync|rename|any,
 *                     or several of them separated by commas
 *   QOR_FAULT_FILE    a text the file's path must contain; ending in '$', the
 *                     text the path must end with. The path of a descriptor is
 *                     its link in /proc/self/fd; an open's or rename's path is
 *                     made absolute from the working directory (a rename
 *                     matches when either of its names does). Unset: any file.
 *   QOR_FAULT_N       the matching call to act at (1-based); unset or 0: none
 *   QOR_FAULT_ERRNO   EIO|ENOSPC (default EIO), for the failing call
 *   QOR_FAULT_ACTION  fail (the call is not made and returns the error), kill
 *                     (SIGKILL before the call), term or hup (SIGTERM or
 *                     SIGHUP raised before the call, which is then made: a
 *                     process that catches the signal goes on)
 *   QOR_FAULT_COUNT_FILE  when set, the number of matching calls seen is
 *                     written there when the process exits
 *   QOR_FAULT_TRACE_FILE  when set, one line per matching call is appended
 *                     there: its number, the call's name and the path
 *   QOR_FAULT_CLOCK_NS  when set, the monotonic clocks stand still but for
 *                     this many nanoseconds added at every reading, so that
 *                     whatever the process does by the clock (a commit
 *                     every so often) it does at the same calls in every run
 *
 * A copy_file_range is a write of the file it writes to (traced as such);
 * an openat2 made through syscall() is an open.
 * Calls are counted from every thread; a failed or killed call counts too.
 * The library's own work (reading /proc/self/fd, writing the count and the
 * trace) goes to the next definition of each call and is never counted.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum {
  CALL_WRITE = 1 << 0,
  CALL_PWRITE = 1 << 1,
  CALL_READ = 1 << 2,
  CALL_PREAD = 1 << 3,
  CALL_OPEN = 1 << 4,
  CALL_FSYNC = 1 << 5,
  CALL_FDATASYNC = 1 << 6,
  CALL_RENAME = 1 << 7,
  CALL_ANY = (1 << 8) - 1
};

enum { ACT_FAIL, ACT_KILL, ACT_TERM, ACT_HUP };

static const struct {
  const char* name;
  int bit;
} kCalls[] = {
    {"write", CALL_WRITE},         {"pwrite", CALL_PWRITE}, {"read", CALL_READ},
    {"pread", CALL_PREAD},         {"open", CALL_OPEN},     {"fsync", CALL_FSYNC},
    {"fdatasync", CALL_FDATASYNC}, {"rename", CALL_RENAME}, {"any", CALL_ANY},
};

/* The settings, read once; `configured` is 0 before, 1 after, 2 while the
 * first caller reads them. */
static int configured;
static int calls_wanted;
static char file_text[PATH_MAX];
static size_t file_text_length;
static int file_at_end;
static long long act_at;
static int act_errno = EIO;
static int action = ACT_FAIL;
static char count_file[PATH_MAX];
static int trace_fd = -1;
static long long seen;
static long long clock_step_ns;
static long long clock_readings;

/* The next definitions of the calls this library replaces. */
static ssize_t (*next_write)(int, const void*, size_t);
static ssize_t (*next_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*next_pwrite64)(int, const void*, size_t, off_t);
static ssize_t (*next_read)(int, void*, size_t);
static ssize_t (*next_pread)(int, void*, size_t, off_t);
static ssize_t (*next_pread64)(int, void*, size_t, off_t);
static int (*next_open)(const char*, int, ...);
static int (*next_open64)(const char*, int, ...);
static int (*next_openat)(int, const char*, int, ...);
static int (*next_openat64)(int, const char*, int, ...);
static FILE* (*next_fopen)(const char*, const char*);
static FILE* (*next_fopen64)(const char*, const char*);
static int (*next_fsync)(int);
static int (*next_fdatasync)(int);
static int (*next_rename)(const char*, const char*);
static int (*next_renameat)(int, const char*, int, const char*);
static int (*next_renameat2)(int, const char*, int, const char*, unsigned);
static int (*next_close)(int);
static int (*next_clock_gettime)(clockid_t, struct timespec*);
static ssize_t (*next_copy_file_range)(int, off_t*, int, off_t*, size_t, unsigned);
static long (*next_syscall)(long, ...);
/* The checked forms a build with _FORTIFY_SOURCE may call instead. */
static ssize_t (*next___read_chk)(int, void*, size_t, size_t);
static ssize_t (*next___pread_chk)(int, void*, size_t, off_t, size_t);
static ssize_t (*next___pread64_chk)(int, void*, size_t, off_t, size_t);
static int (*next___open_2)(const char*, int);
static int (*next___open64_2)(const char*, int);
static int (*next___openat_2)(int, const char*, int);
static int (*next___openat64_2)(int, const char*, int);

#define NEXT(name) next_##name
#define LOOK_UP(name) next_##name = (__typeof__(next_##name))dlsym(RTLD_NEXT, #name)

/* Every replaced call goes through configure() first, which looks them all
 * up: that may come before any constructor has run. */
static void look_up_calls(void) {
  LOOK_UP(write);
  LOOK_UP(pwrite);
  LOOK_UP(pwrite64);
  LOOK_UP(read);
  LOOK_UP(pread);
  LOOK_UP(pread64);
  LOOK_UP(open);
  LOOK_UP(open64);
  LOOK_UP(openat);
  LOOK_UP(openat64);
  LOOK_UP(fopen);
  LOOK_UP(fopen64);
  LOOK_UP(fsync);
  LOOK_UP(fdatasync);
  LOOK_UP(rename);
  LOOK_UP(renameat);
  LOOK_UP(renameat2);
  LOOK_UP(close);
  LOOK_UP(clock_gettime);
  LOOK_UP(copy_file_range);
  LOOK_UP(syscall);
  LOOK_UP(__read_chk);
  LOOK_UP(__pread_chk);
  LOOK_UP(__pread64_chk);
  LOOK_UP(__open_2);
  LOOK_UP(__open64_2);
  LOOK_UP(__openat_2);
  LOOK_UP(__openat64_2);
}

static void copy_setting(char* to, size_t size, const char* from) {
  size_t n = strlen(from);
  if (n >= size) n = size - 1;
  memcpy(to, from, n);
  to[n] = '\0';
}

/* A setting the library does not know ends the process at once, before
 * anything of it has run: a test with a mistyped plan fails instead of
 * quietly injecting nothing. */
static void refuse(const char* name, const char* value) {
  char text[512];
  int n = snprintf(text, sizeof text, "fault_preload: %s=%s is not understood\n", name, value);
  if (n > 0) {
    ssize_t ignored = NEXT(write)(2, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    (void)ignored;
  }
  _exit(97);
}

static int parse_calls(const char* text) {
  int bits = 0;
  const char* p = text;
  while (*p) {
    const char* comma = strchr(p, ',');
    size_t n = comma ? (size_t)(comma - p) : strlen(p);
    int known = 0;
    for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i) {
      if (strlen(kCalls[i].name) == n && strncmp(kCalls[i].name, p, n) == 0) {
        bits |= kCalls[i].bit;
        known = 1;
      }
    }
    if (!known) refuse("QOR_FAULT_CALL", text);
    p += n;
    if (*p == ',') ++p;
  }
  return bits;
}

/* A whole number of at least 0. */
static long long parse_count(const char* name, const char* text) {
  char* end = NULL;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (!*text || *end || errno || value < 0) refuse(name, text);
  return value;
}

static void write_count(void) {
  if (!count_file[0]) return;
  int fd = NEXT(open)(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int n = snprintf(text, sizeof text, "%lld\n", __atomic_load_n(&seen, __ATOMIC_SEQ_CST));
  if (n > 0) {
    ssize_t ignored = NEXT(write)(fd, text, (size_t)n);
    (void)ignored;
  }
  NEXT(close)(fd);
}

static void configure(void) {
  int state = __atomic_load_n(&configured, __ATOMIC_ACQUIRE);
  if (state == 1) return;
  int expected = 0;
  if (!__atomic_compare_exchange_n(&configured, &expected, 2, 0, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    while (__atomic_load_n(&configured, __ATOMIC_ACQUIRE) != 1) {
    }
    return;
  }
  look_up_calls();
  const char* v;
  if ((v = getenv("QOR_FAULT_CALL")) != NULL) calls_wanted = parse_calls(v);
  if ((v = getenv("QOR_FAULT_FILE")) != NULL) {
    copy_setting(file_text, sizeof file_text, v);
    file_text_length = strlen(file_text);
    if (file_text_length > 0 && file_text[file_text_length - 1] == '$') {
      file_text[--file_text_length] = '\0';
      file_at_end = 1;
    }
  }
  if ((v = getenv("QOR_FAULT_N")) != NULL) act_at = parse_count("QOR_FAULT_N", v);
  if ((v = getenv("QOR_FAULT_ERRNO")) != NULL) {
    if (strcmp(v, "ENOSPC") == 0)
      act_errno = ENOSPC;
    else if (strcmp(v, "EIO") == 0)
      act_errno = EIO;
    else if ((act_errno = (int)parse_count("QOR_FAULT_ERRNO", v)) == 0)
      refuse("QOR_FAULT_ERRNO", v);
  }
  if ((v = getenv("QOR_FAULT_ACTION")) != NULL) {
    if (strcmp(v, "kill") == 0)
      action = ACT_KILL;
    else if (strcmp(v, "term") == 0)
      action = ACT_TERM;
    else if (strcmp(v, "hup") == 0)
      action = ACT_HUP;
    else if (strcmp(v, "fail") == 0)
      action = ACT_FAIL;
    else
      refuse("QOR_FAULT_ACTION", v);
  }
  if ((v = getenv("QOR_FAULT_COUNT_FILE")) != NULL) {
    copy_setting(count_file, sizeof count_file, v);
    atexit(write_count);
  }
  if ((v = getenv("QOR_FAULT_CLOCK_NS")) != NULL)
    clock_step_ns = parse_count("QOR_FAULT_CLOCK_NS", v);
  if ((v = getenv("QOR_FAULT_TRACE_FILE")) != NULL) {
    trace_fd = NEXT(open)(v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  __atomic_store_n(&configured, 1, __ATOMIC_RELEASE);
}

static int path_matches(const char* path) {
  if (!file_text_length) return 1;
  if (!path) return 0;
  if (!file_at_end) return strstr(path, file_text) != NULL;
  size_t n = strlen(path);
  return n >= file_text_length && strcmp(path + n - file_text_length, file_text) == 0;
}

static void path_of_fd(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? (size_t)n : 0] = '\0';
}

/* `path` as an absolute name: relative to the directory `dirfd` stands for. */
static void absolute_path(int dirfd, const char* path, char* out, size_t size) {
  out[0] = '\0';
  if (!path) return;
  if (path[0] == '/') {
    copy_setting(out, size, path);
    return;
  }
  char dir[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(dir, sizeof dir)) dir[0] = '\0';
  } else {
    path_of_fd(dirfd, dir, sizeof dir);
  }
  snprintf(out, size, "%s/%s", dir, path);
}

static void trace(long long number, const char* call, const char* path) {
  char line[PATH_MAX + 64];
  int n = snprintf(line, sizeof line, "%lld %s %s\n", number, call, path ? path : "");
  if (n <= 0) return;
  if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
  ssize_t ignored = NEXT(write)(trace_fd, line, (size_t)n);
  (void)ignored;
}

/* Whether the call is to fail: 0 goes on to the real call, 1 fails it with
 * errno set. Kills do not return. */
static int decide(int bit, const char* call, const char* path, const char* other_path) {
  configure();
  if (!(calls_wanted & bit)) return 0;
  if (!path_matches(path) && !(other_path && path_matches(other_path))) return 0;
  const long long number = __atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST);
  if (trace_fd >= 0) trace(number, call, path);
  if (number != act_at) return 0;
  switch (action) {
    case ACT_KILL:
      kill(getpid(), SIGKILL);
      for (;;) pause();
    case ACT_TERM:
      raise(SIGTERM);
      return 0;
    case ACT_HUP:
      raise(SIGHUP);
      return 0;
    default:
      errno = act_errno;
      return 1;
  }
}

static int decide_fd(int bit, const char* call, int fd) {
  configure();
  if (!(calls_wanted & bit)) return 0;
  char path[PATH_MAX];
  path_of_fd(fd, path, sizeof path);
  return decide(bit, call, path, NULL);
}

static int decide_path(int bit, const char* call, int dirfd, const char* path) {
  configure();
  if (!(calls_wanted & bit)) return 0;
  char full[PATH_MAX];
  absolute_path(dirfd, path, full, sizeof full);
  return decide(bit, call, full, NULL);
}

static int decide_rename(int olddirfd, const char* from, int newdirfd, const char* to) {
  configure();
  if (!(calls_wanted & CALL_RENAME)) return 0;
  char old_full[PATH_MAX];
  char new_full[PATH_MAX];
  absolute_path(olddirfd, from, old_full, sizeof old_full);
  absolute_path(newdirfd, to, new_full, sizeof new_full);
  return decide(CALL_RENAME, "rename", old_full, new_full);
}

/* An open's mode is there only when the flags create a file. */
static int takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

ssize_t write(int fd, const void* data, size_t size) {
  if (decide_fd(CALL_WRITE, "write", fd)) return -1;
  return NEXT(write)(fd, data, size);
}

ssize_t copy_file_range(int fd_in, off_t* off_in, int fd_out, off_t* off_out, size_t size,
                        unsigned flags) {
  if (decide_fd(CALL_WRITE, "copy_file_range", fd_out)) return -1;
  return NEXT(copy_file_range)(fd_in, off_in, fd_out, off_out, size, flags);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (decide_fd(CALL_PWRITE, "pwrite", fd)) return -1;
  return NEXT(pwrite)(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  if (decide_fd(CALL_PWRITE, "pwrite", fd)) return -1;
  return NEXT(pwrite64)(fd, data, size, offset);
}

ssize_t read(int fd, void* data, size_t size) {
  if (decide_fd(CALL_READ, "read", fd)) return -1;
  return NEXT(read)(fd, data, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  if (decide_fd(CALL_PREAD, "pread", fd)) return -1;
  return NEXT(pread)(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
  if (decide_fd(CALL_PREAD, "pread", fd)) return -1;
  return NEXT(pread64)(fd, data, size, offset);
}

#define OPEN_BODY(next_call, dirfd, ...)                      \
  mode_t mode = 0;                                            \
  if (takes_mode(flags)) {                                    \
    va_list args;                                             \
    va_start(args, flags);                                    \
    mode = (mode_t)va_arg(args, int);                         \
    va_end(args);                                             \
  }                                                           \
  if (decide_path(CALL_OPEN, "open", dirfd, path)) return -1; \
  return next_call(__VA_ARGS__, flags, mode);

int open(const char* path, int flags, ...) { OPEN_BODY(NEXT(open), AT_FDCWD, path) }
int open64(const char* path, int flags, ...) { OPEN_BODY(NEXT(open64), AT_FDCWD, path) }
int openat(int dirfd, const char* path, int flags, ...) {
  OPEN_BODY(NEXT(openat), dirfd, dirfd, path)
}
int openat64(int dirfd, const char* path, int flags,
             ...){OPEN_BODY(NEXT(openat64), dirfd, dirfd, path)}

ssize_t __read_chk(int fd, void* data, size_t size, size_t room) {
  if (decide_fd(CALL_READ, "read", fd)) return -1;
  return NEXT(__read_chk)(fd, data, size, room);
}

ssize_t __pread_chk(int fd, void* data, size_t size, off_t offset, size_t room) {
  if (decide_fd(CALL_PREAD, "pread", fd)) return -1;
  return NEXT(__pread_chk)(fd, data, size, offset, room);
}

ssize_t __pread64_chk(int fd, void* data, size_t size, off_t offset, size_t room) {
  if (decide_fd(CALL_PREAD, "pread", fd)) return -1;
  return NEXT(__pread64_chk)(fd, data, size, offset, room);
}

int __open_2(const char* path, int flags) {
  if (decide_path(CALL_OPEN, "open", AT_FDCWD, path)) return -1;
  return NEXT(__open_2)(path, flags);
}

int __open64_2(const char* path, int flags) {
  if (decide_path(CALL_OPEN, "open", AT_FDCWD, path)) return -1;
  return NEXT(__open64_2)(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags) {
  if (decide_path(CALL_OPEN, "open", dirfd, path)) return -1;
  return NEXT(__openat_2)(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
  if (decide_path(CALL_OPEN, "open", dirfd, path)) return -1;
  return NEXT(__openat64_2)(dirfd, path, flags);
}

FILE* fopen(const char* path, const char* how) {
  if (decide_path(CALL_OPEN, "open", AT_FDCWD, path)) return NULL;
  return NEXT(fopen)(path, how);
}

FILE* fopen64(const char* path, const char* how) {
  if (decide_path(CALL_OPEN, "open", AT_FDCWD, path)) return NULL;
  return NEXT(fopen64)(path, how);
}

int fsync(int fd) {
  if (decide_fd(CALL_FSYNC, "fsync", fd)) return -1;
  return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  if (decide_fd(CALL_FDATASYNC, "fdatasync", fd)) return -1;
  return NEXT(fdatasync)(fd);
}

int rename(const char* from, const char* to) {
  if (decide_rename(AT_FDCWD, from, AT_FDCWD, to)) return -1;
  return NEXT(rename)(from, to);
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  if (decide_rename(olddirfd, from, newdirfd, to)) return -1;
  return NEXT(renameat)(olddirfd, from, newdirfd, to);
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) {
  if (decide_rename(olddirfd, from, newdirfd, to)) return -1;
  return NEXT(renameat2)(olddirfd, from, newdirfd, to, flags);
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
  configure();
  if (clock_step_ns <= 0 || !(clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
                              clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME))
    return NEXT(clock_gettime)(clock, ts);
  /* From an arbitrary start of 1000 s. */
  const long long now =
      1000000000000LL + __atomic_add_fetch(&clock_readings, 1, __ATOMIC_SEQ_CST) * clock_step_ns;
  ts->tv_sec = (time_t)(now / 1000000000LL);
  ts->tv_nsec = (long)(now % 1000000000LL);
  return 0;
}

/* Every call number is passed on with six arguments, as many as any call
 * takes; the ones a call does not take are ignored by it. */
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
  va_end(args);
#ifdef SYS_openat2
  if (number == SYS_openat2 && decide_path(CALL_OPEN, "open", (int)a[0], (const char*)a[1]))
    return -1;
#endif
  configure();
  return NEXT(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* A preloaded recorder of file-system calls, for tests that check the order in which a
 * program makes its writes durable and removes what they replace.
 *
 * VORN_RECORD_LOG=FILE      appends one line per call:  NAME <TAB> PATH [<TAB> PATH2]
 *                           [<TAB> flags=HEX] <TAB> ok | errno=N ; paths of descriptors and
 *                           of *at calls are resolved through /proc/self/fd.
 * VORN_RECORD_FAIL=LIST     NAME:NTH:ERRNO[,...]: the NTH call (from 1) of NAME fails with
 *                           ERRNO without reaching the system.
 *
 * Recorded: fsync, fdatasync, rename, renameat, renameat2, unlink, unlinkat, remove, rmdir,
 * symlink, symlinkat, mkdir, and the opens that may create or write (open, open64, openat,
 * openat64 with O_CREAT, O_WRONLY or O_RDWR). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxRules = 8 };

struct rule {
  char name[32];
  long nth;
  int error;
};

static struct rule rules[kMaxRules];
static int rule_count = -1;
static int log_fd = -1;

struct counter {
  const char* name;
  long calls;
};

static struct counter counters[] = {
    {"fsync", 0},     {"fdatasync", 0}, {"rename", 0}, {"renameat", 0}, {"renameat2", 0},
    {"unlink", 0},    {"unlinkat", 0},  {"remove", 0}, {"rmdir", 0},    {"symlink", 0},
    {"symlinkat", 0}, {"mkdir", 0},     {"open", 0},
};

static void *next(const char* name) { return dlsym(RTLD_NEXT, name); }

static void load_rules(void) {
  if (rule_count >= 0) return;
  rule_count = 0;
  const char* text = getenv("VORN_RECORD_FAIL");
  while (text && *text && rule_count < kMaxRules) {
    struct rule* r = &rules[rule_count];
    const char* colon = strchr(text, ':');
    if (!colon || (size_t)(colon - text) >= sizeof r->name) break;
    memcpy(r->name, text, (size_t)(colon - text));
    r->name[colon - text] = '\0';
    char* end = NULL;
    r->nth = strtol(colon + 1, &end, 10);
    if (*end != ':') break;
    r->error = (int)strtol(end + 1, &end, 10);
    ++rule_count;
    text = *end == ',' ? end + 1 : end;
  }
}

/* Counts the call and returns the errno it must fail with, or 0. */
static int injected(const char* name) {
  load_rules();
  long calls = 0;
  for (size_t i = 0; i < sizeof counters / sizeof counters[0]; ++i) {
    if (strcmp(counters[i].name, name) == 0) calls = ++counters[i].calls;
  }
  for (int i = 0; i < rule_count; ++i) {
    if (strcmp(rules[i].name, name) == 0 && rules[i].nth == calls) return rules[i].error;
  }
  return 0;
}

static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  if (fd == AT_FDCWD) {
    if (!getcwd(out, size)) snprintf(out, size, ".");
    return;
  }
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n < 0 ? 0 : n] = '\0';
}

static void at_path(int dirfd, const char* path, char* out, size_t size) {
  if (!path) {
    snprintf(out, size, "?");
  } else if (path[0] == '/') {
    snprintf(out, size, "%s", path);
  } else {
    char dir[PATH_MAX];
    fd_path(dirfd, dir, sizeof dir);
    /* A path too long for the log is cut; the call itself gets the whole path. */
    if (snprintf(out, size, "%s/%s", dir, path) < 0) snprintf(out, size, "?");
  }
}

static void record(const char* name, const char* a, const char* b, long flags, int result, int error) {
  if (log_fd < 0) {
    const char* file = getenv("VORN_RECORD_LOG");
    if (!file) return;
    int (*real_open)(const char*, int, ...) = next("open");
    log_fd = real_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) return;
  }
  char line[3 * PATH_MAX];
  int n = snprintf(line, sizeof line, "%s\t%s", name, a);
  if (b) n += snprintf(line + n, sizeof line - (size_t)n, "\t%s", b);
  if (flags >= 0) n += snprintf(line + n, sizeof line - (size_t)n, "\tflags=%lx", flags);
  if (result < 0) {
    n += snprintf(line + n, sizeof line - (size_t)n, "\terrno=%d\n", error);
  } else {
    n += snprintf(line + n, sizeof line - (size_t)n, "\tok\n");
  }
  if (n > 0 && (size_t)n < sizeof line) {
    ssize_t written = write(log_fd, line, (size_t)n);
    (void)written;
  }
}

/* Runs CALL unless a rule fails it, records the outcome and keeps errno. */
#define RECORDED(NAME, A, B, FLAGS, CALL)   \
  do {                                      \
    int fail_with = injected(NAME);         \
    int result = -1;                        \
    if (fail_with) {                        \
      errno = fail_with;                    \
    } else {                                \
      result = (CALL);                      \
    }                                       \
    int saved = errno;                      \
    record(NAME, A, B, FLAGS, result, saved); \
    errno = saved;                          \
    return result;                          \
  } while (0)

int fsync(int fd) {
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  int (*real)(int) = next("fsync");
  RECORDED("fsync", path, NULL, -1, real(fd));
}

int fdatasync(int fd) {
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  int (*real)(int) = next("fdatasync");
  RECORDED("fdatasync", path, NULL, -1, real(fd));
}

int rename(const char* from, const char* to) {
  char a[PATH_MAX], b[PATH_MAX];
  at_path(AT_FDCWD, from, a, sizeof a);
  at_path(AT_FDCWD, to, b, sizeof b);
  int (*real)(const char*, const char*) = next("rename");
  RECORDED("rename", a, b, -1, real(from, to));
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  char a[PATH_MAX], b[PATH_MAX];
  at_path(fromfd, from, a, sizeof a);
  at_path(tofd, to, b, sizeof b);
  int (*real)(int, const char*, int, const char*) = next("renameat");
  RECORDED("renameat", a, b, -1, real(fromfd, from, tofd, to));
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  char a[PATH_MAX], b[PATH_MAX];
  at_path(fromfd, from, a, sizeof a);
  at_path(tofd, to, b, sizeof b);
  int (*real)(int, const char*, int, const char*, unsigned int) = next("renameat2");
  RECORDED("renameat2", a, b, (long)flags, real(fromfd, from, tofd, to, flags));
}

int unlink(const char* path) {
  char a[PATH_MAX];
  at_path(AT_FDCWD, path, a, sizeof a);
  int (*real)(const char*) = next("unlink");
  RECORDED("unlink", a, NULL, -1, real(path));
}

int unlinkat(int dirfd, const char* path, int flags) {
  char a[PATH_MAX];
  at_path(dirfd, path, a, sizeof a);
  int (*real)(int, const char*, int) = next("unlinkat");
  RECORDED("unlinkat", a, NULL, (long)flags, real(dirfd, path, flags));
}

int remove(const char* path) {
  char a[PATH_MAX];
  at_path(AT_FDCWD, path, a, sizeof a);
  int (*real)(const char*) = next("remove");
  RECORDED("remove", a, NULL, -1, real(path));
}

int rmdir(const char* path) {
  char a[PATH_MAX];
  at_path(AT_FDCWD, path, a, sizeof a);
  int (*real)(const char*) = next("rmdir");
  RECORDED("rmdir", a, NULL, -1, real(path));
}

int symlink(const char* target, const char* path) {
  char a[PATH_MAX];
  at_path(AT_FDCWD, path, a, sizeof a);
  int (*real)(const char*, const char*) = next("symlink");
  RECORDED("symlink", a, target, -1, real(target, path));
}

int symlinkat(const char* target, int dirfd, const char* path) {
  char a[PATH_MAX];
  at_path(dirfd, path, a, sizeof a);
  int (*real)(const char*, int, const char*) = next("symlinkat");
  RECORDED("symlinkat", a, target, -1, real(target, dirfd, path));
}

int mkdir(const char* path, mode_t mode) {
  char a[PATH_MAX];
  at_path(AT_FDCWD, path, a, sizeof a);
  int (*real)(const char*, mode_t) = next("mkdir");
  RECORDED("mkdir", a, NULL, -1, real(path, mode));
}

static int writes(int flags) { return (flags & (O_CREAT | O_WRONLY | O_RDWR)) != 0; }

/* The opens that read only pass straight through, unrecorded and uncounted. */
static int opened(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  int (*real)(int, const char*, int, ...) = next(name);
  if (!writes(flags)) return real(dirfd, path, flags, mode);
  char a[PATH_MAX];
  at_path(dirfd, path, a, sizeof a);
  RECORDED("open", a, NULL, (long)flags, real(dirfd, path, flags, mode));
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened("openat", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened("openat64", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened("openat64", dirfd, path, flags, mode);
}

#include "manager/node/detached.hpp"

#include "common/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vorn::ai::process {
namespace {

// Writes a whole int to a pipe from a forked child; nothing else is safe there.
void report(int fd, int value) {
  const char* p = reinterpret_cast<const char*>(&value);
  size_t left = sizeof value;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Reads a whole int, or nothing when the pipe ends first.
bool read_int(int fd, int& value) {
  char* p = reinterpret_cast<char*>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, p + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<vorn::files::Fd> open_log(const std::filesystem::path& path) {
  vorn::files::Fd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  // A FIFO without a reader answers ENXIO to a non-blocking open for writing.
  if (!log && errno == ENXIO) return Failure::from_io(path.string() + " is not a regular file");
  if (!log) return Failure::from_io(path.string() + ": " + vorn::files::os_error_text(errno));
  struct stat st {};
  if (::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failure::from_io(path.string() + " is not a regular file");
  }
  const int flags = ::fcntl(log.get(), F_GETFL);
  if (flags < 0 || ::fcntl(log.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Failure::from_io(path.string() + ": " + vorn::files::os_error_text(errno));
  }
  return log;
}

std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
  std::vector<std::string> out;
  const std::string prefix = name + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) out.emplace_back(*e);
  }
  out.push_back(prefix + value);
  return out;
}

SpawnResult spawn_detached(const DetachedSpawn& spawn) {
  // Everything the child needs exists before the fork.
  const std::string program = spawn.program.string();
  const std::string folder = spawn.working_folder.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : spawn.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spawn.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return {-1, errno};
  int pid_pipe[2];
  int exec_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(null_fd);
    return {-1, error};
  }
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(null_fd);
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return {-1, error};
  }
  // Without a log the program writes to /dev/null: it never holds the caller's terminal or pipe.
  // A caller started with standard input, output or error closed may hold the log or /dev/null
  // on descriptor 0, 1 or 2: there one dup2 would overwrite the other, and a dup2 onto itself
  // would keep close-on-exec. Copies from descriptor 3 up avoid both.
  const int moved_null = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
  const int moved_output = spawn.output >= 0 ? ::fcntl(spawn.output, F_DUPFD_CLOEXEC, 3) : -1;
  ::close(null_fd);
  if (moved_null < 0 || (spawn.output >= 0 && moved_output < 0)) {
    const int error = errno;
    if (moved_null >= 0) ::close(moved_null);
    if (moved_output >= 0) ::close(moved_output);
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    ::close(exec_pipe[0]);
    ::close(exec_pipe[1]);
    return {-1, error};
  }
  null_fd = moved_null;
  const int output = moved_output >= 0 ? moved_output : null_fd;

  const pid_t middle = ::fork();
  if (middle == 0) {
    // The middle process: start the program's process and end at once.
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
        report(exec_pipe[1], errno);
        ::_exit(127);
      }
      if (::dup2(null_fd, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) {
        report(exec_pipe[1], errno);
        ::_exit(127);
      }
      // Every descriptor from 3 up, whatever the soft limit says, ends at exec (the pipe that
      // reports a failed exec among them).
      ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(argv[0], argv.data(), envp.data());
      report(exec_pipe[1], errno);
      ::_exit(127);
    }
    report(pid_pipe[1], child < 0 ? -errno : child);
    ::_exit(0);
  }
  const int fork_error = middle < 0 ? errno : 0;
  ::close(null_fd);
  if (moved_output >= 0) ::close(moved_output);
  ::close(pid_pipe[1]);
  ::close(exec_pipe[1]);
  SpawnResult result;
  if (middle < 0) {
    result.error = fork_error;
  } else {
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int pid = 0;
    if (!read_int(pid_pipe[0], pid)) {
      result.error = ECHILD;
    } else if (pid < 0) {
      result.error = -pid;
    } else {
      result.pid = pid;
      int exec_error = 0;
      // The pipe closes at a successful exec; a failure sends its errno first.
      if (read_int(exec_pipe[0], exec_error)) {
        result.pid = -1;
        result.error = exec_error;
      }
    }
  }
  ::close(pid_pipe[0]);
  ::close(exec_pipe[0]);
  return result;
}

}  // namespace vorn::ai::process

#include "manager/system_tools.hpp"

#include "manager/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace vorn::ai::system_tools {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr int kBusyRetries = 50;
constexpr auto kReapGrace = std::chrono::seconds(1);

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// A pipe whose ends close with their owner.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// Reads what is ready on `fd` into `text`; closes it at its end (or on a read error).
void drain(Fd& fd, std::string& text) {
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      fd.reset();
      return;
    }
    text.append(buf, static_cast<size_t>(got));
    if (static_cast<size_t>(got) < sizeof buf) return;
  }
}

// Milliseconds for poll: rounded up, so a wait never ends just short of its end.
int poll_ms(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, 1'000'000'000));
}

// One thread for the whole process that reaps children the callers gave up on.
class Reaper {
 public:
  static Reaper& get() {
    static auto* reaper = new Reaper();  // lives to the end of the process with its thread
    return *reaper;
  }
  void adopt(int pid) {
    {
      std::lock_guard lock(mu_);
      pids_.push_back(pid);
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !pids_.empty(); });
      for (size_t i = 0; i < pids_.size();) {
        int status = 0;
        const int r = ::waitpid(pids_[i], &status, WNOHANG);
        if (r == pids_[i] || (r < 0 && errno == ECHILD)) {
          pids_.erase(pids_.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> pids_;
  bool started_ = false;
};

std::vector<std::string> child_environment(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq == std::string_view::npos ? entry.size() : eq + 1);
    bool replaced = false;
    for (const auto& s : set) {
      if (s.compare(0, name.size(), name) == 0 && name.back() == '=') replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// The file to start: a program with a "/" as it stands, else its PATH match.
std::optional<std::string> resolve(const std::string& program,
                                   const std::optional<std::string>& path) {
  if (program.find('/') != std::string::npos) return program;
  return path ? find_in_path(program, path) : find_in_path(program);
}

void sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// The ends of the child's output pipes: ours to read, its own to write.
struct Pipes {
  Fd out_read, out_write, err_read, err_write;
};

// Starts `file` as `program` with `args`: standard input from /dev/null, its output into the
// pipes (standard error into /dev/null unless captured), in a process group of its own and
// with the signals it may get at their defaults. A busy executable (ETXTBSY, just written
// by another thread) is tried again for a while. The posix_spawn error, 0 when it started.
int spawn(const std::string& file, const std::string& program,
          const std::vector<std::string>& args, const RunOptions& options, const Pipes& pipes,
          pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out_write.fd, 1);
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, pipes.err_write.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_words;
  argv_words.push_back(program);
  argv_words.insert(argv_words.end(), args.begin(), args.end());
  auto argv = pointers(argv_words);
  auto env_words = child_environment(options.env_set);
  auto envp = pointers(env_words);

  int rc = 0;
  for (int attempt = 0;; ++attempt) {
    rc = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != ETXTBSY || attempt >= kBusyRetries) break;
    sleep_for(kPoll);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// A started child as the wait sees it: its pidfd (when the kernel gives one and it can be
// trusted) and whether it has been reaped.
struct Child {
  explicit Child(pid_t p) : pid(p), pidfd(static_cast<int>(::syscall(SYS_pidfd_open, p, 0))) {
    pidfd_trusted = pidfd.fd >= 0;
  }
  pid_t pid;
  Fd pidfd;
  bool pidfd_trusted = false;
  bool reaped = false;
  bool failed = false;  // the wait itself failed
  int status = 0;
};

// Reads the child's output until it has ended and closed both pipes (true, with its wait
// status in `result`), or until the deadline passes, the wait fails or the output grows past
// the cap (false). One poll waits on everything at once: the output pipes and the child's
// pidfd (or, on kernels without pidfds, short sleeps between reaps). Nothing is polled at a
// fixed period while the kernel can tell.
bool collect(Child& child, Pipes& pipes, Clock::time_point deadline, const RunOptions& options,
             const ProcessOps& ops, Captured& result) {
  // Our ends never block: a wait is the poll's alone.
  for (int fd : {pipes.out_read.fd, pipes.err_read.fd}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  for (;;) {
    if (!child.reaped) {
      const int r = ops.reap(child.pid, &child.status);
      if (r == child.pid) {
        child.reaped = true;
      } else if (r < 0) {
        child.failed = true;
      }
    }
    if (child.reaped && pipes.out_read.fd < 0 && pipes.err_read.fd < 0) {
      result.wait_status = child.status;
      return true;
    }
    const auto left = deadline - Clock::now();
    if (child.failed || left <= Clock::duration::zero()) return false;
    struct pollfd fds[3];
    nfds_t n = 0;
    if (pipes.out_read.fd >= 0) fds[n++] = {pipes.out_read.fd, POLLIN, 0};
    if (pipes.err_read.fd >= 0) fds[n++] = {pipes.err_read.fd, POLLIN, 0};
    const bool watch_pid = !child.reaped && child.pidfd_trusted;
    if (watch_pid) fds[n++] = {child.pidfd.fd, POLLIN, 0};
    auto wait = left;
    if (!child.reaped && !child.pidfd_trusted) wait = std::min<Clock::duration>(wait, kPoll);
    const int ready = ::poll(fds, n, poll_ms(wait));
    if (ready < 0 && errno != EINTR) {
      child.failed = true;
      return false;
    }
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == pipes.out_read.fd) {
        drain(pipes.out_read, result.out);
      } else if (fds[i].fd == pipes.err_read.fd) {
        drain(pipes.err_read, result.err);
      } else if (ops.reap(child.pid, &child.status) == child.pid) {
        child.reaped = true;
      } else {
        // It said the child ended, yet the wait disagrees: sleep between reaps from now on.
        child.pidfd_trusted = false;
      }
    }
    if (result.out.size() > options.output_cap || result.err.size() > options.output_cap) {
      result.too_much_output = true;
      return false;
    }
  }
}

// Kills the child's whole group and reaps the child within a short grace; a child that
// does not go in time is left to the process's reaper thread.
void end_group(Child& child, const ProcessOps& ops) {
  ::kill(-child.pid, SIGKILL);
  if (child.reaped || child.failed) return;
  const auto grace_end = Clock::now() + kReapGrace;
  for (;;) {
    const int r = ops.reap(child.pid, &child.status);
    if (r == child.pid) {
      child.reaped = true;
      break;
    }
    const auto left = grace_end - Clock::now();
    if (r < 0 || left <= Clock::duration::zero()) break;
    if (child.pidfd_trusted) {
      struct pollfd p = {child.pidfd.fd, POLLIN, 0};
      if (::poll(&p, 1, poll_ms(left)) > 0) {
        if (ops.reap(child.pid, &child.status) == child.pid) {
          child.reaped = true;
          break;
        }
        child.pidfd_trusted = false;
      }
    } else {
      sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (!child.reaped) Reaper::get().adopt(child.pid);
}

}  // namespace

std::optional<std::string> find_in_path(std::string_view name,
                                        const std::optional<std::string>& path) {
  if (!path || name.empty()) return std::nullopt;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(path->find(':', start), path->size());
    const std::string folder = path->substr(start, end - start);
    const std::string candidate =
        folder.empty() ? std::string(name)
                       : (folder.back() == '/' ? folder : folder + "/") + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    if (end >= path->size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_in_path(std::string_view name) {
  const char* p = std::getenv("PATH");
  return find_in_path(name, p ? std::optional<std::string>(p) : std::nullopt);
}

const ProcessOps& real_process_ops() {
  static const ProcessOps kOps{[](int pid, int* status) {
    for (;;) {
      const int r = ::waitpid(pid, status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }};
  return kOps;
}

Captured run_captured(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, const RunOptions& options,
                      const ProcessOps& ops) {
  Captured result;
  // The limit counts from the call: starting the program is part of the wait.
  const auto deadline = Clock::now() + limit;
  const auto file = resolve(program, options.path);
  if (!file) {
    result.start_error = ENOENT;
    return result;
  }
  Pipes pipes;
  if (!make_pipe(pipes.out_read, pipes.out_write) ||
      (options.capture_stderr && !make_pipe(pipes.err_read, pipes.err_write))) {
    result.start_error = errno;
    return result;
  }
  pid_t pid = -1;
  const int rc = spawn(*file, program, args, options, pipes, pid);
  pipes.out_write.reset();
  pipes.err_write.reset();
  if (rc != 0) {
    result.start_error = rc;
    return result;
  }
  result.started = true;
  result.pid = pid;
  Child child(pid);
  if (collect(child, pipes, deadline, options, ops, result)) return result;
  // The limit passed (or the wait failed): end the whole group, so nothing that holds the
  // pipe lives on. What it wrote is dropped with the pipes.
  result.timed_out = true;
  result.out.clear();
  result.err.clear();
  end_group(child, ops);
  return result;
}

std::string run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                             uint64_t seconds, const RunOptions& options) {
  RunOptions o = options;
  o.capture_stderr = false;
  const auto limit = std::chrono::milliseconds(
      seconds > 1'000'000'000ULL ? 1'000'000'000'000LL : static_cast<int64_t>(seconds) * 1000);
  auto r = run_captured(program, args, limit, o);
  if (!r.started || r.timed_out || !text::valid_utf8(r.out)) return "";
  return std::move(r.out);
}

std::string status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) out += " (core dumped)";
    return out;
  }
  return "unknown wait status " + std::to_string(wait_status);
}

Finished run_attached(const std::vector<std::string>& words,
                      const std::optional<std::string>& path) {
  Finished f;
  if (words.empty()) {
    f.error = EINVAL;
    return f;
  }
  const auto file = resolve(words.front(), path);
  if (!file) {
    f.error = ENOENT;
    return f;
  }
  std::vector<std::string> argv_words = words;
  auto argv = pointers(argv_words);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, file->c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    f.error = rc;
    return f;
  }
  f.started = true;
  for (;;) {
    const int r = ::waitpid(pid, &f.wait_status, 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      f.error = errno;
      f.wait_status = 0;
      break;
    }
  }
  return f;
}

}  // namespace vorn::ai::system_tools

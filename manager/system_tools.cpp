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
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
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

// What the reader thread owns: the read ends and what came through them. The caller takes
// the text only after `done`, or leaves it all to the thread.
struct ReaderState {
  Fd out;
  Fd err;
  std::string out_text;
  std::string err_text;
  bool out_overflow = false;
  bool err_overflow = false;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable ended;
};

void read_child_output(const std::shared_ptr<ReaderState>& s) {
  char buf[16384];
  for (;;) {
    struct pollfd fds[2];
    nfds_t n = 0;
    if (s->out.fd >= 0) fds[n++] = {s->out.fd, POLLIN, 0};
    if (s->err.fd >= 0) fds[n++] = {s->err.fd, POLLIN, 0};
    if (n == 0) break;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_out = fds[i].fd == s->out.fd;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (is_out ? s->out : s->err).reset();
        continue;
      }
      // Past the cap the pipe is still drained, so the child is never blocked on it.
      auto& text = is_out ? s->out_text : s->err_text;
      auto& overflow = is_out ? s->out_overflow : s->err_overflow;
      if (overflow || text.size() + static_cast<size_t>(got) > kOutputCap) {
        overflow = true;
        continue;
      }
      text.append(buf, static_cast<size_t>(got));
    }
  }
  s->out.reset();
  s->err.reset();
  {
    std::lock_guard lock(s->mu);
    s->done.store(true, std::memory_order_release);
  }
  s->ended.notify_all();
}

// Waits at most `period` for the child to end: on its pidfd when there is one (so a quick
// child is seen at once), else by sleeping.
// True when the pidfd said the child ended.
bool wait_for_exit(int pidfd, std::chrono::milliseconds period) {
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(period.count())) != 0;
  }
  std::this_thread::sleep_for(period);
  return false;
}

// Waits at most `period` for the reader to finish.
void wait_for_reader(ReaderState& s, std::chrono::milliseconds period) {
  std::unique_lock lock(s.mu);
  s.ended.wait_for(lock, period, [&s] { return s.done.load(std::memory_order_acquire); });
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
  const auto file = resolve(program, options.path);
  if (!file) {
    result.start_error = ENOENT;
    return result;
  }
  auto state = std::make_shared<ReaderState>();
  Fd out_write;
  Fd err_write;
  if (!make_pipe(state->out, out_write) ||
      (options.capture_stderr && !make_pipe(state->err, err_write))) {
    result.start_error = errno;
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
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

  pid_t pid = -1;
  int rc = 0;
  for (int attempt = 0;; ++attempt) {
    rc = ::posix_spawn(&pid, file->c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != ETXTBSY || attempt >= kBusyRetries) break;
    sleep_for(kPoll);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_write.reset();
  err_write.reset();
  if (rc != 0) {
    result.start_error = rc;
    return result;
  }
  result.started = true;
  result.pid = pid;

  std::thread reader([state] { read_child_output(state); });
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool signalled = false;
  struct ClosePidfd {
    int fd;
    ~ClosePidfd() {
      if (fd >= 0) ::close(fd);
    }
  } close_pidfd{pidfd};
  const auto start = Clock::now();
  bool reaped = false;
  bool failed = false;
  int status = 0;
  for (;;) {
    if (!reaped) {
      const int r = ops.reap(pid, &status);
      if (r == pid) {
        reaped = true;
      } else if (r < 0) {
        failed = true;
      } else if (signalled) {
        pidfd = -1;  // it said the child ended, yet the wait disagrees: sleep from now on
      }
    }
    if (reaped && state->done.load(std::memory_order_acquire)) {
      reader.join();
      result.wait_status = status;
      result.out = std::move(state->out_text);
      result.err = std::move(state->err_text);
      result.out_overflow = state->out_overflow;
      result.err_overflow = state->err_overflow;
      return result;
    }
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (failed || left <= std::chrono::milliseconds(0)) break;
    const auto period = std::min<std::chrono::milliseconds>(kPoll, left);
    if (reaped) {
      wait_for_reader(*state, period);
    } else {
      signalled = wait_for_exit(pidfd, period);
    }
  }

  // The limit passed: end the whole group, so nothing that holds the pipe lives on.
  result.timed_out = true;
  ::kill(-pid, SIGKILL);
  if (!reaped && !failed) {
    const auto grace_end = Clock::now() + kReapGrace;
    while (!reaped && Clock::now() < grace_end) {
      const int r = ops.reap(pid, &status);
      if (r == pid) {
        reaped = true;
      } else if (r < 0) {
        break;
      } else {
        sleep_for(kPoll);
      }
    }
    if (!reaped) Reaper::get().adopt(pid);
  }
  reader.detach();  // it owns the pipe and its text, and ends when the pipe closes
  return result;
}

std::string run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                             uint64_t seconds, const RunOptions& options) {
  RunOptions o = options;
  o.capture_stderr = false;
  const auto limit = std::chrono::milliseconds(
      seconds > 1'000'000'000ULL ? 1'000'000'000'000LL : static_cast<int64_t>(seconds) * 1000);
  auto r = run_captured(program, args, limit, o);
  if (!r.started || r.timed_out || r.out_overflow || !text::valid_utf8(r.out)) return "";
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

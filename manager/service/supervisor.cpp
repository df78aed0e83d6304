#include "manager/service/supervisor.hpp"

#include "common/files/files.hpp"
#include "manager/console.hpp"
#include "manager/home.hpp"
#include "manager/service/engines.hpp"
#include "manager/service/spawn.hpp"
#include "manager/service/status.hpp"
#include "manager/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <ctime>
#include <set>

namespace vorn::ai::service {
namespace {

using json::Ordered;

std::optional<pid_t>& pid_for_test() {
  static std::optional<pid_t> pid;
  return pid;
}

// The longest the loop waits without an event: a pass that finds nothing to do. Between
// passes the loop sleeps until a signal it relays or the end of a child wakes it, so it
// reacts at once and an idle supervisor costs next to nothing.
constexpr long kIdlePassMs = 1000;

long& idle_pass_ms() {
  static long ms = kIdlePassMs;
  return ms;
}

// The write end of the loop's wake pipe, once it is made.
std::atomic<int> wake_pipe{-1};

// The handler of the relayed signals and SIGCHLD while the loop runs: a relayed signal is
// recorded as the relay handler records it, and either kind wakes the loop, whichever
// thread the signal reached.
void wake_loop(int sig) {
  const int saved = errno;
  if (sig != SIGCHLD) cli::on_relay_signal(sig);
  if (const int fd = wake_pipe.load(); fd >= 0) {
    const char byte = 0;
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

constexpr int kWakeSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};

// While the loop runs, the relayed signals and SIGCHLD wake it: they are blocked in this
// thread but inside its wait, so one that arrives between two passes ends the next wait at
// once instead of being slept through, and one that another thread takes writes to a pipe
// the wait watches. Undone when the loop ends.
class WakeSignals {
 public:
  WakeSignals() {
    // Made once and kept open for the life of the process: a handler still running in
    // another thread when the loop ends never writes into a descriptor closed and reused.
    static const int kReadEnd = [] {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
      wake_pipe.store(fds[1]);
      return fds[0];
    }();
    read_end_ = kReadEnd;
    for (size_t i = 0; i < std::size(kWakeSignals); ++i) {
      struct sigaction sa {};
      sa.sa_handler = wake_loop;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART | (kWakeSignals[i] == SIGCHLD ? SA_NOCLDSTOP : 0);
      ::sigaction(kWakeSignals[i], &sa, &old_actions_[i]);
    }
    sigset_t wake;
    sigemptyset(&wake);
    for (int sig : kWakeSignals) sigaddset(&wake, sig);
    ::pthread_sigmask(SIG_BLOCK, &wake, &old_mask_);
    open_ = old_mask_;
    for (int sig : kWakeSignals) sigdelset(&open_, sig);
  }
  ~WakeSignals() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    for (size_t i = 0; i < std::size(kWakeSignals); ++i) ::sigaction(kWakeSignals[i], &old_actions_[i], nullptr);
  }
  WakeSignals(const WakeSignals&) = delete;
  WakeSignals& operator=(const WakeSignals&) = delete;

  // Returns when a relayed signal or SIGCHLD arrived (its handler has run) or after ms.
  void wait(long ms) const {
    const timespec limit{ms / 1000, (ms % 1000) * 1'000'000};
    pollfd watched{read_end_, POLLIN, 0};
    if (::ppoll(&watched, read_end_ >= 0 ? 1 : 0, &limit, &open_) <= 0) return;
    char drained[64];
    while ((watched.revents & POLLIN) != 0 && ::read(read_end_, drained, sizeof drained) > 0) {
    }
  }

 private:
  int read_end_ = -1;
  struct sigaction old_actions_[std::size(kWakeSignals)] {};
  sigset_t old_mask_{};
  sigset_t open_{};
};

// Sleeps the whole time, resuming after a signal with what is left.
void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

double wall_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The record members of the table, written under the state lock.
Status write_record(const std::filesystem::path& home, const Prepared& plan, pid_t engine,
                    const std::optional<std::string>& unit_scope) {
  const pid_t pgid = ::getpgrp();
  const auto engine_start = process_start_time(engine);
  const auto group_start = process_start_time(pgid);
  auto saved = home::update_state(home, [&](home::HomeState& state) {
    Ordered record = plan.service;
    record["pid"] = static_cast<uint64_t>(engine);
    record["pgid"] = static_cast<int64_t>(pgid);
    if (unit_scope) record["unit"] = *unit_scope;
    record["started"] = wall_seconds();
    if (engine_start) record["pid_start"] = *engine_start;
    if (group_start) record["pgid_start"] = *group_start;
    const auto* parallel = json::member(plan.service, "parallel");
    if (parallel && parallel->is_string()) {
      const auto model = json::string_member(plan.service, "model").value_or("");
      auto& models = state["models"];
      if (models.is_object() && models.contains(model) && models[model].is_object()) {
        models[model]["parallel"] = *parallel;
      }
    }
    state["service"] = std::move(record);
    state["port"] = plan.service["port"];
    state["public"] = plan.service["public"];
    return true;
  });
  if (!saved) return saved.failure();
  return done();
}

// The engine may not outlive a supervisor that could not record it: SIGTERM to its group,
// up to 10 s for it to end, then SIGKILL.
std::vector<std::string> env_entries(const Prepared& plan) {
  std::vector<std::string> out;
  out.reserve(plan.env.size());
  for (const auto& [name, value] : plan.env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

void end_unrecorded(pid_t engine) {
  ::killpg(engine, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(engine, &status, WNOHANG) == engine) {
      ::killpg(engine, SIGKILL);
      return;
    }
    sleep_ms(100);
  }
  ::killpg(engine, SIGKILL);
  while (::waitpid(engine, &status, 0) < 0 && errno == EINTR) {
  }
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

void set_supervisor_pid_for_test(std::optional<pid_t> pid) {
  pid_for_test() = pid;
}

void set_supervisor_idle_pass_for_test(std::chrono::milliseconds pass) {
  idle_pass_ms() = static_cast<long>(pass.count());
}

std::string utc_text(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86400;
  const int64_t rest = seconds % 86400;
  // Days to a civil date: eras of 146097 days, years that begin in March.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

std::string now_text() {
  return utc_text(static_cast<int64_t>(::time(nullptr)));
}

std::string log_tail(const std::filesystem::path& home) {
  // The tail goes into messages on a terminal: what the engine wrote keeps its lines, but
  // not its escape sequences and other control bytes.
  std::string out;
  for (const auto& line : tail_lines(home::server_log(home), 20)) {
    if (!out.empty()) out += "\n";
    out += text::printable(line);
  }
  return out;
}

Result<OwnedFd> log_start(const std::filesystem::path& home, const std::string& model,
                          const std::string& format) {
  const auto path = home::server_log(home);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return Failure::from_io(path.parent_path().string() + ": " +
                            vorn::files::os_error_text(ec.value()));
  }
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0666));
  if (fd.get() < 0) return Failure::from_io(path.string() + ": " + vorn::files::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failure::from_io(path.string() + ": not a regular file");
  }
  // Writes to the log block like any file's.
  ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
  const std::string line = "\n--- " + now_text() + " start " + model + " " + format + "\n";
  size_t done_bytes = 0;
  while (done_bytes < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + done_bytes, line.size() - done_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure::from_io(path.string() + ": " + vorn::files::os_error_text(errno));
    done_bytes += static_cast<size_t>(n);
  }
  return fd;
}

Result<int> supervise(const std::filesystem::path& home, Prepared plan,
                      const std::optional<std::string>& unit_scope) {
  // 1. Signals only set bits; the loop relays them.
  cli::install_relay_handlers();
  // 2, 3. The engine, in its own session, with the plan's environment only. A working folder
  // that is missing is named as such, not blamed on the program that could not start in it.
  if (!plan.cwd.empty()) {
    struct stat st {};
    const int err = ::stat(plan.cwd.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err != 0) return Failure{plan.cwd + ": " + vorn::files::os_error_text(err), 1};
  }
  SpawnRequest request;
  request.program = plan.argv.front();
  request.args.assign(plan.argv.begin() + 1, plan.argv.end());
  request.env = env_entries(plan);
  request.cwd = plan.cwd;
  const auto spawned = spawn_detached(request);
  if (spawned.pid < 0) {
    return Failure{request.program + ": " + vorn::files::os_error_text(spawned.error), 1};
  }
  const pid_t engine = spawned.pid;
  // 4. The record.
  if (auto written = write_record(home, plan, engine, unit_scope); !written) {
    end_unrecorded(engine);
    return written.failure();
  }
  // 5. Relay and wait.
  const pid_t self = pid_for_test().value_or(::getpid());
  const WakeSignals wake;
  std::set<int> relayed;
  std::optional<int> engine_status;
  for (;;) {
    for (int sig : cli::take_signals()) {
      if (!relayed.insert(sig).second) continue;
      ::kill(engine, sig == SIGHUP ? SIGTERM : sig);
    }
    if (self == 1) {
      // Every child that has ended is collected; once the engine is among them and nothing
      // else is ready, the run is over (orphans that end later go with the container).
      for (;;) {
        int st = 0;
        const pid_t got = ::waitpid(-1, &st, WNOHANG);
        if (got <= 0) break;
        if (got == engine) engine_status = st;
      }
      if (engine_status) break;
    } else {
      int st = 0;
      const pid_t got = ::waitpid(engine, &st, WNOHANG);
      if (got < 0 && errno != EINTR) {
        return Failure{"waiting for the server: " + vorn::files::os_error_text(errno), 1};
      }
      if (got == engine) {
        engine_status = st;
        break;
      }
    }
    wake.wait(idle_pass_ms());
  }
  // 6, 7. The status; whatever the engine left behind in its group ends too.
  const int code = exit_status_of(*engine_status);
  ::killpg(engine, SIGTERM);
  // 8. The end line.
  cli::print_flush("--- " + now_text() + " the server ended (exit code " + std::to_string(code) +
                   ")\n");
  return code;
}

}  // namespace vorn::ai::service

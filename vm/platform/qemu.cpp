#include "vm/platform/qemu.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "common/jsonl/writer.hpp"
#include "vm/output.hpp"

namespace vorn::vm::platform {

namespace {

constexpr auto kQuitGrace = std::chrono::seconds(5);
constexpr std::size_t kMaxQmpLine = 16 << 20;
constexpr int kMaxQmpDepth = 64;

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Kills QEMU through its pidfd; without one, by pid, which is safe while QEMU is an
// unreaped child of this process (the number cannot have been reused).
void kill_child(int pidfd, pid_t pid) {
  if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return;
  ::kill(pid, SIGKILL);
}

std::string make_run_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = "/tmp";
  struct stat st {};
  if (runtime && *runtime && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) base = runtime;
  std::string templ = base + "/vorn-vm.XXXXXX";
  if (!::mkdtemp(templ.data())) {
    throw LaunchError("the run folder " + templ + ": " + std::strerror(errno));
  }
  return templ;  // mkdtemp makes it 0700
}

// The text of a QMP error reply; QEMU sends {"error":{"class":…,"desc":…}}, and anything
// else it might send there still gives a text instead of a type error.
// A stop signal that is blocked and pending: start-up gives up on QEMU for it.
void throw_if_stop_pending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigismember(&pending, s) == 1) throw LaunchInterrupted(s);
  }
}

std::string error_text(const nlohmann::json& reply) {
  const auto it = reply.find("error");
  if (it == reply.end()) return "error";
  if (it->is_object()) {
    const auto desc = it->find("desc");
    if (desc != it->end() && desc->is_string()) return desc->get<std::string>();
    return "error";
  }
  if (it->is_string()) return it->get<std::string>();
  return "error";
}

bool depth_ok(const std::string& line) {
  int depth = 0;
  bool in_string = false;
  bool escape = false;
  for (char c : line) {
    if (in_string) {
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxQmpDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace

QemuMachine::QemuMachine(SerialQueue& queue, const QemuLaunch& launch) : queue_(queue) {
  run_dir_ = make_run_dir();
  qmp_path_ = run_dir_ + "/qmp.sock";
  try {
    spawn(launch);
    connect_qmp(launch);
  } catch (...) {
    terminate();
    for (const auto& link : links_) ::unlink(link.c_str());
    ::rmdir(run_dir_.c_str());
    throw;
  }
  // QEMU has opened the agent pipes and is connected on QMP: the run folder has served
  // its purpose, and is gone now even if this process is killed later.
  ::unlink(qmp_path_.c_str());
  for (const auto& link : links_) ::unlink(link.c_str());
  ::rmdir(run_dir_.c_str());
  links_.clear();
  run_dir_.clear();
  qmp_thread_ = std::thread([this] { read_qmp(); });
}

QemuMachine::~QemuMachine() {
  terminate();
  if (qmp_fd_ >= 0) ::shutdown(qmp_fd_, SHUT_RDWR);
  if (qmp_thread_.joinable()) qmp_thread_.join();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  if (qmp_fd_ >= 0) ::close(qmp_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void QemuMachine::spawn(const QemuLaunch& launch) {
  std::vector<std::string> args = launch.args;
  for (const auto& [name, target] : launch.run_links) {
    const std::string link = run_dir_ + "/" + name;
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      throw LaunchError("the run folder " + link + ": " + std::strerror(errno));
    }
    links_.push_back(link);
  }
  for (auto& a : args) {
    for (std::size_t at; (at = a.find("{run}")) != std::string::npos;) a.replace(at, 5, run_dir_);
  }
  args.insert(args.begin(), launch.program);
  args.push_back("-qmp");
  args.push_back("unix:" + qmp_path_ + ",server=on,wait=off");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::vector<int> fds = launch.pass_fds;

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw LaunchError(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    throw LaunchError(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    // Move the passed descriptors above every target number first.
    int moved[64];
    const std::size_t count = fds.size() < 64 ? fds.size() : 64;
    for (std::size_t i = 0; i < count; ++i) moved[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 100);
    const int err_fd = ::fcntl(err_pipe[1], F_DUPFD_CLOEXEC, 100);
    const int null_hi = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 100);
    ::dup2(null_hi, 0);
    ::dup2(null_hi, 1);
    ::dup2(err_fd, 2);
    for (std::size_t i = 0; i < count; ++i) ::dup2(moved[i], passed_fd_number(i));
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  pid_ = pid;
  stderr_fd_ = err_pipe[0];
  pidfd_ = pidfd_open(pid);
  stderr_thread_ = std::thread([this] { read_stderr(); });
}

void QemuMachine::read_stderr() {
  std::string pending;
  char buf[4096];
  auto take_line = [this](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    logLine("qemu: " + line);
    std::lock_guard<std::mutex> guard(mutex_);
    last_line_ = std::move(line);
  };
  while (true) {
    const ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      take_line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    if (pending.size() > 65536) pending.erase(0, pending.size() - 65536);
  }
  take_line(pending);
  ::close(stderr_fd_);
}

std::string QemuMachine::last_stderr_line() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!last_line_.empty()) return last_line_;
  if (WIFSIGNALED(exit_status_)) {
    return "QEMU was ended by signal " + std::to_string(WTERMSIG(exit_status_));
  }
  return "QEMU ended with status " + std::to_string(WEXITSTATUS(exit_status_));
}

void QemuMachine::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (stderr_thread_.joinable() && std::this_thread::get_id() != stderr_thread_.get_id()) {
    stderr_thread_.join();
  }
  if (!run_dir_.empty()) {
    ::unlink(qmp_path_.c_str());
    for (const auto& link : links_) ::unlink(link.c_str());
    ::rmdir(run_dir_.c_str());
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    exited_ = true;
    exit_status_ = status;
  }
  exited_cv_.notify_all();
}

namespace {

// Tells the launch's `waiting` callback, every `progress_every`, how long QMP has been
// waited for.
class WaitProgress {
 public:
  explicit WaitProgress(const QemuLaunch& launch)
      : launch_(launch), start_(std::chrono::steady_clock::now()), next_(start_ + every()) {}
  void tick() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    while (next_ <= now) next_ += every();
    if (launch_.waiting) {
      launch_.waiting(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_));
    }
  }
  // How long a wait may block before the next report is due.
  std::chrono::milliseconds until_next() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

 private:
  std::chrono::milliseconds every() const {
    return std::max(launch_.progress_every, std::chrono::milliseconds(1));
  }
  const QemuLaunch& launch_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

void QemuMachine::connect_qmp(const QemuLaunch& launch) {
  const auto deadline = std::chrono::steady_clock::now() + launch.qmp_limit;
  WaitProgress progress(launch);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (qmp_path_.size() >= sizeof addr.sun_path) throw LaunchError("the QMP path is too long");
  std::memcpy(addr.sun_path, qmp_path_.data(), qmp_path_.size());
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw LaunchError(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      qmp_fd_ = fd;
      break;
    }
    ::close(fd);
    throw_if_stop_pending();
    progress.tick();
    pollfd p{pidfd_, POLLIN, 0};
    ::poll(&p, 1, 20);
    siginfo_t info{};
    // Ended, without reaping it yet (reap() does that and reads its stderr to the end).
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      reap();
      throw LaunchError(last_stderr_line());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      progress.tick();  // the last report says how long it was waited for
      throw LaunchError("QEMU did not open its QMP socket");
    }
  }
  // Greeting, then capabilities negotiation, read here before the reader thread runs,
  // within the same time limit, and given up for a stop signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
  const int sfd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } close_sfd{sfd};
  auto wait_readable = [&] {
    while (true) {
      throw_if_stop_pending();
      progress.tick();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        progress.tick();
        throw LaunchError("QEMU did not answer on its QMP socket");
      }
      pollfd p[2] = {{qmp_fd_, POLLIN, 0}, {sfd, POLLIN, 0}};
      const auto wait = std::min({left, progress.until_next(), std::chrono::milliseconds(1000)});
      const int n = ::poll(p, sfd >= 0 ? 2 : 1, static_cast<int>(wait.count()) + 1);
      if (n > 0 && p[0].revents != 0) return;
    }
  };
  std::string buffer;
  auto read_line = [&]() -> nlohmann::json {
    char buf[4096];
    while (true) {
      const std::size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!depth_ok(line)) throw LaunchError("QMP sent a reply nested too deeply");
        auto v = nlohmann::json::parse(line, nullptr, false);
        if (v.is_discarded()) throw LaunchError("QMP sent a line that is not JSON");
        if (v.contains("event")) continue;
        return v;
      }
      if (buffer.size() > kMaxQmpLine) throw LaunchError("QMP sent a line that is too long");
      wait_readable();
      const ssize_t n = ::read(qmp_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        reap();
        throw LaunchError(last_stderr_line());
      }
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  };
  read_line();
  const std::string caps = "{\"execute\":\"qmp_capabilities\"}\n";
  if (::send(qmp_fd_, caps.data(), caps.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(caps.size())) {
    throw LaunchError(std::string("QMP: ") + std::strerror(errno));
  }
  auto reply = read_line();
  if (reply.contains("error")) {
    throw LaunchError("QMP: " + error_text(reply));
  }
}

void QemuMachine::send_command(const std::string& name, ReplyHandler handler) {
  std::uint64_t id;
  bool gone;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    gone = exited_;
    id = next_id_++;
    if (!gone) pending_[id] = std::move(handler);
  }
  if (gone) {
    handler(nlohmann::json{{"error", {{"desc", "QEMU has ended"}}}});
    return;
  }
  const std::string line = jsonl::to_json(nlohmann::json{{"execute", name}, {"id", id}}) + "\n";
  std::lock_guard<std::mutex> guard(mutex_);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::send(qmp_fd_, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the reader sees the end and fails the pending replies
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void QemuMachine::read_qmp() {
  std::string buffer;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(qmp_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!depth_ok(line)) continue;
      auto v = nlohmann::json::parse(line, nullptr, false);
      if (!v.is_object()) continue;
      if (v.contains("event")) {
        queue_.post([this, v] { on_event(v); });
        continue;
      }
      if (!v.contains("id") || !v["id"].is_number_unsigned()) continue;
      ReplyHandler handler;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = pending_.find(v["id"].get<std::uint64_t>());
        if (it == pending_.end()) continue;
        handler = std::move(it->second);
        pending_.erase(it);
      }
      handler(v);
    }
  }
  reap();
  std::map<std::uint64_t, ReplyHandler> orphans;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    orphans.swap(pending_);
  }
  for (auto& [id, handler] : orphans) {
    handler(nlohmann::json{{"error", {{"desc", last_stderr_line()}}}});
  }
  queue_.post([this] { on_exit(); });
}

void QemuMachine::on_event(const nlohmann::json& event) {
  const std::string name = event.value("event", std::string());
  if (name == "SHUTDOWN") {
    const auto data = event.value("data", nlohmann::json::object());
    state_ = MachineState::Stopped;
    shut_down_ = true;
    if (data.value("guest", false) && !quitting_ && delegate_) delegate_->guest_did_stop();
  } else if (name == "STOP") {
    if (state_ == MachineState::Running) state_ = MachineState::Paused;
  } else if (name == "RESUME") {
    if (state_ == MachineState::Paused) state_ = MachineState::Running;
  }
}

void QemuMachine::on_exit() {
  state_ = MachineState::Stopped;
  if (quitting_) {
    if (stop_done_) {
      auto done = std::move(stop_done_);
      stop_done_ = nullptr;
      if (killed_) {
        done("QEMU did not end within 5 seconds of quit and was killed");
      } else {
        done(std::nullopt);
      }
    }
    return;
  }
  if (delegate_) delegate_->did_stop_with_error(last_stderr_line());
}

void QemuMachine::execute_async(const std::string& name, Completion done, MachineState on_success) {
  send_command(name, [this, done = std::move(done), on_success](const nlohmann::json& reply) {
    std::optional<std::string> error;
    if (reply.contains("error")) {
      error = error_text(reply);
    }
    queue_.post([this, done, error, on_success] {
      if (!error && !shut_down_) state_ = on_success;
      if (!error && on_success == MachineState::Running) started_ = true;
      done(error);
    });
  });
}

void QemuMachine::start(Completion done) {
  execute_async("cont", std::move(done), MachineState::Running);
}

void QemuMachine::pause(Completion done) {
  execute_async("stop", std::move(done), MachineState::Paused);
}

void QemuMachine::resume(Completion done) {
  execute_async("cont", std::move(done), MachineState::Running);
}

std::optional<std::string> QemuMachine::request_stop() {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  send_command("system_powerdown", [promise](const nlohmann::json& reply) {
    if (reply.contains("error")) {
      promise->set_value(error_text(reply));
    } else {
      promise->set_value(std::nullopt);
    }
  });
  if (future.wait_for(kQuitGrace) != std::future_status::ready) {
    return std::string("QEMU did not answer the power-down request");
  }
  return future.get();
}

void QemuMachine::stop(Completion done) {
  quitting_ = true;
  stop_done_ = std::move(done);
  send_command("quit", [](const nlohmann::json&) {});
  queue_.post_after(kQuitGrace, [this] {
    bool gone;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      gone = exited_;
    }
    if (!gone) {
      killed_ = true;
      kill_child(pidfd_, pid_);
    }
  });
}

bool QemuMachine::can_request_stop() const {
  return started_ && state_ == MachineState::Running;
}

bool QemuMachine::can_stop() const {
  return started_;
}

bool QemuMachine::can_pause() const {
  return started_ && state_ == MachineState::Running;
}

bool QemuMachine::can_resume() const {
  return started_ && state_ == MachineState::Paused;
}

bool QemuMachine::wait_exited(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(mutex_);
  return exited_cv_.wait_for(guard, limit, [this] { return exited_; });
}

void QemuMachine::terminate() {
  if (pid_ <= 0) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (exited_) return;
  }
  if (!qmp_thread_.joinable()) {
    // No reader yet (launch failed half-way): end and reap it here.
    kill_child(pidfd_, pid_);
    reap();
    return;
  }
  quitting_ = true;
  send_command("quit", [](const nlohmann::json&) {});
  if (wait_exited(kQuitGrace)) return;
  kill_child(pidfd_, pid_);
  wait_exited(std::chrono::hours(1));
}

}  // namespace vorn::vm::platform

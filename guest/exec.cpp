#include "guest/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "guest/cgroup.hpp"
#include "common/files/files.hpp"
#include "common/jsonl/text.hpp"
#include "guest/sys.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace vorn::guest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kOutputCap = 1048576;
constexpr std::size_t kReadBuffer = 32768;
constexpr std::string_view kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
constexpr std::string_view kOwnPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> own_user_name(const std::string& passwd) {
  const std::string text = read_text_or_empty(passwd);
  const auto euid = static_cast<std::uint32_t>(::geteuid());
  for (const auto line : lines_of(text)) {
    const auto f = split_fields(line, ':');
    if (f.size() < 7) continue;
    if (auto uid = jsonl::parse_int_opt<std::uint32_t>(f[2]); uid && *uid == euid)
      return std::string(f[0]);
  }
  return std::nullopt;
}

// Child side helpers: only async-signal-safe calls from here on.
[[noreturn]] void child_fail(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void child_move(int from, int to, int report) {
  if (from == to) {
    const int flags = ::fcntl(from, F_GETFD);
    if (flags < 0 || ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) < 0) child_fail(report, errno);
    return;
  }
  if (::dup2(from, to) < 0) child_fail(report, errno);
}

[[noreturn]] void child_main(const BuiltCommand& cmd, char* const* argv, char* const* envp,
                             int null_fd, int out_fd, int err_fd, int report) {
  child_move(null_fd, 0, report);
  child_move(out_fd, 1, report);
  child_move(err_fd, 2, report);
  if (::setpgid(0, 0) != 0) child_fail(report, errno);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  ::sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) child_fail(report, errno);

  if (cmd.procs_fd >= 0) {
    const ssize_t n = ::write(cmd.procs_fd, "0", 1);
    if (n != 1) child_fail(report, n < 0 ? errno : EIO);
  }
  const int oom = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (oom >= 0) {
    (void)!::write(oom, "500", 3);
    ::close(oom);
  }
  struct rlimit none {
    0, 0
  };
  if (::setrlimit(RLIMIT_CORE, &none) != 0) child_fail(report, errno);
  if (cmd.drop) {
    struct rlimit procs {
      static_cast<rlim_t>(cmd.max_procs), static_cast<rlim_t>(cmd.max_procs)
    };
    if (::setrlimit(RLIMIT_NPROC, &procs) != 0) child_fail(report, errno);
    // Raw calls: this process has one thread, and the library wrappers would try to
    // reach the parent's other threads.
    const gid_t groups[1] = {cmd.gid};
    if (::syscall(SYS_setgroups, 1, groups) != 0) child_fail(report, errno);
    if (::syscall(SYS_setresgid, cmd.gid, cmd.gid, cmd.gid) != 0) child_fail(report, errno);
    if (::syscall(SYS_setresuid, cmd.uid, cmd.uid, cmd.uid) != 0) child_fail(report, errno);
    if (::syscall(SYS_setresuid, 0, 0, 0) == 0) child_fail(report, EPERM);
    uid_t r = 0, e = 0, s = 0;
    if (::syscall(SYS_getresuid, &r, &e, &s) != 0 || r != cmd.uid || e != cmd.uid)
      child_fail(report, EPERM);
  }
  if (::chdir(cmd.cwd.c_str()) != 0) child_fail(report, errno);
  // Nothing of the agent's own beyond the three standard streams reaches the shell.
  (void)::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(cmd.program.c_str(), argv, envp);
  child_fail(report, errno);
}

bool send_out(EventQueue& events, const std::string& id, std::string_view stream,
              const std::string& text, bool final) {
  Json e;
  e["event"] = "out";
  e["id"] = id;
  e["stream"] = std::string(stream);
  e["data"] = text;
  if (final) e["truncated"] = true;
  return events.send_event(e);
}

void kill_running(RunningCommand& rc, bool timeout) {
  std::lock_guard lock(rc.mutex);
  if (rc.exited && (!rc.group || group_is_empty(*rc.group))) return;
  (timeout ? rc.timed_out : rc.killed) = true;
  if (rc.group) kill_group(*rc.group);
  if (!rc.exited) ::kill(-rc.pid, SIGKILL);
}

struct Stream {
  std::string_view name;
  Fd fd;
  jsonl::Utf8Stream utf8;
};

struct CommandWork {
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<CommandTable> table;
  std::shared_ptr<InFlight> in_flight;
  std::string id;
  Clock::time_point start;
  std::chrono::nanoseconds timeout;
  std::shared_ptr<RunningCommand> rc;
  Fd out, err;
};

void run_command(CommandWork& w) {
  const pid_t pid = w.rc->pid;
  const auto deadline = w.start + w.timeout;
  Stream streams[2] = {{"stdout", std::move(w.out), {}}, {"stderr", std::move(w.err), {}}};
  std::vector<char> buf(kReadBuffer);
  std::uint64_t taken = 0;
  bool truncated = false;
  bool ended = false;
  Clock::time_point ended_at{};
  std::uint64_t ms = 0;
  int status = 255 << 8;

  for (;;) {
    if (!ended) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      const bool has_ended = r == 0 ? info.si_pid == pid : errno != EINTR;
      if (has_ended) {
        std::lock_guard lock(w.rc->mutex);
        if (w.rc->group) kill_group(*w.rc->group);
        ::kill(-pid, SIGKILL);
        w.rc->exited = true;
        ended_at = Clock::now();
        ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<milliseconds>(ended_at - w.start).count());
        int st = 0;
        pid_t got;
        while ((got = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
        }
        status = got == pid ? st : 255 << 8;
        ended = true;
      }
    }
    int open = 0;
    for (auto& s : streams) open += s.fd ? 1 : 0;
    milliseconds wait{};
    const auto now = Clock::now();
    if (!ended) {
      if (now >= deadline) kill_running(*w.rc, true);
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
      wait = std::clamp(left, milliseconds(1), milliseconds(100));
      if (open == 0) {
        std::this_thread::sleep_for(std::min(wait, milliseconds(10)));
        continue;
      }
    } else {
      if (open == 0 || now - ended_at >= milliseconds(500)) break;
      wait = milliseconds(50);
    }
    pollfd fds[2];
    int which[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].fd) continue;
      fds[n] = {streams[i].fd.get(), POLLIN, 0};
      which[n++] = i;
    }
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      Stream& s = streams[which[k]];
      const ssize_t got = ::read(s.fd.get(), buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        s.fd.reset();
        continue;
      }
      if (truncated) continue;
      const auto count = static_cast<std::uint64_t>(got);
      if (taken + count <= kOutputCap) {
        taken += count;
        const std::string text = s.utf8.decode(std::string_view(buf.data(), count));
        if (!text.empty() && !send_out(*w.events, w.id, s.name, text, false)) truncated = true;
      } else {
        const std::uint64_t fit = kOutputCap - taken;
        taken = kOutputCap;
        const std::string text = s.utf8.decode(std::string_view(buf.data(), fit));
        s.utf8.drop_pending();
        send_out(*w.events, w.id, s.name, text, true);
        truncated = true;
      }
    }
  }
  for (auto& s : streams) s.fd.reset();
  for (auto& s : streams) {
    if (!s.utf8.has_pending()) continue;
    s.utf8.drop_pending();
    if (!truncated && !send_out(*w.events, w.id, s.name, "\xEF\xBF\xBD", false)) truncated = true;
  }
  if (w.rc->group) {
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (!group_is_empty(*w.rc->group) && Clock::now() < until) {
      kill_group(*w.rc->group);
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  const ExitCode code = exit_code_of(status);
  Json e;
  e["event"] = "exit";
  e["id"] = w.id;
  e["code"] = code.code;
  e["ms"] = ms;
  if (code.signal) e["signal"] = *code.signal;
  {
    std::lock_guard lock(w.rc->mutex);
    if (w.rc->timed_out) e["timed_out"] = true;
    if (w.rc->killed) e["killed"] = true;
  }
  if (truncated) e["truncated"] = true;
  {
    std::lock_guard lock(w.table->mutex);
    auto it = w.table->commands.find(w.id);
    if (it != w.table->commands.end() && it->second == w.rc) w.table->commands.erase(it);
  }
  w.rc.reset();  // normally the last holder: the group goes now
  w.events->send_event(e);
}

void send_exec_error(EventQueue& events, const std::string& id, const std::string& message,
                     bool busy = false, bool exclusive = false) {
  Json e;
  e["event"] = "error";
  e["id"] = id;
  e["op"] = "exec";
  e["message"] = message;
  if (busy) e["busy"] = true;
  if (exclusive) e["exclusive"] = true;
  events.send_event(e);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

RunningCommand::~RunningCommand() {
  if (group) remove_group(*group);
}

ExitCode exit_code_of(int status) {
  const int n = status & 0x7F;
  if (n == 0) return {(status >> 8) & 0xFF, std::nullopt};
  if (n >= 1 && n <= 126) return {128 + n, n};
  return {255, std::nullopt};
}

Checked<BuiltCommand> build_command(const AgentState& state, const ExecRequest& req,
                                    const std::string& cwd, int procs_fd,
                                    const std::string& passwd) {
  if (const auto* r = std::get_if<IdentityRefused>(&state.identity)) return Refusal{r->text};
  BuiltCommand cmd;
  cmd.program = state.shell;
  cmd.args.push_back(state.shell);
  if (file_name(state.shell) == "bash") {
    cmd.args.emplace_back("--noprofile");
    cmd.args.emplace_back("--norc");
  }
  cmd.args.emplace_back("-c");
  cmd.args.push_back(req.cmd);

  std::vector<std::pair<std::string, std::string>> env;
  const auto set = [&](const std::string& name, const std::string& value) {
    for (auto& [n, v] : env)
      if (n == name) {
        v = value;
        return;
      }
    env.emplace_back(name, value);
  };
  set("HOME", state.area.work);
  set("SHELL", state.shell);
  set("LANG", "C.UTF-8");
  if (const auto* u = std::get_if<IdentityUser>(&state.identity)) {
    set("USER", u->name);
    set("LOGNAME", u->name);
    set("PATH", std::string(kUserPath));
    cmd.drop = true;
    cmd.uid = u->uid;
    cmd.gid = u->gid;
    cmd.max_procs = state.max_procs;
  } else {
    if (auto name = own_user_name(passwd)) {
      set("USER", *name);
      set("LOGNAME", *name);
    }
    set("PATH", std::string(kOwnPath));
  }
  for (const auto& [n, v] : req.env) set(n, v);
  for (const auto& [n, v] : env) cmd.env.push_back(n + "=" + v);
  cmd.procs_fd = procs_fd;
  if (cwd.find('\0') != std::string::npos) return Refusal{"the folder has a NUL character"};
  cmd.cwd = cwd;
  return cmd;
}

std::variant<StartedProcess, int> start_process(const BuiltCommand& cmd) {
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return errno;
  int out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return errno;
  Fd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return errno;
  Fd err_r(err[0]), err_w(err[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  Fd report_r(report[0]), report_w(report[1]);

  std::vector<char*> argv, envp;
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0)
    child_main(cmd, argv.data(), envp.data(), null.get(), out_w.get(), err_w.get(), report_w.get());
  report_w.reset();
  out_w.reset();
  err_w.reset();
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report_r.get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return child_err;
  }
  StartedProcess p;
  p.pid = pid;
  p.out = std::move(out_r);
  p.err = std::move(err_r);
  return p;
}

void start_command(Dispatcher& d, ExecRequest req) {
  const AgentState& state = *d.state;
  if (const auto* r = std::get_if<IdentityRefused>(&state.identity))
    return send_exec_error(*d.events, req.id, r->text);
  std::optional<std::string> failure;
  bool busy = false, busy_exclusive = false;
  std::shared_ptr<RunningCommand> rc;
  Fd out, err;
  Clock::time_point start;
  {
    std::lock_guard lock(d.commands->mutex);
    auto& table = d.commands->commands;
    const bool any_exclusive = std::any_of(table.begin(), table.end(),
                                           [](const auto& kv) { return kv.second->exclusive; });
    if (table.count(req.id)) {
      failure = "a command with id " + req.id + " is running";
    } else if (any_exclusive) {
      failure = "busy: a command with secrets is running; a command with secrets runs alone";
      busy = true;
      busy_exclusive = req.exclusive;
    } else if (req.exclusive && !table.empty()) {
      failure = "busy: another command is running; a command with secrets runs alone";
      busy = busy_exclusive = true;
    }
    std::string cwd;
    if (!failure) {
      PathResult folder;
      if (req.cwd) {
        folder = resolve_folder(state.area, *req.cwd);
      } else if (is_folder(state.area.work)) {
        folder = PathResult::path(state.area.work);
      } else {
        folder = resolve_folder(state.area, "~");
      }
      if (folder.ok) {
        cwd = folder.value;
      } else {
        failure = folder.value;
      }
    }
    std::optional<CommandGroup> group;
    if (!failure && state.cgroups) {
      auto made = make_command_group(*state.cgroups);
      if (auto* e = std::get_if<int>(&made)) {
        failure = "cannot make a cgroup for the command: " + files::os_error_text(*e);
      } else {
        group = std::move(std::get<CommandGroup>(made));
      }
    }
    if (!failure) {
      auto built = build_command(state, req, cwd, group ? group->procs.get() : -1);
      if (auto* e = std::get_if<Refusal>(&built)) {
        failure = e->message;
      } else {
        start = Clock::now();
        auto started = start_process(std::get<BuiltCommand>(built));
        if (group) group->procs.reset();
        if (auto* e = std::get_if<int>(&started)) {
          failure = "cannot start the command: " + files::os_error_text(*e);
        } else {
          auto& p = std::get<StartedProcess>(started);
          rc = std::make_shared<RunningCommand>();
          rc->pid = p.pid;
          rc->exclusive = req.exclusive;
          if (group) rc->group = group->path;
          group.reset();
          out = std::move(p.out);
          err = std::move(p.err);
          table[req.id] = rc;
        }
      }
    }
    if (failure && group) {
      group->procs.reset();
      remove_group(group->path);
    }
  }
  if (failure) return send_exec_error(*d.events, req.id, *failure, busy, busy_exclusive);

  auto work = std::make_shared<CommandWork>();
  work->events = d.events;
  work->table = d.commands;
  work->in_flight = d.in_flight;
  work->id = req.id;
  work->start = start;
  work->timeout = req.timeout;
  work->rc = rc;
  work->out = std::move(out);
  work->err = std::move(err);
  d.in_flight->fetch_add(1);
  const bool started = spawn_thread(kThreadStack, [work] {
    run_command(*work);
    work->in_flight->fetch_sub(1);
  });
  if (started) return;
  kill_running(*rc, false);
  int st = 0;
  while (::waitpid(rc->pid, &st, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(d.commands->mutex);
    d.commands->commands.erase(req.id);
  }
  work.reset();
  rc.reset();
  d.in_flight->fetch_sub(1);
  send_exec_error(*d.events, req.id, "no thread for the command: it was killed");
}

void kill_command(Dispatcher& d, const std::string& id) {
  std::shared_ptr<RunningCommand> rc;
  {
    std::lock_guard lock(d.commands->mutex);
    auto it = d.commands->commands.find(id);
    if (it != d.commands->commands.end()) rc = it->second;
  }
  if (!rc) {
    d.events->send_error(id, "kill", "no running command with id " + jsonl::quoted(id));
    return;
  }
  kill_running(*rc, false);
}

}  // namespace vorn::guest

// The menu's jobs: a background job started on a Working screen and its lines and end
// applied, the running job stopped, and a command that needs the terminal run outside the
// menu.

#include "manager/console.hpp"
#include "manager/tui/app/loop_parts.hpp"
#include "manager/tui/job/job.hpp"
#include "manager/tui/term/cell.hpp"
#include "manager/update.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace vorn::ai::tui::app {

namespace {

// The executable of terminal commands, or nothing when it cannot be found.
std::optional<std::filesystem::path> command_executable(const Seams& seams) {
  if (!seams.executable.empty()) return seams.executable;
  auto exe = update::current_exe();
  if (!exe) return std::nullopt;
  return *exe;
}

// Spawns `exe` with `args` on the terminal; its standard output goes to `out_fd` when that
// is not -1. Returns the child's pid or -1.
pid_t spawn(const std::filesystem::path& exe, const std::vector<std::string>& args, int out_fd) {
  const pid_t pid = job::spawn_child(exe, args, job::ChildStreams{-1, out_fd, -1});
  return pid > 0 ? pid : -1;
}

// The child's exit code: 130 when a signal ended it, 1 when waiting fails.
int wait_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFSIGNALED(status)) return 130;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// What `exe --version` prints, trimmed; empty when it cannot run.
std::string version_line(const std::filesystem::path& exe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(exe, {"--version"}, fds[1]);
  ::close(fds[1]);
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 65536) out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (pid < 0 || wait_code(pid) != 0) return {};
  std::string text;
  for (std::size_t pos = 0; pos < out.size();) term::append_utf8(text, term::next_code_point(out, pos));
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void print_ignoring_errors(std::string_view text) {
  try {
    cli::print_flush(text);
  } catch (...) {
    // Nothing to be done: the menu comes back either way.
  }
}

}  // namespace

WorkingScreen* topmost_working(App& app) {
  for (auto it = app.screens.rbegin(); it != app.screens.rend(); ++it)
    if (auto* w = std::get_if<WorkingScreen>(&*it)) return w;
  return nullptr;
}

void cancel_job(App& app) {
  if (WorkingScreen* w = topmost_working(app)) w->cancelled = true;
  job::interrupt(app.job_pidfd);
}

bool start_job(App& app, Seams& seams, Receiver& receiver, std::string title, job::JobAfter after,
               const std::vector<std::string>& args, bool from_install_form) {
  // The model that is this container's main process is left to Docker: stopping it would
  // end the container.
  if (app.data && app.data->container_main && !args.empty()) {
    const std::string& word = args[0];
    bool refused = word == "stop" || word == "start" || word == "install" || word == "uninstall";
    if (word == "remove" && args.size() > 1 && app.service) {
      const auto model = app.service->find("model");
      refused = model != app.service->end() && model->is_string() && model->get<std::string>() == args[1];
    }
    if (refused) {
      set_status(app, "The model is the container's main process: restart or stop it with Docker.", true,
                 seams.clock.now());
      return false;
    }
  }
  const std::optional<std::filesystem::path> exe = command_executable(seams);
  if (!exe) {
    set_status(app, "cannot run vorn-ai: its executable cannot be found", true, seams.clock.now());
    return false;
  }
  auto child = job::start(*exe, args, receiver.sender());
  if (!child) {
    set_status(app, child.failure().message, true, seams.clock.now());
    return false;
  }
  if (app.job_pidfd >= 0) ::close(app.job_pidfd);
  app.job_running = true;
  app.job_pidfd = child->pidfd;
  WorkingScreen working;
  working.title = std::move(title);
  working.started = seams.clock.now();
  working.after = std::move(after);
  working.from_install_form = from_install_form;
  app.screens.emplace_back(std::move(working));
  return true;
}

void apply_job(App& app, Seams& seams, Receiver& receiver, job::JobEvent&& event) {
  WorkingScreen* working = topmost_working(app);
  if (auto* line = std::get_if<job::Line>(&event)) {
    if (working) job::apply_line(*working, std::move(line->text));
    return;
  }
  // The waiter has reaped the child: from here on its pid may name another process, so
  // the pidfd goes and no key signals anything any more.
  app.job_running = false;
  if (app.job_pidfd >= 0) ::close(app.job_pidfd);
  app.job_pidfd = -1;
  if (!working) {
    start_loading(app, seams, receiver);
    return;
  }
  working->done = true;
  working->code = std::get<job::Exited>(event).code;
  const job::JobAfter after = working->after;
  const bool cancelled = working->cancelled;
  const int code = working->code;
  start_loading(app, seams, receiver);
  const MonoTime now = seams.clock.now();
  if (code != 0) {
    if (cancelled) set_status(app, job::kCancelledStatus, false, now);
    return;
  }
  using Kind = job::JobAfter::Kind;
  switch (after.kind) {
    case Kind::Installed:
    case Kind::Started:
      app.screens.resize(std::min<std::size_t>(app.screens.size(), 1));
      open_model(app, after.model, after.format);
      break;
    case Kind::Removed:
      app.screens.resize(std::min<std::size_t>(app.screens.size(), 1));
      break;
    case Kind::Restarted:
    case Kind::Stopped:
    case Kind::NodeAgent:
      app.screens.pop_back();
      break;
  }
  set_status(app, job::success_status(after), false, now);
}

void end_running_job(App& app) {
  if (!app.job_running || app.job_pidfd < 0) return;
  cancel_job(app);
  pollfd ended{app.job_pidfd, POLLIN, 0};
  int ready = 0;
  const auto until = std::chrono::steady_clock::now() + kJobStopWait;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    ready = ::poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    (void)::syscall(SYS_pidfd_send_signal, app.job_pidfd, SIGKILL, nullptr, 0);
    ended.revents = 0;
    (void)::poll(&ended, 1, 5000);
  }
}

void run_terminal_command(App& app, Seams& seams, Receiver& receiver, term::Surface& surface,
                          const TerminalCommand& command) {
  seams.terminal.suspend();
  print_ignoring_errors("\n" + command.title + "\n\n");
  const std::optional<std::filesystem::path> exe = command_executable(seams);
  int code = 1;
  if (exe) {
    const pid_t pid = spawn(*exe, command.arguments, -1);
    if (pid > 0) code = wait_code(pid);
  }
  print_ignoring_errors("\nPress Enter to return to the menu… ");
  std::string ignored;
  (void)cli::read_line(ignored);
  seams.terminal.resume();
  surface.invalidate();

  if (code != 0) {
    std::string words;
    for (const std::string& a : command.arguments) words += (words.empty() ? "" : " ") + a;
    set_status(app, "`vorn-ai " + words + "` ended with code " + std::to_string(code), true,
               seams.clock.now());
    start_loading(app, seams, receiver);
    return;
  }
  switch (command.kind) {
    case TerminalCommand::Kind::Plain:
      start_loading(app, seams, receiver);
      break;
    case TerminalCommand::Kind::Uninstall:
      app.quit = true;
      app.exit_note = "Vorn AI is removed.";
      break;
    case TerminalCommand::Kind::Update: {
      const std::string line = exe ? version_line(*exe) : std::string();
      if (!line.empty() && line != std::string("vorn-ai ") + update::kVersion) {
        app.quit = true;
        app.updated = true;
      } else {
        start_loading(app, seams, receiver);
      }
      break;
    }
  }
}

}  // namespace vorn::ai::tui::app

#include "manager/tui/app/loop.hpp"

#include "manager/console.hpp"
#include "manager/service/engines.hpp"
#include "manager/tui/draw/draw.hpp"
#include "manager/tui/job/job.hpp"
#include "manager/tui/term/cell.hpp"
#include "manager/tui/term/restore.hpp"
#include "manager/update.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace vorn::ai::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;

constexpr std::chrono::milliseconds kPollTime{100};

bool is_char(const KeyEvent& key, char32_t c) {
  return key.code == KeyCode::Char && key.ch == c;
}

// List navigation shared by every list: Up/k, Down/j, Home, End. True when the key was one.
bool move_selection(std::size_t& selection, std::size_t n, const KeyEvent& key) {
  if (key.code == KeyCode::Up || is_char(key, 'k')) {
    if (selection > 0) --selection;
  } else if (key.code == KeyCode::Down || is_char(key, 'j')) {
    if (selection + 1 < n) ++selection;
  } else if (key.code == KeyCode::Home) {
    selection = 0;
  } else if (key.code == KeyCode::End) {
    selection = n > 0 ? n - 1 : 0;
  } else {
    return false;
  }
  return true;
}

bool is_back(const KeyEvent& key) {
  return key.code == KeyCode::Backspace || key.code == KeyCode::Left || key.code == KeyCode::Esc;
}
bool is_activate(const KeyEvent& key) {
  return key.code == KeyCode::Enter || key.code == KeyCode::Right;
}

void confirm(App& app, std::string title, std::string text, std::string button, bool danger,
             ConfirmAction::Kind kind, bool on = false) {
  ConfirmAction action;
  action.kind = kind;
  action.on = on;
  app.dialog = ConfirmDialog{std::move(title), std::move(text), std::move(button), danger, action};
}

std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : between) + p;
  return out;
}

void activate_home_entry(App& app, const HomeEntry& entry) {
  using Kind = HomeEntry::Kind;
  switch (entry.kind) {
    case Kind::InstallReady: {
      std::size_t first = 0;
      if (app.data) {
        const auto& models = app.data->models;
        const auto it = std::find_if(models.begin(), models.end(),
                                     [](const data::ModelRow& m) { return m.fits; });
        if (it != models.end()) first = static_cast<std::size_t>(it - models.begin());
      }
      app.screens.emplace_back(std::in_place_type<ReadyModelsScreen>, first);
      break;
    }
    case Kind::Driver:
      confirm(app, "Install the NVIDIA driver",
              "`vorn-ai driver` runs in this terminal: it says what it installs and why, shows the "
              "commands and asks first. sudo may ask for your password; a reboot may be needed "
              "after.",
              "Continue", false, ConfirmAction::Kind::Driver);
      break;
    case Kind::Ecc: {
      const std::vector<ecc::GpuEcc>& gpus = app.data->ecc;
      if (entry.pending_off) {
        std::vector<std::reference_wrapper<const ecc::GpuEcc>> pending;
        for (const ecc::GpuEcc& g : gpus)
          if (g.current == ecc::EccMode::On && g.pending == ecc::EccMode::Off) pending.emplace_back(g);
        confirm(app, "Turn ECC back on",
                ecc::gpu_list_text(pending) +
                    ": ECC is off from the next reboot. `vorn-ai ecc on` runs in this terminal and "
                    "keeps it on instead (sudo may ask for your password).",
                "Keep ECC on", false, ConfirmAction::Kind::Ecc, true);
      } else {
        confirm(app, "Turn ECC off for more GPU memory?",
                joined(ecc::off_explanation(ecc::gddr_with_ecc_on(gpus)), " ") +
                    " `vorn-ai ecc off` runs in this terminal: it shows the command and asks "
                    "again (sudo may ask for your password).",
                "Continue", true, ConfirmAction::Kind::Ecc, false);
      }
      break;
    }
    case Kind::Update:
      confirm(app, "Update vorn-ai",
              "`vorn-ai update` runs in this terminal: a newer vorn-ai and the engines of your "
              "models, from the site. The menu then starts again.",
              "Update", false, ConfirmAction::Kind::Update);
      break;
    case Kind::Remove:
      confirm(app, "Remove Vorn AI?",
              "Everything vorn-ai installed is removed: the models' files, the engines, the "
              "settings and this program. A running model stops.",
              "Remove everything", true, ConfirmAction::Kind::Uninstall);
      break;
    case Kind::Quit:
      app.quit = true;
      break;
    case Kind::Model:
    case Kind::ServersTogether:
      // Their screens are drawn by later parts of the menu.
      break;
  }
}

void home_key(App& app, Seams& seams, Receiver& receiver, HomeScreen& screen, const KeyEvent& key) {
  const std::vector<HomeEntry> entries = home_entries(app);
  if (move_selection(screen.selection, entries.size(), key)) return;
  if (is_activate(key)) {
    if (screen.selection < entries.size()) activate_home_entry(app, entries[screen.selection]);
  } else if (is_char(key, 'r')) {
    start_loading(app, seams, receiver);
    set_status(app, "Checking this machine and the site again…", false, seams.clock.now());
  } else if (is_char(key, 'q') || key.code == KeyCode::Esc) {
    app.quit = true;
  }
}

void ready_models_key(App& app, ReadyModelsScreen& screen, const KeyEvent& key) {
  const std::size_t n = app.data ? app.data->models.size() : 0;
  if (move_selection(screen.selection, n, key)) return;
  if (is_back(key)) {
    app.screens.pop_back();
  } else if (is_activate(key) && app.data && screen.selection < n) {
    const data::ModelRow& m = app.data->models[screen.selection];
    const auto& f = m.formats;
    auto it = std::find_if(f.begin(), f.end(),
                           [](const data::FormatRow& r) { return r.recommended && r.fits; });
    if (it == f.end())
      it = std::find_if(f.begin(), f.end(),
                        [](const data::FormatRow& r) { return r.fits || r.installed; });
    const std::size_t first = it == f.end() ? 0 : static_cast<std::size_t>(it - f.begin());
    app.screens.emplace_back(std::in_place_type<FormatsScreen>, FormatsScreen{m.id, first});  // invalidates `screen`
  }
}

void formats_key(App& app, Seams& seams, FormatsScreen& screen, const KeyEvent& key) {
  const data::ModelRow* model = nullptr;
  if (app.data)
    for (const data::ModelRow& m : app.data->models)
      if (m.id == screen.model_id) model = &m;
  const std::size_t n = model ? model->formats.size() : 0;
  if (move_selection(screen.selection, n, key)) return;
  if (is_back(key)) {
    app.screens.pop_back();
  } else if (is_activate(key) && screen.selection < n) {
    const data::FormatRow& f = model->formats[screen.selection];
    if (!f.installed && !f.fits)
      set_status(app, f.id + " does not fit: " + f.reason, true, seams.clock.now());
    // Installing and opening an installed format lead to screens drawn by later parts.
  }
}

// The Working screen nearest the top of the stack, or none.
WorkingScreen* topmost_working(App& app) {
  for (auto it = app.screens.rbegin(); it != app.screens.rend(); ++it)
    if (auto* w = std::get_if<WorkingScreen>(&*it)) return w;
  return nullptr;
}

// Stops the running job as Control-C at its own terminal would, and marks its screen.
void cancel_job(App& app) {
  if (WorkingScreen* w = topmost_working(app)) w->cancelled = true;
  job::interrupt(app.job_pidfd);
}

// Esc or "c" stops the running job; once it has ended, Esc, Enter, Backspace or "q" leave.
void working_key(App& app, Seams& seams, Receiver& receiver, const WorkingScreen& screen,
                 const KeyEvent& key) {
  if (screen.done) {
    if (key.code == KeyCode::Esc || key.code == KeyCode::Enter ||
        key.code == KeyCode::Backspace || is_char(key, 'q')) {
      app.screens.pop_back();
      start_loading(app, seams, receiver);
    }
  } else if (app.job_running && (key.code == KeyCode::Esc || is_char(key, 'c'))) {
    cancel_job(app);
  }
}

void dialog_key(App& app, const KeyEvent& key, MonoTime now) {
  Dialog& dialog = *app.dialog;
  const bool close = is_char(key, 'q') || key.code == KeyCode::Esc;
  if (auto* d = std::get_if<LayoutsDialog>(&dialog)) {
    if (move_selection(d->selection, d->rows.size(), key)) return;
    if (close) {
      app.dialog.reset();
    } else if (key.code == KeyCode::Enter && d->selection < d->rows.size()) {
      const auto [layout, reason] = d->rows[d->selection];
      if (!reason.empty()) {
        set_status(app, layout + ": " + reason, true, now);
      } else {
        app.dialog.reset();
        set_status(app, "GPU layout " + layout + ": the next start takes it.", false, now);
      }
    }
    return;
  }
  if (auto* p = std::get_if<PickDialog>(&dialog)) {
    if (move_selection(p->selection, p->rows.size(), key)) return;
    if (close || key.code == KeyCode::Enter) app.dialog.reset();
    return;
  }
  const ConfirmDialog c = std::get<ConfirmDialog>(dialog);
  if (is_char(key, 'y') || key.code == KeyCode::Enter) {
    app.dialog.reset();
    using Kind = ConfirmAction::Kind;
    switch (c.action.kind) {
      case Kind::Driver:
        app.terminal_command = TerminalCommand{
            "vorn-ai driver: the NVIDIA driver this machine needs", {"driver"}, TerminalCommand::Kind::Plain};
        break;
      case Kind::Ecc: {
        const std::string word = c.action.on ? "on" : "off";
        app.terminal_command =
            TerminalCommand{"vorn-ai ecc " + word + ": ECC of the GPU memory, from the next reboot",
                            {"ecc", word}, TerminalCommand::Kind::Plain};
        break;
      }
      case Kind::Update:
        app.terminal_command = TerminalCommand{"vorn-ai update", {"update"}, TerminalCommand::Kind::Update};
        break;
      case Kind::Uninstall:
        app.terminal_command =
            TerminalCommand{"vorn-ai uninstall", {"uninstall", "--yes"}, TerminalCommand::Kind::Uninstall};
        break;
      default:
        break;  // background jobs and cluster actions come with their screens
    }
  } else if (is_char(key, 'n') || close) {
    app.dialog.reset();
  }
}

// The executable of terminal commands, or nothing when it cannot be found.
std::optional<std::filesystem::path> command_executable(const Seams& seams) {
  if (!seams.executable.empty()) return seams.executable;
  auto exe = update::current_exe();
  if (!exe) return std::nullopt;
  return *exe;
}

// Spawns `exe` with `args`; its standard output goes to `out_fd` when that is not -1.
// Returns the child's pid or -1.
pid_t spawn(const std::filesystem::path& exe, const std::vector<std::string>& args, int out_fd) {
  std::vector<std::string> words{exe.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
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

std::string clipboard_request(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "\x1b]52;c;";
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  const std::size_t rest = text.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '\x07';
  return out;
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

void apply(App& app, UiMessage&& message, MonoTime now) {
  if (auto* loaded = std::get_if<Loaded>(&message)) {
    app.loading = false;
    app.last_status_check = now;
    app.service = loaded->data.service;
    app.data = std::move(loaded->data);
  } else if (auto* status = std::get_if<ServiceStatus>(&message)) {
    app.status_loading = false;
    // Before the first load there is nothing to show it with; the load brings its own.
    if (!app.data) return;
    app.data->container_main = status->status && service::is_container_main(*status->status);
    app.service = std::move(status->status);
  }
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
    case Kind::Removed:
      // Back to Home; the model's own screen follows a start once it is drawn.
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

void periodic_work(App& app, Seams& seams, Receiver& receiver) {
  const MonoTime now = seams.clock.now();
  if (seams.service_status && app.data && !app.loading && !app.status_loading &&
      now - app.last_status_check >= kStatusInterval) {
    app.status_loading = true;
    app.last_status_check = now;
    seams.service_status(receiver.sender());
  }
}

void start_loading(App& app, Seams& seams, Receiver& receiver) {
  if (app.loading) return;
  app.loading = true;
  seams.load(receiver.sender());
}

void dispatch_key(App& app, Seams& seams, Receiver& receiver, const KeyEvent& key) {
  if (is_char(key, 'c') && (key.modifiers & term::kControl)) {
    // Control-C stops a running job (as at its own terminal); without one, it quits.
    if (app.job_running) cancel_job(app);
    else app.quit = true;
    return;
  }
  if (app.dialog) {
    dialog_key(app, key, seams.clock.now());
    return;
  }
  if (app.screens.empty()) {
    app.quit = true;
    return;
  }
  Screen& top = app.screens.back();
  if (auto* s = std::get_if<HomeScreen>(&top)) home_key(app, seams, receiver, *s, key);
  else if (auto* s = std::get_if<ReadyModelsScreen>(&top)) ready_models_key(app, *s, key);
  else if (auto* s = std::get_if<FormatsScreen>(&top)) formats_key(app, seams, *s, key);
  else if (auto* s = std::get_if<WorkingScreen>(&top)) working_key(app, seams, receiver, *s, key);
}

LoopEnd event_loop(App& app, Seams& seams, Receiver& receiver) {
  term::Surface surface(seams.terminal);
  app.screens.emplace_back(std::in_place_type<HomeScreen>);
  start_loading(app, seams, receiver);
  for (;;) {
    draw::draw(surface.begin_frame(), app, seams.clock.now());
    surface.end_frame();

    const term::Input input = seams.terminal.poll(kPollTime);
    if (const int sig = term::stop_signal()) return {sig, false};
    if (input.kind == term::Input::Kind::Ended) return {0, true};
    if (input.kind == term::Input::Kind::Key) dispatch_key(app, seams, receiver, input.key);

    while (auto message = receiver.try_receive()) {
      if (auto* j = std::get_if<Job>(&*message)) apply_job(app, seams, receiver, std::move(j->event));
      else apply(app, std::move(*message), seams.clock.now());
    }
    periodic_work(app, seams, receiver);

    if (app.status && seams.clock.now() > app.status->until) app.status.reset();

    if (app.copy_text) {
      const std::string request = clipboard_request(*app.copy_text);
      app.copy_text.reset();
      try {
        seams.terminal.write(request);
      } catch (const term::TermError&) {
        // A terminal that cannot take the request simply keeps its clipboard.
      }
    }
    if (app.terminal_command) {
      const TerminalCommand command = std::move(*app.terminal_command);
      app.terminal_command.reset();
      run_terminal_command(app, seams, receiver, surface, command);
    }
    if (app.quit) return {};
  }
}

}  // namespace vorn::ai::tui::app

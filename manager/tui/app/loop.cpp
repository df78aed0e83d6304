#include "manager/tui/app/loop.hpp"

#include "manager/console.hpp"
#include "manager/home.hpp"
#include "manager/settings.hpp"
#include "manager/service/engines.hpp"
#include "manager/tui/app/cluster_keys.hpp"
#include "manager/tui/app/key_rules.hpp"
#include "manager/tui/app/views.hpp"
#include "manager/tui/draw/draw.hpp"
#include "manager/tui/job/job.hpp"
#include "manager/tui/term/cell.hpp"
#include "manager/tui/term/restore.hpp"
#include "manager/update.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

extern char** environ;

namespace vorn::ai::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;

constexpr std::chrono::milliseconds kPollTime{100};
constexpr std::size_t kKeysPerFrame = 512;
constexpr std::size_t kFolderBytes = PATH_MAX - 1;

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

void activate_home_entry(App& app, const HomeEntry& entry, MonoTime now) {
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
      open_model(app, entry.model_id, std::nullopt);
      break;
    case Kind::ServersTogether:
      open_servers_together(app, now);
      break;
  }
}

void home_key(App& app, Seams& seams, Receiver& receiver, HomeScreen& screen, const KeyEvent& key) {
  const std::vector<HomeEntry> entries = home_entries(app);
  if (move_selection(screen.selection, entries.size(), key)) return;
  if (is_activate(key)) {
    if (screen.selection < entries.size()) activate_home_entry(app, entries[screen.selection], seams.clock.now());
  } else if (is_char(key, 'r')) {
    start_loading(app, seams, receiver);
    set_status(app, "Checking this machine and the site again…", false, seams.clock.now());
  } else if (is_char(key, 'q')) {
    app.quit = true;
  } else if (key.code == KeyCode::Esc) {
    // Esc goes back everywhere else; on Home, where there is nothing to go back to, a press
    // too many must not end the menu.
    set_status(app, "Press q to quit.", false, seams.clock.now());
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
    if (f.installed) {
      open_model(app, screen.model_id, f.id);  // invalidates `screen`
    } else if (f.fits) {
      if (auto form = install_form(app, screen.model_id, f))
        app.screens.emplace_back(InstallScreen{std::move(*form)});
    } else {
      set_status(app, f.id + " does not fit: " + f.reason, true, seams.clock.now());
    }
  }
}

bool is_toggle_row(InstallRow::Kind kind) {
  using Kind = InstallRow::Kind;
  return kind == Kind::Connect || kind == Kind::Boot || kind == Kind::Layout || kind == Kind::Choice;
}

void install_key(App& app, Seams& seams, Receiver& receiver, InstallScreen& screen,
                 const KeyEvent& key) {
  using Kind = InstallRow::Kind;
  InstallForm& form = screen.form;
  const std::optional<uint16_t> service_port = status_port(app);
  const std::vector<InstallRow> rows = install_rows(form);
  const std::size_t cursor = install_cursor(form);
  const InstallRow row = rows[cursor];
  if (key.code == KeyCode::Up || key.code == KeyCode::BackTab) {
    form.row = cursor > 0 ? cursor - 1 : 0;
  } else if (key.code == KeyCode::Down || key.code == KeyCode::Tab) {
    form.row = std::min(cursor + 1, rows.size() - 1);
  } else if (key.code == KeyCode::Esc) {
    app.screens.pop_back();
  } else if ((key.code == KeyCode::Left || key.code == KeyCode::Right) && is_toggle_row(row.kind)) {
    toggle_install_field(form, row, key.code == KeyCode::Left);
  } else if (is_char(key, ' ') && is_toggle_row(row.kind)) {
    toggle_install_field(form, row, false);
  } else if (key.code == KeyCode::Char) {
    if (row.kind == Kind::Folder && !form.has_files && is_printable(key)) {
      // A folder name longer than a path can be is of no use, and a pasted one that grows
      // without end would make every frame lay it out whole.
      std::string c;
      term::append_utf8(c, key.ch);
      if (form.models_folder.size() + c.size() <= kFolderBytes) form.models_folder += c;
      return;
    }
    const std::optional<char> c = typed_byte(key);
    if (!c) return;
    if (row.kind == Kind::Port && *c >= '0' && *c <= '9' && form.port.size() <= 4) form.port += *c;
    else if (row.kind == Kind::Number) settings::form_type(form.settings, row.setting, *c);
  } else if (key.code == KeyCode::Backspace) {
    if (row.kind == Kind::Port && !form.port.empty()) form.port.pop_back();
    else if (row.kind == Kind::Folder && !form.has_files) erase_last_character(form.models_folder);
    else if (row.kind == Kind::Number) settings::form_backspace(form.settings, row.setting);
  } else if (key.code == KeyCode::Enter) {
    if (is_toggle_row(row.kind)) {
      toggle_install_field(form, row, false);
    } else if (row.kind == Kind::Port || row.kind == Kind::Folder || row.kind == Kind::Number) {
      form.row = std::min(cursor + 1, rows.size() - 1);
    } else if (row.kind == Kind::Back) {
      app.screens.pop_back();
    } else if (row.kind == Kind::Install) {
      auto args = install_arguments(form, service_port);
      if (!args) {
        form.message = args.failure().message;
        return;
      }
      std::string title = "Installing " + form.name + " · " + form.format;
      job::JobAfter after{job::JobAfter::Kind::Installed, form.model_id, form.format, false};
      app.screens.pop_back();  // `form` is gone from here on
      start_job(app, seams, receiver, std::move(title), std::move(after), *args, true);
    }
  }
}

// ---- Model and Settings ----

void run_model_action(App& app, Seams& seams, Receiver& receiver, ModelAction action) {
  if (!app.data || app.screens.empty()) return;
  auto* screen = std::get_if<ModelScreen>(&app.screens.back());
  if (screen == nullptr) return;
  const std::optional<InstalledModel> model = screen_model(app, screen->model_id);
  if (!model) return;
  const MonoTime now = seams.clock.now();
  switch (action) {
    case ModelAction::Chat:
      open_chat(app, model->name, now);
      break;
    case ModelAction::Endpoint: {
      std::optional<EndpointTexts> texts;
      if (app.service) texts = endpoint_texts(app.data->home, *app.service);
      if (texts) app.screens.emplace_back(EndpointScreen{std::move(*texts)});
      else set_status(app, "The endpoint is not available: is the model running?", true, now);
      break;
    }
    case ModelAction::Log:
      app.screens.emplace_back(server_log_screen(home::server_log(app.data->home), now));
      break;
    case ModelAction::Stop:
      start_job(app, seams, receiver, "Stopping " + model->name,
                job::JobAfter{job::JobAfter::Kind::Stopped, {}, {}, false}, {"stop"}, false);
      break;
    case ModelAction::Start: {
      const auto format = model_format(app, *screen);
      if (!format) break;
      std::vector<std::string> args{"start", model->id, "--format", *format};
      const auto layout = model_layout(app, *screen);
      if (layout && !layout_choices(app, *screen).empty()) {
        args.emplace_back("--parallel");
        args.push_back(*layout);
      }
      start_job(app, seams, receiver, "Starting " + model->name + " · " + *format,
                job::JobAfter{job::JobAfter::Kind::Started, model->id, *format, false}, args, false);
      break;
    }
    case ModelAction::Format: {
      const auto format = model_format(app, *screen);
      if (!format) break;
      const auto& formats = model->formats;
      const auto it = std::find(formats.begin(), formats.end(), *format);
      screen->format_choice =
          it == formats.end() || it + 1 == formats.end() ? formats.front() : *(it + 1);
      break;
    }
    case ModelAction::Layout: {
      auto choices = layout_choices(app, *screen);
      if (choices.empty()) break;
      const auto layout = model_layout(app, *screen);
      const std::size_t at = layout ? layout_position(choices, *layout).second : 0;
      app.dialog = LayoutsDialog{std::move(choices), at};
      break;
    }
    case ModelAction::Settings: {
      const auto format = shown_format(app, *screen);
      if (!format) break;
      FormAndGpus made = settings_form(app, model->id, *format);
      if (made.form.specs.empty()) break;
      app.screens.emplace_back(
          SettingsScreen{made.gpus, model->id, model->name, *format, std::move(made.form), std::nullopt, 0});
      break;
    }
    case ModelAction::Remove: {
      std::string formats;
      for (const std::string& f : model->formats) formats += (formats.empty() ? "" : ", ") + f;
      ConfirmAction remove;
      remove.kind = ConfirmAction::Kind::RemoveModel;
      remove.model = model->id;
      app.dialog = ConfirmDialog{"Remove " + model->name + "?",
                                 "All its formats (" + formats +
                                     ") are deleted from disk; if it runs, it stops first. You can "
                                     "install it again later.",
                                 "Remove", true, remove};
      break;
    }
    case ModelAction::Back:
      app.screens.pop_back();
      break;
  }
}

void model_key(App& app, Seams& seams, Receiver& receiver, ModelScreen& screen, const KeyEvent& key) {
  const auto actions = model_actions(app, screen);
  if (move_selection(screen.selection, actions.size(), key)) return;
  std::optional<ModelAction> named;
  if (is_activate(key)) {
    if (screen.selection < actions.size()) named = actions[screen.selection].first;
  } else if (is_back(key)) {
    named = ModelAction::Back;
  } else if (key.code == KeyCode::Delete || is_char(key, 'd')) {
    named = ModelAction::Remove;
  } else if (is_char(key, 'c')) {
    named = ModelAction::Chat;
  } else if (is_char(key, 'e')) {
    named = ModelAction::Endpoint;
  } else if (is_char(key, 'l')) {
    named = ModelAction::Log;
  } else if (is_char(key, 's')) {
    named = runs_model(app, screen.model_id) ? ModelAction::Stop : ModelAction::Start;
  } else if (is_char(key, 'f')) {
    named = ModelAction::Format;
  } else if (is_char(key, 'g')) {
    named = ModelAction::Layout;
  } else if (is_char(key, 'o')) {
    named = ModelAction::Settings;
  }
  if (!named) return;
  const auto it = std::find_if(actions.begin(), actions.end(),
                               [&](const auto& a) { return a.first == *named; });
  if (it == actions.end()) return;
  if (it->second) run_model_action(app, seams, receiver, *named);  // may invalidate `screen`
  else set_status(app, "Start the model first.", true, seams.clock.now());
}

void apply_settings(App& app, Seams& seams, Receiver& receiver) {
  auto& screen = std::get<SettingsScreen>(app.screens.back());
  const MonoTime now = seams.clock.now();
  if (auto problem = settings::form_check(screen.form)) {
    screen.message = std::move(*problem);
    return;
  }
  const settings::Pairs pairs = settings::form_pairs(screen.form);
  if (!app.data || pairs.empty()) {
    app.screens.pop_back();
    set_status(app, "Nothing changed.", false, now);
    return;
  }
  const std::string model = screen.model_id;
  if (runs_model(app, model)) {
    std::vector<std::string> args{"start", model, "--format", screen.format};
    for (const auto& [id, value] : pairs) {
      args.emplace_back("--set");
      args.push_back(id + "=" + value);
    }
    if (app.service && json::member(*app.service, "unit") != nullptr) args.emplace_back("--boot");
    std::string title = "Restarting " + screen.name + " with the new settings";
    app.screens.pop_back();
    start_job(app, seams, receiver, std::move(title),
              job::JobAfter{job::JobAfter::Kind::Restarted, {}, {}, false}, args, false);
    return;
  }
  const json::Ordered saved = settings::saved_values(app.data->state, model);
  auto resolved = settings::resolve(screen.form.specs, pairs, saved,
                                    settings::form_gpu_count(screen.form), screen.gpu_counts);
  if (!resolved) {
    screen.message = resolved.failure().message;
    return;
  }
  if (resolved->to_save == saved) {
    app.screens.pop_back();
    set_status(app, "Nothing changed.", false, now);
    return;
  }
  if (auto stored = settings::save_values(app.data->home, model, resolved->to_save); !stored) {
    set_status(app, stored.failure().message, true, now);
    return;
  }
  std::string text = "Saved: the next start takes them.";
  for (const std::string& note : resolved->notes) text += " " + note + ".";
  app.screens.pop_back();
  set_status(app, std::move(text), false, now);
  start_loading(app, seams, receiver);
}

void settings_key(App& app, Seams& seams, Receiver& receiver, SettingsScreen& screen,
                  const KeyEvent& key) {
  screen.message.reset();
  const std::size_t c = screen.form.specs.size();
  const std::size_t row = std::min(screen.row, c + 1);
  const bool setting = row < c;
  const bool number = setting && screen.form.specs[row].kind == settings::SettingKind::Number;
  const bool choice = setting && !number;
  if (key.code == KeyCode::Up || key.code == KeyCode::BackTab) {
    screen.row = row > 0 ? row - 1 : 0;
  } else if (key.code == KeyCode::Down || key.code == KeyCode::Tab) {
    screen.row = std::min(row + 1, c + 1);
  } else if (key.code == KeyCode::Esc) {
    app.screens.pop_back();
  } else if (key.code == KeyCode::Left && choice) {
    settings::form_cycle(screen.form, row, true);
  } else if ((key.code == KeyCode::Right || key.code == KeyCode::Enter || is_char(key, ' ')) && choice) {
    settings::form_cycle(screen.form, row, false);
  } else if (key.code == KeyCode::Char && number) {
    if (const auto b = typed_byte(key)) settings::form_type(screen.form, row, *b);
  } else if (key.code == KeyCode::Backspace && number) {
    settings::form_backspace(screen.form, row);
  } else if (key.code == KeyCode::Enter && number) {
    screen.row = row + 1;
  } else if (key.code == KeyCode::Enter && row == c) {
    apply_settings(app, seams, receiver);
  } else if (key.code == KeyCode::Enter && row == c + 1) {
    app.screens.pop_back();
  }
}

void endpoint_key(App& app, const EndpointScreen& screen, const KeyEvent& key, MonoTime now) {
  const EndpointTexts& t = screen.texts;
  if (is_back(key) || is_char(key, 'q')) {
    app.screens.pop_back();
  } else if (is_char(key, 'u')) {
    app.copy_text = t.base_url;
    set_status(app, "Copied the URL.", false, now);
  } else if (is_char(key, 'k')) {
    app.copy_text = t.curl_chat;
    set_status(app, "Copied the curl command.", false, now);
  } else if (is_char(key, 'p')) {
    app.copy_text = t.python;
    set_status(app, "Copied the Python example.", false, now);
  } else if (is_char(key, 'o')) {
    if (t.container_main) {
      set_status(app, "The model is the container's main process: restart or stop it with Docker.", true, now);
      return;
    }
    ConfirmAction restart;
    restart.kind = ConfirmAction::Kind::Restart;
    restart.model = t.model;
    restart.format = t.format;
    restart.port = t.port;
    restart.open_to_network = !t.is_public;
    restart.boot = t.boot;
    if (t.is_public)
      app.dialog = ConfirmDialog{"This machine only?",
                                 "It restarts listening on this machine only (127.0.0.1), with no API "
                                 "key. It reloads into memory (a minute or so); requests in flight end.",
                                 "Restart", false, restart};
    else
      app.dialog = ConfirmDialog{"Open to the network?",
                                 "It restarts listening on the network (0.0.0.0) with an API key. It "
                                 "reloads into memory (a minute or so); requests in flight end. Beyond a "
                                 "trusted network, put HTTPS in front of it.",
                                 "Restart", false, restart};
  }
}

void server_log_key(App& app, ServerLogScreen& screen, const KeyEvent& key) {
  std::size_t& scroll = screen.tail.scroll;
  const std::size_t n = screen.tail.lines.size();
  // Back to where the oldest line is at the view's top (the last line before a first frame).
  const std::size_t rows = std::max<std::size_t>(screen.tail.view_rows, 1);
  const std::size_t top = n > rows ? n - rows : 0;
  scroll = std::min(scroll, top);
  constexpr std::size_t kPage = 20;
  if (key.code == KeyCode::Up || is_char(key, 'k')) {
    scroll = std::min(scroll + 1, top);
  } else if (key.code == KeyCode::Down || is_char(key, 'j')) {
    scroll = scroll > 0 ? scroll - 1 : 0;
  } else if (key.code == KeyCode::PageUp) {
    scroll = std::min(scroll + kPage, top);
  } else if (key.code == KeyCode::PageDown) {
    scroll = scroll > kPage ? scroll - kPage : 0;
  } else if (key.code == KeyCode::Home) {
    scroll = top;
  } else if (key.code == KeyCode::End || is_char(key, 'f')) {
    scroll = 0;
  } else if (is_back(key) || is_char(key, 'q')) {
    app.screens.pop_back();
  }
}

void chat_key(App& app, Receiver& receiver, ChatScreen& screen, const KeyEvent& key, MonoTime now) {
  chat::KeyResult result = chat::on_key(screen, key);
  if (result.status) set_status(app, std::move(*result.status), false, now);
  if (result.send) {
    const Sender sender = receiver.sender();
    chat::start_request(std::move(*result.send), [sender](uint64_t request, chat::ChatEvent event) {
      sender.send(ChatMessage{request, std::move(event)});
    });
  }
  if (result.pop) app.screens.pop_back();  // `screen` is gone from here on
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

void dialog_key(App& app, Seams& seams, Receiver& receiver, const KeyEvent& key) {
  const MonoTime now = seams.clock.now();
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
        if (auto* model = app.screens.empty() ? nullptr : std::get_if<ModelScreen>(&app.screens.back()))
          model->layout_choice = layout;
        set_status(app, "GPU layout " + layout + ": the next start takes it.", false, now);
      }
    }
    return;
  }
  if (auto* p = std::get_if<PickDialog>(&dialog)) {
    if (move_selection(p->selection, p->rows.size(), key)) return;
    if (close) {
      app.dialog.reset();
    } else if (key.code == KeyCode::Enter) {
      const int kind = p->pick_kind;
      std::optional<std::vector<std::string>> row;
      if (p->selection < p->rows.size()) row = p->rows[p->selection];
      app.dialog.reset();
      if (row) pick(app, kind, *row, now);
    }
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
      case Kind::RemoveModel:
        start_job(app, seams, receiver, "Removing " + c.action.model,
                  job::JobAfter{job::JobAfter::Kind::Removed, c.action.model, {}, false},
                  {"remove", c.action.model, "--yes"}, false);
        break;
      case Kind::Restart: {
        const bool open = c.action.open_to_network;
        std::vector<std::string> args{"start", c.action.model, "--format", c.action.format,
                                      "--port", std::to_string(c.action.port),
                                      open ? "--public" : "--local"};
        if (c.action.boot) args.emplace_back("--boot");
        start_job(app, seams, receiver,
                  open ? "Restarting, open to the network" : "Restarting, this machine only",
                  job::JobAfter{job::JobAfter::Kind::Restarted, {}, {}, false}, args, false);
        break;
      }
      case Kind::RemoveNode:
        start_remove_node(app, seams, receiver, c.action.node_id, c.action.node_name);
        break;
      case Kind::LeaveCluster:
        start_leave_cluster(app, seams, receiver);
        break;
      case Kind::AllowPublic:
        allow_public(app, seams, receiver);
        break;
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
    after_load(app);
  } else if (auto* status = std::get_if<ServiceStatus>(&message)) {
    app.status_loading = false;
    // Before the first load there is nothing to show it with; the load brings its own.
    if (!app.data) return;
    app.data->container_main = status->status && service::is_container_main(*status->status);
    app.data->base_url = std::move(status->base_url);
    app.service = std::move(status->status);
    after_load(app);
  } else if (auto* failed = std::get_if<JoiningFailed>(&message)) {
    apply_joining_failed(app, std::move(*failed), now);
  } else if (auto* opened = std::get_if<JoiningOpened>(&message)) {
    apply_joining_opened(app, std::move(*opened), now);
  } else if (auto* done = std::get_if<ClusterDone>(&message)) {
    apply_cluster_done(app, std::move(*done), now);
  } else if (auto* found = std::get_if<Found>(&message)) {
    apply_found(app, std::move(*found), now);
  } else if (auto* joined = std::get_if<Joined>(&message)) {
    apply_joined(app, std::move(*joined), now);
  } else if (auto* scanned = std::get_if<Scanned>(&message)) {
    apply_scanned(app, std::move(*scanned), now);
  } else if (auto* chat_message = std::get_if<ChatMessage>(&message)) {
    for (auto it = app.screens.rbegin(); it != app.screens.rend(); ++it) {
      if (auto* chat = std::get_if<ChatScreen>(&*it)) {
        chat::apply_event(*chat, chat_message->request, chat_message->event);
        break;
      }
    }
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

void periodic_work(App& app, Seams& seams, Receiver& receiver) {
  const MonoTime now = seams.clock.now();
  if (seams.service_status && app.data && !app.loading && !app.status_loading &&
      now - app.last_status_check >= kStatusInterval) {
    app.status_loading = true;
    app.last_status_check = now;
    seams.service_status(receiver.sender());
  }
  if (auto* log = app.screens.empty() ? nullptr : std::get_if<ServerLogScreen>(&app.screens.back())) {
    if (now - log->last_check >= kLogInterval) {
      log->last_check = now;
      data::check_log(log->tail);
    }
  }
  cluster_periodic(app, seams, receiver);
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
  if (is_char(key, 'z') && (key.modifiers & term::kControl)) {
    // As at a shell prompt: the menu stops until `fg`.
    app.suspend = true;
    return;
  }
  if (app.dialog) {
    dialog_key(app, seams, receiver, key);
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
  else if (auto* s = std::get_if<InstallScreen>(&top)) install_key(app, seams, receiver, *s, key);
  else if (auto* s = std::get_if<WorkingScreen>(&top)) working_key(app, seams, receiver, *s, key);
  else if (auto* s = std::get_if<ModelScreen>(&top)) model_key(app, seams, receiver, *s, key);
  else if (auto* s = std::get_if<SettingsScreen>(&top)) settings_key(app, seams, receiver, *s, key);
  else if (auto* s = std::get_if<EndpointScreen>(&top)) endpoint_key(app, *s, key, seams.clock.now());
  else if (auto* s = std::get_if<ServerLogScreen>(&top)) server_log_key(app, *s, key);
  else if (auto* s = std::get_if<ChatScreen>(&top)) chat_key(app, receiver, *s, key, seams.clock.now());
  else if (std::holds_alternative<ClusterScreen>(top)) cluster_key(app, seams, receiver, key);
  else if (std::holds_alternative<LetJoinScreen>(top)) let_join_key(app, seams, receiver, key);
  else if (std::holds_alternative<JoinMainScreen>(top)) join_main_key(app, seams, receiver, key);
  else if (std::holds_alternative<FindServersScreen>(top)) find_servers_key(app, seams, receiver, key);
}

void open_model(App& app, const std::string& model_id, std::optional<std::string> format_choice) {
  app.screens.emplace_back(ModelScreen{model_id, std::move(format_choice), std::nullopt, 0});
}

void after_load(App& app) {
  if (!app.data || app.screens.empty()) return;
  Screen& top = app.screens.back();
  const std::string* model = nullptr;
  if (const auto* m = std::get_if<ModelScreen>(&top)) model = &m->model_id;
  if (const auto* s = std::get_if<SettingsScreen>(&top)) model = &s->model_id;
  if (model != nullptr && !screen_model(app, *model)) {
    app.screens.pop_back();
    return;
  }
  // The endpoint's texts hold only while its model runs ready; they follow the latest status
  // (a new key, port or place), and stay as they were when they cannot be made from it.
  if (auto* e = std::get_if<EndpointScreen>(&top)) {
    const bool ready = runs_model(app, e->texts.model) && status_text(app, "state") == "ready";
    if (!ready) {
      app.screens.pop_back();
    } else if (auto texts = endpoint_texts(app.data->home, *app.service)) {
      e->texts = std::move(*texts);
    }
  }
}

ServerLogScreen server_log_screen(const std::filesystem::path& path, MonoTime now) {
  ServerLogScreen screen;
  screen.tail.path = path;
  data::check_log(screen.tail);
  // The screen opens on the last lines; later checks add to them up to the tail's limit.
  if (screen.tail.lines.size() > kLogOpeningLines)
    screen.tail.lines.erase(screen.tail.lines.begin(),
                            screen.tail.lines.end() - static_cast<std::ptrdiff_t>(kLogOpeningLines));
  screen.last_check = now;
  return screen;
}

void open_chat(App& app, const std::string& name, MonoTime now) {
  std::optional<EndpointTexts> texts;
  if (app.data && app.service) texts = endpoint_texts(app.data->home, *app.service);
  if (!texts) {
    set_status(app, "The model is not running.", true, now);
    return;
  }
  ChatScreen screen;
  screen.base = texts->local_url;
  screen.model = texts->served.empty() ? texts->model : texts->served;
  screen.title = name + " · " + texts->format;
  screen.api_key = texts->api_key;
  // Waits at most kChatOpeningLimit: keys typed meanwhile stay in the terminal's input and
  // apply once the screen is open.
  screen.thinking = chat::ask_thinking_default(screen.base, screen.api_key, kChatOpeningLimit);
  app.screens.emplace_back(std::move(screen));
}

// A stop of the menu (SIGTERM, SIGHUP) reaches a running job as Esc would, and the menu waits
// a while for it to end, then ends it: no job is left running with nobody reading its pipes.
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

// The terminal given back as it was found, the process stopped; once continued, the menu
// takes the terminal again and draws the whole screen.
void suspend_menu(Seams& seams, term::Surface& surface) {
  seams.terminal.suspend();
  if (seams.stop_process) seams.stop_process();
  else term::stop_process();
  seams.terminal.resume();
  surface.invalidate();
}

LoopEnd event_loop(App& app, Seams& seams, Receiver& receiver) {
  term::Surface surface(seams.terminal);
  app.screens.emplace_back(std::in_place_type<HomeScreen>);
  start_loading(app, seams, receiver);
  for (;;) {
    draw::draw(surface.begin_frame(), app, seams.clock.now(),
               static_cast<uint64_t>(std::max<int64_t>(
                   0, std::chrono::duration_cast<std::chrono::seconds>(seams.clock.wall().time_since_epoch()).count())));
    surface.end_frame();

    const term::Input input = seams.terminal.poll(kPollTime);
    if (const int sig = term::stop_signal()) {
      end_running_job(app);
      return {sig, false};
    }
    if (input.kind == term::Input::Kind::Ended) return {0, true};
    if (input.kind == term::Input::Kind::Key) {
      dispatch_key(app, seams, receiver, input.key);
      // Keys that have already arrived (a paste) go in before the next frame, a bounded
      // number at a time: one frame per key would make a long paste take minutes.
      for (std::size_t n = 1; n < kKeysPerFrame && !app.quit && !app.terminal_command && !app.copy_text; ++n) {
        const term::Input more = seams.terminal.poll(std::chrono::milliseconds(0));
        if (more.kind != term::Input::Kind::Key) break;
        dispatch_key(app, seams, receiver, more.key);
      }
    }

    if (term::take_suspend() || app.suspend) {
      app.suspend = false;
      suspend_menu(seams, surface);
    }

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

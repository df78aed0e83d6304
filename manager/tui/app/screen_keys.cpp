// Keys of the way to a model (Home, Ready models, Formats, the install form), of the Working
// screen and of the dialogs: what each key does to the menu state.

#include "manager/tui/app/cluster_keys.hpp"
#include "manager/tui/app/key_rules.hpp"
#include "manager/tui/app/loop_parts.hpp"
#include "manager/tui/app/views.hpp"
#include "manager/tui/job/job.hpp"
#include "manager/tui/term/cell.hpp"

#include <algorithm>
#include <climits>
#include <functional>

namespace vorn::ai::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;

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

bool is_toggle_row(InstallRow::Kind kind) {
  using Kind = InstallRow::Kind;
  return kind == Kind::Connect || kind == Kind::Boot || kind == Kind::Layout || kind == Kind::Choice;
}

}  // namespace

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

}  // namespace vorn::ai::tui::app

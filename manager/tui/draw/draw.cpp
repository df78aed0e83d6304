#include "manager/tui/draw/draw.hpp"

#include "manager/cluster/file.hpp"
#include "manager/console.hpp"
#include "manager/settings.hpp"
#include "manager/tui/app/views.hpp"
#include "manager/tui/draw/chat_draw.hpp"
#include "manager/tui/draw/cluster_draw.hpp"
#include "manager/tui/draw/endpoint_draw.hpp"
#include "manager/tui/draw/styles.hpp"
#include "manager/tui/draw/wrap.hpp"
#include "manager/update.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace vorn::ai::tui::draw {

namespace {

using app::App;
using term::Buffer;
using term::Color;
using term::kBold;
using term::kDim;
using term::Style;
using widgets::Line;
using widgets::ListItem;
using widgets::Rect;
using widgets::Span;

std::string pad_left(const std::string& text, std::size_t width) {
  const std::size_t n = char_count(text);
  return n < width ? std::string(width - n, ' ') + text : text;
}

// The shortest decimal form of a number of gigabytes: 24, 22.5.
std::string gb_text(double value) {
  char out[64];
  const auto r = std::to_chars(out, out + sizeof out, value);
  return std::string(out, r.ptr);
}

struct Names {
  const char* title;
  const char* hints;
};

const Names kNames[] = {
    {"Home", "↑↓ move · Enter open · r check again · q quit"},
    {"Ready models", "↑↓ move · Enter its formats · Esc back"},
    {"Formats", "↑↓ move · Enter install or open · Esc back"},
    {"Install", "↑↓ move · ←→ or Space change · type to edit · Enter · Esc back"},
    {"Working", "Esc stop"},
    {"Model",
     "Enter · c chat · e endpoint · l log · s start/stop · f format · g GPUs · o settings · d remove · Esc back"},
    {"Settings", "↑↓ move · ←→ or Space change · type a number · Enter · Esc back"},
    {"API endpoint", "u copy URL · k copy curl · p copy Python · o network on/off · Esc back"},
    {"Server log", "↑↓ PgUp PgDn scroll · End follow · Esc back"},
    {"Chat", "Enter send · Ctrl-T thinking on/off · Ctrl-N new chat · ↑↓ scroll · Esc back"},
    {"Servers together", "↑↓ move · Enter · r check again · Esc back"},
    {"Let a server join", "n new code · p public addresses too · Esc close joining and back"},
    {"Join a main server", "type · Tab the other field · Enter join · Esc back"},
    {"Find servers", "↑↓ move · Enter how to add · a ask an address · Esc back"},
};
static_assert(std::size(kNames) == std::variant_size_v<app::Screen>);

void list_in(Buffer& buf, Rect area, const std::vector<ListItem>& items,
             std::optional<std::size_t> selected) {
  widgets::list(buf, area, items, selected, kMarker, kSelectedBar);
}

// ---- Home ----

std::vector<Line> machine_lines(const data::MenuData& data) {
  std::vector<Line> lines;
  for (const std::string& l : data.machine_lines) lines.emplace_back(l);
  if (data.account)
    lines.emplace_back("Account: " + *data.account);
  else
    lines.emplace_back("Account: not signed in", dim());
  return lines;
}

std::vector<Line> requirement_lines(const data::MenuData& data) {
  std::vector<Line> lines;
  if (data.catalog_error) {
    lines.emplace_back(*data.catalog_error, color(Color::Red));
    lines.emplace_back("Check the network and press r to try again.", dim());
  }
  for (const hardware::Requirement& r : data.requirements) {
    lines.emplace_back(std::vector<Span>{
        {r.ok ? "✓ " : "✗ ", color(r.ok ? Color::Green : Color::Red, kBold)},
        {pad_right(r.need, 20), r.ok ? Style{} : bold()},
        {r.found, dim()}});
    if (!r.ok && !r.hint.empty()) lines.emplace_back("   " + r.hint, color(Color::Yellow));
  }
  if (data.offline_note)
    lines.emplace_back("Offline: the catalog kept here (" + *data.offline_note + ")",
                       color(Color::Yellow));
  if (lines.empty()) lines.emplace_back("Nothing needed.", color(Color::Green));
  return lines;
}

std::string json_text(const json::Ordered& v, const char* key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Line model_line(const App& app, const std::string& id,
                const std::vector<app::InstalledModel>& installed) {
  const auto found = std::find_if(installed.begin(), installed.end(),
                                  [&](const app::InstalledModel& m) { return m.id == id; });
  const std::string name = found != installed.end() ? found->name : std::string();
  const json::Ordered* status = app.service ? &*app.service : nullptr;
  const bool running = status != nullptr && status->is_object() && status->contains("model") &&
                       (*status)["model"].is_string() &&
                       (*status)["model"].get<std::string>() == id;
  if (running) {
    const std::string state = json_text(*status, "state");
    const bool ready = state == "ready";
    const auto port = status->find("port");
    const std::string port_text = port == status->end() ? "null" : port->dump();
    return Line(std::vector<Span>{
        {ready ? "● " : "◐ ", color(ready ? Color::Green : Color::Yellow)},
        {name + " · " + json_text(*status, "format") + "   ", bold()},
        {ready ? "running on port " + port_text : state, dim()}});
  }
  std::string formats;
  if (found != installed.end())
    for (const std::string& f : found->formats) formats += (formats.empty() ? "" : ", ") + f;
  return Line(std::vector<Span>{{"○ ", dim()}, {name + " · " + formats + "   ", {}},
                                {"stopped", dim()}});
}

Line action_line(const app::HomeEntry& entry, const data::MenuData& data) {
  using Kind = app::HomeEntry::Kind;
  std::string label;
  std::string about;
  switch (entry.kind) {
    case Kind::InstallReady:
      label = "Install a ready model";
      about = "download one and run it on this machine";
      break;
    case Kind::Driver:
      label = "Install the NVIDIA driver";
      about = "this machine needs it (asks first; sudo)";
      break;
    case Kind::Ecc:
      if (entry.pending_off) {
        label = "ECC off at the next reboot";
        about = "reboot to apply it, or keep ECC on (sudo)";
      } else {
        label = "Free GPU memory: ECC off";
        about = "+" + cli::size_text(app::largest_ecc_gain(data.ecc)) +
                " per GPU after a reboot, without memory error correction (asks first; sudo)";
      }
      break;
    case Kind::ServersTogether:
      label = "Servers together";
      about = "a main server and nodes that run part of its model";
      break;
    case Kind::Update:
      label = "Update vorn-ai";
      about = "a newer vorn-ai and engines from the site";
      break;
    case Kind::Remove:
      label = "Remove Vorn AI";
      about = "everything vorn-ai installed";
      break;
    case Kind::Quit:
      label = "Quit";
      break;
    case Kind::Model:
      break;
  }
  return Line(std::vector<Span>{{pad_right(label, 28), bold()}, {about, dim()}});
}

void home_body(Buffer& buf, Rect body, const App& app, const app::HomeScreen& screen) {
  if (!app.data) {
    widgets::paragraph(buf, body, {Line(""), Line("  Looking at this machine and the site…", dim())},
                       false);
    return;
  }
  const data::MenuData& data = *app.data;
  const auto entries = app::home_entries(app);
  const auto installed = app::installed_list(data);
  std::size_t n = 0;
  while (n < entries.size() && entries[n].kind == app::HomeEntry::Kind::Model) ++n;
  const std::size_t actions = entries.size() - n;

  const std::vector<Line> left = machine_lines(data);
  const std::vector<Line> right = requirement_lines(data);
  const widgets::Constraint halves[] = {widgets::percentage(50), widgets::percentage(50)};
  const auto columns = widgets::split_columns({body.x, body.y, body.width, 1}, halves);
  const std::size_t t =
      std::max(wrapped_height(left, columns[0].width), wrapped_height(right, columns[1].width));
  const auto top = static_cast<uint16_t>(std::min<std::size_t>(t + 2, body.height / 2));
  const auto clamp16 = [](std::size_t v) { return static_cast<uint16_t>(std::min<std::size_t>(v, UINT16_MAX)); };
  const widgets::Constraint rows_c[] = {widgets::length(top),
                                        widgets::length(n > 0 ? clamp16(n + 2) : 0),
                                        widgets::length(clamp16(actions + 2)), widgets::min(0)};
  const auto rows = widgets::split_rows(body, rows_c);
  const auto top_cols = widgets::split_columns(rows[0], halves);

  widgets::paragraph(buf, titled_box(buf, top_cols[0], "This machine"), left, true);
  const bool all_met = !data.catalog_error &&
                       std::all_of(data.requirements.begin(), data.requirements.end(),
                                   [](const hardware::Requirement& r) { return r.ok; });
  widgets::paragraph(
      buf,
      titled_box(buf, top_cols[1], all_met ? "Requirements" : "Requirements: something is missing"),
      right, true);

  if (n > 0) {
    std::vector<ListItem> items;
    for (std::size_t i = 0; i < n; ++i)
      items.push_back({{model_line(app, entries[i].model_id, installed)}});
    list_in(buf, titled_box(buf, rows[1], "Your models"), items,
            screen.selection < n ? std::optional<std::size_t>(screen.selection) : std::nullopt);
  }
  std::vector<ListItem> items;
  for (std::size_t i = n; i < entries.size(); ++i) items.push_back({{action_line(entries[i], data)}});
  list_in(buf, titled_box(buf, rows[2], "What next"), items,
          screen.selection >= n ? std::optional<std::size_t>(screen.selection - n) : std::nullopt);
}

// ---- Ready models and Formats ----

std::vector<Rect> two_columns(Rect body) {
  const widgets::Constraint c[] = {widgets::percentage(40), widgets::percentage(60)};
  return widgets::split_columns(body, c);
}

Span mark(bool good) {
  return {good ? "✓ " : "✗ ", color(good ? Color::Green : Color::Red, kBold)};
}

void ready_models_body(Buffer& buf, Rect body, const App& app,
                       const app::ReadyModelsScreen& screen) {
  if (!app.data) return;
  const auto& models = app.data->models;
  const auto cols = two_columns(body);
  std::vector<ListItem> items;
  const std::size_t wrap_width = cols[0].width >= 8 ? cols[0].width - 8 : 0;
  for (const data::ModelRow& m : models) {
    ListItem item;
    item.lines.emplace_back(std::vector<Span>{mark(m.fits), {m.name, m.fits ? bold() : dim()}});
    std::optional<uint64_t> smallest;
    for (const data::FormatRow& f : m.formats)
      if (f.fits) smallest = std::min(smallest.value_or(f.size), f.size);
    const std::string detail = smallest ? "from " + cli::size_text(*smallest) : m.reason;
    for (const std::string& l : wrap_words(detail, wrap_width)) item.lines.emplace_back("    " + l, dim());
    items.push_back(std::move(item));
  }
  list_in(buf, titled_box(buf, cols[0], "Choose a model"), items, screen.selection);
  if (screen.selection >= models.size()) {
    widgets::paragraph(buf, titled_box(buf, cols[1], ""), {Line("No models are published yet.")},
                       false);
    return;
  }
  const data::ModelRow& m = models[screen.selection];
  std::vector<Line> lines{Line(m.name, bold()), Line(m.about), Line("")};
  for (const data::FormatRow& f : m.formats) {
    lines.emplace_back(std::vector<Span>{mark(f.fits), {pad_right(f.id, 11), bold()},
                                         {pad_left(cli::size_text(f.size), 8), {}}});
    lines.emplace_back("    " + f.about, dim());
  }
  if (!m.fits) {
    lines.emplace_back("");
    lines.emplace_back("Does not fit: " + m.reason, color(Color::Yellow));
  }
  widgets::paragraph(buf, titled_box(buf, cols[1], "About"), lines, true);
}

Line detail_row(const std::string& label, const std::string& value) {
  return Line(std::vector<Span>{{pad_right(label, 15), dim()}, {value, {}}});
}

void formats_body(Buffer& buf, Rect body, const App& app, const app::FormatsScreen& screen) {
  if (!app.data) return;
  const auto& models = app.data->models;
  const auto model = std::find_if(models.begin(), models.end(),
                                  [&](const data::ModelRow& m) { return m.id == screen.model_id; });
  if (model == models.end()) return;
  const auto cols = two_columns(body);
  std::vector<ListItem> items;
  for (const data::FormatRow& f : model->formats) {
    const bool unavailable = !f.installed && !f.fits;
    std::vector<Span> spans{mark(!unavailable), {pad_right(f.id, 11), unavailable ? dim() : bold()},
                            {pad_left(cli::size_text(f.size), 8) + "  ", dim()}};
    if (f.installed)
      spans.push_back({"installed", color(Color::Green)});
    else if (f.to_download > 0 && f.recommended)
      spans.push_back({"recommended", color(Color::Cyan)});
    else if (f.to_download == 0)
      spans.push_back({"on disk", color(Color::Green)});
    items.push_back({{Line(std::move(spans))}});
  }
  list_in(buf, titled_box(buf, cols[0], model->name + ": choose a format"), items,
          screen.selection);
  if (screen.selection >= model->formats.size()) return;
  const data::FormatRow& f = model->formats[screen.selection];
  std::vector<Line> lines{Line(f.id, bold()), Line(f.about), Line("")};
  lines.push_back(detail_row("Size on disk", cli::size_text(f.size)));
  if (!f.installed) {
    std::string value = cli::size_text(f.to_download);
    if (f.to_download < f.size) value += " (the rest is in the models folder already)";
    lines.push_back(detail_row("To download", value));
  }
  if (f.gpu_memory_gb > 0)
    lines.push_back(detail_row("GPU memory", f.gpus < 2 ? gb_text(f.gpu_memory_gb) + " GB or more"
                                                        : std::to_string(f.gpus) + " GPUs, " +
                                                              gb_text(f.gpu_memory_gb) +
                                                              " GB or more each"));
  if (f.memory_gb > 0) lines.push_back(detail_row("Memory", gb_text(f.memory_gb) + " GB or more"));
  if (f.ram_gb > 0) lines.push_back(detail_row("RAM", gb_text(f.ram_gb) + " GB or more"));
  std::string usable;
  for (const auto& [id, reason] : f.layouts)
    if (reason.empty()) usable += (usable.empty() ? "" : ", ") + id;
  if (!usable.empty()) lines.push_back(detail_row("GPU layouts", usable));
  lines.emplace_back("");
  if (f.installed)
    lines.emplace_back("Installed. Enter opens it.", color(Color::Green));
  else if (f.fits)
    lines.emplace_back("Fits this machine. Enter installs it.", color(Color::Green));
  else
    lines.emplace_back("Does not fit: " + f.reason, color(Color::Yellow));
  widgets::paragraph(buf, titled_box(buf, cols[1], "About"), lines, true);
}

// ---- Install form ----

constexpr const char* kCursorMark = "▏";

// The widest setting name plus 2, at least `least`.
std::size_t label_width(const settings::SettingsForm& form, std::size_t least) {
  std::size_t w = least;
  for (const settings::SettingSpec& spec : form.specs) w = std::max(w, char_count(spec.name) + 2);
  return w;
}

// The mark and the label of a question row: bold when selected, dim otherwise.
Span question(const std::string& label, std::size_t width, bool selected) {
  return {(selected ? kMarker : "  ") + pad_right(label, width), selected ? bold() : dim()};
}

Line button_row(const char* label, bool selected, uint8_t modifiers) {
  if (selected) modifiers |= term::kReversed;
  return Line(std::vector<Span>{{selected ? kMarker : "  ", {}}, {label, term::mods(modifiers)}});
}

std::string layout_value(const app::InstallForm& form) {
  const auto& choices = form.layout_choices;
  const auto& [id, reason] = choices[std::min(form.layout_index, choices.size() - 1)];
  return id + ": " + app::layout_label(id);
}

void install_body(Buffer& buf, Rect body, const app::InstallForm& form) {
  using Kind = app::InstallRow::Kind;
  const std::vector<app::InstallRow> rows = app::install_rows(form);
  const std::size_t cursor = app::install_cursor(form);
  const std::size_t width = label_width(form.settings, 18);
  std::vector<Line> lines{Line("Install " + form.name + " · " + form.format, bold()), Line("")};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const app::InstallRow row = rows[i];
    const bool selected = i == cursor;
    switch (row.kind) {
      case Kind::Port:
        lines.emplace_back(std::vector<Span>{question("Port", width, selected),
                                             {form.port + (selected ? kCursorMark : ""), {}}});
        break;
      case Kind::Connect: {
        const auto option = [&](bool chosen, const char* text) {
          return Span{std::string(chosen ? "◉" : "○") + " " + text + "   ", chosen ? bold() : dim()};
        };
        lines.emplace_back(std::vector<Span>{question("Who can connect", width, selected),
                                             option(!form.is_public, "this machine only"),
                                             option(form.is_public, "the network, with an API key")});
        break;
      }
      case Kind::Folder: {
        // One row whatever the folder's length: its end shows, where the cursor is.
        const std::size_t inside = body.width > 2 ? body.width - 2u : 0u;
        const char* const there = "  (its files are there already)";
        const std::size_t taken = 2 + width + (form.has_files ? term::display_width(there) : 1);
        const std::size_t room = inside > taken ? inside - taken : 1;
        std::vector<Span> spans{question("Model files", width, selected)};
        if (form.has_files) {
          spans.push_back({tail_that_fits(form.models_folder, room), {}});
          spans.push_back({there, dim()});
        } else {
          spans.push_back({tail_that_fits(form.models_folder, room) + (selected ? kCursorMark : ""), {}});
        }
        lines.emplace_back(std::move(spans));
        break;
      }
      case Kind::Boot:
        lines.emplace_back(std::vector<Span>{
            question("Start at boot", width, selected),
            form.boot_problem ? Span{"not here: " + *form.boot_problem, dim()}
                              : Span{form.at_boot ? "☑ yes (a systemd unit)" : "☐ no", {}}});
        break;
      case Kind::Layout:
        lines.emplace_back(std::vector<Span>{question("GPU layout", width, selected), {layout_value(form), {}}});
        break;
      case Kind::Number:
      case Kind::Choice:
        lines.emplace_back(std::vector<Span>{
            question(form.settings.specs[row.setting].name, width, selected),
            {setting_text(form.settings, row.setting, selected), {}}});
        break;
      case Kind::Install:
        lines.push_back(button_row("[ Install ]", selected, kBold));
        break;
      case Kind::Back:
        lines.push_back(button_row("[ Back ]", selected, 0));
        break;
    }
  }
  lines.emplace_back("");
  if (form.settings.message) lines.emplace_back(*form.settings.message, color(Color::Yellow));
  if (form.message) lines.emplace_back(*form.message, color(Color::Red));
  std::string hint;
  const app::InstallRow row = rows[cursor];
  switch (row.kind) {
    case Kind::Port:
      hint = "The port the OpenAI-compatible server listens on.";
      break;
    case Kind::Connect:
      hint = "This machine only, or other machines too: they send the API key vorn-ai makes.";
      break;
    case Kind::Folder:
      hint = "Model files can be large: a disk with room. Files already there are checked, not downloaded.";
      break;
    case Kind::Boot:
      hint = "A systemd unit starts the model at boot and restarts it after a failure.";
      break;
    case Kind::Layout:
      hint = "Two GPUs: one model split across them (TP2), or two copies behind one API (DP2).";
      break;
    case Kind::Number:
    case Kind::Choice:
      hint = settings::form_hint(form.settings, row.setting);
      break;
    case Kind::Install:
      hint = "Runs `vorn-ai install` with these answers.";
      break;
    case Kind::Back:
      break;
  }
  lines.emplace_back(hint, dim());
  widgets::paragraph(buf, titled_box(buf, body, "Install"), lines, true);
}

// ---- Model ----

struct ActionText {
  const char* title;
  std::string about;
};

ActionText action_text(app::ModelAction action, const App& app, const app::ModelScreen& screen,
                       const app::InstalledModel& model) {
  using A = app::ModelAction;
  switch (action) {
    case A::Chat:
      return {"Chat", "talk to the model here"};
    case A::Endpoint:
      return {"API endpoint", "the OpenAI-compatible URL, a key, examples to copy"};
    case A::Log:
      return {"Server log", "what the server writes"};
    case A::Stop:
      return {"Stop", "unload it from memory"};
    case A::Start:
      return {"Start", app::model_format(app, screen).value_or("") + " in the background"};
    case A::Format: {
      std::string formats;
      for (const std::string& f : model.formats) formats += (formats.empty() ? "" : ", ") + f;
      return {"Change format", formats};
    }
    case A::Layout:
      return {"GPU layout", "how two GPUs serve it"};
    case A::Settings:
      return {"Settings", app::runs_model(app, model.id) ? "change them: it restarts with them"
                                                         : "change them for the next start"};
    case A::Remove:
      return {"Remove", "delete its files from disk"};
    case A::Back:
      return {"Back", ""};
  }
  return {"", ""};
}

std::vector<Line> model_info(const App& app, const app::ModelScreen& screen,
                             const app::InstalledModel& model) {
  std::vector<Line> lines;
  const std::string format = app::status_text(app, "format").value_or("");
  if (app::runs_model(app, model.id)) {
    const std::optional<std::string> state = app::status_text(app, "state");
    if (state == std::optional<std::string>("ready")) {
      lines.emplace_back(std::vector<Span>{
          {"● Running   ", color(Color::Green, kBold)},
          {format + " · " + app.data->base_url.value_or(""), {}}});
    } else if (state && (*state == "loading" || *state == "restarting")) {
      lines.emplace_back(std::vector<Span>{{"◐ Loading into memory…   ", color(Color::Yellow, kBold)},
                                           {format, {}}});
    } else {
      lines.emplace_back("✗ " + state.value_or("failed"), color(Color::Red));
    }
  } else {
    std::string formats;
    for (const std::string& f : model.formats) formats += (formats.empty() ? "" : ", ") + f;
    lines.emplace_back(std::vector<Span>{{"○ Stopped   ", bold()}, {"installed: " + formats, dim()}});
    lines.emplace_back("The next start takes " + app::model_format(app, screen).value_or("") + ".", dim());
  }
  const std::optional<std::string> other = app::status_text(app, "model");
  if (other && *other != model.id)
    lines.emplace_back("Another model runs: " + *other + " · " + format + " (a start stops it)",
                       color(Color::Yellow));
  if (const auto layout = app::model_layout(app, screen))
    if (!app::layout_choices(app, screen).empty())
      lines.emplace_back("GPU layout: " + std::string(app::layout_label(*layout)));
  if (const auto shown = app::shown_format(app, screen)) {
    const settings::SettingsForm form = app::settings_form(app, model.id, *shown).form;
    for (std::size_t i = 0; i < form.specs.size(); ++i)
      lines.emplace_back(std::vector<Span>{{form.specs[i].name + ": ", dim()},
                                           {settings::value_label(form.specs[i], form.texts[i]), {}}});
  }
  return lines;
}

void model_body(Buffer& buf, Rect body, const App& app, const app::ModelScreen& screen) {
  const std::optional<app::InstalledModel> model = app::screen_model(app, screen.model_id);
  if (!model) return;
  const std::vector<Line> info = model_info(app, screen, *model);
  const widgets::Constraint rows_c[] = {
      widgets::length(static_cast<uint16_t>(std::min<std::size_t>(info.size() + 2, UINT16_MAX))),
      widgets::min(0)};
  const auto rows = widgets::split_rows(body, rows_c);
  widgets::paragraph(buf, titled_box(buf, rows[0], model->name), info, false);
  std::vector<ListItem> items;
  for (const auto& [action, enabled] : app::model_actions(app, screen)) {
    const ActionText text = action_text(action, app, screen, *model);
    items.push_back({{Line(std::vector<Span>{
        {pad_right(text.title, 16), enabled ? bold() : term::mods(kBold | kDim)},
        {text.about, dim()}})}});
  }
  list_in(buf, titled_box(buf, rows[1], "What to do"), items, screen.selection);
}

// ---- Settings ----

void settings_body(Buffer& buf, Rect body, const App& app, const app::SettingsScreen& screen) {
  const settings::SettingsForm& form = screen.form;
  const std::size_t count = form.specs.size();
  const std::size_t cursor = std::min(screen.row, count + 1);
  const std::size_t width = label_width(form, 12);
  std::vector<Line> lines{Line(screen.name + " · " + screen.format, bold()), Line("")};
  for (std::size_t i = 0; i < count; ++i)
    lines.emplace_back(std::vector<Span>{question(form.specs[i].name, width, i == cursor),
                                         {setting_text(form, i, i == cursor), {}}});
  lines.push_back(button_row("[ Apply ]", cursor == count, 0));
  lines.push_back(button_row("[ Back ]", cursor == count + 1, 0));
  lines.emplace_back("");
  if (form.message) lines.emplace_back(*form.message, color(Color::Yellow));
  if (screen.message) lines.emplace_back(*screen.message, color(Color::Red));
  std::string hint;
  if (cursor < count)
    hint = settings::form_hint(form, cursor);
  else if (cursor == count)
    hint = app::runs_model(app, screen.model_id)
               ? "Restarts the model with these settings: it reloads into memory (a minute or so); "
                 "requests in flight end."
               : "Keeps them with the model: its next start takes them.";
  lines.emplace_back(hint, dim());
  widgets::paragraph(buf, titled_box(buf, body, "Settings"), lines, true);
}

// ---- Working ----

// "1m 07s": whole minutes and the seconds left, from the job's start to now (0 when the
// clock reads earlier than the start).
std::string elapsed_text(app::MonoTime started, app::MonoTime now) {
  const long long total =
      now > started ? std::chrono::duration_cast<std::chrono::seconds>(now - started).count() : 0;
  char out[48];
  std::snprintf(out, sizeof out, "%lldm %02llds", total / 60, total % 60);
  return out;
}

Line stage_line(std::size_t index, const char* text, const job::Working& w) {
  const bool succeeded = w.done && w.code == 0;
  const bool failed = w.done && w.code != 0;
  const auto current = static_cast<std::size_t>(w.stage);
  Span mark_span;
  if (succeeded || current > index)
    mark_span = {"✓ ", color(Color::Green, kBold)};
  else if (current < index)
    mark_span = {"○ ", dim()};
  else if (failed)
    mark_span = {"✗ ", color(Color::Red, kBold)};
  else
    mark_span = {"◐ ", color(Color::Yellow, kBold)};
  return Line(std::vector<Span>{mark_span, {text, current < index ? dim() : Style{}}});
}

Line job_line(const job::Working& w, app::MonoTime now) {
  if (w.done && w.code == 0) return Line("✓ Done", color(Color::Green, kBold));
  if (w.done && w.cancelled)
    return Line("Stopped (code " + std::to_string(w.code) + ")", color(Color::Yellow));
  if (w.done) return Line("✗ Failed (code " + std::to_string(w.code) + ")", color(Color::Red, kBold));
  if (w.cancelled) return Line("Stopping…", color(Color::Yellow));
  return Line((w.step.empty() ? std::string("Working…") : w.step) + "  " +
              elapsed_text(w.started, now));
}

// The log of a failed job: its "✗" lines, or its last 6 lines when it has none.
std::vector<Line> error_lines(const job::Working& w) {
  std::vector<Line> out;
  for (const std::string& l : w.lines) {
    const std::size_t first = l.find_first_not_of(" \t");
    if (first != std::string::npos && std::string_view(l).substr(first).starts_with("✗"))
      out.emplace_back(l, color(Color::Red));
  }
  if (out.empty())
    for (std::size_t i = w.lines.size() > 6 ? w.lines.size() - 6 : 0; i < w.lines.size(); ++i)
      out.emplace_back(w.lines[i], color(Color::Red));
  return out;
}

void working_body(Buffer& buf, Rect body, const job::Working& w, app::MonoTime now) {
  if (body.width >= 4 && body.height >= 2) {
    const Rect inner{static_cast<uint16_t>(body.x + 2), static_cast<uint16_t>(body.y + 1),
                     static_cast<uint16_t>(body.width - 4), static_cast<uint16_t>(body.height - 2)};
    std::vector<Line> status{Line(w.title, bold()), Line("")};
    if (w.from_install_form) {
      status.push_back(stage_line(0, "Engine for this machine", w));
      status.push_back(stage_line(1, "Model files", w));
      status.push_back(stage_line(2, "Start and load into memory", w));
      status.emplace_back("");
    }
    status.push_back(job_line(w, now));
    const bool bar = !w.done && w.progress;
    const widgets::Constraint rows_c[] = {widgets::length(static_cast<uint16_t>(status.size() + 1)),
                                          widgets::length(bar ? 2 : 0), widgets::min(0)};
    const auto rows = widgets::split_rows(inner, rows_c);
    widgets::paragraph(buf, rows[0], status, false);
    if (bar) {
      const double percent = w.progress->percent;
      // A percentage that is not a number shows an empty bar and the detail alone.
      const bool number = std::isfinite(percent);
      const double ratio = number ? std::clamp(percent / 100.0, 0.0, 1.0) : 0.0;
      char text[64] = "";
      if (number) std::snprintf(text, sizeof text, "%.1f%%  ", percent);
      widgets::gauge(buf, rows[1], ratio, text + w.progress->detail, Color::Cyan, Color::DarkGray);
    }
    const Rect log = titled_box(buf, rows[2], "vorn-ai");
    std::vector<Line> lines;
    if (w.done && w.code != 0 && !w.cancelled) {
      lines = error_lines(w);
    } else {
      const std::size_t n = rows[2].height >= 2 ? rows[2].height - 2 : 0;
      for (std::size_t i = w.lines.size() > n ? w.lines.size() - n : 0; i < w.lines.size(); ++i)
        lines.emplace_back(w.lines[i], dim());
    }
    widgets::paragraph(buf, log, lines, true);
  }
  if (!w.done && !w.cancelled && w.after.kind == job::JobAfter::Kind::Installed && body.height > 0)
    widgets::paragraph(buf, {body.x, static_cast<uint16_t>(body.y + body.height - 1), body.width, 1},
                       {Line("Esc stops the download; installing the same format again resumes it.", dim())},
                       false);
}

// ---- Bottom rows and dialogs ----

// The dialog sits in the middle of the frame's area.
void dialog_box(Buffer& buf, Rect frame, const app::Dialog& dialog) {
  const uint16_t tw = frame.width;
  const uint16_t th = frame.height;
  const auto w = static_cast<uint16_t>(std::min<int>(widgets::sat_sub(tw, 4), 72));
  std::size_t h = 0;
  std::string title;
  Color border = Color::Cyan;
  std::vector<ListItem> items;
  std::optional<std::size_t> selected;
  std::vector<Line> lines;
  if (const auto* d = std::get_if<app::LayoutsDialog>(&dialog)) {
    h = 2 * d->rows.size() + 4;
    title = " GPU layout ";
    for (const auto& [id, reason] : d->rows)
      items.push_back({{Line(app::layout_label(id), reason.empty() ? bold() : dim()),
                        Line("    " + (reason.empty() ? std::string("the next start takes it") : reason),
                             dim())}});
    selected = d->selection;
  } else if (const auto* p = std::get_if<app::PickDialog>(&dialog)) {
    h = 2 * p->rows.size() + 2;
    title = " " + p->title + " ";
    for (const auto& row : p->rows) {
      const std::string label = row.size() > 1 ? row[1] : std::string();
      const auto desc = wrap_words(row.size() > 2 ? row[2] : std::string(), w >= 8 ? w - 8 : 0);
      items.push_back({{Line(label, bold()), Line("    " + desc.front(), dim())}});
    }
    selected = p->selection;
  } else {
    const auto& c = std::get<app::ConfirmDialog>(dialog);
    const auto message = wrap_words(c.text, widgets::sat_sub(w, 4));
    h = message.size() + 5;
    title = " " + c.title + " ";
    if (c.danger) border = Color::Red;
    for (const std::string& l : message) lines.emplace_back(l);
    lines.emplace_back("");
    lines.emplace_back(std::vector<Span>{
        {"[ " + c.button + " (y) ]", color(c.danger ? Color::Red : Color::Cyan, kBold)},
        {"   [ Cancel (n) ]", {}}});
  }
  const auto hh = static_cast<uint16_t>(std::min<std::size_t>(h, th));
  const Rect area{static_cast<uint16_t>(frame.x + (tw - w) / 2), static_cast<uint16_t>(frame.y + (th - hh) / 2), w,
                  hh};
  if (area.empty()) return;
  widgets::clear(buf, area);
  const Rect inner = widgets::block(buf, area, Line(title, bold()), widgets::Border::Double,
                                    color(border));
  if (lines.empty())
    list_in(buf, inner, items, selected);
  else
    widgets::paragraph(buf, inner, lines, false);
}

}  // namespace

std::string screen_title(const app::Screen& screen) {
  return kNames[screen.index()].title;
}

std::string screen_hints(const app::Screen& screen) {
  if (const auto* w = std::get_if<app::WorkingScreen>(&screen)) return w->done ? "Esc back" : "Esc stop";
  if (const auto* c = std::get_if<app::ChatScreen>(&screen); c != nullptr && c->streaming)
    return "Esc stop the answer · ↑↓ scroll";
  if (const auto* l = std::get_if<app::LetJoinScreen>(&screen); l != nullptr && l->is_public)
    return "n new code · p private addresses only · Esc close joining and back";
  if (const auto* j = std::get_if<app::JoinMainScreen>(&screen)) {
    if (j->busy) return "joining…";
    if (j->joined) return "Esc back";
  }
  if (const auto* f = std::get_if<app::FindServersScreen>(&screen); f != nullptr && f->typing)
    return "type its IP address · Enter ask it · Esc cancel";
  return kNames[screen.index()].hints;
}

std::string setting_text(const settings::SettingsForm& form, std::size_t index, bool focus) {
  const settings::SettingSpec& spec = form.specs[index];
  if (spec.kind != settings::SettingKind::Number) return settings::value_label(spec, form.texts[index]);
  std::string text = form.texts[index];
  if (focus) text += kCursorMark;
  if (!spec.unit.empty()) text += " " + spec.unit;
  return text;
}

Rect titled_box(Buffer& buf, Rect area, std::string_view title) {
  return widgets::block(buf, area, Line(" " + std::string(title) + " ", bold()),
                        widgets::Border::Single, dim());
}

std::size_t wrapped_height(const std::vector<Line>& lines, uint16_t outer_width) {
  const std::size_t width = outer_width >= 2 ? outer_width - 2 : 0;
  std::size_t n = 0;
  for (const Line& l : lines) n += wrap_words(l.text(), width).size();
  return n;
}

void draw(Buffer& buf, const App& app) {
  draw(buf, app, std::chrono::steady_clock::now());
}

void draw(Buffer& buf, const App& app, app::MonoTime now) {
  draw(buf, app, now, cluster::unix_now());
}

void draw(Buffer& buf, const App& app, app::MonoTime now, uint64_t unix_now) {
  draw(buf, {0, 0, buf.width(), buf.height()}, app, now, unix_now);
}

void draw(Buffer& buf, Rect area, const App& app, app::MonoTime now, uint64_t unix_now) {
  area = area.intersect({0, 0, buf.width(), buf.height()});
  const widgets::Constraint frame[] = {widgets::length(1), widgets::min(0), widgets::length(1),
                                       widgets::length(1)};
  const auto rows = widgets::split_rows(area, frame);
  const app::Screen* top = app.screens.empty() ? nullptr : &app.screens.back();

  // Title row.
  const Rect title = rows[0];
  buf.set_style(title.x, title.y, title.width, title.height, {Color::Default, Color::Black, 0});
  widgets::paragraph(buf, title,
                     {Line(std::vector<Span>{{" Vorn AI", color(Color::Cyan, kBold)},
                                             {std::string(" ") + update::kVersion, dim()}})},
                     false);
  Line right((top ? screen_title(*top) : std::string()) + " ");
  right.align = widgets::Align::Right;
  widgets::paragraph(buf, title, {right}, false);
  buf.set_style(title.x, title.y, title.width, title.height, dim());

  // Body.
  if (top) {
    if (const auto* s = std::get_if<app::HomeScreen>(top)) home_body(buf, rows[1], app, *s);
    if (const auto* s = std::get_if<app::ReadyModelsScreen>(top)) ready_models_body(buf, rows[1], app, *s);
    if (const auto* s = std::get_if<app::FormatsScreen>(top)) formats_body(buf, rows[1], app, *s);
    if (const auto* s = std::get_if<app::InstallScreen>(top)) install_body(buf, rows[1], s->form);
    if (const auto* s = std::get_if<app::WorkingScreen>(top)) working_body(buf, rows[1], *s, now);
    if (const auto* s = std::get_if<app::ModelScreen>(top)) model_body(buf, rows[1], app, *s);
    if (const auto* s = std::get_if<app::SettingsScreen>(top)) settings_body(buf, rows[1], app, *s);
    if (const auto* s = std::get_if<app::EndpointScreen>(top)) draw_endpoint(buf, rows[1], s->texts);
    if (const auto* s = std::get_if<app::ServerLogScreen>(top)) draw_server_log(buf, rows[1], s->tail);
    if (const auto* s = std::get_if<app::ChatScreen>(top)) draw_chat(buf, rows[1], *s);
    if (const auto* s = std::get_if<app::ClusterScreen>(top)) draw_cluster(buf, rows[1], app, *s, unix_now);
    if (const auto* s = std::get_if<app::LetJoinScreen>(top)) draw_let_join(buf, rows[1], app, *s, unix_now);
    if (const auto* s = std::get_if<app::JoinMainScreen>(top)) draw_join_main(buf, rows[1], *s);
    if (const auto* s = std::get_if<app::FindServersScreen>(top)) draw_find_servers(buf, rows[1], *s);
  }

  // Status row.
  if (app.status)
    widgets::paragraph(buf, rows[2],
                       {Line(" " + app.status->text,
                             color(app.status->is_error ? Color::Red : Color::Cyan))},
                       false);
  else if (app.data && app.loading)
    widgets::paragraph(buf, rows[2], {Line(" Looking at this machine and the site…", dim())}, false);

  // Key-hint row.
  widgets::paragraph(buf, rows[3], {Line(" " + (top ? screen_hints(*top) : std::string()), dim())},
                     false);

  if (app.dialog) dialog_box(buf, area, *app.dialog);
}

}  // namespace vorn::ai::tui::draw

// Keys of an installed model's screens (Model, Settings, API endpoint, Server log, Chat) and
// how those screens open.

#include "manager/home.hpp"
#include "manager/settings.hpp"
#include "manager/tui/app/key_rules.hpp"
#include "manager/tui/app/loop_parts.hpp"
#include "manager/tui/app/views.hpp"
#include "manager/tui/data/log_tail.hpp"

#include <algorithm>

namespace vorn::ai::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;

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

}  // namespace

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

void open_model(App& app, const std::string& model_id, std::optional<std::string> format_choice) {
  app.screens.emplace_back(ModelScreen{model_id, std::move(format_choice), std::nullopt, 0});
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

}  // namespace vorn::ai::tui::app

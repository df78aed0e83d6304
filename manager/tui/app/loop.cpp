#include "manager/tui/app/loop.hpp"

#include "manager/service/engines.hpp"
#include "manager/tui/app/cluster_keys.hpp"
#include "manager/tui/app/key_rules.hpp"
#include "manager/tui/app/loop_parts.hpp"
#include "manager/tui/app/views.hpp"
#include "manager/tui/draw/draw.hpp"
#include "manager/tui/term/restore.hpp"

#include <algorithm>

namespace vorn::ai::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;

constexpr std::chrono::milliseconds kPollTime{100};
constexpr std::size_t kKeysPerFrame = 512;

// The terminal given back as it was found, the process stopped; once continued, the menu
// takes the terminal again and draws the whole screen.
void suspend_menu(Seams& seams, term::Surface& surface) {
  seams.terminal.suspend();
  if (seams.stop_process) seams.stop_process();
  else term::stop_process();
  seams.terminal.resume();
  surface.invalidate();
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

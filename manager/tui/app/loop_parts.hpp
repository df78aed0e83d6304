#pragma once
// What the files of the menu's loop share beyond loop.hpp: the key handlers of the screens
// and dialogs that the loop's one key dispatch calls, and the running job's stop. The loop
// (loop.cpp), the screens' keys (screen_keys.cpp, model_keys.cpp) and the jobs and terminal
// commands (jobs.cpp) each keep their own helpers to themselves.

#include "manager/tui/app/channel.hpp"
#include "manager/tui/app/loop.hpp"
#include "manager/tui/app/state.hpp"
#include "manager/tui/term/keys.hpp"

namespace vorn::ai::tui::app {

// ---- screen_keys.cpp: the way to a model, the Working screen and the dialogs ----
void home_key(App& app, Seams& seams, Receiver& receiver, HomeScreen& screen, const term::KeyEvent& key);
void ready_models_key(App& app, ReadyModelsScreen& screen, const term::KeyEvent& key);
void formats_key(App& app, Seams& seams, FormatsScreen& screen, const term::KeyEvent& key);
void install_key(App& app, Seams& seams, Receiver& receiver, InstallScreen& screen, const term::KeyEvent& key);
void working_key(App& app, Seams& seams, Receiver& receiver, const WorkingScreen& screen,
                 const term::KeyEvent& key);
void dialog_key(App& app, Seams& seams, Receiver& receiver, const term::KeyEvent& key);

// ---- model_keys.cpp: an installed model's screens ----
void model_key(App& app, Seams& seams, Receiver& receiver, ModelScreen& screen, const term::KeyEvent& key);
void settings_key(App& app, Seams& seams, Receiver& receiver, SettingsScreen& screen,
                  const term::KeyEvent& key);
void endpoint_key(App& app, const EndpointScreen& screen, const term::KeyEvent& key, MonoTime now);
void server_log_key(App& app, ServerLogScreen& screen, const term::KeyEvent& key);
void chat_key(App& app, Receiver& receiver, ChatScreen& screen, const term::KeyEvent& key, MonoTime now);

// ---- jobs.cpp: the running job ----
// The Working screen nearest the top of the stack, or none.
WorkingScreen* topmost_working(App& app);
// Stops the running job as Control-C at its own terminal would, and marks its screen.
void cancel_job(App& app);
// A stop of the menu (SIGTERM, SIGHUP) reaches a running job as Esc would, and the menu waits
// a while for it to end, then ends it: no job is left running with nobody reading its pipes.
void end_running_job(App& app);

}  // namespace vorn::ai::tui::app

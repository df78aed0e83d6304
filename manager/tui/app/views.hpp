#pragma once
// What the install form, the Model screen and the Settings screen are made of: the form's
// start values, its rows and the `install` command it becomes; the format, layout and
// actions of an installed model; the settings form of an installed format; and the texts of
// a running model's endpoint. The key handlers and the drawing both read these; none of
// them changes the App.

#include "manager/failure.hpp"
#include "manager/place.hpp"
#include "manager/tui/app/state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::ai::tui::app {

// ---- Install form ----

// The form for installing `format` of `model_id`; none before the first data has loaded.
std::optional<InstallForm> install_form(const App& app, const std::string& model_id,
                                        const data::FormatRow& format);

// Port, Who can connect, Model files, Start at boot, GPU layout (only with layout choices),
// one row per setting, Install, Back.
std::vector<InstallRow> install_rows(const InstallForm& form);

// The `install` command's arguments, or the problem that stops it (the port, a port in use
// by another program, an empty folder, a setting's value). `service_port` is the port the
// running service listens on: it is not "in use by another program".
Result<std::vector<std::string>> install_arguments(const InstallForm& form,
                                                   std::optional<uint16_t> service_port);

// Whether something accepts connections on 127.0.0.1 at `port` (waits up to a second).
bool port_in_use(uint16_t port);

// Toggles the answer of a row: connect, boot, the layout (to the next usable choice) or a
// choice setting; other rows stay.
void toggle_install_field(InstallForm& form, InstallRow row, bool backward);

// The form's row under the cursor, held to the last row.
std::size_t install_cursor(const InstallForm& form);

// "One GPU", "TP2: ...", "DP2: ..."; empty for another layout id.
const char* layout_label(const std::string& id);

// ---- The running model ----

// A text member of the service status, or none.
std::optional<std::string> status_text(const App& app, const char* key);
// The service status names this model as the one it serves.
bool runs_model(const App& app, const std::string& model_id);
// The port of the service status, when it is a whole number up to 65535.
std::optional<uint16_t> status_port(const App& app);

// ---- Model screen ----

enum class ModelAction : uint8_t {
  Chat,
  Endpoint,
  Log,
  Stop,
  Start,
  Format,
  Layout,
  Settings,
  Remove,
  Back
};

// The installed model of the screen, or none (no data, or no longer installed).
std::optional<InstalledModel> screen_model(const App& app, const std::string& model_id);

// The format a start and the format action work with.
std::optional<std::string> model_format(const App& app, const ModelScreen& screen);
// The format shown and used for settings: the served one when this model runs.
std::optional<std::string> shown_format(const App& app, const ModelScreen& screen);
// The layout a start passes: the screen's choice, else the format's default.
std::optional<std::string> model_layout(const App& app, const ModelScreen& screen);
// The (layout id, reason) choices of the screen's format.
std::vector<std::pair<std::string, std::string>> layout_choices(const App& app,
                                                                 const ModelScreen& screen);
// Where `layout` is among the choices.
std::pair<bool, std::size_t> layout_position(
    const std::vector<std::pair<std::string, std::string>>& choices, const std::string& layout);
// The actions the screen offers, each with whether it can run now.
std::vector<std::pair<ModelAction, bool>> model_actions(const App& app, const ModelScreen& screen);

// ---- Settings ----

// The settings form of an installed format (empty without settings or data), and the GPU
// counts that fit this machine for it.
struct FormAndGpus {
  settings::SettingsForm form;
  std::optional<uint32_t> gpus;
};
FormAndGpus settings_form(const App& app, const std::string& model_id, const std::string& format);

// ---- Endpoint ----

// How to reach the model the status describes; none when no endpoint summary can be made.
// Reads the state file (and, for a public service, the API key), both small files of the
// home folder.
std::optional<EndpointTexts> endpoint_texts(const std::filesystem::path& home,
                                            const json::Ordered& status);

}  // namespace vorn::ai::tui::app

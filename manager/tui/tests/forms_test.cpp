// The install form, the Model screen and the Settings screen through their keys: what they
// change, the commands they start (a stand-in vorn-ai records its arguments) and the
// problems they refuse with.

#include "manager/home.hpp"
#include "manager/settings.hpp"
#include "manager/tui/app/loop.hpp"
#include "manager/tui/app/views.hpp"
#include "manager/tui/term/terminal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "manager/tui/tests/test_keys.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::ai::tui::app {
namespace {

using test::ch;
using test::key;

namespace fs = std::filesystem;
using term::KeyCode;
using term::KeyEvent;

constexpr const char* kSpecs = R"js([
  {"id": "context", "kind": "choice", "name": "Context length", "default": "short",
   "choices": [{"value": "short", "name": "Short (8K)"}, {"value": "long", "name": "Long (32K)"}]},
  {"id": "chats", "kind": "number", "name": "Parallel chats", "unit": "chats", "env": "VORN_CHATS",
   "min": 1, "max": 64, "default": 4}])js";

std::vector<settings::SettingSpec> specs() {
  const json::Ordered j = json::Ordered::parse(kSpecs);
  return settings::parse_specs(&j);
}

fs::path temp_dir(const std::string& name) {
  const fs::path dir = fs::path(testing::TempDir()) / "tui_forms_test" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A stand-in vorn-ai that writes its arguments, one a line, and VORN_AI_PROGRESS to `out`.
fs::path recorder(const fs::path& out) {
  const fs::path path = out.parent_path() / "vorn-ai";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string()
                      << "'\necho \"progress=$VORN_AI_PROGRESS\" >> '" << out.string() << "'\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}


struct Menu {
  explicit Menu(const std::string& name) : dir(temp_dir(name)) {
    seams.executable = recorder(dir / "args");
    data::MenuData d;
    d.home = dir / "home";
    fs::create_directories(d.home);
    d.models_dir = dir / "models";
    data::FormatRow q4;
    q4.id = "q4";
    q4.fits = true;
    q4.settings = specs();
    q4.layouts = {{"single", ""}, {"tp2", "needs two GPUs"}, {"dp2", ""}};
    q4.default_layout = "dp2";
    data::FormatRow q8;
    q8.id = "q8";
    q8.fits = true;
    d.models = {data::ModelRow{"m", "Model M", "", "", {q4, q8}, true}};
    app.data = d;
  }
  fs::path dir;
  term::HeadlessTerminal terminal{{80, 24}};
  SystemClock clock;
  int loads = 0;
  Seams seams{terminal, clock, [this](Sender) { ++loads; }, {}, {}, {}, {}};
  Receiver receiver;
  App app;

  void press(const KeyEvent& k) { dispatch_key(app, seams, receiver, k); }
  void type(const std::string& text) {
    for (const char c : text) press(ch(static_cast<unsigned char>(c)));
  }
  // Runs the started job to its end and gives the stand-in's record.
  std::vector<std::string> finish_job() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.job_running && std::chrono::steady_clock::now() < end) {
      if (auto m = receiver.try_receive()) {
        if (auto* j = std::get_if<Job>(&*m)) apply_job(app, seams, receiver, std::move(j->event));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lines_of(dir / "args");
  }
  InstallForm& form() { return std::get<InstallScreen>(app.screens.back()).form; }
  void set_state(const std::string& text) { app.data->state = json::Ordered::parse(text); }
};

// A port nothing listens on: bound and closed again.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(InstallForm, StartValuesComeFromTheSavedStateAndTheFormat) {
  struct Case {
    const char* state;
    const char* port;
    bool is_public;
  };
  for (const Case& c : {Case{"{}", "8000", false}, Case{R"({"port": 9000, "public": true})", "9000", true},
                        Case{R"({"port": 70000, "public": "yes"})", "8000", false},
                        Case{R"({"port": -1})", "8000", false}, Case{R"({"port": "8080"})", "8000", false},
                        Case{R"({"port": 0})", "0", false}, Case{R"({"port": 65535})", "65535", false}}) {
    Menu m("start");
    m.set_state(c.state);
    const auto form = install_form(m.app, "m", m.app.data->models[0].formats[0]);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->port, c.port) << c.state;
    EXPECT_EQ(form->is_public, c.is_public) << c.state;
    EXPECT_EQ(form->name, "Model M");
    EXPECT_FALSE(form->has_files);
    EXPECT_EQ(form->models_folder, (m.dir / "models").string());
    EXPECT_EQ(form->layout_index, 2u);  // the default layout, usable here
    EXPECT_EQ(form->settings.texts, (std::vector<std::string>{"short", "4"}));
    EXPECT_FALSE(form->at_boot);
    EXPECT_EQ(form->row, 0u);
  }
  Menu m("start2");
  m.app.data->models[0].formats[0].default_layout = "tp2";  // not usable: the first that is
  m.set_state(R"({"models": {"m": {"formats": {}, "dir": "/elsewhere/m"}}})");
  const auto form = install_form(m.app, "m", m.app.data->models[0].formats[0]);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->layout_index, 0u);
  EXPECT_TRUE(form->has_files);
  const auto dir = home::model_dir(m.app.data->home, m.app.data->state, "m");
  ASSERT_TRUE(dir);
  EXPECT_EQ(form->models_folder, dir->parent_path().string());
  m.app.data.reset();
  EXPECT_FALSE(install_form(m.app, "m", data::FormatRow{}));
}

TEST(InstallForm, RowsFollowTheLayoutChoicesAndTheSettings) {
  using Kind = InstallRow::Kind;
  InstallForm form;
  auto kinds = [&] {
    std::vector<Kind> out;
    for (const InstallRow& r : install_rows(form)) out.push_back(r.kind);
    return out;
  };
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::Port, Kind::Connect, Kind::Folder, Kind::Boot, Kind::Install,
                                        Kind::Back}));
  form.layout_choices = {{"single", ""}};
  form.settings = settings::form_texts(specs(), json::Ordered::object(), 1, std::nullopt);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::Port, Kind::Connect, Kind::Folder, Kind::Boot, Kind::Layout,
                                        Kind::Choice, Kind::Number, Kind::Install, Kind::Back}));
  EXPECT_EQ(install_rows(form)[6].setting, 1u);
}

TEST(InstallForm, TheLayoutRowSkipsChoicesThatCannotBeUsed) {
  InstallForm form;
  form.layout_choices = {{"single", ""}, {"tp2", "no"}, {"dp2", ""}, {"x", "no"}};
  const InstallRow row{InstallRow::Kind::Layout, 0};
  toggle_install_field(form, row, false);
  EXPECT_EQ(form.layout_index, 2u);
  toggle_install_field(form, row, false);
  EXPECT_EQ(form.layout_index, 0u);
  toggle_install_field(form, row, true);
  EXPECT_EQ(form.layout_index, 2u);
  form.layout_choices = {{"a", "no"}, {"b", "no"}};
  form.layout_index = 1;
  toggle_install_field(form, row, false);
  EXPECT_EQ(form.layout_index, 1u);
  // Boot cannot be switched on where it is not possible.
  form.boot_problem = "starting at boot needs systemd (Linux)";
  toggle_install_field(form, {InstallRow::Kind::Boot, 0}, false);
  EXPECT_FALSE(form.at_boot);
}

TEST(InstallForm, ArgumentsAndTheirProblems) {
  InstallForm form;
  form.model_id = "m";
  form.format = "q4";
  form.models_folder = "  /srv/models ";
  form.settings = settings::form_texts(specs(), json::Ordered::object(), 1, std::nullopt);
  const std::string port = std::to_string(free_port());
  struct Case {
    std::string port;
    const char* problem;  // empty: accepted
  };
  for (const Case& c : {Case{port, ""}, Case{"+" + port, ""}, Case{" " + port + "\t", ""},
                        Case{"0", "the port is a number from 1 to 65535"},
                        Case{"65536", "the port is a number from 1 to 65535"},
                        Case{"80a", "the port is a number from 1 to 65535"},
                        Case{"", "the port is a number from 1 to 65535"},
                        Case{"+", "the port is a number from 1 to 65535"},
                        Case{"-80", "the port is a number from 1 to 65535"},
                        Case{"99999999999999999999", "the port is a number from 1 to 65535"}}) {
    form.port = c.port;
    const auto args = install_arguments(form, std::nullopt);
    if (*c.problem == '\0') {
      ASSERT_TRUE(args) << c.port << ": " << args.failure().message;
      EXPECT_EQ(*args, (std::vector<std::string>{"install", "--yes", "--model", "m", "--format", "q4",
                                                 "--port", port, "--local", "--models-dir",
                                                 "/srv/models"}));
    } else {
      ASSERT_FALSE(args) << c.port;
      EXPECT_EQ(args.failure().message, c.problem);
    }
  }
  form.port = port;
  form.models_folder = "  ";
  EXPECT_EQ(install_arguments(form, std::nullopt).failure().message, "say where the model's files go");
  // With its files there, the folder is neither asked nor passed.
  form.has_files = true;
  form.is_public = true;
  form.at_boot = true;
  form.layout_choices = {{"single", ""}, {"dp2", ""}};
  form.layout_index = 1;
  settings::form_cycle(form.settings, 0, false);
  settings::form_backspace(form.settings, 1);
  settings::form_type(form.settings, 1, '8');
  auto args = install_arguments(form, std::nullopt);
  ASSERT_TRUE(args) << args.failure().message;
  EXPECT_EQ(*args, (std::vector<std::string>{"install", "--yes", "--model", "m", "--format", "q4", "--port",
                                             port, "--public", "--boot", "--parallel", "dp2", "--set",
                                             "context=long", "--set", "chats=8"}));
  settings::form_type(form.settings, 1, '8');  // 88 is above 64
  EXPECT_EQ(install_arguments(form, std::nullopt).failure().message,
            "Parallel chats is a whole number from 1 to 64 (chats)");
}

TEST(InstallForm, APortInUseIsRefusedUnlessTheServiceItselfListensThere) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const uint16_t port = ntohs(a.sin_port);
  InstallForm form;
  form.model_id = "m";
  form.format = "q4";
  form.models_folder = "/srv";
  form.port = std::to_string(port);
  EXPECT_TRUE(port_in_use(port));
  EXPECT_EQ(install_arguments(form, std::nullopt).failure().message,
            "port " + std::to_string(port) + " is in use by another program");
  EXPECT_EQ(install_arguments(form, static_cast<uint16_t>(port + 1)).failure().message,
            "port " + std::to_string(port) + " is in use by another program");
  EXPECT_TRUE(install_arguments(form, port));
  ::close(fd);
  EXPECT_FALSE(port_in_use(port));
}

TEST(InstallForm, KeysEditTheFormAndInstallStartsTheCommand) {
  Menu m("keys");
  m.app.screens = {HomeScreen{}, ReadyModelsScreen{0}, FormatsScreen{"m", 0}};
  m.press(key(KeyCode::Enter));  // q4 fits: the install form
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Install);
  // The port takes digits only, at most five.
  m.press(key(KeyCode::Backspace));
  m.press(key(KeyCode::Backspace));
  m.type("x1234567");
  EXPECT_EQ(m.form().port, "80123");
  for (int i = 0; i < 5; ++i) m.press(key(KeyCode::Backspace));
  const std::string port = std::to_string(free_port());
  m.type(port);
  // Connect: Space; folder: typed; Backspace; boot: Enter.
  m.press(key(KeyCode::Down));
  m.press(ch(' '));
  EXPECT_TRUE(m.form().is_public);
  m.press(key(KeyCode::Tab));
  m.press(key(KeyCode::Backspace));
  m.type("s2");
  EXPECT_EQ(m.form().models_folder, (m.dir / "model").string() + "s2");
  // Any printable character goes into the folder; Backspace takes a whole character;
  // control characters are not typed.
  for (const char32_t c : {U'é', U'\x1b', U'\x7f', U'\x9b', U'\t'}) m.press(ch(c));
  EXPECT_EQ(m.form().models_folder, (m.dir / "model").string() + "s2\u00e9");
  m.press(key(KeyCode::Backspace));
  EXPECT_EQ(m.form().models_folder, (m.dir / "model").string() + "s2");
  // The folder holds at most a path's length (4095 bytes): a long paste stops there, and a
  // character that would not fit whole is not cut in two.
  const std::string folder = m.form().models_folder;
  m.type(std::string(4094 - folder.size(), 'x'));
  m.press(ch(U'é'));
  m.press(ch('y'));
  m.type("zzz");
  EXPECT_EQ(m.form().models_folder, folder + std::string(4094 - folder.size(), 'x') + "y");
  m.form().models_folder = folder;
  m.press(key(KeyCode::Enter));  // to Start at boot
  m.press(key(KeyCode::Left));
  EXPECT_EQ(m.form().at_boot, !m.form().boot_problem.has_value());
  m.press(key(KeyCode::Left));
  EXPECT_FALSE(m.form().at_boot);
  m.press(key(KeyCode::Down));  // GPU layout: dp2, back to single
  m.press(key(KeyCode::Right));
  EXPECT_EQ(m.form().layout_index, 0u);
  m.press(key(KeyCode::Down));  // Context length
  m.press(key(KeyCode::Right));
  m.press(key(KeyCode::Down));  // Parallel chats: 4 → 12
  m.press(key(KeyCode::Backspace));
  m.type("12");
  for (int i = 0; i < 5; ++i) m.press(key(KeyCode::Down));  // held to Back
  m.press(key(KeyCode::BackTab));                           // Install
  EXPECT_EQ(install_rows(m.form())[install_cursor(m.form())].kind, InstallRow::Kind::Install);
  m.press(key(KeyCode::Enter));
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Working);
  EXPECT_EQ(m.app.screens.size(), 4u);  // the form was replaced by the job's screen
  const auto& working = std::get<WorkingScreen>(m.app.screens.back());
  EXPECT_EQ(working.title, "Installing Model M · q4");
  EXPECT_TRUE(working.from_install_form);
  EXPECT_EQ(working.after.kind, job::JobAfter::Kind::Installed);
  EXPECT_EQ(m.finish_job(),
            (std::vector<std::string>{"install", "--yes", "--model", "m", "--format", "q4", "--port", port,
                                      "--public", "--models-dir", (m.dir / "model").string() + "s2",
                                      "--parallel", "single", "--set", "context=long", "--set",
                                      "chats=12", "progress=1"}));
  // A good end: Home, then the installed model's own screen.
  ASSERT_EQ(m.app.screens.size(), 2u);
  EXPECT_EQ(std::get<ModelScreen>(m.app.screens.back()).format_choice, std::optional<std::string>("q4"));
}

TEST(InstallForm, AProblemStaysInTheFormAndEscLeavesIt) {
  Menu m("problem");
  m.app.screens = {HomeScreen{}, InstallScreen{*install_form(m.app, "m", m.app.data->models[0].formats[1])}};
  for (int i = 0; i < 4; ++i) m.press(key(KeyCode::Backspace));
  m.press(key(KeyCode::Backspace));
  for (int i = 0; i < 4; ++i) m.press(key(KeyCode::Down));  // Install
  m.press(key(KeyCode::Enter));
  EXPECT_EQ(m.form().message, std::optional<std::string>("the port is a number from 1 to 65535"));
  EXPECT_FALSE(m.app.job_running);
  m.press(key(KeyCode::Esc));
  EXPECT_EQ(m.app.screens.size(), 1u);
  EXPECT_FALSE(m.app.job_running);
}

TEST(ModelScreenKeys, StartFormatLayoutAndRemove) {
  Menu m("model");
  m.set_state(R"({"models": {"m": {"name": "Model M", "formats": {"q4": {}, "q8": {}, "standard": {}}}}})");
  m.app.screens = {HomeScreen{}};
  open_model(m.app, "m", std::nullopt);
  auto& screen = std::get<ModelScreen>(m.app.screens.back());
  EXPECT_EQ(model_format(m.app, screen), std::optional<std::string>("standard"));
  m.press(ch('f'));  // standard is last: wraps to the first
  EXPECT_EQ(screen.format_choice, std::optional<std::string>("q4"));
  EXPECT_EQ(model_layout(m.app, screen), std::optional<std::string>("dp2"));
  m.press(ch('c'));
  EXPECT_EQ(m.app.status->text, "Start the model first.");
  EXPECT_TRUE(m.app.status->is_error);
  m.press(ch('g'));  // the layouts dialog at dp2; Up is tp2 (not usable), Up again single
  ASSERT_TRUE(m.app.dialog);
  EXPECT_EQ(std::get<LayoutsDialog>(*m.app.dialog).selection, 2u);
  m.press(ch('k'));
  m.press(key(KeyCode::Enter));
  EXPECT_EQ(m.app.status->text, "tp2: needs two GPUs");
  m.press(ch('k'));
  m.press(key(KeyCode::Enter));
  EXPECT_FALSE(m.app.dialog);
  EXPECT_EQ(std::get<ModelScreen>(m.app.screens.back()).layout_choice, std::optional<std::string>("single"));
  m.press(ch('s'));
  ASSERT_TRUE(m.app.job_running);
  EXPECT_EQ(std::get<WorkingScreen>(m.app.screens.back()).title, "Starting Model M · q4");
  EXPECT_EQ(m.finish_job(), (std::vector<std::string>{"start", "m", "--format", "q4", "--parallel", "single",
                                                      "progress=1"}));
  // Remove asks first, then runs `remove m --yes`.
  m.press(ch('d'));
  ASSERT_TRUE(m.app.dialog);
  EXPECT_EQ(std::get<ConfirmDialog>(*m.app.dialog).text,
            "All its formats (q4, q8, standard) are deleted from disk; if it runs, it stops first. You can "
            "install it again later.");
  m.press(ch('y'));
  EXPECT_EQ(m.finish_job(), (std::vector<std::string>{"remove", "m", "--yes", "progress=1"}));
  EXPECT_EQ(m.app.screens.size(), 1u);
}

TEST(ModelScreenKeys, TheRunningModelStopsAndOffersNoFormatOrLayout) {
  Menu m("running");
  m.set_state(R"({"models": {"m": {"formats": {"q4": {}, "q8": {}}}}})");
  m.app.service = json::Ordered::parse(R"({"model": "m", "format": "q8", "state": "loading"})");
  m.app.screens = {HomeScreen{}};
  open_model(m.app, "m", "q4");
  const auto& screen = std::get<ModelScreen>(m.app.screens.back());
  std::vector<ModelAction> actions;
  for (const auto& [a, enabled] : model_actions(m.app, screen)) actions.push_back(a);
  EXPECT_EQ(actions, (std::vector<ModelAction>{ModelAction::Chat, ModelAction::Endpoint, ModelAction::Log,
                                               ModelAction::Stop, ModelAction::Remove, ModelAction::Back}));
  EXPECT_EQ(model_format(m.app, screen), std::optional<std::string>("q4"));  // the choice first
  EXPECT_EQ(shown_format(m.app, screen), std::optional<std::string>("q8"));  // what runs
  m.press(ch('e'));
  EXPECT_EQ(m.app.status->text, "Start the model first.");
  m.press(ch('f'));  // not offered while it runs
  EXPECT_EQ(std::get<ModelScreen>(m.app.screens.back()).format_choice, std::optional<std::string>("q4"));
  m.press(ch('s'));
  EXPECT_EQ(m.finish_job(), (std::vector<std::string>{"stop", "progress=1"}));
  EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);  // the Working screen went away
  // The model is gone with the next data: its screen closes.
  m.set_state(R"({"models": {}})");
  after_load(m.app);
  EXPECT_EQ(m.app.screens.size(), 1u);
}

TEST(SettingsScreenKeys, NothingChangedSavedOrARestart) {
  Menu m("settings");
  const std::string state = std::string(R"({"models": {"m": {"name": "Model M", "formats": {"q4": {"settings": )") +
                            kSpecs + R"(}}}}})";
  m.set_state(state);
  std::ofstream(m.app.data->home / "state.json") << state;
  const auto open_settings = [&] {
    m.app.screens.clear();
    open_model(m.app, "m", std::nullopt);
    m.press(ch('o'));
    ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Settings);
  };
  open_settings();
  for (int i = 0; i < 5; ++i) m.press(key(KeyCode::Down));  // held to Back
  EXPECT_EQ(std::get<SettingsScreen>(m.app.screens.back()).row, 3u);
  m.press(key(KeyCode::Up));
  m.press(key(KeyCode::Enter));  // Apply, nothing changed
  EXPECT_EQ(m.app.status->text, "Nothing changed.");
  EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);

  open_settings();
  m.press(key(KeyCode::Right));  // long
  m.press(key(KeyCode::Down));
  m.type("0");  // 40 chats
  m.press(key(KeyCode::Enter));
  m.press(key(KeyCode::Enter));  // Apply
  EXPECT_EQ(m.app.status->text, "Saved: the next start takes them.");
  EXPECT_FALSE(m.app.status->is_error);
  EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);
  const auto saved = settings::saved_values(home::load_state(m.app.data->home), "m");
  EXPECT_EQ(saved, json::Ordered::parse(R"({"context": "long", "chats": "40"})"));

  open_settings();
  m.press(key(KeyCode::Down));
  m.type("00");  // 400: refused in the screen
  m.press(key(KeyCode::Down));
  m.press(key(KeyCode::Enter));
  EXPECT_EQ(std::get<SettingsScreen>(m.app.screens.back()).message,
            std::optional<std::string>("Parallel chats is a whole number from 1 to 64 (chats)"));
  m.press(key(KeyCode::Esc));
  EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);

  // While the model runs, Apply restarts it with the changed values.
  m.app.service = json::Ordered::parse(R"({"model": "m", "format": "q4", "state": "ready", "unit": "vorn-ai.service"})");
  open_settings();
  m.press(key(KeyCode::Left));
  m.press(key(KeyCode::Down));
  m.press(key(KeyCode::Down));
  m.press(key(KeyCode::Enter));
  EXPECT_EQ(std::get<WorkingScreen>(m.app.screens.back()).title, "Restarting Model M with the new settings");
  EXPECT_EQ(m.finish_job(), (std::vector<std::string>{"start", "m", "--format", "q4", "--set", "context=long",
                                                      "--boot", "progress=1"}));
}

}  // namespace
}  // namespace vorn::ai::tui::app

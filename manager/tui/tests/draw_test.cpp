#include "manager/tui/draw/draw.hpp"

#include "manager/cluster/file.hpp"
#include "manager/settings.hpp"
#include "manager/tui/draw/wrap.hpp"
#include "manager/tui/job/job.hpp"
#include "manager/tui/tests/buffer_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

namespace vorn::ai::tui::draw {
namespace {

using app::App;
using term::Buffer;
using term::Color;

constexpr uint64_t kGiB = uint64_t{1} << 30;

const char* color_name(Color c) {
  static const char* const kNames[] = {"",     "black",   "red",  "green",    "yellow", "blue",
                                       "magenta", "cyan", "gray", "darkgray", "white"};
  return kNames[static_cast<int>(c)];
}

std::string style_text(term::Style s) {
  std::string out;
  auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
  if (s.fg != Color::Default) add(std::string("fg=") + color_name(s.fg));
  if (s.bg != Color::Default) add(std::string("bg=") + color_name(s.bg));
  if (s.modifiers & term::kBold) add("bold");
  if (s.modifiers & term::kDim) add("dim");
  if (s.modifiers & term::kItalic) add("italic");
  if (s.modifiers & term::kReversed) add("reversed");
  return out;
}

// The frame as the golden files hold it: every row framed by "|", then the runs of cells
// that share a style other than the plain one, as "row:first-last style".
std::string dump(const Buffer& b) {
  std::ostringstream out;
  for (uint16_t y = 0; y < b.height(); ++y) {
    out << '|';
    for (uint16_t x = 0; x < b.width(); ++x) out << b.at(x, y).symbol;
    out << "|\n";
  }
  for (uint16_t y = 0; y < b.height(); ++y)
    for (uint16_t x = 0; x < b.width();) {
      const term::Style s = b.at(x, y).style;
      uint16_t end = x;
      while (end + 1 < b.width() && b.at(end + 1, y).style == s) ++end;
      if (!(s == term::Style{})) {
        out << y << ':' << x;
        if (end > x) out << '-' << end;
        out << ' ' << style_text(s) << '\n';
      }
      x = static_cast<uint16_t>(end + 1);
    }
  return out.str();
}

std::string golden(const std::string& name) {
  std::ifstream in(std::string(TUI_GOLDEN_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string frame(const App& app, uint16_t w, uint16_t h) {
  Buffer b(w, h);
  draw(b, app);
  return dump(b);
}

data::FormatRow format(std::string id, uint64_t size, bool fits, std::string about) {
  data::FormatRow f;
  f.id = std::move(id);
  f.size = size;
  f.to_download = size;
  f.fits = fits;
  f.about = std::move(about);
  return f;
}

data::MenuData two_models() {
  data::MenuData d;
  data::ModelRow small{"qwen3-8b", "Qwen3 8B", "A small model.", "", {}, true};
  small.formats.push_back(format("q4", 5 * kGiB, true, "4-bit weights"));
  small.formats.push_back(format("q8", 3 * kGiB, true, "8-bit weights"));
  data::ModelRow big{"big", "Big Model", "Too big.", "needs 80 GB of GPU memory", {}, false};
  big.formats.push_back(format("bf16", 160 * kGiB, false, "full weights"));
  big.formats.back().reason = "needs 80 GB of GPU memory";
  d.models = {small, big};
  return d;
}

TEST(DrawGolden, HomeWhileWaitingForTheFirstLoad) {
  App app;
  app.screens.push_back(app::HomeScreen{});
  app.loading = true;
  EXPECT_EQ(frame(app, 20, 5), golden("home_waiting_20x5.txt"));
  EXPECT_EQ(frame(app, 80, 24), golden("home_waiting_80x24.txt"));
}

TEST(DrawGolden, ReadyModels) {
  App app;
  app.data = two_models();
  app.screens = {app::HomeScreen{}, app::ReadyModelsScreen{0}};
  EXPECT_EQ(frame(app, 80, 24), golden("ready_models_80x24.txt"));
  EXPECT_EQ(frame(app, 120, 40), golden("ready_models_120x40.txt"));
}

App loaded_home() {
  App app;
  data::MenuData d;
  d.machine_lines = {"Linux x86_64, 16 cores, 64 GB RAM", "GPU: NVIDIA RTX A4000, 16 GB"};
  d.requirements = {{"NVIDIA driver", "550.54", "", true, true},
                    {"CUDA", "none", "install CUDA 12", false, false}};
  d.state = json::Ordered::parse(
      R"({"models": {"qwen3-8b": {"name": "Qwen3 8B", "formats": {"q4": {}, "q8": {}}},
                     "gone": {"formats": {}},
                     "tiny": {"formats": {"f16": {}}}}})");
  d.ecc = {{0, "NVIDIA RTX A4000", 16 * kGiB, ecc::EccMode::On, ecc::EccMode::On}};
  app.data = d;
  app.service = json::Ordered::parse(R"({"model": "qwen3-8b", "format": "q4", "state": "ready", "port": 8000})");
  app.screens.push_back(app::HomeScreen{0});
  return app;
}

TEST(DrawGolden, HomeWithACatalogErrorAndTheListDialogs) {
  App app;
  data::MenuData d;
  d.machine_lines = {"Linux x86_64, 16 cores, 64 GB RAM", "GPU: NVIDIA RTX A4000, 16 GB"};
  d.requirements = {{"NVIDIA driver", "550.54", "", true, true}};
  d.catalog_error = "cannot read the catalog of https://example.test: timed out";
  app.data = d;
  app.screens.push_back(app::HomeScreen{0});
  EXPECT_EQ(frame(app, 80, 24), golden("home_catalog_error_80x24.txt"));
  // The two list dialogs over it.
  app.dialog = app::LayoutsDialog{{{"single", ""}, {"tp2", "needs two GPUs with 24 GB each"}, {"dp2", ""}}, 1};
  EXPECT_EQ(frame(app, 80, 24), golden("layouts_dialog_80x24.txt"));
  app::PickDialog pick;
  pick.title = "How the model uses the nodes";
  pick.rows = {{"auto", "Auto",
                "split by layers with pipeline parallelism when the model needs more than one server, else "
                "tensors"},
               {"pipeline", "Pipeline", "layers in turn"},
               {"tp", "TP", "tensor parallel"}};
  app.dialog = pick;
  EXPECT_EQ(frame(app, 80, 24), golden("pick_dialog_80x24.txt"));
}

TEST(DrawGolden, HomeWithRunningAndStoppedModelsAndADialog) {
  App app = loaded_home();
  EXPECT_EQ(frame(app, 80, 24), golden("home_loaded_80x24.txt"));
  EXPECT_EQ(frame(app, 120, 40), golden("home_loaded_120x40.txt"));
  app.dialog = app::ConfirmDialog{"Remove Vorn AI?",
                                  "Everything vorn-ai installed is removed: the models' files, the "
                                  "engines, the settings and this program. A running model stops.",
                                  "Remove everything", true, {}};
  EXPECT_EQ(frame(app, 80, 24), golden("home_remove_dialog_80x24.txt"));
}

TEST(DrawGolden, Formats) {
  App app;
  data::MenuData d;
  data::ModelRow m{"qwen3-8b", "Qwen3 8B", "", "", {}, true};
  data::FormatRow q4 = format("q4", 5 * kGiB, true, "");
  q4.installed = true;
  data::FormatRow q8 = format("q8", 8 * kGiB + kGiB / 2, true, "8-bit weights, close to the original.");
  q8.to_download = 2 * kGiB;
  q8.recommended = true;
  q8.gpus = 2;
  q8.gpu_memory_gb = 22.5;
  q8.ram_gb = 16;
  q8.layouts = {{"single", ""}, {"tp2", "needs NVLink"}, {"dp2", ""}};
  data::FormatRow bf16 = format("bf16", 16 * kGiB, false, "");
  m.formats = {q4, q8, bf16};
  d.models = {m};
  app.data = d;
  app.screens = {app::HomeScreen{}, app::FormatsScreen{"qwen3-8b", 1}};
  EXPECT_EQ(frame(app, 120, 40), golden("formats_120x40.txt"));
}

// An install of Qwen3 8B · q4 as its Working screen shows it, `now` being 67 s after its
// start.
app::WorkingScreen install_job(app::MonoTime now) {
  app::WorkingScreen w;
  w.title = "Installing Qwen3 8B · q4";
  w.started = now - std::chrono::seconds(67);
  w.after = {job::JobAfter::Kind::Installed, "qwen3-8b", "q4", false};
  w.from_install_form = true;
  for (const char* line : {"• Checking that the engine is here", "✓ Engine vorn-engine 0.3 is here",
                           "• Downloading model files (2.8 GB)", "42.5%  1.2 GB of 2.8 GB  35 MB/s"})
    job::apply_line(w, line);
  return w;
}

TEST(DrawGolden, WorkingWithStagesAndAGauge) {
  const app::MonoTime now{std::chrono::hours(5)};
  App app;
  app.screens = {app::HomeScreen{}, install_job(now)};
  for (const auto& [w, h, name] : std::vector<std::tuple<uint16_t, uint16_t, const char*>>{
           {80, 24, "working_install_80x24.txt"}, {20, 5, "working_install_20x5.txt"}}) {
    Buffer b(w, h);
    draw(b, app, now);
    EXPECT_EQ(dump(b), golden(name)) << name;
  }
}

TEST(DrawGolden, WorkingFailedShowsItsErrorLines) {
  const app::MonoTime now{std::chrono::hours(5)};
  app::WorkingScreen w = install_job(now);
  w.lines.clear();
  w.progress.reset();
  for (const char* line :
       {"• Checking that the engine is here", "✓ Engine vorn-engine 0.3 is here",
        "✓ Model files are here already (2.8 GB)", "• Starting the model on port 8000", "loading weights",
        "✗ The model did not answer within 10 minutes", "last lines of the server log:",
        "  ✗ CUDA out of memory", "Try a smaller format."})
    job::apply_line(w, line);
  w.done = true;
  w.code = 1;
  App app;
  app.screens = {app::HomeScreen{}, w};
  for (const auto& [width, height, name] : std::vector<std::tuple<uint16_t, uint16_t, const char*>>{
           {80, 24, "working_failed_80x24.txt"}, {20, 5, "working_failed_20x5.txt"}}) {
    Buffer b(width, height);
    draw(b, app, now);
    EXPECT_EQ(dump(b), golden(name)) << name;
  }
}

TEST(DrawGolden, WorkingCancelled) {
  const app::MonoTime now{std::chrono::hours(5)};
  app::WorkingScreen w = install_job(now);
  job::apply_line(w, "Interrupted.");
  w.cancelled = true;
  w.done = true;
  w.code = 130;
  App app;
  app.screens = {app::HomeScreen{}, w};
  app.status = app::Status{job::kCancelledStatus, now, false};
  for (const auto& [width, height, name] : std::vector<std::tuple<uint16_t, uint16_t, const char*>>{
           {80, 24, "working_cancelled_80x24.txt"}, {20, 5, "working_cancelled_20x5.txt"}}) {
    Buffer b(width, height);
    draw(b, app, now);
    EXPECT_EQ(dump(b), golden(name)) << name;
  }
}

// The two settings the form goldens use: a choice and a number with a unit.
constexpr const char* kSpecs = R"js([
  {"id": "context", "kind": "choice", "name": "Context length", "about": "How much text it reads at once.",
   "default": "short",
   "choices": [{"value": "short", "name": "Short (8K)", "about": "Fast."},
               {"value": "long", "name": "Long (32K)", "about": "Uses more memory."}]},
  {"id": "chats", "kind": "number", "name": "Parallel chats", "about": "How many chats it answers at once",
   "unit": "chats", "env": "VORN_CHATS", "min": 1, "max": 64, "default": 4}])js";

settings::SettingsForm two_settings(const char* context, const char* chats) {
  settings::SettingsForm form;
  const json::Ordered specs = json::Ordered::parse(kSpecs);
  form.specs = settings::parse_specs(&specs);
  form.texts = {context, chats};
  form.initial = form.texts;
  return form;
}

// A folder of 4 KB takes one row, showing its end: the buttons stay on the screen.
TEST(DrawInstall, ALongFolderTakesOneRowAndShowsItsEnd) {
  app::InstallForm form;
  form.model_id = "qwen3-8b";
  form.name = "Qwen3 8B";
  form.format = "q4";
  form.port = "8000";
  form.models_folder = "/srv/" + std::string(4090, 'x') + "/end";
  form.settings = two_settings("long", "4");
  form.row = 2;  // the cursor on the folder
  for (const bool has_files : {false, true}) {
    form.has_files = has_files;
    App app;
    app.screens = {app::HomeScreen{}, app::InstallScreen{form}};
    const std::string shown = frame(app, 80, 24);
    EXPECT_NE(shown.find("[ Install ]"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[ Back ]"), std::string::npos) << shown;
    EXPECT_NE(shown.find("…xxxx"), std::string::npos) << shown;
    EXPECT_NE(shown.find(has_files ? "/end  (its files are there already)" : "/end"), std::string::npos) << shown;
  }
}

std::vector<std::tuple<uint16_t, uint16_t, std::string>> sizes(const std::string& stem,
                                                                bool large) {
  std::vector<std::tuple<uint16_t, uint16_t, std::string>> out{{80, 24, stem + "_80x24.txt"},
                                                               {20, 5, stem + "_20x5.txt"}};
  if (large) out.emplace_back(120, 40, stem + "_120x40.txt");
  return out;
}

TEST(DrawGolden, InstallForm) {
  app::InstallForm form;
  form.model_id = "qwen3-8b";
  form.name = "Qwen3 8B";
  form.format = "q4";
  form.port = "8000";
  form.models_folder = "/srv/models";
  form.settings = two_settings("long", "4");
  App app;
  app.screens = {app::HomeScreen{}, app::InstallScreen{form}};
  for (const auto& [w, h, name] : sizes("install", false)) EXPECT_EQ(frame(app, w, h), golden(name)) << name;

  // The files are there already, a layout choice, no boot here, both messages, and the
  // cursor on the number setting.
  form.name = "Qwen3.8 27B";
  form.format = "fp8";
  form.port = "8080";
  form.models_folder = "/data/models";
  form.has_files = true;
  form.is_public = true;
  form.layout_choices = {{"single", ""}, {"tp2", ""}, {"dp2", "needs two GPUs of one kind"}};
  form.layout_index = 1;
  form.boot_problem = "starting at boot needs systemd (Linux)";
  form.settings = two_settings("short", "12");
  form.settings.message = "Long (32K) runs on 2 GPUs";
  form.message = "port 8080 is in use by another program";
  form.row = 6;
  app.screens = {app::HomeScreen{}, app::InstallScreen{form}};
  EXPECT_EQ(frame(app, 120, 40), golden("install_120x40.txt"));
}

App model_app(const char* service) {
  App app;
  data::MenuData d;
  d.state = json::Ordered::parse(std::string(R"({"models": {"qwen3-8b": {"name": "Qwen3 8B",
      "settings": {"context": "long"},
      "formats": {"q4": {"settings": )") + kSpecs + R"(}, "q8": {}}}}})");
  data::ModelRow m{"qwen3-8b", "Qwen3 8B", "", "", {}, true};
  m.formats.push_back(format("q4", 5 * kGiB, true, ""));
  m.formats.back().layouts = {{"single", ""}, {"tp2", ""}};
  m.formats.back().default_layout = "tp2";
  m.formats.back().installed = true;
  d.models = {m};
  d.base_url = "http://127.0.0.1:8000/v1";
  app.data = d;
  app.service = json::Ordered::parse(service);
  return app;
}

TEST(DrawGolden, ModelScreen) {
  // Stopped while another model runs; q8 has no layout choices in the catalog, q4 has.
  App app = model_app(R"({"model": "other", "format": "q8", "state": "ready"})");
  app.data->models.clear();
  app.screens = {app::HomeScreen{}, app::ModelScreen{"qwen3-8b", std::nullopt, std::nullopt, 0}};
  for (const auto& [w, h, name] : sizes("model", false)) EXPECT_EQ(frame(app, w, h), golden(name)) << name;

  App running = model_app(
      R"({"model": "qwen3-8b", "format": "q4", "state": "ready", "port": 8000, "settings": {"context": "short"}})");
  running.screens = {app::HomeScreen{}, app::ModelScreen{"qwen3-8b", std::nullopt, std::nullopt, 3}};
  EXPECT_EQ(frame(running, 120, 40), golden("model_120x40.txt"));
}

TEST(DrawGolden, SettingsScreen) {
  App app;  // drawn without data as well
  app::SettingsScreen s{std::nullopt, "qwen3-8b", "Qwen3 8B", "q4", two_settings("long", "70"),
                        "Parallel chats is a whole number from 1 to 64 (chats)", 2};
  app.screens = {app::HomeScreen{}, s};
  for (const auto& [w, h, name] : sizes("settings", false)) EXPECT_EQ(frame(app, w, h), golden(name)) << name;
}

// The job line of a running job: its step or "Working…", then the elapsed time; a clock
// that reads earlier than the start counts as no time.
TEST(Draw, WorkingJobLineCountsMinutesAndSeconds) {
  const app::MonoTime start{std::chrono::hours(5)};
  struct Case {
    std::chrono::seconds after;
    const char* step;
    const char* expect;
  };
  for (const Case& c : {Case{std::chrono::seconds(67), "", "Working…  1m 07s"},
                        Case{std::chrono::seconds(-5), "", "Working…  0m 00s"},
                        Case{std::chrono::seconds(3599), "✓ It answers", "✓ It answers  59m 59s"},
                        Case{std::chrono::seconds(6000), "Downloading", "Downloading  100m 00s"}}) {
    app::WorkingScreen w;
    w.title = "Stopping";
    w.started = start;
    w.step = c.step;
    App app;
    app.screens = {w};
    Buffer b(40, 8);
    draw(b, app, start + c.after);
    std::string row;
    for (uint16_t x = 2; x < 38; ++x) row += b.at(x, 4).symbol;
    EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1), c.expect);
  }
}

// One screen of every kind, each with wide, combining and long texts to lay out.
std::vector<app::Screen> every_screen() {
  app::InstallForm form;
  form.name = "大きなモデル";
  form.format = "bf16";
  form.models_folder = "/srv/模型/" + std::string(300, 'x');
  form.layout_choices = {{"single", ""}};
  form.layout_index = 7;  // beyond the choices: the last one shows
  form.row = 99;          // beyond the rows: held to Back
  form.message = "端口 0 不可用";
  app::ChatScreen chat;
  chat.input = "你好，世界 e\xcc\x81 👍🏽 " + std::string(200, 'y');
  chat::Entry asked;
  asked.content = "你好" + std::string(100, 'a');
  asked.from_user = true;
  chat::Entry answer;
  answer.live = chat::Live{42, 3.5};
  answer.content = "这是一个很长的回答。" + std::string(300, 'b');
  answer.reasoning = "思考中…";
  chat.transcript = {asked, answer};
  app::EndpointTexts endpoint;
  endpoint.base_url = "http://127.0.0.1:8000/v1";
  endpoint.places = {{endpoint.base_url, "this machine only"}};
  endpoint.curl_chat = "curl " + endpoint.base_url + "/chat/completions -d '{\"content\": \"漢字\"}'";
  endpoint.python = "print('漢字')";
  app::ServerLogScreen log;
  log.tail.lines = {"日本語のログ行 " + std::string(150, 'z'), "e\xcc\x81 \xff bad"};
  app::LetJoinScreen let_join;
  let_join.addresses = {{"eth0", "ethernet 10 Gb/s", "10.0.0.5", true}};
  let_join.window = app::JoinWindow{"W3RB-6JNT-Q8KF", 4102444800, {"节点代理已启动。"}, "sudo ufw allow"};
  app::JoinMainScreen join_main;
  join_main.address = "10.0.0.1";
  join_main.joined = std::vector<std::string>{"Joined 主机 " + std::string(120, 'j')};
  app::FindServersScreen find;
  node::FoundServer found;
  found.id = "b2";
  found.host = "服务器" + std::string(50, 'h');
  found.os = "Debian 12";
  found.addresses = {*net::IpAddress::parse("10.0.0.7")};
  find.answers = {{found, 0}};
  find.selection = 0;
  return {app::HomeScreen{},
          app::ReadyModelsScreen{1},
          app::FormatsScreen{"big", 0},
          install_job(app::MonoTime{}),
          app::InstallScreen{form},
          app::ModelScreen{"big", "bf16", "tp2", 42},
          app::SettingsScreen{std::nullopt, "big", "大", "", two_settings("x", ""), "エラー", 99},
          app::EndpointScreen{endpoint},
          log,
          chat,
          app::ClusterScreen{{{"n1", "答え · idle"}}, "离开中…", std::nullopt, 3, true},
          let_join,
          join_main,
          find};
}

TEST(Draw, TinyTerminalsDrawEveryScreenWithoutFault) {
  App app;
  app.data = two_models();
  app.data->machine_lines = {"Linux x86_64, 16 コア, " + std::string(90, 'm')};
  app.data->models[0].about = "一个小模型。" + std::string(80, 'q');
  app.data->state = json::Ordered::parse(R"({"models": {"big": {"formats": {"bf16": {}}}}})");
  app.data->cluster.mode = "tp";
  app.data->cluster.nodes = {*cluster::Member::from_json(
      json::Ordered{{"name", "節点"}, {"key", "B" + std::string(42, 'A')}, {"address", "10.0.0.2:47391"}})};
  app.status = app::Status{"a long status text that does not fit 状態", {}, true};
  const std::vector<app::Screen> screens = every_screen();
  std::vector<bool> kinds(std::variant_size_v<app::Screen>);
  for (const app::Screen& s : screens) kinds[s.index()] = true;
  ASSERT_EQ(std::count(kinds.begin(), kinds.end(), true), static_cast<long>(kinds.size()));

  const std::vector<std::optional<app::Dialog>> dialogs{
      std::nullopt, app::Dialog{app::ConfirmDialog{"Remove", "删除它吗？" + std::string(90, 'r'), "Remove", true, {}}},
      app::Dialog{app::LayoutsDialog{{{"tp2", ""}, {"dp2", "需要两个 GPU"}}, 5}},
      app::Dialog{app::PickDialog{"Pick", {{"a", "选项", "说明" + std::string(70, 'd')}, {"b"}}, 1, 0}}};
  // Every cell outside the frame's area keeps what it held before the frame was drawn.
  term::Cell outside;
  outside.symbol = "#";
  outside.style = {Color::Magenta, Color::Blue, term::kItalic};
  for (const app::Screen& s : screens)
    for (const auto& dialog : dialogs) {
      app.screens = {app::HomeScreen{}, s};
      app.dialog = dialog;
      for (const auto& [w, h] : std::vector<std::pair<uint16_t, uint16_t>>{
               {0, 0}, {1, 1}, {4, 3}, {7, 2}, {20, 5}, {33, 9}, {43, 12}, {2, 11}, {12, 4}, {5, 1}, {1, 6}}) {
        Buffer b(50, 16);
        for (uint16_t y = 0; y < b.height(); ++y)
          for (uint16_t x = 0; x < b.width(); ++x) b.at(x, y) = outside;
        const widgets::Rect area{7, 4, w, h};
        draw(b, area, app, app::MonoTime{}, 4102444000);
        for (uint16_t y = 0; y < b.height(); ++y)
          for (uint16_t x = 0; x < b.width(); ++x)
            if (!(x >= area.x && x < area.x + w && y >= area.y && y < area.y + h)) {
              ASSERT_EQ(b.at(x, y), outside) << "screen " << s.index() << " dialog "
                                             << (dialog ? dialog->index() : 9) << " " << w << "x" << h
                                             << " at " << x << "," << y;
            }
      }
    }
}

// ---- API endpoint, server log and chat (expected frames written from the drawing rules) ----

app::EndpointTexts one_place() {
  app::EndpointTexts t;
  t.base_url = "http://127.0.0.1:8000/v1";
  t.places = {{t.base_url, "this machine only"}};
  t.served = "m";
  t.format = "q4";
  t.curl_chat = "curl http://127.0.0.1:8000/v1/chat/completions \\\n  -d '{\"model\": \"m\"}'";
  t.curl_health = "curl http://127.0.0.1:8000/health";
  t.python = "from openai import OpenAI\n\nprint(1)";
  t.layout = "single";
  return t;
}

App with_screen(app::Screen screen) {
  App app;
  app.screens = {app::HomeScreen{}, std::move(screen)};
  return app;
}

TEST(DrawGolden, Endpoint) {
  const App one = with_screen(app::EndpointScreen{one_place()});
  EXPECT_EQ(frame(one, 80, 24), golden("endpoint_one_80x24.txt"));
  EXPECT_EQ(frame(one, 20, 5), golden("endpoint_one_20x5.txt"));

  app::EndpointTexts three = one_place();
  three.base_url = "http://192.168.1.20:8000/v1";
  three.places = {{three.base_url, "local network"},
                  {"http://10.0.0.5:8000/v1", "second network"},
                  {"http://127.0.0.1:8000/v1", "this machine"}};
  three.served = "served-m";
  three.format = "q8";
  three.api_key = "sk-abc";
  three.layout = "tp2";
  three.boot = true;
  three.is_public = true;
  three.curl_chat =
      "curl http://192.168.1.20:8000/v1/chat/completions -H 'Authorization: Bearer sk-abc' \\\n  -d '{}'";
  three.curl_health = "curl http://192.168.1.20:8000/health";
  EXPECT_EQ(frame(with_screen(app::EndpointScreen{three}), 80, 24), golden("endpoint_three_80x24.txt"));

  app::EndpointTexts open = one_place();
  open.base_url = "http://192.168.1.20:8000/v1";
  open.api_key = "sk-abc";
  open.is_public = true;
  open.layout.reset();
  open.curl_chat = "curl a";
  open.curl_health = "curl b";
  open.python = "print(1)";
  EXPECT_EQ(frame(with_screen(app::EndpointScreen{open}), 80, 24), golden("endpoint_public_80x24.txt"));
}

TEST(DrawGolden, ServerLog) {
  app::ServerLogScreen log;
  log.tail.path = "/home/u/.vorn/logs/server.log";
  for (int i = 1; i <= 25; ++i) log.tail.lines.push_back("line " + std::to_string(i));
  struct Case {
    std::size_t scroll;
    uint16_t w, h;
    const char* golden;
  };
  for (const Case& c : {Case{0, 80, 24, "log_following_80x24.txt"}, Case{5, 80, 24, "log_scrolled_80x24.txt"},
                        Case{30, 80, 24, "log_overscrolled_80x24.txt"}, Case{0, 20, 5, "log_following_20x5.txt"}}) {
    log.tail.scroll = c.scroll;
    EXPECT_EQ(frame(with_screen(log), c.w, c.h), golden(c.golden)) << c.golden;
  }
  app::ServerLogScreen short_log;
  short_log.tail.path = "/l/server.log";
  short_log.tail.lines = {"first", "second"};
  EXPECT_EQ(frame(with_screen(short_log), 80, 24), golden("log_short_80x24.txt"));
}

// Log lines far longer than the view show their start, cut as the cells cut any row: a wide
// character that does not fit at the border becomes a space.
TEST(Draw, LongLogLinesShowTheirStart) {
  std::string japanese;
  std::string accents;
  std::string odd = "a";
  for (int i = 0; i < 100000; ++i) {
    japanese += "日本語";
    accents += "e\xcc\x81";  // e and a combining acute: one column
    odd += "中";
  }
  app::ServerLogScreen log;
  log.tail.path = "/l/server.log";
  log.tail.lines = {japanese, accents, odd, std::string(2u << 20, 'x')};
  Buffer b(80, 24);
  draw(b, with_screen(log));
  const auto rows = test::buffer_rows(b);
  // Inside the border: 78 columns.
  std::string want_japanese;
  for (int i = 0; i < 13; ++i) want_japanese += "日本語";
  std::string want_accents;
  for (int i = 0; i < 78; ++i) want_accents += "e\xcc\x81";
  std::string want_odd = "a";
  for (int i = 0; i < 38; ++i) want_odd += "中";
  EXPECT_EQ(rows[2], "│" + want_japanese + "│");
  EXPECT_EQ(rows[3], "│" + want_accents + "│");
  EXPECT_EQ(rows[4], "│" + want_odd + " │");
  EXPECT_EQ(rows[5], "│" + std::string(78, 'x') + "│");
}

// The start of a text that a row of some columns shows, with the glyph that does not fit.
TEST(Draw, HeadThatFits) {
  const struct {
    const char* text;
    std::size_t columns;
    const char* head;
  } cases[] = {
      {"", 5, ""},
      {"abc", 5, "abc"},
      {"abcdef", 3, "abcd"},
      {"中文字", 4, "中文字"},
      {"中文字x", 4, "中文字"},
      {"a中文", 2, "a中"},
      {"e\u0301e\u0301e", 2, "e\u0301e\u0301e"},
      {"e\u0301e\u0301ex", 2, "e\u0301e\u0301e"},
      {"ab", 0, "a"},
      {"\x1b[2Jx", 2, "\x1b[2"},  // a control shows as one replacement column
  };
  for (const auto& c : cases) EXPECT_EQ(head_that_fits(c.text, c.columns), c.head) << c.text << " " << c.columns;
}

TEST(DrawGolden, Chat) {
  using namespace std::chrono_literals;
  app::ChatScreen chat;
  chat.title = "Model M · q4";
  chat.input = "next";
  chat::Entry you;
  you.from_user = true;
  you.content = "Hello there";
  chat::Entry answer;
  answer.content = "\nHi! How can I help?";
  answer.summary = chat::Summary{chat::Usage{12, 4, 21}, 2500ms, 500ms};
  chat.transcript = {you, answer};
  EXPECT_EQ(frame(with_screen(chat), 80, 24), golden("chat_answered_80x24.txt"));
  EXPECT_EQ(frame(with_screen(chat), 20, 5), golden("chat_answered_20x5.txt"));

  app::ChatScreen thinking;
  thinking.title = "Model M · q4";
  thinking.streaming = true;
  you.content = "Why?";
  chat::Entry thought;
  thought.reasoning = "one\ntwo\nthree\nfour\nfive";
  thought.live = chat::Live{5, std::nullopt};
  thinking.transcript = {you, thought};
  EXPECT_EQ(frame(with_screen(thinking), 80, 24), golden("chat_thinking_80x24.txt"));

  app::ChatScreen ended;
  ended.title = "Model M · q4";
  ended.thinking = false;
  ended.input = "q2";
  you.content = "q1";
  chat::Entry stopped;
  stopped.reasoning = "abc";
  stopped.content = "partial";
  stopped.stopped = true;
  stopped.live = chat::Live{9, 3.0};
  chat::Entry you2 = you;
  you2.content = "q2";
  chat::Entry failed;
  failed.content = "401: bad key";
  failed.failed = true;
  failed.live = chat::Live{3, std::nullopt};
  ended.transcript = {you, stopped, you2, failed};
  EXPECT_EQ(frame(with_screen(ended), 80, 24), golden("chat_stopped_failed_80x24.txt"));
}

}  // namespace
}  // namespace vorn::ai::tui::draw

#include "manager/tui/app/loop.hpp"
#include "manager/tui/data/load.hpp"

#include <sys/stat.h>

#include "manager/tui/tests/test_keys.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorn::ai::tui::app {
namespace {

using test::TestClock;

using term::Input;
using term::KeyCode;
using term::KeyEvent;


// Each wait for input moves the clock on by one second.
class ScriptedTerminal final : public term::Terminal {
 public:
  explicit ScriptedTerminal(TestClock& clock) : clock_(clock) {}
  std::deque<Input> inputs;
  std::string written;
  term::Size size() override { return {80, 24}; }
  Input poll(std::chrono::milliseconds) override {
    clock_.t += std::chrono::seconds(1);
    if (inputs.empty()) return {Input::Kind::Ended, {}};
    const Input in = inputs.front();
    inputs.pop_front();
    return in;
  }
  void write(std::string_view bytes) override { written.append(bytes); }
  void suspend() override { ++suspended; }
  int suspended = 0;

 private:
  TestClock& clock_;
};

Input key(KeyCode code) {
  return {Input::Kind::Key, {code, 0, 0}};
}
Input ch(char32_t c, uint8_t mods = 0) {
  return {Input::Kind::Key, {KeyCode::Char, c, mods}};
}
Input idle() {
  return {};
}

data::MenuData catalog() {
  data::MenuData d;
  data::ModelRow big{"big", "Big", "", "too big", {}, false};
  data::ModelRow small{"small", "Small", "", "", {}, true};
  data::FormatRow a;
  a.id = "a";
  a.fits = true;
  data::FormatRow b;
  b.id = "b";
  b.fits = true;
  b.recommended = true;
  b.to_download = 1;
  small.formats = {a, b};
  d.models = {big, small};
  return d;
}

// A stand-in vorn-ai: a shell script with the given body.
std::filesystem::path script(const std::string& name, const std::string& body) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "tui_loop_test";
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

struct Harness {
  int stops = 0;  // the process stops the loop asked for
  TestClock clock;
  ScriptedTerminal terminal{clock};
  int loads = 0;
  Seams seams{terminal, clock, [this](Sender s) {
                ++loads;
                s.send(Loaded{catalog()});
              },
              // Terminal commands run a quiet stand-in, never this test program.
              script("quiet", "exit 0"), {}, {}, [this] { ++stops; }};
  Receiver receiver;
  App app;
  LoopEnd run(std::vector<Input> inputs) {
    terminal.inputs.assign(inputs.begin(), inputs.end());
    return event_loop(app, seams, receiver);
  }
};

// Control-Z gives the terminal back, stops the process once, and takes the terminal again
// with the whole screen drawn anew; the keys after it act as before.
TEST(Loop, ControlZStopsTheMenuAndItComesBack) {
  Harness h;
  const auto end = h.run({idle(), ch('z', term::kControl), idle()});
  EXPECT_EQ(h.stops, 1);
  EXPECT_EQ(h.terminal.suspended, 1);
  EXPECT_EQ(end.stop_signal, 0);
  EXPECT_TRUE(end.input_ended);
  // A plain "z" is no stop.
  Harness plain;
  (void)plain.run({ch('z'), idle()});
  EXPECT_EQ(plain.stops, 0);
  EXPECT_EQ(plain.terminal.suspended, 0);
}

// Esc on Home, a press too many after going back, does not end the menu; q does.
TEST(Loop, EscOnHomeDoesNotQuit) {
  Harness h;
  (void)h.run({idle(), key(KeyCode::Esc), key(KeyCode::Esc), idle()});
  EXPECT_FALSE(h.app.quit);
  ASSERT_TRUE(h.app.status);
  EXPECT_EQ(h.app.status->text, "Press q to quit.");
  Harness q;
  (void)q.run({idle(), ch('q')});
  EXPECT_TRUE(q.app.quit);
}

// A home folder of the test's own with the given files.
std::filesystem::path home_with(const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& files) {
  const std::filesystem::path home = std::filesystem::path(testing::TempDir()) / "tui_loop_homes" / name;
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  for (const auto& [file, text] : files) std::ofstream(home / file) << text;
  return home;
}

// A node's cluster file: its main server "alpha" (a 32-byte key in base64url).
constexpr char kNodeOf[] =
    R"({"role":"node","main":{"name":"alpha","address":"10.0.0.1:47391","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","joined":1},"nodes":[]})";

// The Home screen's ECC entry: offered while a GDDR card with ECC on (and staying on) would
// remain below 32 GiB with the fifteenth ECC keeps; "off at the next reboot" only when no card
// qualifies and one is already switching off.
TEST(HomeEntries, TheEccEntryFollowsItsThresholds) {
  using ecc::EccMode;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Gpu {
    const char* name;
    uint64_t memory;
    EccMode current, pending;
  };
  struct Case {
    const char* what;
    std::vector<Gpu> gpus;
    std::optional<bool> entry;  // none: no ECC entry; else its pending_off
  };
  const std::vector<Case> cases = {
      {"24 GiB GDDR, on and staying on", {{"NVIDIA RTX A5000", 24 * kGiB, EccMode::On, EccMode::On}}, false},
      {"32 GiB GDDR: a fifteenth more is not below 32 GiB",
       {{"NVIDIA RTX 5000", 32 * kGiB, EccMode::On, EccMode::On}}, std::nullopt},
      // m + m/15 < 2^35: 15·2^31 − 1 gives 2^35 − 2, 15·2^31 gives 2^35.
      {"just below", {{"NVIDIA L40", 32212254719, EccMode::On, EccMode::On}}, false},
      {"just at", {{"NVIDIA L40", 32212254720, EccMode::On, EccMode::On}}, std::nullopt},
      {"HBM never", {{"NVIDIA H100 PCIe", 24 * kGiB, EccMode::On, EccMode::On}}, std::nullopt},
      {"HBM by prefix", {{"Some HBM3e card", 24 * kGiB, EccMode::On, EccMode::On}}, std::nullopt},
      {"already off at the next reboot", {{"NVIDIA RTX A5000", 24 * kGiB, EccMode::On, EccMode::Off}}, true},
      {"one qualifies, another is switching off",
       {{"NVIDIA RTX A5000", 24 * kGiB, EccMode::On, EccMode::Off},
        {"NVIDIA RTX A4000", 16 * kGiB, EccMode::On, EccMode::On}},
       false},
      {"off now, on after the reboot", {{"NVIDIA RTX A5000", 24 * kGiB, EccMode::Off, EccMode::On}}, std::nullopt},
      {"not supported", {{"NVIDIA T4", 15 * kGiB, EccMode::Unknown, EccMode::Unknown}}, std::nullopt},
      {"no GPUs", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    App app;
    data::MenuData d;
    for (uint32_t i = 0; i < c.gpus.size(); ++i) {
      ecc::GpuEcc g;
      g.index = i;
      g.name = c.gpus[i].name;
      g.memory_total = c.gpus[i].memory;
      g.current = c.gpus[i].current;
      g.pending = c.gpus[i].pending;
      d.ecc.push_back(g);
    }
    app.data = d;
    std::optional<bool> got;
    for (const HomeEntry& e : home_entries(app)) {
      if (e.kind == HomeEntry::Kind::Ecc) got = e.pending_off;
    }
    EXPECT_EQ(got, c.entry) << c.what;
  }
}

TEST(ClusterMessages, TheClusterFilesAreReadAgainAndAnEndedActionShowsItsText) {
  App app;
  data::MenuData d;
  d.home = home_with("refresh", {});
  app.data = d;
  // The files change after the load: a leave or a join elsewhere.
  std::ofstream(d.home / "cluster.json") << kNodeOf;
  const MonoTime now = MonoTime{} + std::chrono::seconds(50);
  apply(app, ClusterDone{true, "this server is in no cluster"}, now);
  ASSERT_TRUE(app.data->cluster.main);
  EXPECT_EQ(app.data->cluster.main->name, "alpha");
  EXPECT_EQ(app.last_refresh, now);
  ASSERT_TRUE(app.status);
  EXPECT_EQ(app.status->text, "this server is in no cluster");
  EXPECT_TRUE(app.status->is_error);
}

TEST(ClusterMessages, AWindowNobodyWaitsForClosesAgain) {
  App app;
  data::MenuData d;
  d.home = home_with("window", {{"cluster-open.json",
                                 R"({"hash":")" + std::string(64, 'a') +
                                     R"(","expires":99999999999,"public":false,"tries":0,"used":false,"made":1})"}});
  app.data = d;
  ASSERT_TRUE(std::filesystem::exists(d.home / "cluster-open.json"));
  apply(app, JoiningOpened{"ABCD-EFGH-JKLM", 99999999999, false, {}, std::nullopt}, MonoTime{});
  EXPECT_FALSE(std::filesystem::exists(d.home / "cluster-open.json"));
  EXPECT_FALSE(app.data->open_window);
}

TEST(ClusterMessages, LeavingWhenInNoClusterReportsTheFailure) {
  Receiver receiver;
  data::leave_cluster(receiver.sender(), home_with("leave", {}));
  auto message = receiver.try_receive();
  ASSERT_TRUE(message);
  EXPECT_FALSE(receiver.try_receive());
  const auto* done = std::get_if<ClusterDone>(&*message);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->is_error);
  EXPECT_EQ(done->text, "this server is in no cluster");
}

TEST(EventLoop, LoadsDrawsAndQuitsOnQ) {
  Harness h;
  const LoopEnd end = h.run({idle(), ch('q')});
  EXPECT_FALSE(end.input_ended);
  EXPECT_TRUE(h.app.quit);
  EXPECT_EQ(h.loads, 1);
  ASSERT_TRUE(h.app.data);
  EXPECT_FALSE(h.app.loading);
  EXPECT_NE(h.terminal.written.find("Looking at this machine and the site"), std::string::npos);
  EXPECT_NE(h.terminal.written.find("Install a ready model"), std::string::npos);
}

TEST(EventLoop, ControlCQuitsAndTheEndOfInputEndsTheLoop) {
  Harness h;
  h.run({ch('c', term::kControl)});
  EXPECT_TRUE(h.app.quit);
  Harness h2;
  const LoopEnd end = h2.run({idle()});
  EXPECT_TRUE(end.input_ended);
  EXPECT_FALSE(h2.app.quit);
}

TEST(EventLoop, ADialogTakesEveryKeyUntilItCloses) {
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  Harness h;
  // Home entries: Install a ready model, Update, Remove, Quit. Up from Quit twice: Update.
  h.run({idle(), key(KeyCode::End), ch('k'), ch('k'), key(KeyCode::Enter), ch('q'),
         key(KeyCode::Enter), ch('j'), key(KeyCode::Esc), key(KeyCode::Enter), ch('y'),
         ch('q')});
  EXPECT_TRUE(h.app.quit);
  // "y" ran the update outside the menu; its stand-in printed no version, so the data is
  // only loaded again.
  EXPECT_EQ(h.terminal.suspended, 1);
  EXPECT_EQ(h.loads, 2);
  EXPECT_FALSE(h.app.updated);
  EXPECT_FALSE(h.app.dialog);
}

TEST(EventLoop, AStatusLastsEightSeconds) {
  Harness h;
  // "r" at second 2 sets the status until second 10; each turn is one second. At second 10
  // it stays (not later than its end); the turn at second 11 clears it.
  std::vector<Input> inputs{idle(), ch('r')};
  for (int i = 0; i < 8; ++i) inputs.push_back(idle());
  h.run(inputs);  // the input ends at second 11, before that turn's clearing step
  ASSERT_TRUE(h.app.status);
  EXPECT_EQ(h.app.status->text, "Checking this machine and the site again…");
  Harness h2;
  inputs.push_back(idle());
  h2.run(inputs);
  EXPECT_FALSE(h2.app.status);
}

TEST(EventLoop, TheServiceStatusIsReadEveryTwoSecondsOneReaderAtATime) {
  // Each turn is one second; the data loads in the first turn (second 1).
  struct Case {
    bool answer;  // the reader answers at once
    int idles;
    int readings;
  };
  for (const Case c : {Case{true, 7, 3}, Case{true, 2, 0}, Case{false, 9, 1}}) {
    Harness h;
    int readings = 0;
    json::Ordered running = {{"state", "ready"}, {"model", "small"}};
    h.seams.service_status = [&](Sender s) {
      ++readings;
      if (c.answer) s.send(ServiceStatus{running, std::nullopt});
    };
    h.run(std::vector<Input>(static_cast<std::size_t>(c.idles), idle()));
    // Seconds 3, 5 and 7 when answered; a reader that never answers blocks the next.
    EXPECT_EQ(readings, c.readings) << c.idles;
    // The last reading (at second 7, or the unanswered one) has not reported yet.
    EXPECT_EQ(h.app.status_loading, c.readings > 0);
    if (c.answer && c.readings > 0) {
      ASSERT_TRUE(h.app.service);
      EXPECT_EQ(*h.app.service, running);
    }
  }
}

TEST(EventLoop, AStatusBeforeTheFirstLoadIsDroppedAndALoadReplacesTheData) {
  App app;
  app.status_loading = true;
  apply(app, ServiceStatus{json::Ordered{{"state", "ready"}}, std::nullopt}, MonoTime{});
  EXPECT_FALSE(app.status_loading);
  EXPECT_FALSE(app.service);
  data::MenuData first = catalog();
  first.service = json::Ordered{{"state", "loading"}};
  app.loading = true;
  apply(app, Loaded{first}, MonoTime{} + std::chrono::seconds(5));
  EXPECT_FALSE(app.loading);
  EXPECT_EQ(app.last_status_check, MonoTime{} + std::chrono::seconds(5));
  ASSERT_TRUE(app.service);  // the load brings the status it read
  EXPECT_EQ((*app.service)["state"], "loading");
  data::MenuData second;
  second.catalog_error = "cannot read the catalog of x: y";
  apply(app, Loaded{second}, MonoTime{});
  ASSERT_TRUE(app.data);
  EXPECT_TRUE(app.data->models.empty());  // replaced whole
  EXPECT_FALSE(app.service);
}

TEST(EventLoop, ReadyModelsOpenTheFormatsOfTheSelectedModel) {
  Harness h;
  h.run({idle(), key(KeyCode::Enter)});
  ASSERT_EQ(h.app.screens.size(), 2U);
  // The first model that fits is selected.
  EXPECT_EQ(std::get<ReadyModelsScreen>(h.app.screens.back()).selection, 1U);
  Harness h2;
  h2.run({idle(), key(KeyCode::Enter), key(KeyCode::Right)});
  ASSERT_EQ(h2.app.screens.size(), 3U);
  const auto& formats = std::get<FormatsScreen>(h2.app.screens.back());
  EXPECT_EQ(formats.model_id, "small");
  EXPECT_EQ(formats.selection, 1U);  // the recommended format that fits
  Harness h3;
  h3.run({idle(), key(KeyCode::Enter), key(KeyCode::Right), key(KeyCode::Esc), ch('q'),
          key(KeyCode::Backspace)});
  EXPECT_EQ(h3.app.screens.size(), 1U);
  EXPECT_FALSE(h3.app.quit);  // "q" does nothing on the catalog screens
}

TEST(EventLoop, KeysAreCaseSensitiveAndQLeavesNoCatalogScreen) {
  // "k" and "j" move the Ready models selection; "K" and "J" are other keys and do nothing.
  Harness moved;
  moved.run({idle(), key(KeyCode::Enter), ch('k')});
  EXPECT_EQ(std::get<ReadyModelsScreen>(moved.app.screens.back()).selection, 0U);
  Harness upper;
  upper.run({idle(), key(KeyCode::Enter), ch('K')});
  EXPECT_EQ(std::get<ReadyModelsScreen>(upper.app.screens.back()).selection, 1U);
  Harness lower_down;
  lower_down.run({idle(), key(KeyCode::Enter), ch('k'), ch('j')});
  Harness upper_down;
  upper_down.run({idle(), key(KeyCode::Enter), ch('k'), ch('J')});
  EXPECT_EQ(std::get<ReadyModelsScreen>(lower_down.app.screens.back()).selection, 1U);
  EXPECT_EQ(std::get<ReadyModelsScreen>(upper_down.app.screens.back()).selection, 0U);
  // "q" stays on the Formats screen too.
  Harness formats;
  formats.run({idle(), key(KeyCode::Enter), key(KeyCode::Right), ch('q')});
  ASSERT_EQ(formats.app.screens.size(), 3U);
  EXPECT_TRUE(std::holds_alternative<FormatsScreen>(formats.app.screens.back()));
  EXPECT_FALSE(formats.app.quit);
}

TEST(TerminalCommand, RunsOutsideTheMenuAndActsOnTheExitCode) {
  // The command waits for Enter on standard input; here there is none.
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  struct Case {
    const char* name;
    std::string body;  // empty: no such executable
    TerminalCommand command;
    std::string status;  // expected error status, empty for none
    bool quit;
    bool updated;
  };
  const TerminalCommand driver{"title", {"driver"}, TerminalCommand::Kind::Plain};
  const TerminalCommand update{"vorn-ai update", {"update"}, TerminalCommand::Kind::Update};
  const TerminalCommand uninstall{"vorn-ai uninstall", {"uninstall", "--yes"},
                                  TerminalCommand::Kind::Uninstall};
  const std::vector<Case> cases = {
      {"plain_ok", "exit 0", driver, "", false, false},
      {"plain_fails", "exit 3", driver, "`vorn-ai driver` ended with code 3", false, false},
      {"killed", "kill -9 $$", driver, "`vorn-ai driver` ended with code 130", false, false},
      {"missing", "", driver, "`vorn-ai driver` ended with code 1", false, false},
      {"uninstalled", "exit 0", uninstall, "", true, false},
      {"uninstall_fails", "exit 2", uninstall, "`vorn-ai uninstall --yes` ended with code 2",
       false, false},
      {"updated", "[ \"$1\" = --version ] && echo '  vorn-ai 0.6.0  '\nexit 0", update, "", true, true},
      {"same_version", "[ \"$1\" = --version ] && echo 'vorn-ai 0.5.14'\nexit 0", update, "",
       false, false},
      {"no_version", "exit 0", update, "", false, false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.seams.executable = c.body.empty() ? std::filesystem::path("/nonexistent/vorn-ai")
                                        : script(c.name, c.body);
    h.app.terminal_command = c.command;
    h.run({idle()});
    EXPECT_EQ(h.app.status ? h.app.status->text : "", c.status) << c.name;
    if (h.app.status) {
      EXPECT_TRUE(h.app.status->is_error) << c.name;
    }
    EXPECT_EQ(h.app.quit, c.quit) << c.name;
    EXPECT_EQ(h.app.updated, c.updated) << c.name;
    EXPECT_EQ(h.app.exit_note.has_value(), c.quit && !c.updated) << c.name;
    // Every way but a finished uninstall or update reloads the data.
    EXPECT_EQ(h.loads, c.quit ? 1 : 2) << c.name;
    EXPECT_FALSE(h.app.terminal_command) << c.name;
  }
}

TEST(Clipboard, RequestCarriesStandardBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="}};
  for (const auto& [text, b64] : cases)
    EXPECT_EQ(clipboard_request(text), "\x1b]52;c;" + b64 + "\x07") << text;
}

}  // namespace
}  // namespace vorn::ai::tui::app

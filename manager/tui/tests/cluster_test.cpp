// The cluster screens driven by keys and by their threads' messages: the actions Servers
// together offers in each role, the mode and node-removal dialogs, the join window's screen
// (a new code, public addresses only after a confirmation, what leaving reports), the join
// form's field rules, and the search list's rounds. Threads are caught at the seam and not
// run; their messages are applied as the loop applies them. Texts are the ones the person
// reads, written out here.

#include "manager/cluster/file.hpp"
#include "manager/cluster/window.hpp"
#include "manager/tui/app/cluster_keys.hpp"
#include "manager/tui/app/loop.hpp"
#include "manager/tui/draw/draw.hpp"

#include "manager/tui/tests/test_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vorn::ai::tui::app {
namespace {

using test::TestClock;
using test::ch;
using test::key;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using term::KeyCode;
using term::KeyEvent;


// A 32-byte key in base64url whose first character tells it apart.
std::string key_text(char first) {
  return std::string(1, first) + std::string(42, 'A');
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

struct Cluster {
  explicit Cluster(const std::string& name) : dir(fs::path(testing::TempDir()) / "tui_cluster_test" / name) {
    fs::remove_all(dir);
    fs::create_directories(home());
    data::MenuData d;
    d.home = home();
    d.host_name = "alpha";
    app.data = d;
    app.screens = {HomeScreen{}};
  }
  fs::path home() const { return dir / "home"; }
  // cluster.json as a main server with these (name, key letter, address) nodes.
  void main_with(const std::vector<std::tuple<std::string, char, std::string>>& nodes, const char* mode = "auto") {
    std::string text = std::string(R"({"mode": ")") + mode + R"(", "nodes": [)";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto& [n, k, a] = nodes[i];
      text += (i ? "," : "") + std::string(R"({"name": ")") + n + R"(", "key": ")" + key_text(k) +
              R"(", "address": ")" + a + R"("})";
    }
    write_file(home() / "cluster.json", text + "]}");
    app.data->cluster = cluster::load(home());
  }
  void node_of(const std::string& main) {
    write_file(home() / "cluster.json", R"({"role": "node", "main": {"name": ")" + main + R"(", "key": ")" + key_text('M') +
                                            R"(", "address": "10.0.0.1:47391"}})");
    app.data->cluster = cluster::load(home());
  }
  void press(const KeyEvent& k) { dispatch_key(app, seams, receiver, k); }
  void type(const std::string& text) {
    for (const char c : text) press(ch(static_cast<unsigned char>(c)));
  }
  template <class T>
  T& top() {
    return std::get<T>(app.screens.back());
  }
  ScreenKind top_kind() const { return kind_of(app.screens.back()); }
  std::string status() const { return app.status ? app.status->text : std::string(); }
  void open() {
    open_servers_together(app, clock.now());
    ASSERT_EQ(top_kind(), ScreenKind::Cluster);
  }
  // Moves the Servers together selection to the item and presses Enter.
  void choose(ClusterItem item) {
    const auto items = cluster_items(app);
    const auto at = std::find(items.begin(), items.end(), item);
    ASSERT_NE(at, items.end());
    top<ClusterScreen>().selection = static_cast<std::size_t>(at - items.begin());
    press(key(KeyCode::Enter));
  }
  void apply_all() {
    while (auto m = receiver.try_receive()) apply(app, std::move(*m), clock.now());
  }

  fs::path dir;
  term::HeadlessTerminal terminal{{80, 24}};
  TestClock clock;
  int loads = 0;
  std::vector<std::function<void()>> started;  // the threads' work, caught and not run
  Seams seams{terminal, clock, [this](Sender) { ++loads; }, "/bin/false", {},
              [this](std::function<void()> work) { started.push_back(std::move(work)); }, {}};
  Receiver receiver;
  App app;
};

TEST(ClusterScreen, OffersTheActionsOfEachRole) {
  using I = ClusterItem;
  App none;
  EXPECT_EQ(cluster_items(none), (std::vector<I>{I::LetJoin, I::JoinMain, I::Find, I::Agent}));

  Cluster alone("alone");
  EXPECT_EQ(cluster_items(alone.app), (std::vector<I>{I::LetJoin, I::JoinMain, I::Find, I::Agent}));
  Cluster node("node");
  node.node_of("mainbox");
  EXPECT_EQ(cluster_items(node.app), (std::vector<I>{I::Leave, I::Find, I::Agent}));
  Cluster main("main");
  main.main_with({{"n1", 'B', "10.0.0.2:47391"}});
  EXPECT_EQ(cluster_items(main.app), (std::vector<I>{I::LetJoin, I::Mode, I::RemoveNode, I::Find, I::Agent}));
}

TEST(ClusterScreen, KeysMoveOpenAndGoBack) {
  Cluster c("keys");
  c.open();
  // Four actions: Down stops at the last, Up at the first.
  for (int i = 0; i < 6; ++i) c.press(key(KeyCode::Down));
  EXPECT_EQ(c.top<ClusterScreen>().selection, 3u);
  c.press(ch('k'));
  EXPECT_EQ(c.top<ClusterScreen>().selection, 2u);
  c.press(key(KeyCode::Home));
  EXPECT_EQ(c.top<ClusterScreen>().selection, 0u);
  // Past the end (the list shrank) Enter does nothing.
  c.top<ClusterScreen>().selection = 9;
  c.press(key(KeyCode::Enter));
  EXPECT_EQ(c.app.screens.size(), 2u);
  // "r" asks the nodes again at once and reloads.
  c.top<ClusterScreen>().last_scan = c.clock.now();
  c.press(ch('r'));
  EXPECT_FALSE(c.top<ClusterScreen>().last_scan);
  EXPECT_EQ(c.loads, 1);
  c.choose(ClusterItem::JoinMain);
  EXPECT_EQ(c.top_kind(), ScreenKind::JoinMain);
  c.press(key(KeyCode::Esc));
  c.press(key(KeyCode::Esc));
  EXPECT_EQ(c.top_kind(), ScreenKind::Home);
  for (const KeyEvent k : {key(KeyCode::Backspace), key(KeyCode::Left), key(KeyCode::Esc), ch('q')}) {
    c.open();
    c.press(k);
    EXPECT_EQ(c.top_kind(), ScreenKind::Home);
  }
}

TEST(ClusterScreen, TheModeDialogStartsOnTheFilesModeAndSetsTheChosenOne) {
  Cluster c("mode");
  c.main_with({{"n1", 'B', "10.0.0.2:47391"}}, "tp");
  c.open();
  c.choose(ClusterItem::Mode);
  ASSERT_TRUE(c.app.dialog);
  const auto& pick_dialog = std::get<PickDialog>(*c.app.dialog);
  EXPECT_EQ(pick_dialog.title, "How the model uses the nodes");
  ASSERT_EQ(pick_dialog.rows.size(), 4u);
  EXPECT_EQ(pick_dialog.rows[0][0], "auto");
  EXPECT_EQ(pick_dialog.rows[3][0], "dp");
  EXPECT_EQ(pick_dialog.selection, 2u);  // tp
  c.press(ch('k'));                      // pipeline
  c.press(key(KeyCode::Enter));
  EXPECT_FALSE(c.app.dialog);
  EXPECT_EQ(c.status(), "Mode pipeline: split by layers with a node: works over any network. The model's next "
                        "start here takes it.");
  // The file says so, and the menu read it again.
  std::ifstream in(c.home() / "cluster.json");
  const auto doc = json::Ordered::parse(in);
  EXPECT_EQ(doc["mode"], "pipeline");
  EXPECT_EQ(c.app.data->cluster.mode, "pipeline");
}

TEST(ClusterScreen, SettingTheModeOnANodeIsRefusedInTheStatus) {
  Cluster c("mode_node");
  c.node_of("mainbox");
  pick(c.app, 0, {"tp", "tp", ""}, c.clock.now());
  ASSERT_TRUE(c.app.status);
  EXPECT_TRUE(c.app.status->is_error);
  EXPECT_NE(c.status().find("the mode is the main server's"), std::string::npos) << c.status();
}

TEST(ClusterScreen, RemovingANodeAsksThenRunsOnceUntilItIsDone) {
  Cluster c("remove");
  c.main_with({{"n1", 'B', "10.0.0.2:47391"}, {"n2", 'C', "[fd00::7]:47391"}});
  const std::string id2 = c.app.data->cluster.nodes[1].id;
  c.open();
  c.choose(ClusterItem::RemoveNode);
  ASSERT_TRUE(c.app.dialog);
  auto& pick_dialog = std::get<PickDialog>(*c.app.dialog);
  EXPECT_EQ(pick_dialog.title, "Remove a node");
  EXPECT_EQ(pick_dialog.pick_kind, 1);
  ASSERT_EQ(pick_dialog.rows.size(), 2u);
  EXPECT_EQ(pick_dialog.rows[1], (std::vector<std::string>{id2, "n2", "node " + id2 + " · fd00::7"}));
  c.press(key(KeyCode::Down));
  c.press(key(KeyCode::Enter));
  ASSERT_TRUE(c.app.dialog);
  const auto confirm = std::get<ConfirmDialog>(*c.app.dialog);
  EXPECT_EQ(confirm.title, "Remove n2?");
  EXPECT_EQ(confirm.text.rfind("n2 leaves the cluster: this server no longer accepts its key", 0), 0u);
  EXPECT_EQ(confirm.button, "Remove");
  EXPECT_TRUE(confirm.danger);
  EXPECT_EQ(confirm.action.node_id, id2);
  c.press(ch('y'));
  EXPECT_EQ(c.top<ClusterScreen>().busy_text, std::optional<std::string>("Removing n2…"));
  EXPECT_EQ(c.started.size(), 1u);
  // While it runs neither removing nor leaving is offered again.
  c.choose(ClusterItem::RemoveNode);
  EXPECT_FALSE(c.app.dialog);
  // Its end clears the busy text, asks the nodes again at once and shows the outcome.
  c.top<ClusterScreen>().last_scan = c.clock.now();
  c.top<ClusterScreen>().selection = 3;
  apply(c.app, ClusterDone{true, "cannot reach n2"}, c.clock.now());
  EXPECT_FALSE(c.top<ClusterScreen>().busy_text);
  EXPECT_FALSE(c.top<ClusterScreen>().last_scan);
  EXPECT_EQ(c.top<ClusterScreen>().selection, 0u);
  EXPECT_EQ(c.status(), "cannot reach n2");
  EXPECT_TRUE(c.app.status->is_error);
}

TEST(ClusterScreen, LeavingNamesTheMainServerAndTheAgentSwitchRunsANodeJob) {
  Cluster c("leave");
  c.node_of("mainbox");
  c.open();
  c.choose(ClusterItem::Leave);
  ASSERT_TRUE(c.app.dialog);
  const auto confirm = std::get<ConfirmDialog>(*c.app.dialog);
  EXPECT_EQ(confirm.title, "Leave the cluster?");
  EXPECT_EQ(confirm.text,
            "This server leaves the cluster of mainbox: its part of mainbox's model stops and mainbox is told. Its "
            "own model starts again only when you start it.");
  EXPECT_EQ(confirm.button, "Leave");
  c.press(key(KeyCode::Enter));
  EXPECT_EQ(c.top<ClusterScreen>().busy_text, std::optional<std::string>("Leaving the cluster…"));
  EXPECT_EQ(c.started.size(), 1u);
  c.choose(ClusterItem::Leave);
  EXPECT_FALSE(c.app.dialog);

  // The agent switch runs `node enable` or `node disable` as a job, by whether the agent runs.
  for (const bool running : {false, true}) {
    if (running) c.app.data->node_agent.how = "a systemd unit";
    c.top<ClusterScreen>().busy_text.reset();
    c.choose(ClusterItem::Agent);
    ASSERT_EQ(c.top_kind(), ScreenKind::Working);
    const auto& working = c.top<WorkingScreen>();
    EXPECT_EQ(working.title, running ? "Turning the node agent off" : "Turning the node agent on");
    EXPECT_EQ(working.after.kind, job::JobAfter::Kind::NodeAgent);
    EXPECT_EQ(working.after.on, !running);
    c.app.screens.pop_back();
    c.app.job_running = false;
  }
}

TEST(ClusterScreen, ScansTheNodesEveryFiveSecondsAndAfterAnActionEnds) {
  Cluster c("scan");
  c.main_with({{"n1", 'B', "10.0.0.2:47391"}});
  c.open();
  periodic_work(c.app, c.seams, c.receiver);
  ASSERT_EQ(c.started.size(), 1u);
  EXPECT_TRUE(c.top<ClusterScreen>().scanning);
  periodic_work(c.app, c.seams, c.receiver);
  EXPECT_EQ(c.started.size(), 1u);  // one scan at a time
  const std::string id = c.app.data->cluster.nodes[0].id;
  apply(c.app, Scanned{{{id, "answers · idle"}}}, c.clock.now());
  EXPECT_FALSE(c.top<ClusterScreen>().scanning);
  c.clock.t += 4s;
  periodic_work(c.app, c.seams, c.receiver);
  EXPECT_EQ(c.started.size(), 1u);
  c.clock.t += 1s;
  periodic_work(c.app, c.seams, c.receiver);
  EXPECT_EQ(c.started.size(), 2u);
  apply(c.app, Scanned{{{id, "answers"}}}, c.clock.now());
  apply(c.app, ClusterDone{false, "done"}, c.clock.now());
  periodic_work(c.app, c.seams, c.receiver);
  EXPECT_EQ(c.started.size(), 3u);
}

// ---- Let a server join ----

TEST(LetJoin, PublicAddressesOnlyAfterTheWarningIsConfirmed) {
  Cluster c("public");
  c.open();
  c.choose(ClusterItem::LetJoin);
  ASSERT_EQ(c.top_kind(), ScreenKind::LetJoin);
  EXPECT_TRUE(c.top<LetJoinScreen>().busy);
  EXPECT_FALSE(c.top<LetJoinScreen>().is_public);
  EXPECT_EQ(c.started.size(), 1u);
  // While the code is being made "p" and "n" do nothing.
  c.press(ch('p'));
  c.press(ch('n'));
  EXPECT_FALSE(c.app.dialog);
  EXPECT_EQ(c.started.size(), 1u);
  apply(c.app, JoiningOpened{"AAAA-BBBB-CCCC", 1000, false, {}, std::nullopt}, c.clock.now());
  EXPECT_FALSE(c.top<LetJoinScreen>().busy);

  // "p" asks first; "n" (or Esc) keeps the private window and its code.
  for (const KeyEvent no : {ch('n'), key(KeyCode::Esc)}) {
    c.press(ch('p'));
    ASSERT_TRUE(c.app.dialog);
    const auto confirm = std::get<ConfirmDialog>(*c.app.dialog);
    EXPECT_EQ(confirm.title, "Let servers join from public addresses?");
    EXPECT_EQ(confirm.text,
              "A new code that servers with a public address can use too: the engines' data then crosses the "
              "internet unencrypted.");
    EXPECT_EQ(confirm.button, "Allow public");
    EXPECT_TRUE(confirm.danger);
    c.press(no);
    EXPECT_FALSE(c.app.dialog);
    EXPECT_EQ(c.top_kind(), ScreenKind::LetJoin);
    EXPECT_FALSE(c.top<LetJoinScreen>().is_public);
    EXPECT_FALSE(c.top<LetJoinScreen>().busy);
    EXPECT_EQ(c.top<LetJoinScreen>().window->code, "AAAA-BBBB-CCCC");
    EXPECT_EQ(c.started.size(), 1u);
  }
  // "y" makes a new code for public addresses too.
  c.press(ch('p'));
  c.press(ch('y'));
  EXPECT_TRUE(c.top<LetJoinScreen>().is_public);
  EXPECT_TRUE(c.top<LetJoinScreen>().busy);
  EXPECT_EQ(c.started.size(), 2u);
  EXPECT_EQ(c.status(),
            "Public addresses too, with a new code: the engines' data then crosses the internet unencrypted.");
  EXPECT_TRUE(c.app.status->is_error);
  EXPECT_EQ(draw::screen_hints(c.app.screens.back()),
            "n new code · p private addresses only · Esc close joining and back");
  apply(c.app, JoiningOpened{"DDDD-EEEE-FFFF", 1000, true, {}, std::nullopt}, c.clock.now());
  // Back to private asks nothing.
  c.press(ch('p'));
  EXPECT_FALSE(c.app.dialog);
  EXPECT_FALSE(c.top<LetJoinScreen>().is_public);
  EXPECT_EQ(c.started.size(), 3u);
  EXPECT_EQ(c.status(), "Private addresses only, with a new code.");
  EXPECT_FALSE(c.app.status->is_error);
  apply(c.app, JoiningOpened{"GGGG-HHHH-JJJJ", 1000, false, {}, std::nullopt}, c.clock.now());
  c.press(ch('n'));
  EXPECT_EQ(c.started.size(), 4u);
  EXPECT_FALSE(c.top<LetJoinScreen>().is_public);
  EXPECT_EQ(c.status(), "A new code: the one before no longer works.");
}

TEST(LetJoin, LeavingClosesTheWindowAndNamesWhoJoined) {
  struct Case {
    const char* name;
    bool window_file;  // the window is still open when the screen is left
    int joined;        // servers that joined while it was shown
    const char* status;
  };
  for (const Case& k : {Case{"none_closed", true, 0, "No server joined; joining is closed."},
                        Case{"none_gone", false, 0, "No server joined; nobody else can join."},
                        Case{"two", true, 2, "n2, n3 joined; joining is closed."}}) {
    Cluster c(k.name);
    c.main_with({{"n1", 'B', "10.0.0.2:47391"}});
    c.open();
    c.choose(ClusterItem::LetJoin);
    apply(c.app, JoiningOpened{"AAAA-BBBB-CCCC", 1000, false, {}, std::nullopt}, c.clock.now());
    if (k.window_file) write_file(c.home() / "cluster-open.json", "{}");
    if (k.joined == 2)
      c.main_with({{"n1", 'B', "10.0.0.2:47391"}, {"n2", 'C', "10.0.0.3:47391"}, {"n3", 'D', "10.0.0.4:47391"}});
    c.press(key(KeyCode::Esc));
    EXPECT_EQ(c.top_kind(), ScreenKind::Cluster) << k.name;
    EXPECT_EQ(c.status(), k.status) << k.name;
    EXPECT_FALSE(fs::exists(c.home() / "cluster-open.json")) << k.name;
  }
}

TEST(LetJoin, AWindowThatOpensAfterTheScreenWasLeftClosesAgain) {
  Cluster c("late");
  c.open();
  c.choose(ClusterItem::LetJoin);
  c.press(ch('q'));
  write_file(c.home() / "cluster-open.json", "{}");
  apply(c.app, JoiningOpened{"AAAA-BBBB-CCCC", 1000, false, {}, std::nullopt}, c.clock.now());
  EXPECT_FALSE(fs::exists(c.home() / "cluster-open.json"));
  // A failure on the screen is shown there and ends the busy state.
  c.choose(ClusterItem::LetJoin);
  apply(c.app, JoiningFailed{"the node agent did not start"}, c.clock.now());
  EXPECT_FALSE(c.top<LetJoinScreen>().busy);
  EXPECT_EQ(c.top<LetJoinScreen>().error, std::optional<std::string>("the node agent did not start"));
}

// ---- Join a main server ----

TEST(JoinMain, FieldsTakeOnlyTheirCharactersUpToTheirLength) {
  Cluster c("fields");
  c.open();
  c.choose(ClusterItem::JoinMain);
  c.type("10.0.0.1/x:47391");
  EXPECT_EQ(c.top<JoinMainScreen>().address, "10.0.0.1x:47391");  // "/" ignored
  c.press(key(KeyCode::Backspace));
  EXPECT_EQ(c.top<JoinMainScreen>().address, "10.0.0.1x:4739");
  c.top<JoinMainScreen>().address.clear();
  c.type(std::string(85, 'a'));
  EXPECT_EQ(c.top<JoinMainScreen>().address.size(), 80u);
  c.press(key(KeyCode::Tab));
  EXPECT_EQ(c.top<JoinMainScreen>().focus, JoinMainScreen::Focus::Code);
  c.type("w3rb-6jnt q8kf_!xyzAB");  // "_" and "!" are not taken; the 21st character is not added
  EXPECT_EQ(c.top<JoinMainScreen>().code, "W3RB-6JNT Q8KFXYZAB");
  c.type("CD");
  EXPECT_EQ(c.top<JoinMainScreen>().code, "W3RB-6JNT Q8KFXYZABC");
  c.press(key(KeyCode::BackTab));
  EXPECT_EQ(c.top<JoinMainScreen>().focus, JoinMainScreen::Focus::Address);
  c.press(key(KeyCode::Up));
  EXPECT_EQ(c.top<JoinMainScreen>().focus, JoinMainScreen::Focus::Code);
}

// As on every screen, a character typed with Alt or Control held counts as that character.
TEST(JoinMain, ACharacterWithAModifierIsThatCharacter) {
  Cluster c("modifiers");
  c.open();
  c.choose(ClusterItem::JoinMain);
  c.press(ch('a', term::kControl));
  c.press(ch('b', term::kAlt));
  c.press(ch('/', term::kAlt));  // not an address character, with or without
  EXPECT_EQ(c.top<JoinMainScreen>().address, "ab");
  c.press(key(KeyCode::Tab));
  c.press(ch('w', term::kControl));
  c.press(ch('3', term::kAlt));
  EXPECT_EQ(c.top<JoinMainScreen>().code, "W3");
  c.press(key(KeyCode::Esc));
  c.choose(ClusterItem::Find);
  ASSERT_EQ(c.top_kind(), ScreenKind::FindServers);
  c.press(ch('a', term::kControl));  // starts typing
  c.press(ch('f', term::kControl));
  c.press(ch('d', term::kAlt));
  c.press(ch('g', term::kControl));  // not an address character
  EXPECT_EQ(c.top<FindServersScreen>().typing, std::optional<std::string>("fd"));
}

TEST(JoinMain, EnterChecksTheAddressAndCodeBeforeJoining) {
  Cluster c("join");
  c.open();
  c.choose(ClusterItem::JoinMain);
  c.type("   ");
  EXPECT_EQ(c.top<JoinMainScreen>().address, "");  // the space is not an address character
  c.top<JoinMainScreen>().address = "   ";
  c.press(key(KeyCode::Enter));  // on the address: to the code
  EXPECT_EQ(c.top<JoinMainScreen>().focus, JoinMainScreen::Focus::Code);
  c.type("W3RB6JNTQ8KF");
  c.press(key(KeyCode::Enter));
  EXPECT_EQ(c.top<JoinMainScreen>().failure,
            std::optional<std::string>("type the main server's address: its Let a server join screen shows it"));
  EXPECT_EQ(c.top<JoinMainScreen>().focus, JoinMainScreen::Focus::Address);
  // Any accepted character clears the failure.
  c.type("10.0.0.1");
  EXPECT_FALSE(c.top<JoinMainScreen>().failure);
  c.press(key(KeyCode::Enter));
  c.press(key(KeyCode::Backspace));  // the code is now 11 characters
  c.press(key(KeyCode::Enter));
  EXPECT_EQ(c.top<JoinMainScreen>().failure,
            std::optional<std::string>("the code is 12 letters and digits, as the main server shows it (W3RB-6JNT-"
                                       "Q8KF; dashes and case do not matter)"));
  EXPECT_TRUE(c.started.empty());
  c.type("f");
  c.press(key(KeyCode::Enter));
  EXPECT_TRUE(c.top<JoinMainScreen>().busy);
  EXPECT_EQ(c.started.size(), 1u);
  EXPECT_EQ(draw::screen_hints(c.app.screens.back()), "joining…");
  // While it runs every key is ignored, Esc too.
  c.press(key(KeyCode::Esc));
  c.type("x");
  EXPECT_EQ(c.top_kind(), ScreenKind::JoinMain);
  EXPECT_EQ(c.top<JoinMainScreen>().code, "W3RB6JNTQ8KF");
  // A failure comes back into the form, which can be sent again.
  apply(c.app, Joined{false, {}, "cannot reach 10.0.0.1:47391"}, c.clock.now());
  EXPECT_FALSE(c.top<JoinMainScreen>().busy);
  EXPECT_EQ(c.top<JoinMainScreen>().failure, std::optional<std::string>("cannot reach 10.0.0.1:47391"));
  c.press(key(KeyCode::Enter));
  EXPECT_EQ(c.started.size(), 2u);
  apply(c.app, Joined{true, {"Joined mainbox.", "note"}, ""}, c.clock.now());
  EXPECT_EQ(draw::screen_hints(c.app.screens.back()), "Esc back");
  c.type("abc");
  EXPECT_EQ(c.top_kind(), ScreenKind::JoinMain);
  c.press(key(KeyCode::Enter));
  EXPECT_EQ(c.top_kind(), ScreenKind::Cluster);
  EXPECT_EQ(c.top<ClusterScreen>().selection, 0u);
}

// ---- Find servers ----

node::FoundServer server(const std::string& id, const std::string& host) {
  node::FoundServer s;
  s.id = id;
  s.host = host;
  return s;
}

TEST(FindServers, TypedAddressesAreAskedOnceAndOnlyWhenTheyAreAddresses) {
  Cluster c("typing");
  c.open();
  c.choose(ClusterItem::Find);
  ASSERT_EQ(c.top_kind(), ScreenKind::FindServers);
  EXPECT_EQ(c.started.size(), 1u);
  apply(c.app, Found{}, c.clock.now());
  for (int i = 0; i < 2; ++i) {
    c.press(ch('a'));
    EXPECT_EQ(draw::screen_hints(c.app.screens.back()), "type its IP address · Enter ask it · Esc cancel");
    c.type("fd00::12g");  // "g" is not typed
    EXPECT_EQ(c.top<FindServersScreen>().typing, std::optional<std::string>("fd00::12"));
    c.press(key(KeyCode::Enter));
    EXPECT_EQ(c.status(), "Asking fd00::12 too.");
    EXPECT_FALSE(c.top<FindServersScreen>().typing);
    apply(c.app, Found{}, c.clock.now());
  }
  ASSERT_EQ(c.top<FindServersScreen>().extra.size(), 1u);
  EXPECT_EQ(c.top<FindServersScreen>().extra[0].text(), "fd00::12");
  EXPECT_EQ(c.started.size(), 3u);

  c.press(ch('a'));
  c.type("10.0.0");
  c.press(key(KeyCode::Enter));
  EXPECT_EQ(c.status(), "10.0.0 is not an IP address (10.0.0.12, fd00::12)");
  EXPECT_TRUE(c.app.status->is_error);
  EXPECT_EQ(c.top<FindServersScreen>().typing, std::optional<std::string>("10.0.0"));
  c.type(std::string(50, '1'));
  EXPECT_EQ(c.top<FindServersScreen>().typing->size(), 45u);
  c.press(key(KeyCode::Esc));
  EXPECT_FALSE(c.top<FindServersScreen>().typing);
  EXPECT_EQ(c.top_kind(), ScreenKind::FindServers);
  c.press(key(KeyCode::Esc));
  EXPECT_EQ(c.top_kind(), ScreenKind::Cluster);
}

TEST(FindServers, AnswersAreKeptThreeRoundsWithThisServerFirst) {
  Cluster c("rounds");
  c.app.data->node_agent.id = "me";
  c.open();
  c.choose(ClusterItem::Find);
  auto& s = c.top<FindServersScreen>();
  EXPECT_EQ(s.own_id, std::optional<std::string>("me"));
  apply(c.app, Found{{server("z1", "zeta"), server("b2", "beta"), server("me", "zz-self"), server("a3", "beta")},
                     {"10.0.0.255:47390"}},
        c.clock.now());
  auto hosts = [&] {
    std::vector<std::string> out;
    for (const FoundAnswer* a : visible_answers(s)) out.push_back(a->server.id);
    return out;
  };
  EXPECT_EQ(hosts(), (std::vector<std::string>{"me", "a3", "b2", "z1"}));
  EXPECT_EQ(s.asked, (std::vector<std::string>{"10.0.0.255:47390"}));
  s.selection = 3;
  // Enter on this server, then on another.
  c.press(key(KeyCode::Home));
  c.press(key(KeyCode::Enter));
  EXPECT_EQ(c.status(), "That is this server.");
  c.press(key(KeyCode::Down));
  c.press(key(KeyCode::Enter));
  EXPECT_EQ(c.status(), "To add beta: Let a server join this one here, then on beta Join a main server and type "
                        "the address and code it shows.");
  // zeta stops answering: after three searches without it, it is gone.
  s.selection = 3;
  apply(c.app, Found{{server("me", "zz-self")}, {}}, c.clock.now());
  apply(c.app, Found{{}, {}}, c.clock.now());
  EXPECT_EQ(hosts().size(), 4u);
  apply(c.app, Found{{}, {}}, c.clock.now());
  EXPECT_EQ(hosts(), (std::vector<std::string>{"me"}));
  EXPECT_EQ(s.selection, 0u);
  apply(c.app, Found{{}, {}}, c.clock.now());
  apply(c.app, Found{{}, {}}, c.clock.now());
  EXPECT_TRUE(hosts().empty());
  EXPECT_EQ(s.round, 6u);
}

TEST(FindServers, SearchesAgainTwoSecondsAfterTheLastAnswer) {
  Cluster c("again");
  c.open();
  c.choose(ClusterItem::Find);
  EXPECT_EQ(c.started.size(), 1u);
  periodic_work(c.app, c.seams, c.receiver);
  EXPECT_EQ(c.started.size(), 1u);  // still searching
  apply(c.app, Found{}, c.clock.now());
  c.clock.t += 1999ms;
  periodic_work(c.app, c.seams, c.receiver);
  EXPECT_EQ(c.started.size(), 1u);
  c.clock.t += 1ms;
  periodic_work(c.app, c.seams, c.receiver);
  EXPECT_EQ(c.started.size(), 2u);
  // A Found for a screen that is gone is dropped.
  c.press(key(KeyCode::Esc));
  apply(c.app, Found{{server("x", "x")}, {}}, c.clock.now());
  EXPECT_EQ(c.top_kind(), ScreenKind::Cluster);
}

}  // namespace
}  // namespace vorn::ai::tui::app

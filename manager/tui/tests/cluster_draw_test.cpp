// The cluster screens drawn: the frames' text against goldens that cluster_goldens.py writes
// from the drawing rules alone, and the styles that carry meaning (warnings, the code, the
// selection bar, the dots of the nodes).

#include "manager/tui/app/cluster_keys.hpp"
#include "manager/tui/draw/draw.hpp"
#include "manager/tui/tests/buffer_rows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::ai::tui::draw {
namespace {

using app::App;
using term::Buffer;
using term::Color;

constexpr uint64_t kNow = 1'000'000;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(TUI_GOLDEN_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text_of(const Buffer& b) {
  std::string out;
  for (const std::string& row : test::buffer_rows(b)) out += "|" + row + "|\n";
  return out;
}

Buffer drawn(const App& app, uint16_t w, uint16_t h) {
  Buffer b(w, h);
  draw(b, app, {}, kNow);
  return b;
}

cluster::Member member(const std::string& name, char key_letter, const std::string& address) {
  const auto m = cluster::Member::from_json(json::Ordered{
      {"name", name}, {"key", std::string(1, key_letter) + std::string(42, 'A')}, {"address", address}});
  EXPECT_TRUE(m);
  return *m;
}

data::MenuData machine() {
  data::MenuData d;
  d.host_name = "alpha";
  d.node_agent.id = "a1b2c3";
  net::Interface eth0;
  eth0.name = "eth0";
  eth0.kind = net::InterfaceKind::Ethernet;
  eth0.speed = 10000;
  eth0.up = true;
  eth0.reaches_others = true;
  eth0.addresses = {{*net::IpAddress::parse("10.0.0.5"), 24}};
  net::Interface docker0;
  docker0.name = "docker0";
  docker0.kind = net::InterfaceKind::Bridge;
  docker0.up = true;
  docker0.addresses = {{*net::IpAddress::parse("172.17.0.1"), 16}};
  d.network.interfaces = {eth0, docker0};
  return d;
}

App main_server() {
  App app;
  app.data = machine();
  app.data->cluster.mode = "tp";
  app.data->cluster.nodes = {member("n1", 'B', "10.0.0.2:47391"), member("n2", 'C', "[fd00::7]:47391")};
  app.data->open_window = cluster::OpenWindow{std::string(64, 'a'), kNow + 61, false, 0, false, kNow};
  app::ClusterScreen screen;
  screen.scan = {{app.data->cluster.nodes[0].id, "answers · idle"}};
  screen.selection = 1;
  app.screens = {app::HomeScreen{}, screen};
  return app;
}

App a_node() {
  App app;
  app.data = machine();
  app.data->node_agent.how = "systemd";
  app.data->cluster.main = member("mainbox", 'M', "10.0.0.1:47391");
  app.data->cluster.main->id = "abcd-ef01-2345";
  app::ClusterScreen screen;
  screen.busy_text = "Leaving the cluster…";
  app.screens = {app::HomeScreen{}, screen};
  return app;
}

App let_join(bool private_address, uint64_t seconds_left) {
  App app;
  app.data = machine();
  app.data->cluster.nodes = {member("n1", 'B', "10.0.0.2:47391")};
  app::LetJoinScreen screen;
  if (private_address) screen.addresses.push_back({"eth0", "ethernet 10 Gb/s", "10.0.0.5", true});
  screen.addresses.push_back({"wan0", "ethernet", "203.0.113.9", false});
  if (private_address) {
    screen.window = app::JoinWindow{"W3RB-6JNT-Q8KF", kNow + seconds_left, {"The node agent was started."},
                                    "sudo ufw allow 47391:47392/tcp"};
  } else {
    // No one joined yet: the members then were the members now.
    screen.member_ids = {app.data->cluster.nodes[0].id};
    screen.window = app::JoinWindow{"W3RB-6JNT-Q8KF", kNow + seconds_left, {}, std::nullopt};
  }
  app.screens = {app::HomeScreen{}, screen};
  return app;
}

App join_main(bool busy, bool joined) {
  App app;
  app::JoinMainScreen screen;
  screen.address = "10.0.0.1";
  screen.code = "W3RB6JNTQ8KF";
  screen.focus = app::JoinMainScreen::Focus::Code;
  screen.busy = busy;
  if (joined)
    screen.joined = std::vector<std::string>{
        "Joined mainbox (10.0.0.1, node abcd-ef01-2345): when it starts its model in a cluster mode, this server "
        "runs part of it.",
        "The node agent runs as a systemd unit."};
  app.screens = {app::HomeScreen{}, screen};
  return app;
}

node::FoundServer found(std::string id, std::string host, std::string version, std::string os,
                        std::vector<node::Gpu> gpus, std::vector<std::string> from) {
  node::FoundServer s;
  s.id = std::move(id);
  s.host = std::move(host);
  s.version = std::move(version);
  s.os = std::move(os);
  s.gpus = std::move(gpus);
  for (const std::string& a : from) s.addresses.push_back(*net::IpAddress::parse(a));
  return s;
}

App find_servers() {
  App app;
  app::FindServersScreen screen;
  screen.own_id = "me";
  screen.round = 1;
  screen.asked = {"10.0.0.255:47390"};
  screen.selection = 1;
  auto beta = found("b2", "beta", "0.5.14", "Debian 12", {{"NVIDIA RTX 4090", uint64_t{24} << 30}},
                    {"10.0.0.7", "fd00::7"});
  beta.model = "qwen3-8b";
  auto gamma = found("c3", "gamma", "0.5.13", "Ubuntu 24.04", {}, {"10.0.0.9"});
  gamma.cluster = "lab";
  // A server last heard three searches ago is not shown.
  auto gone = found("d4", "delta", "0.5.14", "Debian 12", {}, {"10.0.0.11"});
  screen.round = 4;
  screen.answers = {{found("me", "alpha", "0.5.14", "Debian 12", {}, {"10.0.0.5"}), 4}, {beta, 3}, {gamma, 2},
                    {gone, 1}};
  app.screens = {app::HomeScreen{}, screen};
  return app;
}

TEST(ClusterGolden, FramesMatchTheDrawingRules) {
  App joined = join_main(false, true);
  App joining = join_main(true, false);
  App failed = join_main(false, false);
  auto& form = std::get<app::JoinMainScreen>(failed.screens.back());
  form.code = "W3RB6JNTQ8K";
  form.focus = app::JoinMainScreen::Focus::Address;
  form.failure =
      "the code is 12 letters and digits, as the main server shows it (W3RB-6JNT-Q8KF; dashes and case do not "
      "matter)";
  App typing;
  app::FindServersScreen searching;
  searching.searching = true;
  searching.typing = "fd00::1";
  typing.screens = {app::HomeScreen{}, searching};
  const struct {
    App app;
    uint16_t w, h;
    const char* name;
  } cases[] = {
      {main_server(), 120, 40, "cluster_main_120x40.txt"},
      {a_node(), 80, 24, "cluster_node_80x24.txt"},
      {let_join(true, 61), 80, 24, "let_join_80x24.txt"},
      {let_join(true, 61), 120, 40, "let_join_120x40.txt"},
      {let_join(true, 61), 20, 5, "let_join_20x5.txt"},
      {let_join(false, 0), 80, 24, "let_join_public_only_80x24.txt"},
      {joined, 80, 24, "join_main_joined_80x24.txt"},
      {joining, 80, 24, "join_main_busy_80x24.txt"},
      {failed, 80, 24, "join_main_failed_80x24.txt"},
      {find_servers(), 80, 24, "find_servers_80x24.txt"},
      {typing, 80, 24, "find_servers_typing_80x24.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(drawn(c.app, c.w, c.h)), golden(c.name)) << c.name;
}

// The cell at the first place the text shows on the screen.
term::Style style_at(const Buffer& b, const std::string& text) {
  const auto rows = test::buffer_rows(b);
  for (uint16_t y = 0; y < rows.size(); ++y) {
    const std::size_t at = rows[y].find(text);
    if (at == std::string::npos) continue;
    // Columns count cells: every glyph before it is one cell here.
    uint16_t x = 0;
    for (std::size_t i = 0; i < at; ++i)
      if ((static_cast<unsigned char>(rows[y][i]) & 0xC0) != 0x80) ++x;
    return b.at(x, y).style;
  }
  ADD_FAILURE() << "not shown: " << text;
  return {};
}

TEST(ClusterDraw, StylesThatCarryMeaning) {
  const Buffer main = drawn(main_server(), 120, 40);
  EXPECT_EQ(style_at(main, "! The node agent is off").fg, Color::Yellow);
  EXPECT_EQ(style_at(main, "Joining is open").fg, Color::Cyan);
  EXPECT_EQ(style_at(main, "● n1").fg, Color::Green);   // its status begins with "answers"
  EXPECT_EQ(style_at(main, "● n2").fg, Color::Yellow);  // no answer yet
  EXPECT_EQ(style_at(main, "Mode: tp").bg, Color::DarkGray);
  EXPECT_EQ(style_at(main, "Node agent: off").modifiers & term::kDim, term::kDim);

  const Buffer node = drawn(a_node(), 80, 24);
  EXPECT_EQ(style_at(node, "Node of mainbox").fg, Color::Green);
  EXPECT_EQ(style_at(node, "Node agent: on").fg, Color::Green);
  EXPECT_EQ(style_at(node, "Leaving the cluster…").fg, Color::Cyan);

  const Buffer let = drawn(let_join(true, 61), 120, 40);
  EXPECT_EQ(style_at(let, "W3RB-6JNT-Q8KF").fg, Color::Cyan);
  EXPECT_EQ(style_at(let, "W3RB-6JNT-Q8KF").modifiers & term::kBold, term::kBold);
  EXPECT_EQ(style_at(let, "A firewall is on here").fg, Color::Yellow);
  EXPECT_EQ(style_at(let, "10.0.0.5         eth0").modifiers & term::kBold, term::kBold);
  EXPECT_EQ(style_at(let, "● n1 joined").fg, Color::Green);

  const Buffer public_only = drawn(let_join(false, 0), 80, 24);
  EXPECT_EQ(style_at(public_only, "This server has no private address").fg, Color::Yellow);

  const Buffer busy = drawn(join_main(true, false), 80, 24);
  EXPECT_EQ(style_at(busy, "[ W3RB6JNTQ8KF").fg, Color::Cyan);  // focused while busy, without the cursor
  EXPECT_EQ(style_at(busy, "Joining…").fg, Color::Cyan);
  const Buffer done = drawn(join_main(false, true), 80, 24);
  EXPECT_EQ(style_at(done, "✓ Joined mainbox").fg, Color::Green);
}

// Ports moved by VORN_NODE_PORT and VORN_CLUSTER_PORT are the ones the texts name.
TEST(ClusterDraw, MovedPortsAreTheOnesNamed) {
  ::setenv("VORN_NODE_PORT", "50123", 1);
  ::setenv("VORN_CLUSTER_PORT", "50124", 1);
  const std::string let = text_of(drawn(let_join(true, 61), 120, 40));
  ::unsetenv("VORN_NODE_PORT");
  ::unsetenv("VORN_CLUSTER_PORT");
  EXPECT_NE(let.find("TCP 50124 (control) and 47392 (the engines' data) must be open"), std::string::npos) << let;
  EXPECT_EQ(let.find("47391 (control)"), std::string::npos);
}

TEST(ClusterDraw, AnExpiredWindowSaysSoOnceItsFileDoes) {
  App app = let_join(true, 0);
  app.data->open_window = cluster::OpenWindow{std::string(64, 'a'), kNow, false, 0, false, kNow - 900};
  const Buffer b = drawn(app, 120, 40);
  EXPECT_EQ(style_at(b, "The code is expired: a code works 15 minutes: n makes a new one.").fg, Color::Yellow);
  EXPECT_EQ(style_at(b, "0:00 left").modifiers & term::kDim, term::kDim);
  // A window file of another code says nothing about this one.
  app.data->open_window->expires = kNow + 5;
  EXPECT_EQ(text_of(drawn(app, 120, 40)).find("The code is"), std::string::npos);
}

// The network line counts the RDMA ports whose logical state is ACTIVE among all the ports
// found, whether or not an interface runs over them.
TEST(ClusterDraw, RdmaPortsWithALinkAreThoseInTheActiveState) {
  const auto port = [](const char* device, const char* state, std::optional<std::string> netdev) {
    net::RdmaPort p;
    p.device = device;
    p.port = 1;
    p.state = state;
    p.netdev = std::move(netdev);
    return p;
  };
  const struct {
    std::vector<net::RdmaPort> ports;
    std::vector<std::string> over_eth0;
    const char* item;
  } cases[] = {
      {{port("mlx5_0", "ACTIVE", "eth0"), port("mlx5_1", "DOWN", "eth0")},
       {"mlx5_0:1", "mlx5_1:1"},
       "Network: eth0 Ethernet 10 Gb/s · RDMA ports 1 of 2 with a link"},
      // InfiniBand ports without an IPoIB interface over them.
      {{port("mlx5_0", "ACTIVE", std::nullopt), port("mlx5_1", "INIT", std::nullopt),
        port("mlx5_2", "ACTIVE", std::nullopt)},
       {},
       "Network: eth0 Ethernet 10 Gb/s · RDMA ports 2 of 3 with a link"},
      {{}, {}, "Network: eth0 Ethernet 10 Gb/s\n"},
  };
  for (const auto& c : cases) {
    App app = main_server();
    app.data->network.ports = c.ports;
    app.data->network.interfaces[0].rdma = c.over_eth0;
    std::string frame;
    for (const std::string& row : test::buffer_rows(drawn(app, 120, 40))) {
      // Each row without the box's right border and the spaces before it.
      frame += row.substr(0, row.find_last_not_of(" \xe2\x94\x82") + 1) + "\n";
    }
    EXPECT_NE(frame.find(c.item), std::string::npos) << c.item << "\n" << frame;
  }
}

TEST(ClusterDraw, NothingShowsBeforeTheDataHasLoaded) {
  App app;
  app.screens = {app::HomeScreen{}, app::ClusterScreen{}};
  const std::string cluster = text_of(drawn(app, 80, 24));
  app.screens.back() = app::LetJoinScreen{};
  const std::string let = text_of(drawn(app, 80, 24));
  for (const std::string& frame : {cluster, let}) EXPECT_EQ(frame.find('\xe2'), frame.find("\xe2\x86\x91"));
}

}  // namespace
}  // namespace vorn::ai::tui::draw

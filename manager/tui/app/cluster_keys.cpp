#include "manager/tui/app/cluster_keys.hpp"

#include "manager/cluster.hpp"
#include "manager/cluster/membership.hpp"
#include "manager/cluster/threads.hpp"
#include "manager/cluster/window.hpp"
#include "manager/tui/app/key_rules.hpp"
#include "manager/tui/data/load.hpp"

#include <algorithm>
#include <utility>

namespace vorn::ai::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;

constexpr std::size_t kAddressChars = 80;
constexpr std::size_t kCodeChars = 20;
constexpr std::size_t kTypedAddressChars = 45;
constexpr uint32_t kRoundsKept = 2;  // an answer stays while at most this many rounds behind

template <class T>
T* top_as(App& app) {
  return app.screens.empty() ? nullptr : std::get_if<T>(&app.screens.back());
}

template <class T>
T* topmost(App& app) {
  for (auto it = app.screens.rbegin(); it != app.screens.rend(); ++it)
    if (auto* s = std::get_if<T>(&*it)) return s;
  return nullptr;
}

// Runs a cluster thread's work through the seam, else on a detached thread; without a
// thread it runs here, late but sure to answer.
void run_detached(Seams& seams, std::function<void()> work) {
  if (seams.detach) {
    seams.detach(std::move(work));
    return;
  }
  auto copy = work;
  if (!cluster::start_detached(std::move(work))) copy();
}

void warn(App& app, std::string title, std::string text, std::string button, ConfirmAction action) {
  app.dialog = ConfirmDialog{std::move(title), std::move(text), std::move(button), true, std::move(action)};
}

std::string interface_kind_word(net::InterfaceKind kind) {
  switch (kind) {
    case net::InterfaceKind::Ethernet:
      return "ethernet";
    case net::InterfaceKind::InfiniBand:
      return "infiniband";
    case net::InterfaceKind::Thunderbolt:
      return "thunderbolt";
    case net::InterfaceKind::WiFi:
      return "wifi";
    case net::InterfaceKind::Bridge:
      return "bridge";
    case net::InterfaceKind::Bond:
      return "bond";
    case net::InterfaceKind::Vlan:
      return "vlan";
    case net::InterfaceKind::Other:
      break;
  }
  return "other";
}

void activate(App& app, Seams& seams, Receiver& receiver, const ClusterScreen& screen, ClusterItem item) {
  switch (item) {
    case ClusterItem::LetJoin:
      open_joining(app, seams, receiver, false);
      break;
    case ClusterItem::JoinMain:
      app.screens.emplace_back(std::in_place_type<JoinMainScreen>);
      break;
    case ClusterItem::Mode: {
      PickDialog dialog;
      dialog.title = "How the model uses the nodes";
      dialog.pick_kind = 0;
      const std::string current = app.data ? app.data->cluster.mode : std::string();
      for (const cluster::ModeInfo& m : cluster::modes()) {
        if (m.mode == current) dialog.selection = dialog.rows.size();
        dialog.rows.push_back({m.mode, m.mode, m.description});
      }
      app.dialog = std::move(dialog);
      break;
    }
    case ClusterItem::RemoveNode:
      if (screen.busy_text || !app.data) break;
      app.dialog = PickDialog{"Remove a node", node_rows(app.data->cluster.nodes), 0, 1};
      break;
    case ClusterItem::Leave: {
      if (screen.busy_text) break;
      const std::string main = app.data && app.data->cluster.main && !app.data->cluster.main->name.empty()
                                   ? app.data->cluster.main->name
                                   : std::string("the main server");
      ConfirmAction action;
      action.kind = ConfirmAction::Kind::LeaveCluster;
      warn(app, "Leave the cluster?",
           "This server leaves the cluster of " + main + ": its part of " + main + "'s model stops and " + main +
               " is told. Its own model starts again only when you start it.",
           "Leave", action);
      break;
    }
    case ClusterItem::Find:
      open_find_servers(app, seams, receiver);
      break;
    case ClusterItem::Agent: {
      const bool on = !agent_running(app);
      start_job(app, seams, receiver, on ? "Turning the node agent on" : "Turning the node agent off",
                job::JobAfter{job::JobAfter::Kind::NodeAgent, {}, {}, on}, {"node", on ? "enable" : "disable"},
                false);
      break;
    }
  }
}

void leave_let_join(App& app, MonoTime now) {
  const auto* screen = top_as<LetJoinScreen>(app);
  const std::vector<std::string> before = screen ? screen->member_ids : std::vector<std::string>{};
  const bool closed = app.data && cluster::close(app.data->home);
  app.screens.pop_back();
  refresh(app, now);
  const std::string tail = closed ? "joining is closed" : "nobody else can join";
  std::string names;
  if (app.data) {
    for (const cluster::Member& m : app.data->cluster.nodes) {
      if (std::find(before.begin(), before.end(), m.id) != before.end()) continue;
      names += (names.empty() ? "" : ", ") + m.name;
    }
  }
  if (names.empty()) set_status(app, "No server joined; " + tail + ".", false, now);
  else set_status(app, names + " joined; " + tail + ".", false, now);
}

bool address_character(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '-' || c == '[' || c == ']';
}
bool code_character(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ' ';
}
bool ip_character(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

void start_join(App& app, Seams& seams, Receiver& receiver, JoinMainScreen& screen) {
  const std::string address = trimmed(screen.address);
  if (address.empty()) {
    screen.failure = "type the main server's address: its Let a server join screen shows it";
    screen.focus = JoinMainScreen::Focus::Address;
    return;
  }
  const std::optional<std::string> code = cluster::parse_join_code(screen.code);
  if (!code) {
    screen.failure =
        "the code is 12 letters and digits, as the main server shows it (W3RB-6JNT-Q8KF; dashes and case do "
        "not matter)";
    return;
  }
  if (!app.data) return;
  screen.busy = true;
  screen.failure.reset();
  screen.joined.reset();
  run_detached(seams, [sender = receiver.sender(), home = app.data->home, address, c = *code]() {
    data::join_main(sender, home, address, c);
  });
}

}  // namespace

bool agent_running(const App& app) {
  return app.data && app.data->node_agent.how.has_value();
}

std::vector<ClusterItem> cluster_items(const App& app) {
  using I = ClusterItem;
  if (!app.data) return {I::LetJoin, I::JoinMain, I::Find, I::Agent};
  const cluster::ClusterFile& file = app.data->cluster;
  if (file.main) return {I::Leave, I::Find, I::Agent};
  if (!file.nodes.empty()) return {I::LetJoin, I::Mode, I::RemoveNode, I::Find, I::Agent};
  return {I::LetJoin, I::JoinMain, I::Find, I::Agent};
}

std::vector<cluster::JoinAddress> join_addresses(const App& app) {
  if (!app.data) return {};
  std::vector<cluster::InterfaceFacts> facts;
  for (const net::Interface& i : app.data->network.interfaces) {
    cluster::InterfaceFacts f;
    f.name = i.name;
    f.kind = interface_kind_word(i.kind);
    if (i.speed && *i.speed > 0) f.speed = static_cast<uint64_t>(*i.speed);
    f.up = i.up;
    f.routed = i.reaches_others;
    for (const net::InterfaceAddress& a : i.addresses) f.addresses.push_back(a.ip);
    facts.push_back(std::move(f));
  }
  return cluster::join_addresses(facts);
}

void open_servers_together(App& app, MonoTime now) {
  refresh(app, now);
  app.screens.emplace_back(std::in_place_type<ClusterScreen>);
}

void open_joining(App& app, Seams& seams, Receiver& receiver, bool is_public) {
  if (!app.data) return;
  std::vector<std::string> ids;
  for (const cluster::Member& m : app.data->cluster.nodes) ids.push_back(m.id);
  if (auto* screen = top_as<LetJoinScreen>(app)) {
    screen->busy = true;
    screen->is_public = is_public;
    screen->error.reset();
  } else {
    LetJoinScreen fresh;
    fresh.addresses = join_addresses(app);
    fresh.member_ids = std::move(ids);
    fresh.busy = true;
    fresh.is_public = is_public;
    app.screens.emplace_back(std::move(fresh));
  }
  run_detached(seams, [sender = receiver.sender(), home = app.data->home, is_public]() {
    data::open_joining(sender, home, is_public);
  });
}

void open_find_servers(App& app, Seams& seams, Receiver& receiver) {
  FindServersScreen screen;
  if (app.data) screen.own_id = app.data->node_agent.id;
  app.screens.emplace_back(std::move(screen));
  search_again(app, seams, receiver);
}

void search_again(App& app, Seams& seams, Receiver& receiver) {
  auto* screen = top_as<FindServersScreen>(app);
  if (screen == nullptr || screen->searching) return;
  screen->searching = true;
  run_detached(seams, [sender = receiver.sender(), extra = screen->extra]() { data::search_servers(sender, extra); });
}

std::vector<const FoundAnswer*> visible_answers(const FindServersScreen& screen) {
  std::vector<const FoundAnswer*> out;
  for (const FoundAnswer& a : screen.answers) {
    const uint32_t behind = a.round > screen.round ? 0 : screen.round - a.round;
    if (behind <= kRoundsKept) out.push_back(&a);
  }
  return out;
}

std::vector<std::vector<std::string>> node_rows(const std::vector<cluster::Member>& nodes) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(nodes.size());
  for (const cluster::Member& m : nodes)
    rows.push_back({m.id, m.name, "node " + m.id + " · " + cluster::address_ip(m.address)});
  return rows;
}

void pick(App& app, int pick_kind, const std::vector<std::string>& row, MonoTime now) {
  if (row.size() < 3) return;
  if (pick_kind == 1) {
    ConfirmAction action;
    action.kind = ConfirmAction::Kind::RemoveNode;
    action.node_id = row[0];
    action.node_name = row[1];
    warn(app, "Remove " + row[1] + "?",
         row[1] +
             " leaves the cluster: this server no longer accepts its key, and it is told to stop its part of the "
             "model. A model running here split with it stops working until it starts again. To add it back, it "
             "joins again with a new code.",
         "Remove", action);
    return;
  }
  if (!app.data) return;
  const vorn::ai::Status set = cluster::set_mode(app.data->home, row[0]);
  if (!set) {
    set_status(app, set.failure().message, true, now);
    return;
  }
  refresh(app, now);
  set_status(app, "Mode " + row[0] + ": " + cluster::mode_description(row[0]) + ". The model's next start here takes it.",
             false, now);
}

void cluster_key(App& app, Seams& seams, Receiver& receiver, const KeyEvent& key) {
  auto* screen = top_as<ClusterScreen>(app);
  if (screen == nullptr) return;
  const std::vector<ClusterItem> items = cluster_items(app);
  if (move_selection(screen->selection, items.size(), key)) return;
  if (is_activate(key)) {
    if (screen->selection < items.size()) activate(app, seams, receiver, *screen, items[screen->selection]);
  } else if (is_back(key) || is_char(key, 'q')) {
    app.screens.pop_back();
  } else if (is_char(key, 'r')) {
    screen->last_scan.reset();
    start_loading(app, seams, receiver);
    refresh(app, seams.clock.now());
  }
}

void let_join_key(App& app, Seams& seams, Receiver& receiver, const KeyEvent& key) {
  auto* screen = top_as<LetJoinScreen>(app);
  if (screen == nullptr) return;
  const MonoTime now = seams.clock.now();
  if (is_back(key) || is_char(key, 'q')) {
    leave_let_join(app, now);
  } else if (is_char(key, 'p') && !screen->busy) {
    if (screen->is_public) {
      open_joining(app, seams, receiver, false);
      set_status(app, "Private addresses only, with a new code.", false, now);
    } else {
      // Public addresses put the engines' data on the internet unencrypted: asked first.
      ConfirmAction action;
      action.kind = ConfirmAction::Kind::AllowPublic;
      warn(app, "Let servers join from public addresses?",
           "A new code that servers with a public address can use too: the engines' data then crosses the "
           "internet unencrypted.",
           "Allow public", action);
    }
  } else if (is_char(key, 'n') && !screen->busy) {
    open_joining(app, seams, receiver, screen->is_public);
    set_status(app, "A new code: the one before no longer works.", false, now);
  }
}

void allow_public(App& app, Seams& seams, Receiver& receiver) {
  const auto* screen = top_as<LetJoinScreen>(app);
  if (screen == nullptr || screen->busy) return;
  open_joining(app, seams, receiver, true);
  set_status(app, "Public addresses too, with a new code: the engines' data then crosses the internet unencrypted.",
             true, seams.clock.now());
}

void join_main_key(App& app, Seams& seams, Receiver& receiver, const KeyEvent& key) {
  auto* screen = top_as<JoinMainScreen>(app);
  if (screen == nullptr || screen->busy) return;
  using Focus = JoinMainScreen::Focus;
  if (screen->joined) {
    if (key.code == KeyCode::Backspace || key.code == KeyCode::Enter || key.code == KeyCode::Left ||
        key.code == KeyCode::Esc) {
      app.screens.pop_back();
      if (auto* below = top_as<ClusterScreen>(app)) below->selection = 0;
      refresh(app, seams.clock.now());
    }
    return;
  }
  std::string& field = screen->focus == Focus::Address ? screen->address : screen->code;
  if (key.code == KeyCode::Up || key.code == KeyCode::Down || key.code == KeyCode::Tab ||
      key.code == KeyCode::BackTab) {
    screen->focus = screen->focus == Focus::Address ? Focus::Code : Focus::Address;
    screen->failure.reset();
  } else if (key.code == KeyCode::Esc) {
    app.screens.pop_back();
  } else if (key.code == KeyCode::Backspace) {
    erase_last_character(field);
    screen->failure.reset();
  } else if (key.code == KeyCode::Enter) {
    if (screen->focus == Focus::Address) {
      screen->focus = Focus::Code;
      screen->failure.reset();
    } else {
      start_join(app, seams, receiver, *screen);
    }
  } else if (key.code == KeyCode::Char) {
    // A character typed with a modifier counts as that character, as on every screen.
    const char32_t c = key.ch;
    if (screen->focus == Focus::Address && address_character(c)) {
      if (field.size() < kAddressChars) field.push_back(static_cast<char>(c));
      screen->failure.reset();
    } else if (screen->focus == Focus::Code && code_character(c)) {
      const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      if (field.size() < kCodeChars) field.push_back(upper);
      screen->failure.reset();
    }
  }
}

void find_servers_key(App& app, Seams& seams, Receiver& receiver, const KeyEvent& key) {
  auto* screen = top_as<FindServersScreen>(app);
  if (screen == nullptr) return;
  const MonoTime now = seams.clock.now();
  if (screen->typing) {
    std::string& text = *screen->typing;
    if (key.code == KeyCode::Esc) {
      screen->typing.reset();
    } else if (key.code == KeyCode::Backspace) {
      erase_last_character(text);
    } else if (key.code == KeyCode::Enter) {
      const auto ip = net::IpAddress::parse(trimmed(text));
      if (!ip) {
        set_status(app, text + " is not an IP address (10.0.0.12, fd00::12)", true, now);
        return;
      }
      if (std::find(screen->extra.begin(), screen->extra.end(), *ip) == screen->extra.end())
        screen->extra.push_back(*ip);
      screen->typing.reset();
      set_status(app, "Asking " + ip->text() + " too.", false, now);
      search_again(app, seams, receiver);
    } else if (key.code == KeyCode::Char && ip_character(key.ch) &&
               text.size() < kTypedAddressChars) {
      text.push_back(static_cast<char>(key.ch));
    }
    return;
  }
  const std::vector<const FoundAnswer*> visible = visible_answers(*screen);
  if (move_selection(screen->selection, visible.size(), key)) return;
  if (key.code == KeyCode::Enter) {
    if (screen->selection >= visible.size()) return;
    const node::FoundServer& s = visible[screen->selection]->server;
    if (screen->own_id && *screen->own_id == s.id) set_status(app, "That is this server.", false, now);
    else
      set_status(app,
                 "To add " + s.host + ": Let a server join this one here, then on " + s.host +
                     " Join a main server and type the address and code it shows.",
                 false, now);
  } else if (is_char(key, 'a')) {
    screen->typing = std::string();
  } else if (is_back(key) || is_char(key, 'q')) {
    app.screens.pop_back();
  }
}

void start_remove_node(App& app, Seams& seams, Receiver& receiver, const std::string& id, const std::string& name) {
  if (!app.data) return;
  if (auto* screen = top_as<ClusterScreen>(app)) screen->busy_text = "Removing " + name + "…";
  run_detached(seams, [sender = receiver.sender(), home = app.data->home, id]() {
    data::remove_node(sender, home, id);
  });
}

void start_leave_cluster(App& app, Seams& seams, Receiver& receiver) {
  if (!app.data) return;
  if (auto* screen = top_as<ClusterScreen>(app)) screen->busy_text = "Leaving the cluster…";
  run_detached(seams, [sender = receiver.sender(), home = app.data->home]() { data::leave_cluster(sender, home); });
}

void apply_found(App& app, Found&& found, MonoTime now) {
  auto* screen = topmost<FindServersScreen>(app);
  if (screen == nullptr) return;
  screen->round += 1;
  screen->searching = false;
  screen->last_search = now;
  screen->asked = std::move(found.asked);
  for (node::FoundServer& s : found.servers) {
    auto same = std::find_if(screen->answers.begin(), screen->answers.end(),
                             [&](const FoundAnswer& a) { return a.server.id == s.id; });
    if (same != screen->answers.end()) *same = FoundAnswer{std::move(s), screen->round};
    else screen->answers.push_back(FoundAnswer{std::move(s), screen->round});
  }
  const uint32_t round = screen->round;
  std::erase_if(screen->answers, [&](const FoundAnswer& a) { return a.round + kRoundsKept < round; });
  const std::optional<std::string>& own = screen->own_id;
  std::stable_sort(screen->answers.begin(), screen->answers.end(), [&](const FoundAnswer& a, const FoundAnswer& b) {
    const bool a_own = own && a.server.id == *own;
    const bool b_own = own && b.server.id == *own;
    if (a_own != b_own) return a_own;
    if (a.server.host != b.server.host) return a.server.host < b.server.host;
    return a.server.id < b.server.id;
  });
  const std::size_t n = screen->answers.size();
  screen->selection = n == 0 ? 0 : std::min(screen->selection, n - 1);
}

void apply_joined(App& app, Joined&& joined, MonoTime now) {
  if (auto* screen = top_as<JoinMainScreen>(app)) {
    screen->busy = false;
    if (joined.ok) {
      screen->joined = std::move(joined.lines);
      screen->failure.reset();
    } else {
      screen->failure = std::move(joined.failure);
    }
  }
  refresh(app, now);
}

void apply_scanned(App& app, Scanned&& scanned, MonoTime now) {
  auto* screen = topmost<ClusterScreen>(app);
  if (screen == nullptr) return;
  screen->scan = std::move(scanned.lines);
  screen->scanning = false;
  screen->last_scan = now;
}

void apply_joining_opened(App& app, JoiningOpened&& opened, MonoTime now) {
  if (auto* screen = topmost<LetJoinScreen>(app)) {
    screen->busy = false;
    screen->is_public = opened.is_public;
    screen->window =
        JoinWindow{std::move(opened.code), opened.expires, std::move(opened.notes), std::move(opened.firewall_hint)};
    screen->error.reset();
  } else if (app.data) {
    // Nobody shows the code any more: the window closes again.
    cluster::close(app.data->home);
  }
  refresh(app, now);
}

void apply_joining_failed(App& app, JoiningFailed&& failed, MonoTime now) {
  if (auto* screen = topmost<LetJoinScreen>(app)) {
    screen->busy = false;
    screen->error = std::move(failed.text);
  }
  refresh(app, now);
}

void apply_cluster_done(App& app, ClusterDone&& done, MonoTime now) {
  if (auto* screen = topmost<ClusterScreen>(app)) {
    screen->busy_text.reset();
    screen->last_scan.reset();
    screen->selection = 0;
  }
  refresh(app, now);
  set_status(app, std::move(done.text), done.is_error, now);
}

void cluster_periodic(App& app, Seams& seams, Receiver& receiver) {
  if (app.screens.empty()) return;
  const MonoTime now = seams.clock.now();
  Screen& top = app.screens.back();
  if (auto* find = std::get_if<FindServersScreen>(&top)) {
    if (!find->searching && find->last_search && now - *find->last_search >= kSearchInterval)
      search_again(app, seams, receiver);
  }
  const ScreenKind kind = kind_of(top);
  if ((kind == ScreenKind::Cluster || kind == ScreenKind::LetJoin || kind == ScreenKind::JoinMain) &&
      now - app.last_refresh >= kClusterRefreshInterval)
    refresh(app, now);
  auto* cluster_screen = top_as<ClusterScreen>(app);
  if (cluster_screen != nullptr && app.data && !app.data->cluster.nodes.empty() && !cluster_screen->scanning &&
      (!cluster_screen->last_scan || now - *cluster_screen->last_scan >= kScanInterval)) {
    cluster_screen->scanning = true;
    run_detached(seams, [sender = receiver.sender(), home = app.data->home, nodes = app.data->cluster.nodes]() {
      data::scan_nodes(sender, home, nodes);
    });
  }
}

}  // namespace vorn::ai::tui::app

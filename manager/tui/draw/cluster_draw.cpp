#include "manager/tui/draw/cluster_draw.hpp"

#include "manager/cluster.hpp"
#include "manager/cluster/channel.hpp"
#include "manager/cluster/window.hpp"
#include "manager/net/inventory.hpp"
#include "manager/node/agent.hpp"
#include "manager/node/follower.hpp"
#include "manager/node/identity.hpp"
#include "manager/tui/app/cluster_keys.hpp"
#include "manager/tui/draw/draw.hpp"
#include "manager/tui/draw/styles.hpp"
#include "manager/tui/draw/wrap.hpp"

#include <algorithm>

namespace vorn::ai::tui::draw {

namespace {

using term::Color;
using term::kBold;
using term::kDim;
using term::Style;
using widgets::Line;
using widgets::ListItem;
using widgets::Rect;
using widgets::Span;

const char* const kCursorMark = "▏";

uint16_t rows_of(std::size_t n, std::size_t extra) {
  return static_cast<uint16_t>(std::min<std::size_t>(n + extra, 0xFFFF));
}

std::size_t width_less(uint16_t width, std::size_t n) {
  return width > n ? width - n : 0;
}

// Wrapped lines of one text, each in the style.
void add_wrapped(std::vector<Line>& lines, const std::string& text, std::size_t width, Style style) {
  for (std::string& l : wrap_words(text, width)) lines.emplace_back(std::move(l), style);
}

std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : between) + p;
  return out;
}

uint64_t seconds_left(uint64_t expires, uint64_t now) {
  return expires > now ? expires - now : 0;
}

std::string network_line(const net::Inventory& inventory) {
  std::vector<std::string> items;
  for (const net::Interface& i : inventory.interfaces) {
    if (!i.up || !i.reaches_others) continue;
    std::string item = i.name + " " + net::kind_word(i.kind);
    if (i.speed && *i.speed > 0) item += " " + net::speed_text(static_cast<uint64_t>(*i.speed));
    items.push_back(std::move(item));
  }
  if (items.empty()) items.emplace_back("no link to other machines");
  if (!inventory.ports.empty()) {
    const auto active = std::count_if(inventory.ports.begin(), inventory.ports.end(),
                                      [](const net::RdmaPort& p) { return p.state == "ACTIVE"; });
    items.push_back("RDMA ports " + std::to_string(active) + " of " + std::to_string(inventory.ports.size()) +
                    " with a link");
  }
  return "Network: " + joined(items, " · ");
}

struct ItemText {
  std::string label;
  std::string description;
};

ItemText item_text(app::ClusterItem item, const app::App& app) {
  using I = app::ClusterItem;
  switch (item) {
    case I::LetJoin:
      return {"Let a server join this one", "a one-time code, and the address to type on it"};
    case I::JoinMain:
      return {"Join a main server", "type its address and the code it shows"};
    case I::Mode: {
      const std::string mode = app.data ? app.data->cluster.mode : std::string("auto");
      return {"Mode: " + mode, cluster::mode_description(mode)};
    }
    case I::RemoveNode:
      return {"Remove a node", "it stops its part of the model and leaves"};
    case I::Leave:
      return {"Leave the cluster", "this server's part stops; it is on its own again"};
    case I::Find:
      return {"Find servers on this network", "whose node agent answers: a help to find an address"};
    case I::Agent:
      if (app::agent_running(app))
        return {"Turn the node agent off", "no joining, no part of a main's model, not found"};
      return {"Turn the node agent on", "other servers find this one (UDP " + std::to_string(node::discovery_port()) +
                                            ") and reach it (TCP " + std::to_string(channel::cluster_port()) + ")"};
  }
  return {};
}

}  // namespace

Line input_row(bool busy, const std::string& label, const std::string& value, bool focus) {
  std::string shown = value;
  if (focus && !busy) shown += kCursorMark;
  return Line(std::vector<Span>{{"  " + pad_right(label, 22), bold()},
                                {"[ " + pad_right(shown, 24) + " ]", focus ? color(Color::Cyan) : Style{}}});
}

std::vector<Line> joined_rows(const std::vector<cluster::Member>& members, const std::vector<std::string>& ids) {
  std::vector<Line> out;
  for (const cluster::Member& m : members) {
    if (std::find(ids.begin(), ids.end(), m.id) != ids.end()) continue;
    out.emplace_back(std::vector<Span>{{"● ", color(Color::Green)},
                                       {m.name + " joined", bold()},
                                       {" · node " + m.id + " · " + cluster::address_ip(m.address), dim()}});
  }
  return out;
}

void draw_cluster(term::Buffer& buf, Rect body, const app::App& app, const app::ClusterScreen& screen,
                  uint64_t unix_now) {
  if (!app.data) return;
  const data::MenuData& data = *app.data;
  const cluster::ClusterFile& file = data.cluster;
  const bool running = app::agent_running(app);
  const bool is_node = file.main.has_value();
  const bool is_main = !is_node && !file.nodes.empty();

  std::vector<Line> me;
  me.emplace_back(data.host_name + (data.node_agent.id ? " · node " + *data.node_agent.id : std::string()), bold());
  me.emplace_back(network_line(data.network));
  me.emplace_back(node::status_line(data.node_agent), running ? color(Color::Green) : dim());
  if (is_node) {
    const cluster::Member& main = *file.main;
    me.emplace_back("Node of " + main.name + " (" + cluster::display_address(main.address) + ", node " + main.id + ")",
                    color(Color::Green));
    me.emplace_back("Its part of the main's model: " +
                    (data.follower ? cluster::follower_text(*data.follower)
                                   : std::string("waiting for the main server to start it (its own model stops then)")));
  } else if (is_main) {
    const std::size_t n = file.nodes.size();
    me.emplace_back("Main server of " + std::to_string(n) + " node" + (n == 1 ? "" : "s") + " · mode " + file.mode +
                    ": " + cluster::mode_description(file.mode));
  } else {
    me.emplace_back(
        "In no cluster. On the main server: Let a server join this one. On each server to add: Join a main "
        "server, and type the address and code the main shows.",
        dim());
  }
  if (data.open_window && !cluster::open_problem(*data.open_window, unix_now)) {
    const uint64_t minutes = (seconds_left(data.open_window->expires, unix_now) + 59) / 60;
    me.emplace_back("Joining is open: " + std::to_string(minutes) +
                        " min left (Let a server join this one shows the code).",
                    color(Color::Cyan));
  }
  if (!running && (is_node || is_main))
    me.emplace_back("! The node agent is off: the other servers cannot reach this one. Turn it on below.",
                    color(Color::Yellow));
  if (screen.busy_text) me.emplace_back(*screen.busy_text, color(Color::Cyan));

  std::vector<Line> nodes;
  if (is_main) {
    for (const cluster::Member& m : file.nodes) {
      const auto found = std::find_if(screen.scan.begin(), screen.scan.end(),
                                      [&](const auto& pair) { return pair.first == m.id; });
      const std::string status = found != screen.scan.end() ? found->second : std::string("asking…");
      nodes.emplace_back(std::vector<Span>{
          {"● ", color(std::string_view(status).starts_with("answers") ? Color::Green : Color::Yellow)},
          {m.name, bold()},
          {" · node " + m.id + " · " + cluster::address_ip(m.address) + " · ", dim()},
          {status, {}}});
    }
  }

  std::vector<Line> network;
  for (std::string& l : net::summary_lines(data.network)) network.emplace_back(std::move(l));

  const std::vector<app::ClusterItem> items = app::cluster_items(app);
  std::vector<ListItem> list;
  for (const app::ClusterItem item : items) {
    ItemText t = item_text(item, app);
    list.push_back(ListItem{{Line(std::vector<Span>{{pad_right(std::move(t.label), 30), bold()},
                                                    {std::move(t.description), dim()}})}});
  }

  const widgets::Constraint c[] = {
      widgets::length(rows_of(wrapped_height(me, body.width), 2)),
      widgets::length(nodes.empty() ? 0 : rows_of(wrapped_height(nodes, body.width), 2)),
      widgets::length(static_cast<uint16_t>(
          std::min<std::size_t>(wrapped_height(network, body.width) + 2, body.height / 3))),
      widgets::length(rows_of(items.size(), 2)), widgets::min(0)};
  const auto rows = widgets::split_rows(body, c);
  widgets::paragraph(buf, titled_box(buf, rows[0], "This server"), me, true);
  if (!nodes.empty()) widgets::paragraph(buf, titled_box(buf, rows[1], "Nodes"), nodes, true);
  widgets::paragraph(buf, titled_box(buf, rows[2], "Network (what reaches other machines)"), network, true);
  widgets::list(buf, titled_box(buf, rows[3], "What next"), list, screen.selection, kMarker, kSelectedBar);
}

void draw_let_join(term::Buffer& buf, Rect body, const app::App& app, const app::LetJoinScreen& screen,
                   uint64_t unix_now) {
  if (!app.data) return;
  const data::MenuData& data = *app.data;
  std::optional<std::size_t> use;
  for (std::size_t i = 0; i < screen.addresses.size() && !use; ++i)
    if (screen.addresses[i].is_private) use = i;
  if (!use && screen.is_public && !screen.addresses.empty()) use = 0;

  const std::size_t inner = width_less(body.width, 4);
  std::vector<Line> top;
  if (screen.error) {
    top.emplace_back("Joining could not open:", color(Color::Red, kBold));
    add_wrapped(top, *screen.error, inner, color(Color::Red));
  } else if (!screen.window) {
    top.emplace_back("Starting the node agent and making a code…", dim());
  } else if (screen.busy) {
    top.emplace_back("Making a new code…", dim());
  } else {
    const app::JoinWindow& w = *screen.window;
    const uint64_t left = seconds_left(w.expires, unix_now);
    const std::string two = (left % 60 < 10 ? "0" : "") + std::to_string(left % 60);
    const std::string time_left = "    " + std::to_string(left / 60) + ":" + two + " left · works once";
    const Style code_style = color(Color::Cyan, kBold);
    if (use) {
      const auto ip = net::IpAddress::parse(screen.addresses[*use].address);
      const std::string address = ip ? cluster::join_address_text(*ip) : screen.addresses[*use].address;
      top.emplace_back("On the server to add, open vorn-ai → Servers together → Join a main server and type:");
      top.emplace_back("");
      top.emplace_back(std::vector<Span>{{"  Main server address   ", {}}, {address, code_style}});
      top.emplace_back(std::vector<Span>{{"  Code                  ", {}}, {w.code, code_style}, {time_left, dim()}});
      top.emplace_back("");
      top.emplace_back("or run there:  vorn-ai cluster join " + address + " " + w.code, dim());
    } else {
      top.emplace_back(std::vector<Span>{{"  Code   ", {}}, {w.code, code_style}, {time_left, dim()}});
      add_wrapped(top,
                  "This server has no private address. If the server to add shares no private network with it, "
                  "press p to let it join from a public address (the engines' data then crosses the internet "
                  "unencrypted).",
                  inner, color(Color::Yellow));
    }
    if (data.open_window && data.open_window->expires == w.expires) {
      if (const auto problem = cluster::open_problem(*data.open_window, unix_now))
        top.emplace_back("The code is " + *problem + ": n makes a new one.", color(Color::Yellow));
    }
    for (const std::string& note : w.notes) top.emplace_back(note, dim());
  }

  std::vector<Line> addresses;
  addresses.emplace_back(
      "Type the address on the network the two servers share: a private one, a separate fast network best.", dim());
  if (screen.addresses.empty()) {
    addresses.emplace_back("(none found: `ip -4 addr` lists them)", dim());
  } else {
    for (std::size_t i = 0; i < screen.addresses.size(); ++i) {
      const bool is_use = use && *use == i;
      addresses.emplace_back(cluster::address_line(screen.addresses[i], is_use, screen.is_public),
                             is_use ? bold() : Style{});
    }
  }
  addresses.emplace_back("");
  addresses.emplace_back(cluster::open_ports_line(), dim());
  if (screen.window && screen.window->firewall_note)
    addresses.emplace_back("A firewall is on here: " + *screen.window->firewall_note, color(Color::Yellow));

  std::vector<Line> joined = joined_rows(data.cluster.nodes, screen.member_ids);
  if (joined.empty()) joined.emplace_back("Waiting for a server to join…", dim());

  const widgets::Constraint c[] = {widgets::length(rows_of(wrapped_height(top, body.width), 2)),
                                   widgets::length(rows_of(wrapped_height(addresses, body.width), 2)),
                                   widgets::min(3)};
  const auto rows = widgets::split_rows(body, c);
  widgets::paragraph(buf, titled_box(buf, rows[0], "Let a server join this one"), top, true);
  widgets::paragraph(buf, titled_box(buf, rows[1], "This server's addresses"), addresses, true);
  widgets::paragraph(buf, titled_box(buf, rows[2], "Joined"), joined, true);
}

void draw_join_main(term::Buffer& buf, Rect body, const app::JoinMainScreen& screen) {
  using Focus = app::JoinMainScreen::Focus;
  std::vector<Line> lines;
  lines.emplace_back("On the main server, open Servers together → Let a server join this one (or run there");
  lines.emplace_back("`vorn-ai cluster open`): it shows the address to type here and a one-time code.");
  lines.emplace_back("");
  lines.push_back(input_row(screen.busy, "Main server address", screen.address, screen.focus == Focus::Address));
  lines.push_back(input_row(screen.busy, "Code", screen.code, screen.focus == Focus::Code));
  lines.emplace_back("");
  const std::size_t inner = width_less(body.width, 4);
  if (screen.busy) {
    lines.emplace_back("Joining…", color(Color::Cyan));
  } else if (screen.failure) {
    add_wrapped(lines, *screen.failure, inner, color(Color::Red));
  } else if (!screen.joined) {
    add_wrapped(lines,
                "What joining changes here: when the main server starts its model in a cluster mode, this server "
                "runs part of it, and its own model stops then. Leave the cluster (Servers together) undoes it.",
                inner, dim());
  } else {
    const std::size_t width = width_less(body.width, 6);
    for (std::size_t i = 0; i < screen.joined->size(); ++i) {
      for (std::string& l : wrap_words((*screen.joined)[i], width)) {
        if (i == 0) lines.emplace_back("✓ " + l, color(Color::Green, kBold));
        else lines.emplace_back("  " + l);
      }
    }
  }
  widgets::paragraph(buf, titled_box(buf, body, "Join a main server"), lines, true);
}

void draw_find_servers(term::Buffer& buf, Rect body, const app::FindServersScreen& screen) {
  const widgets::Constraint split[] = {widgets::min(0), widgets::length(2)};
  const auto rows = widgets::split_rows(body, split);
  const widgets::Constraint halves[] = {widgets::percentage(40), widgets::percentage(60)};
  const auto columns = widgets::split_columns(rows[0], halves);

  const std::vector<const app::FoundAnswer*> visible = app::visible_answers(screen);
  const auto is_own = [&](const node::FoundServer& s) { return screen.own_id && *screen.own_id == s.id; };
  const std::size_t others = static_cast<std::size_t>(
      std::count_if(visible.begin(), visible.end(), [&](const app::FoundAnswer* a) { return !is_own(a->server); }));
  const std::string title = others == 0 ? "Servers found" : "Servers found: " + std::to_string(others);
  const Rect left = titled_box(buf, columns[0], title);
  if (!visible.empty()) {
    std::vector<ListItem> items;
    for (const app::FoundAnswer* a : visible) {
      const node::FoundServer& s = a->server;
      Line first = is_own(s) ? Line(std::vector<Span>{{"○ ", dim()}, {s.host + " (this server)", dim()}})
                             : Line(std::vector<Span>{{"● ", color(Color::Green)}, {s.host, bold()}});
      items.push_back(ListItem{{std::move(first), Line("    " + node::gpu_summary(s.gpus), dim())}});
    }
    widgets::list(buf, left, items, screen.selection, kMarker, kSelectedBar);
  } else {
    const char* text = screen.round == 0 ? "Searching…"
                                         : "No server answers yet. On each server to add: `vorn-ai node enable` (or "
                                           "the menu's Servers together).";
    widgets::paragraph(buf, left, {Line(text, dim())}, true);
  }

  const Rect right = titled_box(buf, columns[1], "About");
  if (screen.selection < visible.size()) {
    const node::FoundServer& s = visible[screen.selection]->server;
    std::vector<Line> about;
    about.emplace_back(s.host, bold());
    about.emplace_back("node " + s.id + " · vorn-ai " + s.version);
    about.emplace_back(s.os, dim());
    about.emplace_back(node::gpu_summary(s.gpus));
    if (s.model) about.emplace_back("serving " + *s.model);
    else about.emplace_back("no model running", dim());
    if (s.cluster) about.emplace_back("in cluster " + *s.cluster, color(Color::Yellow));
    std::vector<std::string> from;
    for (const net::IpAddress& ip : s.addresses) from.push_back(ip.text());
    about.emplace_back("answered from " + joined(from, ", "), dim());
    about.emplace_back("");
    about.emplace_back("Its network", bold());
    for (const std::string& l : node::interface_lines(s)) about.emplace_back("  " + l);
    widgets::paragraph(buf, right, about, true);
  }

  const std::string asked = screen.asked.empty() ? "this machine's private networks" : joined(screen.asked, ", ");
  std::vector<Line> bottom;
  bottom.emplace_back(std::string(" ") + (screen.searching ? "Searching" : "Searched") + " " + asked +
                          " every 2 s (UDP " + std::to_string(node::discovery_port()) + ")",
                      dim());
  if (screen.typing)
    bottom.emplace_back(std::vector<Span>{{" Address: ", bold()}, {*screen.typing + kCursorMark, color(Color::Cyan)}});
  else
    bottom.emplace_back(" A server on another network: press a and type its address. Joining: Enter on a server says how.",
                        dim());
  widgets::paragraph(buf, rows[1], bottom, false);
}

}  // namespace vorn::ai::tui::draw

#include "manager/commands_cluster.hpp"

#include "common/files/files.hpp"
#include "manager/commands.hpp"

#include "manager/cli.hpp"
#include "manager/cluster.hpp"
#include "manager/cluster/file.hpp"
#include "manager/cluster/members.hpp"
#include "manager/cluster/membership.hpp"
#include "manager/cluster/window.hpp"
#include "manager/crypto.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/net/interfaces.hpp"
#include "manager/net/inventory.hpp"
#include "manager/node/agent.hpp"
#include "manager/node/discovery.hpp"
#include "manager/node/identity.hpp"
#include "manager/service/status.hpp"
#include "manager/text.hpp"

#include <cerrno>
#include <cstdio>

namespace vorn::ai::commands {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

// Every line goes out checked: a full disk or a closed pipe is a failure, not silence.
Status print(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    const int error = errno != 0 ? errno : EIO;
    // The failure returned says it; the program's last check of its output need not again.
    std::clearerr(stdout);
    return Failure::from_io("cannot write the output: " + vorn::files::os_error_text(error));
  }
  return done();
}

Result<int> printed(const std::string& text) {
  if (auto ok = print(text); !ok) return ok.failure();
  return 0;
}

Result<int> show(const fs::path& home) {
  const cluster::ClusterFile file = cluster::load(home);
  std::string out = "This server: " + hardware::host_name() + "\n  " + node::status_line(node::agent_state(home)) + "\n";
  if (file.main) {
    const cluster::Member& main = *file.main;
    out += "  Node of " + main.name + " (" + cluster::display_address(main.address) + ", node " + main.id + ")\n";
    const auto part = cluster::part_text(home);
    out += "  Its part: " + (part ? *part : std::string("waiting for the main server to start it")) + "\n";
    if (auto ok = print(out); !ok) return ok.failure();
    out.clear();
    Ordered request = Ordered::object();
    request["op"] = "status";
    const auto answer = cluster::ask_member(home, main, request, cluster::kStatusSeconds);
    out += answer ? "  The main server answers.\n" : "  ! the main server does not answer: " + answer.failure().message + "\n";
    out += "  `vorn-ai cluster leave` takes this server out.\n";
  } else if (!file.nodes.empty()) {
    const size_t n = file.nodes.size();
    out += "  Main server of " + std::to_string(n) + " node" + (n == 1 ? "" : "s") + " · mode " + file.mode + ": " +
           cluster::mode_description(file.mode) + "\n";
    if (auto ok = print(out); !ok) return ok.failure();
    out.clear();
    const auto results = cluster::ask_members(home, file.nodes);
    for (size_t i = 0; i < n && i < results.size(); ++i) {
      const cluster::Member& m = file.nodes[i];
      out += "  ● " + m.name + " · node " + m.id + " · " + cluster::address_ip(m.address) + " · " +
             cluster::member_status_line(results[i]) + "\n";
    }
    out += "  `vorn-ai cluster remove NODE` takes one out; `vorn-ai cluster open` lets another join.\n";
  } else {
    out += "  In no cluster. On the main server `vorn-ai cluster open`, then on each server to add the\n"
           "  `vorn-ai cluster join ADDRESS CODE` it prints.\n";
  }
  if (const auto window = cluster::load_open(home)) {
    const uint64_t now = cluster::unix_now();
    if (!cluster::open_problem(*window, now)) {
      const uint64_t left = window->expires > now ? window->expires - now : 0;
      out += "  Joining is open (" + std::to_string((left + 59) / 60) + " min left" +
             (window->is_public ? ", public addresses too" : "") + "; `vorn-ai cluster close` stops it).\n";
    }
  }
  const auto& system = hardware::current_system();
  const auto names = system.uname ? system.uname() : std::nullopt;
  out += "\n" + network_text(net::inventory(names ? names->release : std::string())) + "\n`vorn-ai cluster scan` lists the servers of this network whose node agent is on.\n";
  return printed(out);
}

Result<int> open(const fs::path& home, bool is_public) {
  auto agent_lines = cluster::ensure_agent(home);
  if (!agent_lines) return agent_lines.failure();
  auto opened = cluster::open(home, is_public);
  if (!opened) return opened.failure();
  const auto addresses = cluster::join_addresses(cluster::interface_facts());
  const std::string host = hardware::host_name();
  std::optional<size_t> shown;
  for (size_t i = 0; i < addresses.size() && !shown; ++i) {
    if (addresses[i].is_private) shown = i;
  }
  if (!shown && is_public && !addresses.empty()) shown = 0;
  std::string out = "Joining is open on " + host + " for 15 minutes" +
                    (is_public ? ", from public addresses too" : "") + ".\n";
  if (shown) {
    const auto ip = net::IpAddress::parse(addresses[*shown].address);
    const std::string typed = ip ? cluster::join_address_text(*ip) : addresses[*shown].address;
    out += "On the server to add, run:\n  vorn-ai cluster join " + typed + " " + opened->code +
           "\nor open vorn-ai there → Servers together → Join a main server and type:\n  Main server address   " +
           typed + "\n  Code                  " + opened->code + "   (works once, for 15 min)\n";
  } else {
    out += "This server has no private address: if the server to add shares no private network with it, run\n"
           "`vorn-ai cluster open --public` instead (the engines' data then crosses the internet unencrypted).\n"
           "The code: " + opened->code + "\n";
  }
  out += "\nThis server's addresses: type the one on the network the two servers share (a private one, the\n"
         "fastest link first; a separate fast network between the servers is the best):\n";
  for (size_t i = 0; i < addresses.size(); ++i) {
    out += "  " + cluster::address_line(addresses[i], shown && *shown == i, is_public) + "\n";
  }
  if (addresses.empty()) out += "  (none found: `ip -4 addr` lists them)\n";
  out += "\n" + cluster::open_ports_line() + "\n";
  if (const auto hint = cluster::firewall_hint()) out += "A firewall is on here: " + *hint + "\n";
  for (const auto& line : *agent_lines) out += "  " + line + "\n";
  out += "`vorn-ai cluster` lists the nodes once they join; `vorn-ai cluster close` stops joining.\n";
  return printed(out);
}

Result<int> join(const fs::path& home, const cli::Command& c) {
  // A code that cannot be one fails before anything else happens.
  if (!cluster::parse_join_code(c.code)) return cluster::join(home, c.address, c.code).failure();
  if (auto target = cluster::join_target(c.address); !target) return target.failure();
  auto agent_lines = cluster::ensure_agent(home);
  if (!agent_lines) return agent_lines.failure();
  std::string out;
  for (const auto& line : *agent_lines) out += "  " + line + "\n";
  if (auto ok = print(out); !ok) return ok.failure();
  auto main = cluster::join(home, c.address, c.code);
  if (!main) return main.failure();
  out.clear();
  for (const auto& line : cluster::joined_lines(home, *main)) out += line + "\n";
  return printed(out);
}

bool runs_with(const fs::path& home, const std::string& name) {
  const auto record = service::status(home);
  if (!record) return false;
  const Ordered* nodes = json::member(*record, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return false;
  for (const Ordered& n : *nodes) {
    if (n.is_string() && n.get<std::string>() == name) return true;
    if (n.is_object() && json::string_member(n, "name") == name) return true;
  }
  return false;
}

Result<int> remove(const fs::path& home, const std::string& typed) {
  auto removed = cluster::remove_node(home, typed);
  if (!removed) return removed.failure();
  const cluster::Member& m = removed->member;
  std::string out = "Removed " + m.name + " (" + cluster::address_ip(m.address) + ", node " + m.id +
                    "): this server no longer accepts its key.\n";
  if (removed->not_told) {
    out += "  ! it did not hear it (" + *removed->not_told + "): on " + m.name +
           ", `vorn-ai cluster leave` clears its side\n";
  } else {
    out += "It stopped its part of the model and left the cluster.\n";
  }
  if (runs_with(home, m.name)) out += "The model running here was split with it: start it again (`vorn-ai start`).\n";
  return printed(out);
}

Result<int> leave(const fs::path& home) {
  auto left = cluster::leave(home);
  if (!left) return left.failure();
  std::string out = "Left the cluster of " + left->main.name + " (" + cluster::display_address(left->main.address) +
                    "): this server is on its own again.\n";
  for (const auto& note : left->notes) out += "  " + note + "\n";
  out += "Its node agent stays on (`vorn-ai node disable` turns it off); `vorn-ai start` starts its own model.\n";
  return printed(out);
}

Result<int> mode(const fs::path& home, const std::string& mode) {
  if (auto set = cluster::set_mode(home, mode); !set) return set.failure();
  std::string out = "Mode " + mode + ": " + cluster::mode_description(mode) + ".\n";
  out += cluster::load(home).nodes.empty() ? "No node has joined yet: `vorn-ai cluster open` lets one join.\n"
                                           : "It applies from the model's next start here (`vorn-ai start`).\n";
  return printed(out);
}

Result<int> scan(const cli::Command& c) {
  const uint16_t port = node::discovery_port();
  std::vector<net::IpAddress> extra;
  for (const auto& typed : c.addresses) {
    if (auto ip = net::IpAddress::parse(typed)) extra.push_back(*ip);
  }
  const auto targets = node::query_targets(port, extra);
  std::optional<std::string> own_key;
  if (const auto key = node::read_key(home::dir())) own_key = ai::crypto::base64url(node::public_key(*key));
  const uint64_t seconds = c.options.seconds.value_or(2);
  if (!c.options.json && targets.empty()) {
    return printed(
        "This machine has no private network to search (only public addresses): give the other servers' addresses, "
        "`vorn-ai cluster scan 10.0.0.12`.\n");
  }
  auto found = node::discover(targets, std::chrono::seconds(seconds));
  if (!found) return found.failure();
  const auto is_this = [&](const node::FoundServer& s) { return own_key && s.key == *own_key; };
  if (c.options.json) {
    Ordered doc = Ordered::object();
    Ordered asked = Ordered::array();
    for (const auto& t : targets) asked.push_back(channel::address_text(t));
    doc["asked"] = std::move(asked);
    Ordered nodes = Ordered::array();
    for (const auto& s : *found) {
      Ordered n = Ordered::object();
      n["id"] = s.id;
      n["key"] = s.key;
      n["host"] = s.host;
      n["this"] = is_this(s);
      n["version"] = s.version;
      n["os"] = s.os;
      Ordered gpus = Ordered::array();
      for (const auto& g : s.gpus) gpus.push_back(Ordered{{"name", g.name}, {"memory", g.memory}});
      n["gpus"] = std::move(gpus);
      n["mode"] = s.mode ? Ordered(*s.mode) : Ordered(nullptr);
      n["model"] = s.model ? Ordered(*s.model) : Ordered(nullptr);
      n["cluster"] = s.cluster ? Ordered(*s.cluster) : Ordered(nullptr);
      Ordered from = Ordered::array();
      for (const auto& a : s.addresses) from.push_back(a.text());
      n["from"] = std::move(from);
      n["network"] = s.network;
      nodes.push_back(std::move(n));
    }
    doc["nodes"] = std::move(nodes);
    return printed(doc.dump(2, ' ', false, Ordered::error_handler_t::replace) + "\n");
  }
  std::string ips;
  for (const auto& t : targets) ips += (ips.empty() ? "" : ", ") + t.ip.text();
  std::string out = "Asked " + ips + " (UDP " + std::to_string(port) + ") for " + std::to_string(seconds) + " s.\n";
  bool other = false;
  for (const auto& s : *found) other = other || !is_this(s);
  if (!other) {
    out += "No other server answered. On each server to add: `vorn-ai node enable` (and UDP " + std::to_string(port) +
           " open between them).\n";
  }
  for (const auto& s : *found) {
    const bool own = is_this(s);
    out += std::string(own ? "○ " : "● ") + node::clean_text(s.host, 120) + " · node " + s.id +
           (own ? " (this server)" : "") + " · " + node::gpu_summary(s.gpus) + " · " +
           (s.model ? "serving " + node::clean_text(*s.model, 120) : std::string("no model running")) +
           (s.cluster ? " · in cluster " + node::clean_text(*s.cluster, 120) : std::string()) + "\n";
    std::string from;
    for (const auto& a : s.addresses) from += (from.empty() ? "" : ", ") + a.text();
    out += "    answered from " + from + " · vorn-ai " + node::clean_text(s.version, 40) + " · " +
           node::clean_text(s.os, 200) + "\n";
    for (const auto& line : node::interface_lines(s)) out += "    " + node::clean_text(line, 400) + "\n";
  }
  return printed(out);
}

}  // namespace

Result<int> cluster_command(const cli::Command& c) {
  const fs::path home = home::dir();
  if (c.kind == cli::Kind::ClusterScan) return scan(c);
  switch (c.cluster) {
    case cli::ClusterAction::Show:
      return show(home);
    case cli::ClusterAction::Open:
      return open(home, c.options.public_access == cli::Public::Yes);
    case cli::ClusterAction::Close:
      return printed(cluster::close(home)
                         ? "Joining is closed: the code no longer works (`vorn-ai cluster open` makes a new one).\n"
                         : "Joining was not open.\n");
    case cli::ClusterAction::Join:
      return join(home, c);
    case cli::ClusterAction::Remove:
      return remove(home, c.node_name);
    case cli::ClusterAction::Leave:
      return leave(home);
    case cli::ClusterAction::Mode:
      return mode(home, c.mode);
  }
  return 0;
}

}  // namespace vorn::ai::commands

#include "manager/net/inventory.hpp"

#include "manager/net/interfaces.hpp"
#include "manager/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace vorn::ai::net {
namespace fs = std::filesystem;

namespace {

// A signed decimal (optional sign, digits only) without overflow.
std::optional<std::int64_t> signed_number(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const size_t sign = !digits.empty() && digits.front() == '-' ? 1 : 0;
  if (digits.size() == sign || digits.find_first_not_of("0123456789", sign) != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

InterfaceKind kind_of(const std::string& word) {
  static const std::pair<const char*, InterfaceKind> kKinds[] = {
      {"ethernet", InterfaceKind::Ethernet}, {"infiniband", InterfaceKind::InfiniBand},
      {"thunderbolt", InterfaceKind::Thunderbolt}, {"wifi", InterfaceKind::WiFi},
      {"bridge", InterfaceKind::Bridge}, {"bond", InterfaceKind::Bond}, {"vlan", InterfaceKind::Vlan}};
  for (const auto& [name, kind] : kKinds) {
    if (word == name) return kind;
  }
  return InterfaceKind::Other;
}

bool is_loopback(const IpAddress& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  return std::all_of(ip.bytes.begin(), ip.bytes.end() - 1, [](auto b) { return b == 0; }) &&
         ip.bytes[15] == 1;
}

// Interfaces of a system without sysfs: one per name of the address list, in order of first
// appearance, unless all its addresses are loopback ones.
std::vector<Interface> from_addresses(const std::vector<LocalAddress>& locals) {
  std::vector<Interface> out;
  std::vector<bool> only_loopback;
  for (const auto& local : locals) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == local.name; });
    if (it == out.end()) {
      Interface fresh;
      fresh.name = local.name;
      fresh.reaches_others = true;
      out.push_back(std::move(fresh));
      only_loopback.push_back(true);
      it = std::prev(out.end());
    }
    const auto at = static_cast<size_t>(it - out.begin());
    it->addresses.push_back({local.address, local.prefix});
    it->up = it->up || (local.up && local.running);
    if (!is_loopback(local.address)) only_loopback[at] = false;
  }
  std::vector<Interface> kept;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!only_loopback[i]) kept.push_back(std::move(out[i]));
  }
  return kept;
}

}  // namespace

std::string kind_word(InterfaceKind kind) {
  switch (kind) {
    case InterfaceKind::Ethernet: return "Ethernet";
    case InterfaceKind::InfiniBand: return "InfiniBand (IPoIB)";
    case InterfaceKind::Thunderbolt: return "Thunderbolt";
    case InterfaceKind::WiFi: return "Wi-Fi";
    case InterfaceKind::Bridge: return "bridge";
    case InterfaceKind::Bond: return "bond";
    case InterfaceKind::Vlan: return "VLAN";
    case InterfaceKind::Other: break;
  }
  return "other";
}

Inventory inventory_at(const Roots& roots, const std::vector<LocalAddress>& locals, const std::string& kernel) {
  Inventory inv;
  const fs::path class_net = roots.sys / "class" / "net";
  std::error_code error;
  if (!fs::exists(class_net, error)) {
    inv.interfaces = from_addresses(locals);
    return inv;
  }
  const std::vector<std::string> names = interface_names(class_net);
  const auto routes = default_route_names(roots.proc);
  for (const auto& name : names) {
    const fs::path dir = class_net / name;
    const uint64_t type = read_number(dir / "type").value_or(0);
    if (type == 772) continue;  // loopback
    Interface i;
    i.name = text::valid_utf8(name) ? name : text::printable(name);
    i.kind = kind_of(interface_kind(dir, name, type, roots.proc));
    const std::string operstate = read_trimmed(dir / "operstate");
    i.up = operstate == "up" || (operstate == "unknown" && read_trimmed(dir / "carrier") == "1");
    if (const auto speed = signed_number(read_trimmed(dir / "speed")); speed && *speed >= 1 && i.up) {
      i.speed = speed;
    }
    i.mtu = static_cast<std::uint32_t>(std::min<uint64_t>(read_number(dir / "mtu").value_or(0), UINT32_MAX));
    std::set<std::string> visited;
    i.reaches_others = has_physical_lower(class_net, name, visited) ||
                       std::find(routes.begin(), routes.end(), name) != routes.end();
    for (const auto& local : locals) {
      if (local.name == name) i.addresses.push_back({local.address, local.prefix});
    }
    inv.interfaces.push_back(std::move(i));
  }
  inv.ports = rdma_ports(roots.sys);
  for (const auto& port : inv.ports) {
    if (!port.netdev) continue;
    const auto it = std::find_if(inv.interfaces.begin(), inv.interfaces.end(),
                                 [&](const Interface& i) { return i.name == *port.netdev; });
    if (it != inv.interfaces.end()) it->rdma.push_back(port_entry(port));
  }
  if (!inv.ports.empty()) {
    inv.gpudirect = gpudirect_facts(roots.sys, roots.proc, roots.libraries, kernel);
    inv.pairs = gpu_nic_pairs(roots.sys, inv.ports);
  }
  return inv;
}

Inventory inventory(const std::string& kernel) {
  return inventory_at(Roots{}, local_addresses(), kernel);
}

std::string kind_key(InterfaceKind kind) {
  switch (kind) {
    case InterfaceKind::Ethernet: return "ethernet";
    case InterfaceKind::InfiniBand: return "infiniband";
    case InterfaceKind::Thunderbolt: return "thunderbolt";
    case InterfaceKind::WiFi: return "wifi";
    case InterfaceKind::Bridge: return "bridge";
    case InterfaceKind::Bond: return "bond";
    case InterfaceKind::Vlan: return "vlan";
    case InterfaceKind::Other: break;
  }
  return "other";
}

nlohmann::ordered_json interface_object(const Interface& interface) {
  using Ordered = nlohmann::ordered_json;
  Ordered addresses = Ordered::array();
  for (const auto& a : interface.addresses) {
    if (!is_private(a.ip)) continue;
    if (addresses.size() >= kMaxInterfaceAddresses) break;
    addresses.push_back(a.ip.text() + "/" + std::to_string(a.prefix));
  }
  Ordered object = Ordered::object();
  object["name"] = interface.name;
  object["kind"] = kind_key(interface.kind);
  object["speed"] = interface.speed ? Ordered(*interface.speed) : Ordered(nullptr);
  object["mtu"] = interface.mtu;
  object["up"] = interface.up;
  object["addresses"] = std::move(addresses);
  // As many entries as the body carries ports: an answer stays within one datagram.
  Ordered rdma = Ordered::array();
  for (const auto& entry : interface.rdma) {
    if (rdma.size() >= kMaxRdmaPorts) break;
    rdma.push_back(entry);
  }
  object["rdma"] = std::move(rdma);
  return object;
}

nlohmann::ordered_json network_json(const Inventory& inventory) {
  using Ordered = nlohmann::ordered_json;
  Ordered interfaces = Ordered::array();
  for (const auto& i : inventory.interfaces) {
    if (!i.reaches_others) continue;
    if (interfaces.size() >= kMaxInterfaces) break;
    interfaces.push_back(interface_object(i));
  }
  Ordered ports = Ordered::array();
  for (const auto& port : inventory.ports) {
    if (ports.size() >= kMaxRdmaPorts) break;
    Ordered object = Ordered::object();
    object["port"] = port_entry(port);
    object["link"] = port.link_layer == "Ethernet" ? "roce" : "infiniband";
    object["state"] = port.state;
    object["rate"] = std::isfinite(port.rate_gbps) ? Ordered(port.rate_gbps) : Ordered(nullptr);
    object["netdev"] = port.netdev ? Ordered(*port.netdev) : Ordered(nullptr);
    ports.push_back(std::move(object));
  }
  Ordered gpudirect = nullptr;
  if (const auto& g = inventory.gpudirect) {
    gpudirect = Ordered::object();
    gpudirect["dmabuf"] = g->open_driver && g->kernel_ok && g->verbs_library && g->verbs_devices;
    gpudirect["peermem"] = g->peermem;
  }
  Ordered network = Ordered::object();
  network["interfaces"] = std::move(interfaces);
  network["rdma"] = std::move(ports);
  network["gpudirect"] = std::move(gpudirect);
  return network;
}

std::vector<std::string> summary_lines(const Inventory& inv) {
  std::vector<std::string> lines;
  size_t width = 0;
  size_t others = 0;
  for (const auto& i : inv.interfaces) {
    if (i.reaches_others) {
      width = std::max(width, text::code_points(i.name));
    } else {
      ++others;
    }
  }
  for (const auto& i : inv.interfaces) {
    if (!i.reaches_others) continue;
    std::vector<std::string> parts{kind_word(i.kind)};
    if (!i.up) {
      parts.emplace_back("no link");
    } else if (i.speed) {
      parts.push_back(speed_text(static_cast<uint64_t>(*i.speed)));
    }
    for (const auto& entry : i.rdma) {
      const auto port = std::find_if(inv.ports.begin(), inv.ports.end(),
                                     [&](const RdmaPort& p) { return port_entry(p) == entry; });
      const char* link = port == inv.ports.end()            ? "RDMA"
                         : port->link_layer == "Ethernet" ? "RoCE"
                                                          : "InfiniBand";
      parts.push_back("RDMA " + entry + " (" + link + ")");
    }
    if (!i.addresses.empty()) {
      std::vector<std::string> shown;
      for (const auto& a : i.addresses) shown.push_back(a.ip.text() + "/" + std::to_string(a.prefix));
      parts.push_back(text::join(shown, " "));
    }
    lines.push_back(text::pad_right(i.name, width) + "  " + text::join(parts, " · "));
  }
  if (others > 0) {
    lines.push_back("(+" + std::to_string(others) + " interface" + (others == 1 ? "" : "s") +
                    " of containers or VMs on this machine, not for a cluster)");
  }
  if (others == inv.interfaces.size()) lines.emplace_back("no interface reaches other machines");
  for (const auto& port : inv.ports) lines.push_back(port_line(port));
  if (inv.gpudirect) lines.push_back(gpudirect_line(*inv.gpudirect));
  for (const auto& pair : inv.pairs) lines.push_back(pair_line(pair));
  return lines;
}

}  // namespace vorn::ai::net

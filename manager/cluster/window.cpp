#include "manager/cluster/window.hpp"

#include "manager/cluster/channel.hpp"
#include "manager/cluster/file.hpp"
#include "manager/cluster/lock.hpp"
#include "manager/crypto.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/net/interfaces.hpp"
#include "manager/node.hpp"
#include "manager/node/agent.hpp"
#include "manager/node/agent_run.hpp"
#include "manager/service/status.hpp"
#include "manager/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <thread>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr uint16_t kDataPort = 47392;

std::optional<uint64_t> non_negative(const Ordered* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  const int64_t v = value->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

bool is_true(const Ordered* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

std::string hex_of(const channel::CodeKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : key) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string kind_label(const std::string& kind) {
  if (kind == "ethernet") return "Ethernet";
  if (kind == "infiniband") return "IPoIB";
  if (kind == "thunderbolt") return "Thunderbolt";
  if (kind == "wifi") return "Wi-Fi";
  if (kind == "bridge") return "bridge";
  if (kind == "bond") return "bond";
  if (kind == "vlan") return "VLAN";
  return "other";
}

bool join_private(const net::IpAddress& ip) {
  const uint32_t v = ip.v4_value();
  const uint32_t a = v >> 24;
  const uint32_t b = (v >> 16) & 0xFF;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

bool link_local(const std::string& address) { return address.starts_with("169.254."); }

std::string padded(std::string text, size_t width) {
  // Columns count characters, not bytes.
  size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

}  // namespace

std::string code_of(const std::array<uint8_t, 8>& random) {
  uint64_t v = 0;
  for (const uint8_t b : random) v = (v << 8) | b;
  std::string code;
  for (unsigned i = 0; i < 12; ++i) code += kAlphabet[(v >> (5 * i)) % 32];
  return code;
}

Result<OpenedWindow> open(const fs::path& home, bool is_public) {
  const ClusterFile file = load(home);
  if (file.main) {
    return Failure::from_io("this server is a node of " + file.main->name + " (" +
                            display_address(file.main->address) +
                            "): a node does not let servers join. To make it a main server, leave first: "
                            "`vorn-ai cluster leave`");
  }
  auto random = crypto::random_bytes(8);
  if (!random) return Failure::from_io("cannot make a join code: " + random.failure().message);
  std::array<uint8_t, 8> bytes{};
  std::copy_n(random->begin(), 8, bytes.begin());
  const std::string code = code_of(bytes);
  const uint64_t now = unix_now();
  OpenWindow window;
  window.hash = hex_of(channel::code_key(code));
  window.expires = now + kWindowSeconds;
  window.is_public = is_public;
  window.made = now;
  {
    auto lock = cluster_lock(home);
    if (!lock) return lock.failure();
    if (auto saved = save_open(home, window); !saved) return saved.failure();
  }
  return OpenedWindow{code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8, 4), window.expires,
                      is_public};
}

bool close(const fs::path& home) {
  auto lock = cluster_lock(home);
  return ::unlink((home / "cluster-open.json").c_str()) == 0;
}

std::optional<OpenWindow> load_open(const fs::path& home) {
  const auto doc = read_json(home / "cluster-open.json");
  if (!doc || !doc->is_object()) return std::nullopt;
  const Ordered* hash = json::member(*doc, "hash");
  const auto expires = non_negative(json::member(*doc, "expires"));
  if (hash == nullptr || !hash->is_string() || !expires) return std::nullopt;
  OpenWindow window;
  window.hash = hash->get<std::string>();
  window.expires = *expires;
  window.is_public = is_true(json::member(*doc, "public"));
  window.used = is_true(json::member(*doc, "used"));
  window.tries = static_cast<uint32_t>(std::min<uint64_t>(non_negative(json::member(*doc, "tries")).value_or(0),
                                                          UINT32_MAX));
  window.made = non_negative(json::member(*doc, "made")).value_or(0);
  return window;
}

std::string window_text(const OpenWindow& window) {
  Ordered object = Ordered::object();
  object["hash"] = window.hash;
  object["expires"] = window.expires;
  object["public"] = window.is_public;
  object["tries"] = window.tries;
  object["used"] = window.used;
  object["made"] = window.made;
  return object.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

Status save_open(const fs::path& home, const OpenWindow& window) {
  std::error_code error;
  fs::create_directories(home, error);
  if (error) return Failure::from_io("cannot make " + home.string() + ": " + error.message());
  return home::write_atomic(home / "cluster-open.json", window_text(window), 0600);
}

std::optional<std::string> open_problem(const OpenWindow& window, uint64_t now) {
  if (window.used) return "used: a code works once";
  if (window.tries >= kWindowTries) return "closed after " + std::to_string(kWindowTries) + " tries with a wrong code";
  if (now >= window.expires) return "expired: a code works 15 minutes";
  return std::nullopt;
}

std::optional<std::string> open_problem(const OpenWindow& window) { return open_problem(window, unix_now()); }

std::vector<InterfaceFacts> interface_facts(const fs::path& sys, const fs::path& proc,
                                            const std::vector<net::LocalAddress>& locals) {
  std::vector<InterfaceFacts> out;
  const fs::path class_net = sys / "class" / "net";
  const std::vector<std::string> names = net::interface_names(class_net);
  const auto routes = net::default_route_names(proc);
  for (const auto& name : names) {
    const fs::path dir = class_net / name;
    const uint64_t type = net::read_number(dir / "type").value_or(0);
    InterfaceFacts facts;
    facts.name = name;
    facts.kind = net::interface_kind(dir, name, type, proc);
    const std::string operstate = net::read_trimmed(dir / "operstate");
    facts.up = operstate == "up" || (operstate == "unknown" && net::read_trimmed(dir / "carrier") == "1");
    const auto speed = net::read_number(dir / "speed");
    if (speed && *speed >= 1 && facts.up) facts.speed = *speed;
    facts.routed = std::find(routes.begin(), routes.end(), name) != routes.end();
    for (const auto& local : locals) {
      if (local.name == name) facts.addresses.push_back(local.address);
    }
    out.push_back(std::move(facts));
  }
  return out;
}

std::vector<InterfaceFacts> interface_facts() { return interface_facts("/sys", "/proc", net::local_addresses()); }

std::vector<JoinAddress> join_addresses(const std::vector<InterfaceFacts>& interfaces) {
  struct Entry {
    JoinAddress address;
    bool wifi = false;
    bool routed = false;
    uint64_t speed = 0;
  };
  std::vector<Entry> entries;
  std::vector<net::IpAddress> taken;
  for (const InterfaceFacts& facts : interfaces) {
    if (!facts.up) continue;
    for (const net::IpAddress& ip : facts.addresses) {
      if (ip.family != AF_INET) continue;
      const uint32_t v = ip.v4_value();
      if ((v >> 24) == 127 || v == 0) continue;
      // A private address is offered on any interface that is up (a direct cable between two
      // servers carries no default route); a public one only where the default route leaves.
      if (!facts.routed && !join_private(ip)) continue;
      if (std::find(taken.begin(), taken.end(), ip) != taken.end()) continue;
      taken.push_back(ip);
      Entry entry;
      entry.address.interface = facts.name;
      entry.address.label = kind_label(facts.kind) + (facts.speed ? " " + net::speed_text(*facts.speed) : "");
      entry.address.address = ip.text();
      entry.address.is_private = join_private(ip);
      entry.wifi = facts.kind == "wifi";
      entry.routed = facts.routed;
      entry.speed = facts.speed.value_or(0);
      entries.push_back(std::move(entry));
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto key = [](const Entry& e) {
      return std::make_tuple(!e.address.is_private, !e.routed, link_local(e.address.address), e.wifi);
    };
    if (key(a) != key(b)) return key(a) < key(b);
    if (a.speed != b.speed) return a.speed > b.speed;
    return a.address.interface < b.address.interface;
  });
  std::vector<JoinAddress> out;
  for (Entry& e : entries) out.push_back(std::move(e.address));
  return out;
}

std::string address_line(const JoinAddress& address, bool recommended, bool window_public) {
  std::string note;
  if (recommended) {
    note = "← use this one";
  } else if (!window_public && !address.is_private) {
    note = "(needs: vorn-ai cluster open --public)";
  }
  std::string line = padded(address.address, 16) + " " + padded(address.interface, 10) + " " +
                     padded(address.label, 20) + " " + padded(address.is_private ? "private" : "public", 8) + " " +
                     note;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

std::string join_address_text(const net::IpAddress& address) {
  const uint16_t port = channel::cluster_port();
  if (port == channel::kDefaultPort) return address.text();
  return channel::address_text(net::SocketAddress{address, port});
}

std::optional<std::string> firewall_hint(const fs::path& ufw_conf) {
  const uint16_t port = channel::cluster_port();
  const std::string p = std::to_string(port);
  const std::string d = std::to_string(kDataPort);
  std::string ufw;
  std::string firewalld;
  if (port == channel::kDefaultPort) {
    ufw = "sudo ufw allow " + p + ":" + d + "/tcp";
    firewalld = "sudo firewall-cmd --permanent --add-port=" + p + "-" + d + "/tcp && sudo firewall-cmd --reload";
  } else {
    ufw = "sudo ufw allow " + p + "/tcp && sudo ufw allow " + d + "/tcp";
    firewalld = "sudo firewall-cmd --permanent --add-port=" + p + "/tcp --add-port=" + d +
                "/tcp && sudo firewall-cmd --reload";
  }
  if (const auto conf = home::read_home_file(ufw_conf)) {
    std::istringstream lines(*conf);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (text::trim(line) == "ENABLED=yes") return ufw;
    }
  }
  if (hardware::find_in_path("firewall-cmd")) {
    const std::string out = hardware::run_with_timeout("firewall-cmd", {"--state"}, 3);
    if (text::trim(out) == "running") return firewalld;
  }
  return std::nullopt;
}

std::optional<std::string> firewall_hint() { return firewall_hint("/etc/ufw/ufw.conf"); }

bool local_port_open(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, 1000);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    open = ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return open;
}

Result<std::vector<std::string>> ensure_agent(const fs::path& home) {
  const uint16_t port = channel::cluster_port();
  if (node::agent_state(home).how && local_port_open(port)) return std::vector<std::string>{};
  auto lines = node::enable(home, node::load_settings(home).is_public, std::nullopt);
  if (!lines) return lines.failure();
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    if (local_port_open(port)) {
      std::vector<std::string> kept;
      for (auto& line : *lines) {
        if (!line.starts_with("other servers find it on UDP")) kept.push_back(std::move(line));
      }
      return kept;
    }
    if (std::chrono::steady_clock::now() - first > std::chrono::seconds(10)) {
      std::string tail;
      for (const auto& line : service::tail_lines(home / "logs" / "node.log", 5)) {
        tail += (tail.empty() ? "" : "\n") + line;
      }
      return Failure::from_io("the node agent does not take cluster connections on TCP " + std::to_string(port) +
                              " (another program has that port?):\n" + tail);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vorn::ai::cluster

namespace vorn::ai::cluster {

std::string open_ports_line() {
  return "TCP " + std::to_string(channel::cluster_port()) + " (control) and " + std::to_string(kDataPort) +
         " (the engines' data) must be open between the servers.";
}

}  // namespace vorn::ai::cluster

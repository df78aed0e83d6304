#pragma once
// The join window: a one-time code shown to the user, of which only the derived key is kept in
// HOME/cluster-open.json (compact, mode 0600); fifteen minutes, one join, five tries. Also what
// is shown around it: the addresses other servers can type, the firewall command that opens
// the cluster ports, and making sure the node agent takes cluster connections.

#include "manager/failure.hpp"
#include "manager/net/addresses.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::cluster {

inline constexpr uint64_t kWindowSeconds = 900;
inline constexpr uint32_t kWindowTries = 5;

struct OpenWindow {
  std::string hash;  // the code key, 64 lowercase hex digits
  uint64_t expires = 0;
  bool is_public = false;
  uint32_t tries = 0;
  bool used = false;
  uint64_t made = 0;
};

struct OpenedWindow {
  std::string code;  // "XXXX-XXXX-XXXX"
  uint64_t expires = 0;
  bool is_public = false;
};

// The 12 code characters of 8 random bytes read as a big-endian number.
std::string code_of(const std::array<uint8_t, 8>& random);

Result<OpenedWindow> open(const std::filesystem::path& home, bool is_public);
// True when a window file was removed.
bool close(const std::filesystem::path& home);
std::optional<OpenWindow> load_open(const std::filesystem::path& home);
Status save_open(const std::filesystem::path& home, const OpenWindow& window);
std::string window_text(const OpenWindow& window);
// Nothing while the window takes codes, else why it does not.
std::optional<std::string> open_problem(const OpenWindow& window, uint64_t now);
std::optional<std::string> open_problem(const OpenWindow& window);

// One network interface as the join addresses need it.
struct InterfaceFacts {
  std::string name;
  std::string kind;  // "ethernet", "infiniband", "thunderbolt", "wifi", "bridge", "bond", "vlan", "other"
  std::optional<uint64_t> speed;  // Mb/s
  bool up = false;
  bool routed = false;  // a default route leaves through it
  std::vector<net::IpAddress> addresses;
};
// The machine's interfaces from SYS, PROC and its interface addresses.
std::vector<InterfaceFacts> interface_facts(const std::filesystem::path& sys, const std::filesystem::path& proc,
                                            const std::vector<net::LocalAddress>& locals);
std::vector<InterfaceFacts> interface_facts();

struct JoinAddress {
  std::string interface;
  std::string label;
  std::string address;
  bool is_private = false;
};
std::vector<JoinAddress> join_addresses(const std::vector<InterfaceFacts>& interfaces);
std::string address_line(const JoinAddress& address, bool recommended, bool window_public);
std::string join_address_text(const net::IpAddress& address);
// "TCP {control} (control) and {data} (the engines' data) must be open between the servers.",
// with the control port as VORN_CLUSTER_PORT moves it.
std::string open_ports_line();

// The command that opens the cluster ports in the active firewall. `ufw_conf` is normally
// /etc/ufw/ufw.conf; firewalld is asked through the firewall-cmd found on PATH.
std::optional<std::string> firewall_hint(const std::filesystem::path& ufw_conf);
std::optional<std::string> firewall_hint();

bool local_port_open(uint16_t port);
Result<std::vector<std::string>> ensure_agent(const std::filesystem::path& home);

}  // namespace vorn::ai::cluster

#pragma once
// The machine's network as `check` shows it: every interface with its kind, link, speed, MTU
// and addresses, whether it reaches other machines, and the summary lines drawn from that.
// RDMA ports with the interfaces over them, GPUDirect RDMA and the NIC nearest each GPU.

#include "manager/net/addresses.hpp"
#include "manager/net/rdma.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::net {

enum class InterfaceKind : std::uint8_t {
  Ethernet = 0,
  InfiniBand = 1,
  Thunderbolt = 2,
  WiFi = 3,
  Bridge = 4,
  Bond = 5,
  Vlan = 6,
  Other = 7,
};

// "Ethernet", "InfiniBand (IPoIB)", "Thunderbolt", "Wi-Fi", "bridge", "bond", "VLAN", "other".
std::string kind_word(InterfaceKind kind);

struct InterfaceAddress {
  IpAddress ip;
  unsigned prefix = 0;
};

struct Interface {
  std::string name;
  InterfaceKind kind = InterfaceKind::Other;
  std::optional<std::int64_t> speed;  // Mb/s; only when positive and the link is up
  std::vector<InterfaceAddress> addresses;
  std::vector<std::string> rdma;  // "device:port" of RDMA ports over this interface
  std::uint32_t mtu = 0;
  bool up = false;
  // A physical device beneath it or a default route; the others are the ones containers and
  // virtual machines make on this host.
  bool reaches_others = false;
};

// The status body lists at most this many RDMA ports.
inline constexpr size_t kMaxRdmaPorts = 16;

struct Inventory {
  std::vector<Interface> interfaces;
  std::vector<RdmaPort> ports;
  std::vector<GpuNicPair> pairs;
  std::optional<GpuDirect> gpudirect;  // present exactly when at least one RDMA port was found
};

// The folders read: "/sys" and "/proc" on the machine itself, and the library folders in the
// order they are searched.
struct Roots {
  std::filesystem::path sys = "/sys";
  std::filesystem::path proc = "/proc";
  std::vector<std::filesystem::path> libraries = {
      "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib/x86_64-linux-gnu",
      "/lib/aarch64-linux-gnu",    "/usr/lib64",                 "/lib64",
      "/usr/lib",                  "/usr/local/lib"};
};

// Never fails: what cannot be read is absent. Without SYS/class/net the interfaces come from
// the address list alone (one per name that has an address other than loopback), and there
// are no RDMA ports. `kernel` is the kernel release (uname's release field).
Inventory inventory_at(const Roots& roots, const std::vector<LocalAddress>& locals, const std::string& kernel);
Inventory inventory(const std::string& kernel);

// "ethernet", "infiniband", "thunderbolt", "wifi", "bridge", "bond", "vlan", "other".
std::string kind_key(InterfaceKind kind);
// What other servers read about one interface: "name", "kind", "speed", "mtu", "up",
// "addresses" (the private ones, at most 16) and "rdma".
nlohmann::ordered_json interface_object(const Interface& interface);
// The status body's "network": "interfaces" (those that reach others, at most 16), "rdma" (the
// first 16 ports) and "gpudirect" (null without RDMA ports).
nlohmann::ordered_json network_json(const Inventory& inventory);

// The lines `check` prints under its network heading.
std::vector<std::string> summary_lines(const Inventory& inventory);

}  // namespace vorn::ai::net

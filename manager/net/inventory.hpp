#pragma once
// The machine's network as `check` shows it: every interface with its kind, link, speed, MTU
// and addresses, whether it reaches other machines, and the summary lines drawn from that.
// RDMA ports with the interfaces over them, GPUDirect RDMA and the NIC nearest each GPU.

#include "manager/net/addresses.hpp"
#include "manager/net/rdma.hpp"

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

struct Inventory {
  std::vector<Interface> interfaces;
  RdmaFacts rdma;
};

// The folders read: "/sys" and "/proc" on the machine itself.
struct Roots {
  std::filesystem::path sys = "/sys";
  std::filesystem::path proc = "/proc";
};

// Never fails: what cannot be read is absent. Without SYS/class/net the interfaces come from
// the address list alone (one per name that has an address other than loopback).
Inventory inventory_at(const Roots& roots, const std::vector<LocalAddress>& locals);
Inventory inventory();

// The lines `check` prints under its network heading.
std::vector<std::string> summary_lines(const Inventory& inventory);

}  // namespace vorn::ai::net

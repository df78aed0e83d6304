#pragma once
// The machine's network interfaces as sysfs and proc show them, for the status other servers
// read: which interfaces reach other machines (a physical device beneath them, or a default
// route), their kind, link state, speed, MTU and private addresses.

#include "manager/net/addresses.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorn::ai::net {

inline constexpr size_t kMaxInterfaces = 16;
inline constexpr size_t kMaxInterfaceAddresses = 16;

// The whole file with surrounding white space removed; empty when it cannot be read.
std::string read_trimmed(const std::filesystem::path& path);
// An unsigned decimal (an optional "+", digits only) that fits 64 bits, or nothing.
std::optional<uint64_t> read_number(const std::filesystem::path& path);

// The interface names under CLASS_NET (SYS/class/net), sorted; none when it cannot be read.
std::vector<std::string> interface_names(const std::filesystem::path& class_net);
// Names of the interfaces that carry a default route (IPv4, then IPv6), from PROC/net.
std::vector<std::string> default_route_names(const std::filesystem::path& proc);
// "wifi", "infiniband", "bridge", "bond", "vlan", "thunderbolt", "ethernet" or "other" for the
// interface folder DIR (SYS/class/net/NAME) of ARPHRD type TYPE.
std::string interface_kind(const std::filesystem::path& dir, const std::string& name, uint64_t type,
                           const std::filesystem::path& proc);

// Whether the interface, or one reached through its lower_ links, has a device of its own;
// `visited` ends cycles.
bool has_physical_lower(const std::filesystem::path& class_net, const std::string& name,
                        std::set<std::string>& visited);

}  // namespace vorn::ai::net

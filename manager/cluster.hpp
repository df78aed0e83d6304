#pragma once
// What the command line and the executor need of the cluster features before they exist in
// full: whether they show at all, the join code form and the table of cluster modes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::cluster {

// True when the cluster features show: VORN_AI_CLUSTER is "1" (trimmed), cluster.json names
// a main server or at least one node, or the node agent's settings say it is enabled.
bool enabled(const std::filesystem::path& home);

// The typed join code normalised to its 12 characters, or nothing.
std::optional<std::string> parse_join_code(std::string_view typed);

// The four modes in order with their descriptions.
struct ModeInfo {
  const char* mode;
  const char* description;
};
const std::vector<ModeInfo>& modes();
// The description of a mode word; empty for another word.
std::string mode_description(std::string_view mode);
// "  {mode:<9} {description}", one line per mode.
std::vector<std::string> mode_table_lines();

// An IP address with a port: "1.2.3.4:5" or "[fd00::1]:5"; host names do not count.
bool is_socket_address(std::string_view text);
// An IPv4 address in dotted decimal or an IPv6 address in its standard text form.
bool is_ip_address(std::string_view text);

}  // namespace vorn::ai::cluster

#include "manager/net/interfaces.hpp"

#include "common/files/read.hpp"


#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace vorn::ai::net {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

std::string read_trimmed(const fs::path& path) {
  // sysfs and proc files here are small; more than this is not one of them. A FIFO or a device
  // put where a file belongs reads as nothing instead of blocking or running on.
  std::string text;
  try {
    text = files::read_regular(path, 1 << 20);
  } catch (const files::ReadError&) {
    return {};
  }
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// An unsigned decimal (an optional "+", digits only) that fits 64 bits.
std::optional<uint64_t> read_number(const fs::path& path) {
  std::string text = read_trimmed(path);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {


bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) ++i;
    const size_t start = i;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) == 0) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Interfaces that carry a default route, IPv4 and IPv6.
std::vector<std::string> default_route_names(const fs::path& proc) {
  std::vector<std::string> names;
  std::istringstream v4(read_trimmed(proc / "net" / "route"));
  for (std::string line; std::getline(v4, line);) {
    const auto f = fields(line);
    if (f.size() >= 8 && f[1] == "00000000" && f[7] == "00000000") names.push_back(f[0]);
  }
  std::istringstream v6(read_trimmed(proc / "net" / "ipv6_route"));
  for (std::string line; std::getline(v6, line);) {
    const auto f = fields(line);
    if (f.size() == 10 && f[0].find_first_not_of('0') == std::string::npos && f[1] == "00" && f[9] != "lo") {
      names.push_back(f[9]);
    }
  }
  return names;
}

std::string interface_kind(const fs::path& dir, const std::string& name, uint64_t type, const fs::path& proc) {
  if (path_exists(dir / "wireless") || path_exists(dir / "phy80211")) return "wifi";
  if (type == 32) return "infiniband";
  if (path_exists(dir / "bridge")) return "bridge";
  if (path_exists(dir / "bonding")) return "bond";
  if (path_exists(proc / "net" / "vlan" / name)) return "vlan";
  if (!path_exists(dir / "device")) return "other";
  std::error_code error;
  const auto subsystem = fs::read_symlink(dir / "device" / "subsystem", error);
  if (!error && subsystem.filename() == "thunderbolt") return "thunderbolt";
  if (type == 1) return "ethernet";
  return "other";
}

bool has_physical_lower(const fs::path& class_net, const std::string& name, std::set<std::string>& visited) {
  if (!visited.insert(name).second) return false;
  const fs::path dir = class_net / name;
  if (path_exists(dir / "device") || path_exists(dir / "wireless") || path_exists(dir / "phy80211")) return true;
  std::error_code error;
  std::vector<std::string> lowers;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with("lower_")) lowers.push_back(entry.substr(6));
  }
  for (const auto& lower : lowers) {
    if (has_physical_lower(class_net, lower, visited)) return true;
  }
  return false;
}

std::vector<std::string> interface_names(const fs::path& class_net) {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(class_net, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vorn::ai::net

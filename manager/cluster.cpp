#include "manager/cluster.hpp"

#include "manager/cluster/file.hpp"
#include "manager/node.hpp"
#include "manager/text.hpp"

#include <arpa/inet.h>

namespace vorn::ai::cluster {

bool enabled(const std::filesystem::path& home) {
  if (auto v = text::env("VORN_AI_CLUSTER"); v && text::trim(*v) == "1") return true;
  if (const ClusterFile file = load(home); file.main || !file.nodes.empty()) return true;
  return node::load_settings(home).enabled;
}

std::optional<std::string> parse_join_code(std::string_view typed) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string code;
  for (char raw : typed) {
    const auto c = static_cast<unsigned char>(raw);
    if (c >= 0x80) return std::nullopt;
    if (c == ' ' || c == '-') continue;
    char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    if (up == 'I' || up == 'L') up = '1';
    if (up == 'O') up = '0';
    if (kAlphabet.find(up) == std::string_view::npos) return std::nullopt;
    code += up;
  }
  if (code.size() != 12) return std::nullopt;
  return code;
}

const std::vector<ModeInfo>& modes() {
  static const std::vector<ModeInfo> kTable = {
      {"auto",
       "split by layers with a node when the format does not fit one GPU; else this server alone "
       "for now"},
      {"pipeline", "split by layers with a node: works over any network"},
      {"tp", "split by matrices with a node: only for a fast RDMA link"},
      {"dp", "a full copy on each server: over the network this comes later (alone for now)"},
  };
  return kTable;
}

std::string mode_description(std::string_view mode) {
  for (const auto& m : modes()) {
    if (mode == m.mode) return m.description;
  }
  return {};
}

std::vector<std::string> mode_table_lines() {
  std::vector<std::string> lines;
  for (const auto& m : modes()) {
    std::string word = m.mode;
    word.resize(std::max<size_t>(word.size(), 9), ' ');
    lines.push_back("  " + word + " " + m.description);
  }
  return lines;
}

bool is_ip_address(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto port = text.substr(colon + 1);
  if (port.empty() || port.front() == '+' || !text::parse_unsigned(port, 65535)) return false;
  auto host = text.substr(0, colon);
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string v6(host.substr(1, host.size() - 2));
    return ::inet_pton(AF_INET6, v6.c_str(), buf) == 1;
  }
  const std::string v4(host);
  return ::inet_pton(AF_INET, v4.c_str(), buf) == 1;
}

}  // namespace vorn::ai::cluster

#include "manager/node.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vorn::ai::node {

NodeSettings load_settings(const std::filesystem::path& home) {
  NodeSettings settings;
  std::ifstream in(home / "node.json", std::ios::binary);
  if (!in) return settings;
  std::stringstream ss;
  ss << in.rdbuf();
  const auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!doc.is_object()) return settings;
  if (auto it = doc.find("enabled"); it != doc.end() && it->is_boolean()) {
    settings.enabled = it->get<bool>();
  }
  if (auto it = doc.find("public"); it != doc.end() && it->is_boolean()) {
    settings.is_public = it->get<bool>();
  }
  if (auto it = doc.find("port"); it != doc.end() && it->is_number_integer()) {
    const auto port = it->get<int64_t>();
    if (port >= 1 && port <= 65535) settings.port = static_cast<uint16_t>(port);
  }
  return settings;
}

}  // namespace vorn::ai::node

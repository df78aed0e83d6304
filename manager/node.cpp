#include "manager/node.hpp"

#include "manager/home.hpp"
#include "manager/json_read.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vorn::ai::node {

NodeSettings load_settings(const std::filesystem::path& home) {
  NodeSettings settings;
  const auto text = ai::home::read_home_file(home / "node.json");
  if (!text) return settings;
  const auto parsed = json::parse_plain(*text);
  if (!parsed || !parsed->is_object()) return settings;
  const auto& doc = *parsed;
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

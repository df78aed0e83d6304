#pragma once
// The node agent's settings file, HOME/node.json.

#include <cstdint>
#include <filesystem>

namespace vorn::ai::node {

struct NodeSettings {
  bool enabled = false;
  uint16_t port = 47390;
  bool is_public = false;
};

// A missing or unreadable file gives the defaults; never fails.
NodeSettings load_settings(const std::filesystem::path& home);

}  // namespace vorn::ai::node

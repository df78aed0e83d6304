#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vorn::spec {

// Tables that turn abstract tensor roles into the checkpoint's tensor names.
struct Names {
  // Name pattern of a main layer; one "{}" stands for the layer number.
  std::string layer_prefix;
  // Name pattern of a multi-token-prediction layer.
  std::string mtp_prefix;
  // Number the first MTP layer takes in `mtp_prefix`.
  std::int32_t mtp_offset = 0;
  // Per-layer role -> suffix appended to the expanded prefix.
  std::map<std::string, std::string> layer_roles;
  // Role outside any layer -> full tensor name.
  std::map<std::string, std::string> globals;
  // Part of one routed expert ("gate", "up", "down") -> suffix inside that expert.
  std::map<std::string, std::string> expert_parts;
  // Per-layer role -> suffix used instead of `layer_roles` for MTP layers.
  std::map<std::string, std::string> mtp_roles;
};

}  // namespace vorn::spec

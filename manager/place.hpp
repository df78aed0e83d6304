#pragma once
// One place where the served endpoint is reachable, and its JSON form in the service record.

#include "manager/json_util.hpp"

#include <string>
#include <vector>

namespace vorn::ai::service {

struct PlaceIn {
  std::string url;    // base URL ending in "/v1"
  std::string where;  // a label for the place
};

// One {"url", "where"} object per place, in list order.
inline json::Ordered places_to_json(const std::vector<PlaceIn>& places) {
  json::Ordered out = json::Ordered::array();
  for (const auto& p : places) {
    json::Ordered o = json::Ordered::object();
    o["url"] = p.url;
    o["where"] = p.where;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vorn::ai::service

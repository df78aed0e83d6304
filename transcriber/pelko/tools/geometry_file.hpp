// The geometry of a test bundle from the `geometry.json` in its folder, for the programs that
// run tiny bundles; a folder without one has the recogniser's own geometry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files/read.hpp"
#include "transcriber/pelko/parakeet/model.hpp"

namespace vorn::parakeet::model {

inline Geometry geometry_of(const std::string& folder) {
  Geometry g;
  const std::filesystem::path path = std::filesystem::path(folder) / "geometry.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return g;
  const auto j = nlohmann::json::parse(files::read_regular(path, 1 << 16));
  g.width = j.at("width").get<std::uint64_t>();
  g.layers = j.at("layers").get<std::uint64_t>();
  g.heads = j.at("heads").get<std::uint64_t>();
  g.feed_forward = j.at("ff").get<std::uint64_t>();
  g.kernel = j.at("kernel").get<std::uint64_t>();
  g.sub_channels = j.at("sub_channels").get<std::uint64_t>();
  g.predictor = j.at("predictor").get<std::uint64_t>();
  g.tokens = j.at("tokens").get<std::uint64_t>();
  return g;
}

}  // namespace vorn::parakeet::model

// The geometry of a test bundle from the `geometry.json` in its folder, for the programs that
// run tiny bundles; a folder without one has the recogniser's own geometry. Throws
// std::runtime_error with the bundle reader's text when the file is there but unusable.
#pragma once

#include <stdexcept>
#include <string>

#include "transcriber/pelko/bundle/folder.hpp"
#include "transcriber/pelko/parakeet/model.hpp"

namespace vorn::parakeet::model {

inline Geometry geometry_of(const std::string& folder) {
  auto read = bundle::folder::read_geometry(folder);
  if (!read) throw std::runtime_error(read.error().text());
  Geometry g;
  if (!*read) return g;
  const auto& r = **read;
  // A size the file leaves out keeps the recogniser's own.
  auto take = [](std::uint64_t given, std::uint64_t& size) {
    if (given != 0) size = given;
  };
  take(r.width, g.width);
  take(r.layers, g.layers);
  take(r.heads, g.heads);
  take(r.ff, g.feed_forward);
  take(r.kernel, g.kernel);
  take(r.sub_channels, g.sub_channels);
  take(r.predictor, g.predictor);
  take(r.tokens, g.tokens);
  return g;
}

}  // namespace vorn::parakeet::model

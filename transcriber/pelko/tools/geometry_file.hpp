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
  g.width = r.width;
  g.layers = r.layers;
  g.heads = r.heads;
  g.feed_forward = r.ff;
  g.kernel = r.kernel;
  g.sub_channels = r.sub_channels;
  g.predictor = r.predictor;
  g.tokens = r.tokens;
  return g;
}

}  // namespace vorn::parakeet::model

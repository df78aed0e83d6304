#pragma once
// The recogniser's weights, front end and vocabulary: one immutable model, loaded once from a
// bundle store and shared by any number of engines.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "transcriber/pelko/blocks/conformer.hpp"
#include "transcriber/pelko/blocks/subsampling.hpp"
#include "transcriber/pelko/bundle/load.hpp"
#include "transcriber/pelko/kernels/linear.hpp"
#include "transcriber/pelko/kernels/tensor.hpp"
#include "transcriber/pelko/parakeet/features.hpp"
#include "transcriber/pelko/parakeet/vocabulary.hpp"

namespace vorn::parakeet::model {

// The sizes of the model. The architecture is fixed; full() is the recogniser's, smaller
// ones serve tests and tools.
struct Geometry {
  std::uint64_t width = 1024;
  std::uint64_t layers = 24;
  std::uint64_t heads = 8;
  std::uint64_t feed_forward = 4096;
  std::uint64_t kernel = 9;
  std::uint64_t sub_channels = 256;
  std::uint64_t predictor = 640;  // prediction and joint width
  std::uint64_t tokens = 8192;    // text tokens; the blank is id `tokens`

  static Geometry full() { return {}; }
  std::uint64_t blank() const { return tokens; }
  std::uint64_t gate_rows() const { return 4 * predictor; }
  std::uint64_t joint_outputs() const { return tokens + 1 + 5; }
  blocks::conformer::subsampling::Config subsampling() const;
  blocks::conformer::Config encoder() const;
};

// A dense layer kept in f32: rows x columns weights and a bias per row.
struct Dense {
  std::vector<float> weight;
  kernels::tensor::Vector bias;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
};

struct Model {
  Geometry geometry;
  features::Frontend frontend;
  blocks::conformer::subsampling::Subsampling subsampling;
  blocks::conformer::Encoder encoder;
  std::array<Dense, 3> speech;  // projection, context, out: loaded and kept, never evaluated
  kernels::tensor::Table embedding;
  std::vector<kernels::linear::Linear> layers;
  kernels::linear::Linear projector;
  kernels::linear::Linear joint_encoder;
  kernels::linear::Linear joint_head;
  vocabulary::Vocabulary vocabulary;

  // Every tensor from a store whose parts have all ended; takes the vocabulary blob.
  static bundle::Result<std::shared_ptr<const Model>> load(bundle::store::Store& store,
                                                           const Geometry& g);
};

}  // namespace vorn::parakeet::model

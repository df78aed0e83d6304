#pragma once
// Layer normalisation of the encoder's frames.

#include <span>

#include "transcriber/pelko/bundle/load.hpp"
#include "transcriber/pelko/kernels/tensor.hpp"

namespace vorn::blocks::norm {

struct LayerNorm {
  kernels::tensor::Vector weight;
  kernels::tensor::Vector bias;

  // One frame of weight.size() values: sequential sums from -0.0 for the mean and the
  // variance, then bias + weight * ((x - mean) * rstd), every operation rounded on its own.
  void apply(std::span<const float> x, float epsilon, std::span<float> y) const;
};

}  // namespace vorn::blocks::norm

namespace vorn::bundle::load {

template <>
struct Load<blocks::norm::LayerNorm> {
  // argument: the width
  static Result<blocks::norm::LayerNorm> load(store::Store& s, const std::string& name,
                                              std::uint64_t width);
};

}  // namespace vorn::bundle::load

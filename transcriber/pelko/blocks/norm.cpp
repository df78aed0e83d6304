#include "transcriber/pelko/blocks/norm.hpp"

#include <cmath>

#include "transcriber/pelko/kernels/fatal.hpp"

namespace vorn::blocks::norm {

void LayerNorm::apply(std::span<const float> x, float epsilon, std::span<float> y) const {
  const std::size_t w = weight.values.size();
  if (x.size() < w || y.size() < w || bias.values.size() < w) {
    kernels::fatal("a layer norm's frame of its width");
  }
  const float n = static_cast<float>(w);
  float sum = -0.0f;
  for (std::size_t k = 0; k < w; ++k) sum = sum + x[k];
  const float mean = sum / n;
  float sq = -0.0f;
  for (std::size_t k = 0; k < w; ++k) {
    const float d = x[k] - mean;
    sq = sq + d * d;
  }
  const float var = sq / n;
  const float rstd = 1.0f / std::sqrt(epsilon + var);
  for (std::size_t k = 0; k < w; ++k) {
    const float c = (x[k] - mean) * rstd;
    y[k] = bias.values[k] + weight.values[k] * c;
  }
}

}  // namespace vorn::blocks::norm

namespace vorn::bundle::load {

Result<blocks::norm::LayerNorm> Load<blocks::norm::LayerNorm>::load(store::Store& s,
                                                                    const std::string& name,
                                                                    std::uint64_t width) {
  auto w = Load<kernels::tensor::Vector>::load(s, name + ".weight", width);
  if (!w) return w.error();
  auto b = Load<kernels::tensor::Vector>::load(s, name + ".bias", width);
  if (!b) return b.error();
  return blocks::norm::LayerNorm{std::move(*w), std::move(*b)};
}

}  // namespace vorn::bundle::load

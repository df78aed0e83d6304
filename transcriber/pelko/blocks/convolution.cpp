// The convolution module of a conformer layer, one member's channel tile: the gated linear
// unit, the depthwise convolution over time with zero padding, and SiLU.

#include <algorithm>

#include "transcriber/pelko/blocks/conformer.hpp"
#include "transcriber/pelko/kernels/fatal.hpp"
#include "transcriber/pelko/kernels/ops.hpp"

namespace vorn::blocks::conformer {

void Convolution::forward(const team::Ctx& ctx, Buffers& b, std::uint64_t t,
                          std::uint64_t kernel) const {
  const std::uint64_t w = depthwise_bias.values.size();
  if (depthwise.values.size() < kernel * w) kernels::fatal("a depthwise kernel of its width");
  const std::uint64_t tiles = w / 16;
  if (ctx.size == 0) kernels::fatal("attempt to divide by zero: a team of no members");
  const std::uint64_t c0 = 16 * (tiles * ctx.rank / ctx.size);
  const std::uint64_t c1 = 16 * (tiles * (ctx.rank + 1) / ctx.size);
  const std::uint64_t nc = c1 - c0;
  if (nc == 0) return;
  const std::uint64_t pad = kernel / 2;
  const float* hidden = b.hidden.run(0, t * 2 * w);
  float* context = b.context.run(0, t * w);
  Scratch& sc = b.scratch.get(ctx.rank);
  sc.gated.clear();
  for (std::uint64_t r = 0; r < t; ++r) {
    for (std::uint64_t c = c0; c < c1; ++c) {
      const float a = hidden[r * 2 * w + c];
      const float g = hidden[r * 2 * w + w + c];
      float z = g > 87.0f ? -87.0f : -g;
      if (z > 88.0f) z = 88.0f;
      sc.gated.push_back(a / (kernels::ops::clamped_exp(z) + 1.0f));
    }
  }
  sc.sums.resize(nc);
  const float* dw = depthwise.values.data();
  for (std::uint64_t r = 0; r < t; ++r) {
    for (std::uint64_t c = c0; c < c1; ++c) sc.sums[c - c0] = depthwise_bias.values[c];
    const std::uint64_t s0 = r > pad ? r - pad : 0;
    const std::uint64_t s1 = std::min(r + pad, t - 1);
    for (std::uint64_t s = s0; s <= s1; ++s) {
      const float* tap = dw + (s + pad - r) * w;
      const float* x = sc.gated.data() + s * nc;
      for (std::uint64_t c = c0; c < c1; ++c) {
        const float prod = tap[c] * x[c - c0];
        sc.sums[c - c0] = sc.sums[c - c0] + prod;
      }
    }
    for (std::uint64_t c = c0; c < c1; ++c) {
      context[r * w + c] = kernels::ops::silu(sc.sums[c - c0]);
    }
  }
}

}  // namespace vorn::blocks::conformer

// The attention core of a conformer layer: relative-position self-attention over all frames
// of the segment, one unit (a head and a block of up to four query frames) at a time.

#include <cmath>
#include <limits>

#include "transcriber/pelko/blocks/conformer.hpp"
#include "transcriber/pelko/kernels/arch/backend.hpp"
#include "transcriber/pelko/kernels/fatal.hpp"
#include "transcriber/pelko/kernels/ops.hpp"

namespace vorn::blocks::conformer {

void Attention::forward(const team::Ctx& ctx, Buffers& b, std::uint64_t t,
                        std::uint64_t heads) const {
  const std::uint64_t w = bias_u.values.size();
  if (heads == 0 || w % heads != 0) kernels::fatal("a width of whole heads");
  const std::uint64_t dh = w / heads;
  const std::uint64_t blocks = (t + 3) / 4;
  const std::uint64_t units = heads * blocks;
  const team::Ctx::Range mine = ctx.split(units);
  if (mine.start == mine.end) return;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  const float* qkv = b.qkv.run(0, t * 3 * w);
  const float* pos = b.positions.run(0, (2 * t - 1) * w);
  float* context = b.context.run(0, t * w);
  Scratch& sc = b.scratch.get(ctx.rank);
  sc.queries.resize(8 * dh);
  sc.scores.resize(4 * t);
  float* scores = sc.scores.data();
  const kernels::arch::Backend& be = kernels::arch::active();
  for (std::uint64_t u = mine.start; u < mine.end; ++u) {
    const std::uint64_t h = u / blocks;
    const std::uint64_t r0 = 4 * (u % blocks);
    const std::uint64_t n = std::min<std::uint64_t>(4, t - r0);
    const std::uint64_t hc = h * dh;
    for (std::uint64_t i = 0; i < 4; ++i) {
      const std::uint64_t r = r0 + std::min(i, n - 1);
      const float* q = qkv + r * 3 * w + hc;
      float* qu = sc.queries.data() + i * dh;
      float* qv = sc.queries.data() + (4 + i) * dh;
      for (std::uint64_t d = 0; d < dh; ++d) {
        qu[d] = q[d] + bias_u.values[hc + d];
        qv[d] = q[d] + bias_v.values[hc + d];
      }
    }
    const std::span<const float> queries(sc.queries);
    const std::array<std::span<const float>, 4> qus{
        queries.subspan(0, dh), queries.subspan(dh, dh), queries.subspan(2 * dh, dh),
        queries.subspan(3 * dh, dh)};
    const std::array<std::span<const float>, 4> qvs{
        queries.subspan(4 * dh, dh), queries.subspan(5 * dh, dh), queries.subspan(6 * dh, dh),
        queries.subspan(7 * dh, dh)};
    for (std::uint64_t j = 0; j < t; ++j) {
      const auto v = be.dot_f32_many({qkv + j * 3 * w + w + hc, dh}, qus);
      for (std::uint64_t i = 0; i < 4; ++i) scores[i * t + j] = v[i];
    }
    // Position row p holds relative position t - 1 - p; query frame r0 + i meets key frame
    // j through p = j + t - 1 - (r0 + i).
    for (std::uint64_t p = t - r0 - n; p <= 2 * t - r0 - 2; ++p) {
      const auto v = be.dot_f32_many({pos + p * w + hc, dh}, qvs);
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::int64_t>(p + r0 + i) - static_cast<std::int64_t>(t - 1);
        if (j >= 0 && j < static_cast<std::int64_t>(t)) {
          float& s = scores[i * t + static_cast<std::uint64_t>(j)];
          s = v[i] + s;
        }
      }
    }
    for (std::uint64_t k = 0; k < 4 * t; ++k) scores[k] = scores[k] * scale;
    for (std::uint64_t i = 0; i < n; ++i) {
      float* row = scores + i * t;
      float m = -std::numeric_limits<float>::infinity();
      for (std::uint64_t j = 0; j < t; ++j) {
        if (row[j] > m) m = row[j];
      }
      float sum = 0.0f;
      for (std::uint64_t j = 0; j < t; ++j) {
        float d = row[j] - m;
        if (d < -87.0f) d = -87.0f;
        if (d > 88.0f) d = 88.0f;
        row[j] = kernels::ops::clamped_exp(d);
        sum = sum + row[j];
      }
      for (std::uint64_t j = 0; j < t; ++j) row[j] = row[j] / sum;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      std::fill_n(context + (r0 + i) * w + hc, dh, 0.0f);
    }
    for (std::uint64_t j = 0; j < t; ++j) {
      const float* v = qkv + j * 3 * w + 2 * w + hc;
      for (std::uint64_t i = 0; i < n; ++i) {
        const float p = scores[i * t + j];
        float* c = context + (r0 + i) * w + hc;
        for (std::uint64_t d = 0; d < dh; ++d) {
          const float prod = v[d] * p;
          c[d] = c[d] + prod;
        }
      }
    }
  }
}

}  // namespace vorn::blocks::conformer

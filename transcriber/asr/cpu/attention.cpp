// The portable self-attention with relative positions and the two learned bias vectors.

#include <cmath>
#include <limits>
#include <vector>

#include "transcriber/asr/cpu/math.hpp"
#include "transcriber/asr/cpu/portable.hpp"

namespace vorn::backends::cpu {

void PortableAsr::rel_attention(View out, View qkv, View pos, View bias_u, View bias_v, int frames,
                                int heads, int head_width) {
  const std::int64_t t_count = std::max(frames, 0);
  const std::int64_t dh = std::max(head_width, 0);
  const std::int64_t d = std::int64_t{std::max(heads, 0)} * dh;
  float* o = ptr(out, t_count * d);
  const float* x = ptr(qkv, t_count * 3 * d);
  const float* p = ptr(pos, t_count > 0 ? (2 * t_count - 1) * d : 0);
  const float* bu = ptr(bias_u, d);
  const float* bv = ptr(bias_v, d);
  if (t_count == 0 || heads <= 0) return;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_width));
  split(heads * t_count, 4, [&](std::int64_t u0, std::int64_t u1) {
    std::vector<float> qu(static_cast<std::size_t>(dh)), qv(static_cast<std::size_t>(dh));
    std::vector<float> score(static_cast<std::size_t>(t_count));
    for (std::int64_t unit = u0; unit < u1; ++unit) {
      const std::int64_t h = unit / t_count, t = unit % t_count;
      const float* q = x + t * 3 * d + h * dh;
      for (std::int64_t i = 0; i < dh; ++i) {
        qu[i] = q[i] + bu[h * dh + i];
        qv[i] = q[i] + bv[h * dh + i];
      }
      for (std::int64_t j = 0; j < t_count; ++j) {
        const float content = dot_f32(qu.data(), x + j * 3 * d + d + h * dh, dh);
        const float position = dot_f32(qv.data(), p + (t_count - 1 - t + j) * d + h * dh, dh);
        score[j] = content + position;
      }
      float m = -std::numeric_limits<float>::infinity();
      for (std::int64_t j = 0; j < t_count; ++j) {
        score[j] = scale * score[j];
        m = max_num(m, score[j]);
      }
      float sum = 0.0f;
      for (std::int64_t j = 0; j < t_count; ++j) {
        score[j] = backend_exp(clamp_exp_arg(score[j] - m));
        sum = sum + score[j];
      }
      for (std::int64_t j = 0; j < t_count; ++j) score[j] = score[j] / sum;
      float* orow = o + t * d + h * dh;
      for (std::int64_t i = 0; i < dh; ++i) {
        float acc = 0.0f;
        for (std::int64_t j = 0; j < t_count; ++j)
          acc = acc + score[j] * x[j * 3 * d + 2 * d + h * dh + i];
        orow[i] = acc;
      }
    }
  });
}

}  // namespace vorn::backends::cpu

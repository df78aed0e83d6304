// The emulated GPU's versions of the kernels in executor.metal: each computes one whole
// threadgroup, thread by thread, with the same arithmetic and the same reduction order as the
// kernel source, through bounds-checked views of the bound buffers.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/backends/metal/platform/device.hpp"
#include "engine/backends/metal/platform/emulation.hpp"

namespace vorn::metal::emulation {
namespace {

using platform::Call;
using platform::Mem;
using platform::Size3;

struct CopyBlock {
  std::int32_t dst_stride, src_stride, rows, width;
};
struct StoreBlock {
  std::int32_t src_stride, rows, width, unused;
};
struct GatherBlock {
  std::int32_t out_stride, cols, count, bits, code_row, scale_row, group, dense, scale_type,
      scale_bytes, lo;
  float factor;
};
struct RopeBlock {
  std::int32_t tokens, heads, head_stride, pairs;
};
struct GatedStrides {
  std::int32_t out_stride, gate_stride, up_stride, width;
};
struct GatedRows {
  std::int32_t rows, act;
};
struct NormFactor {
  float apply, factor;
};
struct AttentionShape {
  std::int32_t heads, kv_heads, head_dim, window, capacity;
  float scale;
};
struct SplitBlock {
  std::int32_t step, parts;
};

template <class T>
T block(const Call& call, std::int32_t index) {
  const Mem<std::uint8_t> bytes = call.buffer<std::uint8_t>(index);
  if (bytes.size() < sizeof(T)) throw platform::OutOfBounds{"parameter block too short"};
  T value;
  std::memcpy(&value, &bytes[0], sizeof(T));
  return value;
}

// Calls body(gid) for every thread of a one-dimensional threadgroup.
template <class F>
void threads_1d(const Call& call, Size3 group, F body) {
  const std::uint64_t width = call.threads()[0];
  for (std::uint64_t t = 0; t < width; ++t) body(group[0] * width + t);
}

float bf16_value(std::uint32_t bits) {
  const std::uint32_t b = bits << 16;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

float half_value(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000U) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1F;
  std::uint32_t mantissa = h & 0x3FFU;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400U) == 0);
      bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3FFU) << 13;
    }
  } else if (exponent == 31) {
    bits = sign | 0x7F800000U | mantissa << 13;
  } else {
    bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

float as_float(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void ex_copy(const Call& call, Size3 group) {
  const auto dst = call.buffer<float>(0);
  const auto src = call.buffer<float>(1);
  const auto p = block<CopyBlock>(call, 2);
  const auto width = static_cast<std::uint32_t>(p.width);
  threads_1d(call, group, [&](std::uint64_t gid) {
    if (width == 0 || gid >= std::uint64_t{static_cast<std::uint32_t>(p.rows)} * width) return;
    const std::uint64_t r = gid / width, c = gid - r * width;
    dst[static_cast<std::int64_t>(r * static_cast<std::uint32_t>(p.dst_stride) + c)] =
        src[static_cast<std::int64_t>(r * static_cast<std::uint32_t>(p.src_stride) + c)];
  });
}

void ex_store(const Call& call, Size3 group) {
  const auto cache = call.buffer<float>(0);
  const auto src = call.buffer<float>(1);
  const auto rows_at = call.buffer<std::int32_t>(2);
  const auto p = block<StoreBlock>(call, 3);
  const auto width = static_cast<std::uint32_t>(p.width);
  threads_1d(call, group, [&](std::uint64_t gid) {
    if (width == 0 || gid >= std::uint64_t{static_cast<std::uint32_t>(p.rows)} * width) return;
    const std::uint64_t r = gid / width, c = gid - r * width;
    const auto row = static_cast<std::uint32_t>(rows_at[static_cast<std::int64_t>(r)]);
    cache[static_cast<std::int64_t>(std::uint64_t{row} * width + c)] =
        src[static_cast<std::int64_t>(r * static_cast<std::uint32_t>(p.src_stride) + c)];
  });
}

void ex_gather_rows(const Call& call, Size3 group) {
  const auto out = call.buffer<float>(0);
  const auto codes = call.buffer<std::uint8_t>(1);
  const auto scales = call.buffer<std::uint8_t>(2);
  const auto ids = call.buffer<float>(3);
  const auto p = block<GatherBlock>(call, 4);
  const auto cols = static_cast<std::uint32_t>(p.cols);
  auto byte = [&](const Mem<std::uint8_t>& m, std::uint64_t at) {
    return std::uint32_t{m[static_cast<std::int64_t>(at)]};
  };
  threads_1d(call, group, [&](std::uint64_t gid) {
    if (cols == 0 || gid >= std::uint64_t{static_cast<std::uint32_t>(p.count)} * cols) return;
    const std::uint64_t i = gid / cols, c = gid - i * cols;
    // A row id that is no number or beyond any table reads outside the codes, as on a GPU.
    const double id = std::trunc(static_cast<double>(ids[static_cast<std::int64_t>(i)]));
    if (!(id >= 0.0 && id < 2147483648.0)) throw platform::OutOfBounds{"row id outside the table"};
    const auto r = static_cast<std::uint32_t>(id);
    float value;
    if (p.dense == 4) {
      const std::uint64_t at = (std::uint64_t{r} * cols + c) * 4;
      value = as_float(byte(codes, at) | byte(codes, at + 1) << 8 | byte(codes, at + 2) << 16 |
                       byte(codes, at + 3) << 24);
    } else if (p.dense != 0) {
      const std::uint64_t at = (std::uint64_t{r} * cols + c) * 2;
      const std::uint32_t h = byte(codes, at) | byte(codes, at + 1) << 8;
      value = p.dense == 2 ? bf16_value(h) : half_value(static_cast<std::uint16_t>(h));
    } else {
      const std::uint64_t bit = c * static_cast<std::uint32_t>(p.bits);
      const std::uint64_t row = std::uint64_t{r} * static_cast<std::uint32_t>(p.code_row);
      const std::uint64_t first = bit >> 3;
      std::uint32_t word = byte(codes, row + first);
      if ((bit & 7) + static_cast<std::uint32_t>(p.bits) > 8) word |= byte(codes, row + first + 1) << 8;
      const std::uint32_t code = (word >> (bit & 7)) & ((1U << p.bits) - 1);
      const std::uint64_t at = std::uint64_t{r} * static_cast<std::uint32_t>(p.scale_row) +
                               (c / static_cast<std::uint32_t>(p.group)) *
                                   static_cast<std::uint32_t>(p.scale_bytes);
      float s;
      if (p.scale_type == 2) {
        s = as_float(byte(scales, at) | byte(scales, at + 1) << 8 | byte(scales, at + 2) << 16 |
                     byte(scales, at + 3) << 24);
      } else {
        const std::uint32_t h = byte(scales, at) | byte(scales, at + 1) << 8;
        s = p.scale_type == 0 ? bf16_value(h) : half_value(static_cast<std::uint16_t>(h));
      }
      value = static_cast<float>(p.lo + static_cast<std::int32_t>(code)) * s;
    }
    out[static_cast<std::int64_t>(i * static_cast<std::uint32_t>(p.out_stride) + c)] =
        value * p.factor;
  });
}

void ex_argmax(const Call& call, Size3 /*group*/) {
  const auto out = call.buffer<float>(0);
  const auto in = call.buffer<float>(1);
  const std::int32_t count = call.value<std::int32_t>(2);
  const std::uint32_t threads = call.group_threads();
  std::vector<float> best_value(threads);
  std::vector<std::int32_t> best_index(threads);
  for (std::uint32_t tid = 0; tid < threads; ++tid) {
    float v = -std::numeric_limits<float>::infinity();
    std::int32_t at = -1;
    for (std::uint32_t i = tid; i < static_cast<std::uint32_t>(std::max(count, 0)); i += threads) {
      const float x = in[i];
      if (at < 0 ? !std::isnan(x) : x > v) {
        v = x;
        at = static_cast<std::int32_t>(i);
      }
    }
    best_value[tid] = v;
    best_index[tid] = at;
  }
  std::uint32_t span = 1;
  while (span < threads) span *= 2;
  for (std::uint32_t half_span = span / 2; half_span > 0; half_span /= 2) {
    for (std::uint32_t tid = 0; tid < half_span && tid + half_span < threads; ++tid) {
      const std::int32_t other = best_index[tid + half_span];
      const float ov = best_value[tid + half_span];
      const std::int32_t mine = best_index[tid];
      if (other >= 0 &&
          (mine < 0 || ov > best_value[tid] || (ov == best_value[tid] && other < mine))) {
        best_value[tid] = ov;
        best_index[tid] = other;
      }
    }
  }
  const bool first_nan = count > 0 && std::isnan(in[0]);
  out[0] = static_cast<float>(first_nan || best_index[0] < 0 ? 0 : best_index[0]);
}

// The threadgroup's sum of squares of one row, in the kernel's order.
float row_squares(const Mem<float>& x, std::int64_t base, std::uint32_t width,
                  std::uint32_t threads) {
  std::vector<float> partial(threads);
  for (std::uint32_t tid = 0; tid < threads; ++tid) {
    float sum = 0.0F;
    for (std::uint32_t c = tid; c < width; c += threads) {
      const float v = x[base + c];
      sum = std::fma(v, v, sum);
    }
    partial[tid] = sum;
  }
  std::uint32_t span = 1;
  while (span < threads) span *= 2;
  for (std::uint32_t half_span = span / 2; half_span > 0; half_span /= 2) {
    for (std::uint32_t tid = 0; tid < half_span && tid + half_span < threads; ++tid) {
      partial[tid] = partial[tid] + partial[tid + half_span];
    }
  }
  return partial[0];
}

void ex_rmsnorm(const Call& call, Size3 group) {
  const auto in = call.buffer<float>(0);
  const auto out = call.buffer<float>(1);
  const auto weight = call.buffer<float>(2);
  const auto w = static_cast<std::uint32_t>(call.value<std::int32_t>(3));
  const float eps = call.value<float>(4);
  const bool weighted = call.value<std::int32_t>(5) != 0;
  const auto xt = call.buffer<float>(6);
  const bool side = call.value<std::int32_t>(7) != 0;
  const std::uint32_t threads = call.group_threads();
  const std::int64_t row = group[0];
  const std::int64_t base = row * w;
  const float m = row_squares(in, base, w, threads) / static_cast<float>(w);
  const float f = 1.0F / std::sqrt(eps + m);
  for (std::uint32_t tid = 0; tid < threads; ++tid) {
    for (std::uint32_t c = tid; c < w; c += threads) {
      const float x = in[base + c];
      const float o = weighted ? (x * f) * weight[c] : x * f;
      out[base + c] = o;
      if (side) xt[std::int64_t{c} * 8 + row] = o;
    }
  }
}

void ex_norm_add(const Call& call, Size3 group) {
  const auto residual = call.buffer<float>(0);
  const auto x = call.buffer<float>(1);
  const auto weight = call.buffer<float>(2);
  const auto w = static_cast<std::uint32_t>(call.value<std::int32_t>(3));
  const float eps = call.value<float>(4);
  const auto scale = block<NormFactor>(call, 5);
  const auto xt = call.buffer<float>(6);
  const bool side = call.value<std::int32_t>(7) != 0;
  const std::uint32_t threads = call.group_threads();
  const std::int64_t row = group[0];
  const std::int64_t base = row * w;
  const float m = row_squares(x, base, w, threads) / static_cast<float>(w);
  const float f = 1.0F / std::sqrt(eps + m);
  for (std::uint32_t tid = 0; tid < threads; ++tid) {
    for (std::uint32_t c = tid; c < w; c += threads) {
      float r = (x[base + c] * f) * weight[c] + residual[base + c];
      if (scale.apply != 0.0F) r = scale.factor * r;
      residual[base + c] = r;
      if (side) xt[std::int64_t{c} * 8 + row] = r;
    }
  }
}

void ex_rope(const Call& call, Size3 group) {
  const auto x = call.buffer<float>(0);
  const auto positions = call.buffer<std::int32_t>(1);
  const auto inv = call.buffer<float>(2);
  const auto p = block<RopeBlock>(call, 3);
  const auto half = static_cast<std::uint32_t>(call.value<std::int32_t>(4));
  const auto pairs = static_cast<std::uint32_t>(p.pairs);
  const auto heads = static_cast<std::uint32_t>(p.heads);
  threads_1d(call, group, [&](std::uint64_t gid) {
    if (pairs == 0 || gid >= std::uint64_t{static_cast<std::uint32_t>(p.tokens)} * heads * pairs)
      return;
    const std::uint64_t j = gid % pairs;
    const std::uint64_t h = (gid / pairs) % heads;
    const std::uint64_t t = gid / (pairs * heads);
    const float a = static_cast<float>(positions[static_cast<std::int64_t>(t)]) *
                    inv[static_cast<std::int64_t>(j)];
    const float s = std::sin(a);
    const float c = std::cos(a);
    const auto head =
        static_cast<std::int64_t>((t * heads + h) * static_cast<std::uint32_t>(p.head_stride));
    const auto lo = head + static_cast<std::int64_t>(j);
    const auto hi = lo + half;
    const float x1 = x[lo];
    const float x2 = x[hi];
    x[lo] = std::fma(x1, c, x2 * -s);
    x[hi] = std::fma(x2, c, s * x1);
  });
}

void ex_gated(const Call& call, Size3 group) {
  const auto out = call.buffer<float>(0);
  const auto gate = call.buffer<float>(1);
  const auto up = call.buffer<float>(2);
  const auto p = block<GatedStrides>(call, 3);
  const auto q = block<GatedRows>(call, 4);
  const auto xt = call.buffer<float>(5);
  const bool side = call.value<std::int32_t>(6) != 0;
  const auto width = static_cast<std::uint32_t>(p.width);
  threads_1d(call, group, [&](std::uint64_t gid) {
    if (width == 0 || gid >= std::uint64_t{static_cast<std::uint32_t>(q.rows)} * width) return;
    const std::uint64_t r = gid / width, c = gid - r * width;
    const float g = gate[static_cast<std::int64_t>(r * static_cast<std::uint32_t>(p.gate_stride) + c)];
    const float u = up[static_cast<std::int64_t>(r * static_cast<std::uint32_t>(p.up_stride) + c)];
    float o;
    if (q.act == 0) {
      o = u * (g / (1.0F + std::exp(-g)));
    } else {
      const float t = std::tanh(std::fma(g * (g * 0.044715F), g, g) * 0.7978846F);
      o = u * ((0.5F * g) * (t + 1.0F));
    }
    out[static_cast<std::int64_t>(r * static_cast<std::uint32_t>(p.out_stride) + c)] = o;
    if (side) xt[static_cast<std::int64_t>(c * 8 + r)] = o;
  });
}

void ex_add(const Call& call, Size3 group) {
  const auto dst = call.buffer<float>(0);
  const auto src = call.buffer<float>(1);
  const auto count = static_cast<std::uint32_t>(call.value<std::int32_t>(2));
  threads_1d(call, group, [&](std::uint64_t gid) {
    if (gid < count) dst[static_cast<std::int64_t>(gid)] = src[static_cast<std::int64_t>(gid)] +
                                                           dst[static_cast<std::int64_t>(gid)];
  });
}

void ex_scale(const Call& call, Size3 group) {
  const auto x = call.buffer<float>(0);
  const float factor = call.value<float>(1);
  const auto count = static_cast<std::uint32_t>(call.value<std::int32_t>(2));
  threads_1d(call, group, [&](std::uint64_t gid) {
    if (gid < count) x[static_cast<std::int64_t>(gid)] = factor * x[static_cast<std::int64_t>(gid)];
  });
}

void ex_softcap(const Call& call, Size3 group) {
  const auto x = call.buffer<float>(0);
  const float cap = call.value<float>(1);
  const auto count = static_cast<std::uint32_t>(call.value<std::int32_t>(2));
  threads_1d(call, group, [&](std::uint64_t gid) {
    if (gid < count) {
      float& v = x[static_cast<std::int64_t>(gid)];
      v = cap * std::tanh(v / cap);
    }
  });
}

void ex_transpose8(const Call& call, Size3 group) {
  const auto in = call.buffer<float>(0);
  const auto xt = call.buffer<float>(1);
  const auto k = static_cast<std::uint32_t>(call.value<std::int32_t>(2));
  const auto in_stride = static_cast<std::uint32_t>(call.value<std::int32_t>(3));
  const auto rows = static_cast<std::uint32_t>(call.value<std::int32_t>(4));
  threads_1d(call, group, [&](std::uint64_t gid) {
    if (gid >= std::uint64_t{k} * 8) return;
    const std::uint64_t c = gid / 8, r = gid - c * 8;
    if (r < rows) {
      xt[static_cast<std::int64_t>(gid)] = in[static_cast<std::int64_t>(r * in_stride + c)];
    }
  });
}

std::int32_t first_key(std::int32_t position, std::int32_t window) {
  return window > 0 ? static_cast<std::int32_t>(
                          std::max<std::int64_t>(std::int64_t{position} - window + 1, 0))
                    : 0;
}

void ex_attention(const Call& call, Size3 group) {
  const auto out = call.buffer<float>(0);
  const auto q = call.buffer<float>(1);
  const auto k = call.buffer<float>(2);
  const auto v = call.buffer<float>(3);
  const auto positions = call.buffer<std::int32_t>(4);
  const auto s = block<AttentionShape>(call, 5);
  const auto xt = call.buffer<float>(6);
  const bool side = call.value<std::int32_t>(7) != 0;
  constexpr std::uint32_t kThreads = 256;
  if (call.group_threads() != kThreads) throw platform::OutOfBounds{"ex_attention needs 256 threads"};
  const std::uint32_t h = group[0], t = group[1];
  const auto dim = static_cast<std::uint32_t>(s.head_dim);
  const std::int64_t token_width = std::int64_t{s.heads} * dim;
  const std::int64_t row_width = std::int64_t{s.kv_heads} * dim;
  const std::uint32_t g = h / static_cast<std::uint32_t>(s.heads / s.kv_heads);
  const std::int32_t p = positions[t];
  const std::int32_t first = first_key(p, s.window);
  const auto rows = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{p} - first + 1, 0));
  const std::int64_t qh = t * token_width + std::int64_t{h} * dim;
  std::vector<float> acc(2 * kThreads, 0.0F);
  std::vector<float> scores(kThreads);
  float m = -std::numeric_limits<float>::infinity();
  float l = 0.0F;
  for (std::int32_t base = 0; base < rows; base += kThreads) {
    for (std::uint32_t tid = 0; tid < kThreads; ++tid) {
      const std::int32_t i = base + static_cast<std::int32_t>(tid);
      float score = -std::numeric_limits<float>::infinity();
      if (i < rows) {
        const std::int64_t kr = ((first + i) % s.capacity) * row_width + std::int64_t{g} * dim;
        float dot = 0.0F;
        for (std::uint32_t d = 0; d < dim; ++d) dot = std::fma(q[qh + d], k[kr + d], dot);
        score = s.scale * dot;
      }
      scores[tid] = score;
    }
    float top = m;
    for (std::uint32_t j = 0; j < kThreads; ++j) top = std::max(top, scores[j]);
    const float keep = std::exp(m - top);
    for (std::uint32_t tid = 0; tid < kThreads; ++tid) {
      const std::int32_t i = base + static_cast<std::int32_t>(tid);
      scores[tid] = i < rows ? std::exp(scores[tid] - top) : 0.0F;
    }
    float sum = 0.0F;
    for (std::uint32_t j = 0; j < kThreads; ++j) sum += scores[j];
    l = l * keep + sum;
    const std::int32_t count = std::min<std::int32_t>(kThreads, rows - base);
    for (std::uint32_t tid = 0; tid < kThreads; ++tid) {
      for (std::uint32_t n = 0; n < 2; ++n) {
        const std::uint32_t d = tid + kThreads * n;
        if (d >= dim) continue;
        float a = acc[d] * keep;
        for (std::int32_t j = 0; j < count; ++j) {
          const std::int64_t vr = ((first + base + j) % s.capacity) * row_width + std::int64_t{g} * dim;
          a = std::fma(scores[static_cast<std::size_t>(j)], v[vr + d], a);
        }
        acc[d] = a;
      }
    }
    m = top;
  }
  for (std::uint32_t d = 0; d < dim; ++d) {
    const float o = rows > 0 ? acc[d] / l : 0.0F;
    out[t * token_width + std::int64_t{h} * dim + d] = o;
    if (side) xt[(std::int64_t{h} * dim + d) * 8 + t] = o;
  }
}

// The sum over a simdgroup, as a halving tree over the 32 lanes.
float simd_sum(const float* lanes) {
  float v[32];
  std::copy(lanes, lanes + 32, v);
  for (int span = 16; span > 0; span /= 2) {
    for (int l = 0; l < span; ++l) v[l] = v[l] + v[l + span];
  }
  return v[0];
}

void ex_attention_part(const Call& call, Size3 group) {
  const auto scratch = call.buffer<float>(0);
  const auto q = call.buffer<float>(1);
  const auto k = call.buffer<float>(2);
  const auto v = call.buffer<float>(3);
  const auto positions = call.buffer<std::int32_t>(4);
  const auto s = block<AttentionShape>(call, 5);
  const auto split = block<SplitBlock>(call, 6);
  const auto dim = static_cast<std::uint32_t>(s.head_dim);
  const auto per_kv = static_cast<std::uint32_t>(s.heads / s.kv_heads);
  if (call.group_threads() != 32 * per_kv) throw platform::OutOfBounds{"bad threadgroup size"};
  const std::uint32_t t = group[1], part = group[2];
  const std::uint32_t count = call.groups()[1];
  const auto parts = static_cast<std::uint32_t>(split.parts);
  const std::int64_t token_width = std::int64_t{s.heads} * dim;
  const std::int64_t row_width = std::int64_t{s.kv_heads} * dim;
  const std::int32_t p = positions[t];
  const std::int32_t first = first_key(p, s.window);
  const auto rows = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{p} - first + 1, 0));
  const std::uint32_t per_lane = dim / 32;
  for (std::uint32_t simd = 0; simd < per_kv; ++simd) {
    const std::uint32_t h = group[0] * per_kv + simd;
    const std::int64_t qh = t * token_width + std::int64_t{h} * dim;
    std::vector<float> acc(32 * 16, 0.0F);
    float m = -std::numeric_limits<float>::infinity();
    float l = 0.0F;
    for (std::int32_t i = static_cast<std::int32_t>(part); i < rows;
         i += static_cast<std::int32_t>(parts)) {
      const std::int64_t at = ((first + i) % s.capacity) * row_width + std::int64_t{group[0]} * dim;
      float dots[32];
      for (std::uint32_t lane = 0; lane < 32; ++lane) {
        float dot = 0.0F;
        for (std::uint32_t n = 0; n < per_lane; ++n) {
          dot = std::fma(q[qh + lane + 32 * n], k[at + lane + 32 * n], dot);
        }
        dots[lane] = dot;
      }
      const float score = s.scale * simd_sum(dots);
      const float top = std::max(m, score);
      const float keep = std::exp(m - top);
      const float w = std::exp(score - top);
      l = l * keep + w;
      for (std::uint32_t lane = 0; lane < 32; ++lane) {
        for (std::uint32_t n = 0; n < per_lane; ++n) {
          float& a = acc[lane * 16 + n];
          a = std::fma(w, v[at + lane + 32 * n], a * keep);
        }
      }
      m = top;
    }
    const std::int64_t dst = ((std::int64_t{h} * count + t) * parts + part) * (dim + 2);
    for (std::uint32_t lane = 0; lane < 32; ++lane) {
      for (std::uint32_t n = 0; n < per_lane; ++n) scratch[dst + lane + 32 * n] = acc[lane * 16 + n];
    }
    scratch[dst + dim] = m;
    scratch[dst + dim + 1] = l;
  }
}

void ex_attention_merge(const Call& call, Size3 group) {
  const auto out = call.buffer<float>(0);
  const auto scratch = call.buffer<float>(1);
  const auto s = block<AttentionShape>(call, 3);
  const auto split = block<SplitBlock>(call, 4);
  const auto xt = call.buffer<float>(5);
  const bool side = call.value<std::int32_t>(6) != 0;
  const auto dim = static_cast<std::uint32_t>(s.head_dim);
  const std::uint32_t h = group[0], t = group[1];
  const std::uint32_t count = call.groups()[1];
  const auto parts = static_cast<std::uint32_t>(split.parts);
  const std::int64_t src = (std::int64_t{h} * count + t) * parts * (dim + 2);
  for (std::uint32_t tid = 0; tid < call.group_threads(); ++tid) {
    const std::uint32_t d = group[2] * 64 + tid;
    float top = -std::numeric_limits<float>::infinity();
    for (std::uint32_t j = 0; j < parts; ++j) top = std::max(top, scratch[src + j * (dim + 2) + dim]);
    float num = 0.0F, den = 0.0F;
    if (top != -std::numeric_limits<float>::infinity()) {
      for (std::uint32_t j = 0; j < parts; ++j) {
        const std::int64_t part = src + j * (dim + 2);
        const float w = std::exp(scratch[part + dim] - top);
        num = std::fma(w, scratch[part + d], num);
        den = std::fma(w, scratch[part + dim + 1], den);
      }
    }
    const float o = den > 0.0F ? num / den : 0.0F;
    out[t * std::int64_t{s.heads} * dim + std::int64_t{h} * dim + d] = o;
    if (side) xt[(std::int64_t{h} * dim + d) * 8 + t] = o;
  }
}

using platform::Range;

// The transposed side output covers all 8 rows of the block, stale ones included.
void side_range(const Call& call, std::int32_t index, std::int64_t cols, std::vector<Range>& out) {
  if (call.value<std::int32_t>(index + 1) != 0) out.push_back({index, 0, 8 * cols, 0, 1});
}

void copy_writes(const Call& call, std::vector<Range>& out) {
  const auto p = block<CopyBlock>(call, 2);
  out.push_back({0, 0, p.width, p.dst_stride, p.rows});
}

void store_writes(const Call& call, std::vector<Range>& out) {
  const auto rows_at = call.buffer<std::int32_t>(2);
  const auto p = block<StoreBlock>(call, 3);
  for (std::int32_t r = 0; r < p.rows; ++r) out.push_back({0, std::int64_t{rows_at[r]} * p.width, p.width, 0, 1});
}

void gather_writes(const Call& call, std::vector<Range>& out) {
  const auto p = block<GatherBlock>(call, 4);
  out.push_back({0, 0, p.cols, p.out_stride, p.count});
}

void argmax_writes(const Call& /*call*/, std::vector<Range>& out) {
  out.push_back({0, 0, 1, 0, 1});
}

void rmsnorm_writes(const Call& call, std::vector<Range>& out) {
  const std::int32_t w = call.value<std::int32_t>(3);
  out.push_back({1, 0, std::int64_t{w} * call.groups()[0], 0, 1});
  side_range(call, 6, w, out);
}

void norm_add_writes(const Call& call, std::vector<Range>& out) {
  side_range(call, 6, call.value<std::int32_t>(3), out);
}

void gated_writes(const Call& call, std::vector<Range>& out) {
  const auto p = block<GatedStrides>(call, 3);
  const auto q = block<GatedRows>(call, 4);
  out.push_back({0, 0, p.width, p.out_stride, q.rows});
  side_range(call, 5, p.width, out);
}

void transpose_writes(const Call& call, std::vector<Range>& out) {
  out.push_back({1, 0, 8 * std::int64_t{call.value<std::int32_t>(2)}, 0, 1});
}

void attention_writes(const Call& call, std::vector<Range>& out) {
  const auto s = block<AttentionShape>(call, 5);
  const std::int64_t width = std::int64_t{s.heads} * s.head_dim;
  out.push_back({0, 0, width * call.groups()[1], 0, 1});
  side_range(call, 6, width, out);
}

void part_writes(const Call& call, std::vector<Range>& out) {
  const auto s = block<AttentionShape>(call, 5);
  const auto split = block<SplitBlock>(call, 6);
  out.push_back({0, 0, std::int64_t{s.heads} * call.groups()[1] * split.parts * (s.head_dim + 2), 0, 1});
}

void merge_writes(const Call& call, std::vector<Range>& out) {
  const auto s = block<AttentionShape>(call, 3);
  const std::int64_t width = std::int64_t{s.heads} * s.head_dim;
  out.push_back({0, 0, width * call.groups()[1], 0, 1});
  side_range(call, 5, width, out);
}

void copy_reads(const Call& call, std::vector<Range>& out) {
  const auto p = block<CopyBlock>(call, 2);
  out.push_back({1, 0, p.width, p.src_stride, p.rows});
}

void rmsnorm_reads(const Call& call, std::vector<Range>& out) {
  const std::int32_t w = call.value<std::int32_t>(3);
  out.push_back({0, 0, std::int64_t{w} * call.groups()[0], 0, 1});
  out.push_back({2, 0, w, 0, 1});
}

void gated_reads(const Call& call, std::vector<Range>& out) {
  const auto p = block<GatedStrides>(call, 3);
  const auto q = block<GatedRows>(call, 4);
  out.push_back({1, 0, p.width, p.gate_stride, q.rows});
  out.push_back({2, 0, p.width, p.up_stride, q.rows});
}

}  // namespace

void add_executor_read_footprints(std::map<std::string, platform::Footprint>& table) {
  table["ex_copy"] = copy_reads;
  table["ex_rmsnorm"] = rmsnorm_reads;
  table["ex_gated"] = gated_reads;
}

void add_executor_footprints(std::map<std::string, platform::Footprint>& table) {
  table["ex_copy"] = copy_writes;
  table["ex_store"] = store_writes;
  table["ex_gather_rows"] = gather_writes;
  table["ex_argmax"] = argmax_writes;
  table["ex_rmsnorm"] = rmsnorm_writes;
  table["ex_norm_add"] = norm_add_writes;
  table["ex_gated"] = gated_writes;
  table["ex_transpose8"] = transpose_writes;
  table["ex_attention"] = attention_writes;
  table["ex_attention_part"] = part_writes;
  table["ex_attention_merge"] = merge_writes;
}

void add_executor(std::map<std::string, platform::Emulation>& table) {
  table["ex_copy"] = ex_copy;
  table["ex_store"] = ex_store;
  table["ex_gather_rows"] = ex_gather_rows;
  table["ex_argmax"] = ex_argmax;
  table["ex_rmsnorm"] = ex_rmsnorm;
  table["ex_norm_add"] = ex_norm_add;
  table["ex_rope"] = ex_rope;
  table["ex_gated"] = ex_gated;
  table["ex_add"] = ex_add;
  table["ex_scale"] = ex_scale;
  table["ex_softcap"] = ex_softcap;
  table["ex_transpose8"] = ex_transpose8;
  table["ex_attention"] = ex_attention;
  table["ex_attention_part"] = ex_attention_part;
  table["ex_attention_merge"] = ex_attention_merge;
}

}  // namespace vorn::metal::emulation

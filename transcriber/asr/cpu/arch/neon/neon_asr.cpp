#include "transcriber/asr/cpu/arch/neon/neon_asr.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "transcriber/asr/cpu/arch/neon/neon.hpp"
#include "transcriber/asr/cpu/math.hpp"

// Where the intrinsics are SIMDe's translation on an AVX2 machine, the 8 x 12 product tile
// has an x86 form with the same integer sums and the same rounded float steps.
#if !VORN_NEON_NATIVE && defined(__AVX2__)
#include <immintrin.h>
#define VORN_X86_TILE 1
#else
#define VORN_X86_TILE 0
#endif

namespace vorn::backends::cpu {

using namespace neon;

namespace {

constexpr int kTileRows = 8;  // weight rows per packed tile
constexpr int kActRows = 12;  // input rows per activation tile

// Position of value k of row i inside a packed tile: every 32 bytes hold four consecutive
// values of each of the 8 rows.
inline std::int64_t tile_pos(std::int64_t k, int i) {
  return 32 * (k / 4) + 4 * i + (k % 4);
}

// The 2-bit field q of every byte, as the signed value code - 1.
template <int Q>
inline int8x16_t ternary_field(uint8x16_t packed) {
  uint8x16_t field = packed;
  if constexpr (Q > 0) field = vshrq_n_u8(packed, 2 * Q);
  return vsubq_s8(vreinterpretq_s8_u8(vandq_u8(field, vdupq_n_u8(3))), vdupq_n_s8(1));
}

// Expands a ternary tile (2 bits per value) into signed bytes in the q7b32 tile layout.
// Shifts by constants: one instruction on Arm, a shift and a mask in SIMDe's x86 forms
// (a shift by a vector of counts has no x86 instruction and becomes a loop).
void expand_ternary(const std::int8_t* src, std::int64_t cols, std::int8_t* dst) {
  const std::int64_t values = kTileRows * cols;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(src);
  for (std::int64_t c = 0; c < values / 128; ++c) {
    const uint8x16_t lo = vld1q_u8(bytes + 32 * c), hi = vld1q_u8(bytes + 32 * c + 16);
    std::int8_t* out = dst + 128 * c;
    vst1q_s8(out, ternary_field<0>(lo));
    vst1q_s8(out + 16, ternary_field<0>(hi));
    vst1q_s8(out + 32, ternary_field<1>(lo));
    vst1q_s8(out + 48, ternary_field<1>(hi));
    vst1q_s8(out + 64, ternary_field<2>(lo));
    vst1q_s8(out + 80, ternary_field<2>(hi));
    vst1q_s8(out + 96, ternary_field<3>(lo));
    vst1q_s8(out + 112, ternary_field<3>(hi));
  }
}

#define VORN_DOT12(acc, w, a0, a1, a2)          \
  acc[0] = vdotq_laneq_s32(acc[0], w, a0, 0);   \
  acc[1] = vdotq_laneq_s32(acc[1], w, a0, 1);   \
  acc[2] = vdotq_laneq_s32(acc[2], w, a0, 2);   \
  acc[3] = vdotq_laneq_s32(acc[3], w, a0, 3);   \
  acc[4] = vdotq_laneq_s32(acc[4], w, a1, 0);   \
  acc[5] = vdotq_laneq_s32(acc[5], w, a1, 1);   \
  acc[6] = vdotq_laneq_s32(acc[6], w, a1, 2);   \
  acc[7] = vdotq_laneq_s32(acc[7], w, a1, 3);   \
  acc[8] = vdotq_laneq_s32(acc[8], w, a2, 0);   \
  acc[9] = vdotq_laneq_s32(acc[9], w, a2, 1);   \
  acc[10] = vdotq_laneq_s32(acc[10], w, a2, 2); \
  acc[11] = vdotq_laneq_s32(acc[11], w, a2, 3)

// One weight tile (8 rows) against one activation tile (12 rows) over every group: the
// integer sums of a group, then sum = fma(wscale x ascale, float(S), sum) per output.
// sums[i][r] is the result of input row i and weight row r.
void product_tile(const std::int8_t* wt, const std::int8_t* at, const float* wscale,
                  const float* ascale, std::int64_t groups, std::int64_t group,
                  float sums[kActRows][kTileRows]) {
#if VORN_X86_TILE
  // The x86 form of the same micro-kernel: the 32 bytes of a step hold four values of all
  // eight weight rows, so one 256-bit multiply-add serves eight rows. The products go through
  // |w| x (a with the sign of w), which cannot saturate: |w| <= 64 and |a| <= 127.
  __m256 sum[kActRows];
  for (auto& v : sum) v = _mm256_setzero_ps();
  const __m256i ones = _mm256_set1_epi16(1);
  for (std::int64_t g = 0; g < groups; ++g) {
    __m256i acc[kActRows];
    for (auto& v : acc) v = _mm256_setzero_si256();
    for (std::int64_t s = g * group / 4; s < (g + 1) * group / 4; ++s) {
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wt + 32 * s));
      const __m256i wabs = _mm256_abs_epi8(wv);
      for (int i = 0; i < kActRows; ++i) {
        std::int32_t word;
        std::memcpy(&word, at + 48 * s + 4 * i, 4);
        const __m256i pairs =
            _mm256_maddubs_epi16(wabs, _mm256_sign_epi8(_mm256_set1_epi32(word), wv));
        acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(pairs, ones));
      }
    }
    const __m256 ws = _mm256_loadu_ps(wscale + g * 8);
    for (int i = 0; i < kActRows; ++i) {
      const __m256 c = _mm256_mul_ps(ws, _mm256_set1_ps(ascale[i * groups + g]));
      sum[i] = _mm256_fmadd_ps(c, _mm256_cvtepi32_ps(acc[i]), sum[i]);
    }
  }
  for (int i = 0; i < kActRows; ++i) _mm256_storeu_ps(sums[i], sum[i]);
#else
  float32x4_t sum[2][kActRows];
  for (auto& q : sum) {
    for (auto& v : q) v = vdupq_n_f32(0.0f);
  }
  for (std::int64_t g = 0; g < groups; ++g) {
    int32x4_t acc0[kActRows], acc1[kActRows];
    for (int i = 0; i < kActRows; ++i) acc0[i] = acc1[i] = vdupq_n_s32(0);
    for (std::int64_t s = g * group / 4; s < (g + 1) * group / 4; ++s) {
      const int8x16_t w0 = vld1q_s8(wt + 32 * s), w1 = vld1q_s8(wt + 32 * s + 16);
      const int8x16_t x0 = vld1q_s8(at + 48 * s), x1 = vld1q_s8(at + 48 * s + 16),
                      x2 = vld1q_s8(at + 48 * s + 32);
      VORN_DOT12(acc0, w0, x0, x1, x2);
      VORN_DOT12(acc1, w1, x0, x1, x2);
    }
    const float32x4_t ws0 = vld1q_f32(wscale + g * 8), ws1 = vld1q_f32(wscale + g * 8 + 4);
    for (int i = 0; i < kActRows; ++i) {
      const float as = ascale[i * groups + g];
      sum[0][i] = vfmaq_f32(sum[0][i], vmulq_n_f32(ws0, as), vcvtq_f32_s32(acc0[i]));
      sum[1][i] = vfmaq_f32(sum[1][i], vmulq_n_f32(ws1, as), vcvtq_f32_s32(acc1[i]));
    }
  }
  for (int i = 0; i < kActRows; ++i) {
    vst1q_f32(sums[i], sum[0][i]);
    vst1q_f32(sums[i] + 4, sum[1][i]);
  }
#endif
}

}  // namespace

Weight NeonAsr::prepare(const asr::Tensor& weight, const asr::Tensor* bias) {
  const Weight w = PortableAsr::prepare(weight, bias);
  packed_.resize(static_cast<std::size_t>(w.id) + 1);
  if (weight.dtype == asr::Dtype::F32 || w.rows == 0) return w;
  Packed& pk = packed_.back();
  Prepared& p = prepared_[static_cast<std::size_t>(w.id)];
  pk.ternary = weight.dtype == asr::Dtype::T2b128;
  pk.rows = w.rows;
  pk.cols = w.cols;
  pk.tiles = (w.rows + kTileRows - 1) / kTileRows;
  pk.group = static_cast<std::int32_t>(asr::group_length(weight.dtype));
  const std::int64_t groups = pk.cols / pk.group;
  pk.scales.assign(static_cast<std::size_t>(pk.tiles * groups * kTileRows), 0.0f);
  pk.bias.assign(static_cast<std::size_t>(pk.tiles * kTileRows), 0.0f);
  for (std::int64_t r = 0; r < pk.rows; ++r) {
    for (std::int64_t g = 0; g < groups; ++g) {
      pk.scales[static_cast<std::size_t>(((r / 8) * groups + g) * 8 + r % 8)] =
          p.scales[static_cast<std::size_t>(r * groups + g)];
    }
    if (!p.bias.empty()) pk.bias[static_cast<std::size_t>(r)] = p.bias[static_cast<std::size_t>(r)];
  }
  const std::int64_t tile_bytes = pk.ternary ? 2 * pk.cols : 8 * pk.cols;
  pk.codes.assign(static_cast<std::size_t>(pk.tiles * tile_bytes), 0);
  const std::int64_t k = pk.cols;
  const std::int64_t bb = asr::block_bytes(weight.dtype);
  split(pk.tiles, 1, [&](std::int64_t a0, std::int64_t a1) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(k));
    for (std::int64_t a = a0; a < a1; ++a) {
      std::int8_t* tile = pk.codes.data() + a * tile_bytes;
      for (int i = 0; i < kTileRows; ++i) {
        const std::int64_t r = a * kTileRows + i;
        if (r < pk.rows) {
          for (std::int64_t b = 0; b < k / 32; ++b) {
            asr::unpack_block(weight.dtype, weight.data + (r * (k / 32) + b) * bb,
                              row.data() + 32 * b);
          }
        } else {
          std::fill(row.begin(), row.end(), static_cast<std::uint8_t>(pk.ternary ? 1 : 64));
        }
        for (std::int64_t e = 0; e < k; ++e) {
          const std::int64_t pos = tile_pos(e, i);
          if (pk.ternary) {
            const auto q = static_cast<int>((pos % 128) / 32);
            tile[32 * (pos / 128) + pos % 32] =
                static_cast<std::int8_t>(tile[32 * (pos / 128) + pos % 32] | (row[e] << (2 * q)));
          } else {
            tile[pos] = static_cast<std::int8_t>(row[e] - 64);
          }
        }
      }
    }
  });
  std::vector<float>().swap(p.scales);
  return w;
}

void NeonAsr::linear(View out, std::int64_t out_stride, Weight w, View in, std::int64_t in_stride,
                     int rows, Epilogue epilogue, int taps) {
  const Prepared& p = prepared(w);
  const Packed& pk = packed_.at(static_cast<std::size_t>(w.id));
  if (pk.rows != 0) {
    float* o = nullptr;
    float* x = nullptr;
    check_linear(out, out_stride, w, in, in_stride, rows, taps, o, x);
    if (taps != 1) throw std::invalid_argument("asr: a quantized convolution");
    linear_quantized(o, out_stride, pk, x, in_stride, rows, epilogue);
    return;
  }
  if (taps == 1 && (w.cols % 4 == 0 || p.tensor->shape.empty())) {
    float* o = nullptr;
    float* x = nullptr;
    check_linear(out, out_stride, w, in, in_stride, rows, taps, o, x);
    linear_f32(o, out_stride, p, x, in_stride, rows, epilogue);
    return;
  }
  PortableAsr::linear(out, out_stride, w, in, in_stride, rows, epilogue, taps);
}

void NeonAsr::linear_f32(float* out, std::int64_t out_stride, const Prepared& p, const float* in,
                         std::int64_t in_stride, int rows, Epilogue epilogue) {
  const std::int64_t n = p.tensor->rows(), k = p.tensor->cols(), m = rows;
  if (m <= 0 || n <= 0) return;
  const std::int64_t in_tiles = (m + 3) / 4;
  split(in_tiles, 4, [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t b = b0; b < b1; ++b) {
      const float* xr[4];
      for (int i = 0; i < 4; ++i) xr[i] = in + std::min(4 * b + i, m - 1) * in_stride;
      for (std::int64_t a0 = 0; a0 < n; a0 += 4) {
        const float* wr[4];
        for (int r = 0; r < 4; ++r) wr[r] = p.values.data() + std::min(a0 + r, n - 1) * k;
        float32x4_t acc[4][4];
        for (auto& row : acc) {
          for (auto& v : row) v = vdupq_n_f32(0.0f);
        }
        for (std::int64_t e = 0; e < k; e += 4) {
          float32x4_t xv[4], wv[4];
          for (int i = 0; i < 4; ++i) xv[i] = vld1q_f32(xr[i] + e);
          for (int r = 0; r < 4; ++r) wv[r] = vld1q_f32(wr[r] + e);
          for (int r = 0; r < 4; ++r) {
            for (int i = 0; i < 4; ++i) acc[r][i] = vfmaq_f32(acc[r][i], wv[r], xv[i]);
          }
        }
        for (int r = 0; r < 4 && a0 + r < n; ++r) {
          const float bias = p.bias.empty() ? 0.0f : p.bias[static_cast<std::size_t>(a0 + r)];
          for (int i = 0; i < 4 && 4 * b + i < m; ++i) {
            const float v = bias + combine4(acc[r][i]);
            float& dst = out[(4 * b + i) * out_stride + a0 + r];
            dst = apply_epilogue(epilogue, v, dst);
          }
        }
      }
    }
  });
}

void NeonAsr::linear_quantized(float* out, std::int64_t out_stride, const Packed& w,
                               const float* in, std::int64_t in_stride, int rows,
                               Epilogue epilogue) {
  const std::int64_t m = rows, k = w.cols, group = w.group, groups = k / group;
  if (m <= 0) return;
  const int h = m == 1 ? 1 : kActRows;
  const std::int64_t act_tiles = (m + h - 1) / h;
  act_codes_.assign(static_cast<std::size_t>(h * k * act_tiles), 0);
  act_scales_.assign(static_cast<std::size_t>(h * act_tiles * groups), 1.0f);
  split(m, 1, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* x = in + r * in_stride;
      std::int8_t* tile = act_codes_.data() + (r / h) * h * k;
      const int i = static_cast<int>(r % h);
      for (std::int64_t g = 0; g < groups; ++g) {
        float mx = 0.0f;
        for (std::int64_t e = g * group; e < (g + 1) * group; ++e) {
          const float a = std::fabs(x[e]);
          if (!(a <= mx)) mx = a;  // a NaN makes the maximum NaN and it stays so
          if (std::isnan(mx)) break;
        }
        const float s = mx == 0.0f ? 1.0f : mx / 127.0f;
        act_scales_[static_cast<std::size_t>(r * groups + g)] = s;
        for (std::int64_t e = g * group; e < (g + 1) * group; ++e) {
          const float c = std::nearbyint(x[e] / s);
          const int code = std::isnan(c) ? 0 : static_cast<int>(std::clamp(c, -127.0f, 127.0f));
          tile[4 * h * (e / 4) + 4 * i + e % 4] = static_cast<std::int8_t>(code);
        }
      }
    }
  });

  const bool relu = epilogue == Epilogue::relu;
  auto store = [&](std::int64_t row, std::int64_t col, float sum) {
    const float v = w.bias[static_cast<std::size_t>(col)] + sum;
    float& dst = out[row * out_stride + col];
    // The plain maximum: a NaN stays NaN here.
    dst = relu ? (v < 0.0f ? 0.0f : v) : apply_epilogue(epilogue, v, dst);
  };

  split(w.tiles, 1, [&](std::int64_t a0, std::int64_t a1) {
    std::vector<std::int8_t> expanded(w.ternary ? static_cast<std::size_t>(kTileRows * k) : 0);
    for (std::int64_t a = a0; a < a1; ++a) {
      const std::int8_t* wt;
      if (w.ternary) {
        expand_ternary(w.codes.data() + a * 2 * k, k, expanded.data());
        wt = expanded.data();
      } else {
        wt = w.codes.data() + a * 8 * k;
      }
      const float* wscale = w.scales.data() + a * groups * kTileRows;
      for (std::int64_t b = 0; b < act_tiles; ++b) {
        const std::int8_t* at = act_codes_.data() + b * h * k;
        const float* ascale = act_scales_.data() + b * h * groups;
        if (h == 1) {
          float32x4_t sum[2] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
          for (std::int64_t g = 0; g < groups; ++g) {
            int32x4_t acc[2] = {vdupq_n_s32(0), vdupq_n_s32(0)};
            for (std::int64_t s = g * group / 4; s < (g + 1) * group / 4; ++s) {
              std::int32_t word;
              std::memcpy(&word, at + 4 * s, 4);
              const int8x16_t av = vreinterpretq_s8_s32(vdupq_n_s32(word));
              acc[0] = vdotq_s32(acc[0], vld1q_s8(wt + 32 * s), av);
              acc[1] = vdotq_s32(acc[1], vld1q_s8(wt + 32 * s + 16), av);
            }
            const float as = ascale[g];
            for (int q = 0; q < 2; ++q) {
              const float32x4_t c = vmulq_n_f32(vld1q_f32(wscale + g * 8 + 4 * q), as);
              sum[q] = vfmaq_f32(sum[q], c, vcvtq_f32_s32(acc[q]));
            }
          }
          float lanes[8];
          vst1q_f32(lanes, sum[0]);
          vst1q_f32(lanes + 4, sum[1]);
          for (int r = 0; r < kTileRows && a * kTileRows + r < w.rows; ++r) {
            store(0, a * kTileRows + r, lanes[r]);
          }
          continue;
        }
        float sums[kActRows][kTileRows];
        product_tile(wt, at, wscale, ascale, groups, group, sums);
        for (int i = 0; i < kActRows && b * h + i < m; ++i) {
          for (int r = 0; r < kTileRows && a * kTileRows + r < w.rows; ++r) {
            store(b * h + i, a * kTileRows + r, sums[i][r]);
          }
        }
      }
    }
  });
}

void NeonAsr::layer_norm(View out, View in, View gamma, View beta, int rows, int cols, float eps) {
  if (cols % 4 != 0) {
    PortableAsr::layer_norm(out, in, gamma, beta, rows, cols, eps);
    return;
  }
  const std::int64_t total = std::int64_t{std::max(rows, 0)} * std::max(cols, 0);
  float* o = ptr(out, total);
  const float* x = ptr(in, total);
  const float* g = ptr(gamma, std::max(cols, 0));
  const float* bt = ptr(beta, std::max(cols, 0));
  if (rows <= 0) return;
  const std::int64_t tiles = (rows + 7) / 8;
  const float32x4_t count = vdupq_n_f32(static_cast<float>(cols));
  split(tiles, 1, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      for (int half = 0; half < 2; ++half) {
        const std::int64_t first = 8 * t + 4 * half;
        if (first >= rows) break;
        const float* xr[4];
        for (int r = 0; r < 4; ++r) xr[r] = x + std::min<std::int64_t>(first + r, rows - 1) * cols;
        // Lane r carries row r; each row still adds its values one by one in order.
        float32x4_t sum = vdupq_n_f32(0.0f), col[4];
        for (int c = 0; c < cols; c += 4) {
          transpose4(vld1q_f32(xr[0] + c), vld1q_f32(xr[1] + c), vld1q_f32(xr[2] + c),
                     vld1q_f32(xr[3] + c), col);
          for (auto& v : col) sum = vaddq_f32(sum, v);
        }
        const float32x4_t mean = div4(sum, count);
        float32x4_t var = vdupq_n_f32(0.0f);
        for (int c = 0; c < cols; c += 4) {
          transpose4(vld1q_f32(xr[0] + c), vld1q_f32(xr[1] + c), vld1q_f32(xr[2] + c),
                     vld1q_f32(xr[3] + c), col);
          for (auto& v : col) {
            const float32x4_t d = vsubq_f32(v, mean);
            var = vaddq_f32(var, vmulq_f32(d, d));
          }
        }
        var = div4(var, count);
        const float32x4_t rstd = div4(vdupq_n_f32(1.0f), sqrt4(vaddq_f32(var, vdupq_n_f32(eps))));
        float means[4], rstds[4];
        vst1q_f32(means, mean);
        vst1q_f32(rstds, rstd);
        for (int r = 0; r < 4 && first + r < rows; ++r) {
          const float* xrow = x + (first + r) * cols;
          float* orow = o + (first + r) * cols;
          const float32x4_t mv = vdupq_n_f32(means[r]), rv = vdupq_n_f32(rstds[r]);
          for (int c = 0; c < cols; c += 4) {
            const float32x4_t centred = vmulq_f32(vsubq_f32(vld1q_f32(xrow + c), mv), rv);
            vst1q_f32(orow + c, vaddq_f32(vld1q_f32(bt + c), vmulq_f32(vld1q_f32(g + c), centred)));
          }
        }
      }
    }
  });
}

void NeonAsr::glu_depthwise(View out, View in, View weight, View bias, int frames, int channels,
                            int kernel) {
  if (channels % 16 != 0) {
    PortableAsr::glu_depthwise(out, in, weight, bias, frames, channels, kernel);
    return;
  }
  const std::int64_t ch = channels;
  float* o = ptr(out, std::int64_t{frames} * ch);
  const float* x = ptr(in, std::int64_t{frames} * 2 * ch);
  const float* w = ptr(weight, std::int64_t{kernel} * ch);
  const float* b = ptr(bias, ch);
  if (kernel % 2 == 0) throw std::invalid_argument("asr cpu: an even depthwise kernel");
  const int pad = kernel / 2;
  const float32x4_t one = vdupq_n_f32(1.0f);
  split(channels / 16, 1, [&](std::int64_t b0, std::int64_t b1) {
    std::vector<float> glu(static_cast<std::size_t>(frames) * 16);
    for (std::int64_t blk = b0; blk < b1; ++blk) {
      const std::int64_t c0 = blk * 16;
      for (int t = 0; t < frames; ++t) {
        for (int q = 0; q < 4; ++q) {
          const float32x4_t a = vld1q_f32(x + t * 2 * ch + c0 + 4 * q);
          const float32x4_t gate = vld1q_f32(x + t * 2 * ch + ch + c0 + 4 * q);
          vst1q_f32(glu.data() + t * 16 + 4 * q, div4(a, vaddq_f32(exp4(neg_clamped4(gate)), one)));
        }
      }
      for (int t = 0; t < frames; ++t) {
        const int lo = std::max(0, t - pad), hi = std::min(frames - 1, t + pad);
        for (int q = 0; q < 4; ++q) {
          float32x4_t u = vld1q_f32(b + c0 + 4 * q);
          for (int l = lo; l <= hi; ++l) {
            u = vaddq_f32(u, vmulq_f32(vld1q_f32(w + (l - t + pad) * ch + c0 + 4 * q),
                                       vld1q_f32(glu.data() + l * 16 + 4 * q)));
          }
          vst1q_f32(o + t * ch + c0 + 4 * q, div4(u, vaddq_f32(exp4(neg_clamped4(u)), one)));
        }
      }
    }
  });
}

void NeonAsr::rel_attention(View out, View qkv, View pos, View bias_u, View bias_v, int frames,
                            int heads, int head_width) {
  if (head_width % 16 != 0) {
    PortableAsr::rel_attention(out, qkv, pos, bias_u, bias_v, frames, heads, head_width);
    return;
  }
  const std::int64_t tc = std::max(frames, 0), dh = head_width;
  const std::int64_t d = std::int64_t{std::max(heads, 0)} * dh;
  float* o = ptr(out, tc * d);
  const float* x = ptr(qkv, tc * 3 * d);
  const float* p = ptr(pos, tc > 0 ? (2 * tc - 1) * d : 0);
  const float* bu = ptr(bias_u, d);
  const float* bv = ptr(bias_v, d);
  if (tc == 0 || heads <= 0) return;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_width));
  const std::int64_t blocks = (tc + 15) / 16;
  split(heads * blocks, 1, [&](std::int64_t u0, std::int64_t u1) {
    std::vector<float> qu(static_cast<std::size_t>(16 * dh)), qv(static_cast<std::size_t>(16 * dh));
    std::vector<float> score(static_cast<std::size_t>(16 * tc));
    for (std::int64_t unit = u0; unit < u1; ++unit) {
      const std::int64_t h = unit / blocks, t0 = (unit % blocks) * 16;
      const std::int64_t nq = std::min<std::int64_t>(16, tc - t0);
      for (std::int64_t q = 0; q < 16; ++q) {
        const float* qr = x + std::min(t0 + q, tc - 1) * 3 * d + h * dh;
        for (std::int64_t e = 0; e < dh; e += 4) {
          const float32x4_t qq = vld1q_f32(qr + e);
          vst1q_f32(qu.data() + q * dh + e, vaddq_f32(qq, vld1q_f32(bu + h * dh + e)));
          vst1q_f32(qv.data() + q * dh + e, vaddq_f32(qq, vld1q_f32(bv + h * dh + e)));
        }
      }
      for (std::int64_t qa = 0; qa < 16; qa += 4) {
        if (qa >= nq) break;
        for (std::int64_t j0 = 0; j0 < tc; j0 += 4) {
          // Query t and key j read position row tc - 1 - t + j, so a 4 x 4 tile reads only the
          // seven diagonals kj - qi = -3 .. 3. Rows of queries or keys beyond the ends are
          // clamped into the table; their results are dropped.
          const float* key[4];
          const float* diag[7];
          for (int kj = 0; kj < 4; ++kj)
            key[kj] = x + std::min(j0 + kj, tc - 1) * 3 * d + d + h * dh;
          for (int dg = 0; dg < 7; ++dg) {
            const std::int64_t row =
                std::clamp<std::int64_t>(tc - 1 - (t0 + qa) + j0 + dg - 3, 0, 2 * tc - 2);
            diag[dg] = p + row * d + h * dh;
          }
          float32x4_t content[4][4], position[4][4];
          for (int qi = 0; qi < 4; ++qi) {
            for (int kj = 0; kj < 4; ++kj) content[qi][kj] = position[qi][kj] = vdupq_n_f32(0.0f);
          }
          for (std::int64_t e = 0; e < dh; e += 4) {
            float32x4_t kv[4], pv[7];
            for (int kj = 0; kj < 4; ++kj) kv[kj] = vld1q_f32(key[kj] + e);
            for (int dg = 0; dg < 7; ++dg) pv[dg] = vld1q_f32(diag[dg] + e);
            for (int qi = 0; qi < 4; ++qi) {
              const float32x4_t quv = vld1q_f32(qu.data() + (qa + qi) * dh + e);
              const float32x4_t qvv = vld1q_f32(qv.data() + (qa + qi) * dh + e);
              for (int kj = 0; kj < 4; ++kj) {
                content[qi][kj] = vfmaq_f32(content[qi][kj], quv, kv[kj]);
                position[qi][kj] = vfmaq_f32(position[qi][kj], qvv, pv[kj - qi + 3]);
              }
            }
          }
          for (int qi = 0; qi < 4 && qa + qi < nq; ++qi) {
            for (int kj = 0; kj < 4 && j0 + kj < tc; ++kj) {
              score[static_cast<std::size_t>((qa + qi) * tc + j0 + kj)] =
                  combine4(content[qi][kj]) + combine4(position[qi][kj]);
            }
          }
        }
      }
      for (std::int64_t q = 0; q < nq; ++q) {
        float* s = score.data() + q * tc;
        float m = -std::numeric_limits<float>::infinity();
        for (std::int64_t j = 0; j < tc; ++j) {
          s[j] = scale * s[j];
          m = max_num(m, s[j]);
        }
        const float32x4_t mv = vdupq_n_f32(m);
        std::int64_t j = 0;
        for (; j + 4 <= tc; j += 4)
          vst1q_f32(s + j, exp4(clamp_exp_arg4(vsubq_f32(vld1q_f32(s + j), mv))));
        for (; j < tc; ++j) s[j] = backend_exp(clamp_exp_arg(s[j] - m));
        float sum = 0.0f;
        for (j = 0; j < tc; ++j) sum = sum + s[j];
        const float32x4_t sv = vdupq_n_f32(sum);
        for (j = 0; j + 4 <= tc; j += 4) vst1q_f32(s + j, div4(vld1q_f32(s + j), sv));
        for (; j < tc; ++j) s[j] = s[j] / sum;
      }
      // The weighted sums of the values, four queries at a time so that each value row is
      // loaded once for all four; per output the keys are still added in increasing order.
      const float* values = x + 2 * d + h * dh;
      for (std::int64_t q0 = 0; q0 < nq; q0 += 4) {
        const float* w[4];
        for (int qi = 0; qi < 4; ++qi) w[qi] = score.data() + std::min(q0 + qi, nq - 1) * tc;
        for (std::int64_t e = 0; e < dh; e += 4) {
          float32x4_t acc[4];
          for (auto& v : acc) v = vdupq_n_f32(0.0f);
          for (std::int64_t jj = 0; jj < tc; ++jj) {
            const float32x4_t v = vld1q_f32(values + jj * 3 * d + e);
            for (int qi = 0; qi < 4; ++qi)
              acc[qi] = vaddq_f32(acc[qi], vmulq_f32(vdupq_n_f32(w[qi][jj]), v));
          }
          for (int qi = 0; qi < 4 && q0 + qi < nq; ++qi)
            vst1q_f32(o + (t0 + q0 + qi) * d + h * dh + e, acc[qi]);
        }
      }
    }
  });
}

}  // namespace vorn::backends::cpu

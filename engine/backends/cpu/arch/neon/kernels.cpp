#include "engine/backends/cpu/arch/neon/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/backends/cpu/arch/neon/simd.hpp"

#if defined(__x86_64__)
#include "engine/backends/cpu/arch/neon/x86/integer.hpp"
#define VORN_X86_INTEGER 1
#endif

namespace vorn::backends::cpu::neon {
namespace {

// ---- activations -----------------------------------------------------------------------------

// 1 / scale, kept finite: a block whose largest magnitude lies below 127 / FLT_MAX would
// otherwise get an infinite inverse and turn its zeros into NaN before the int8 conversion.
// FLT_MAX still maps every element of such a block into -127 .. 127.
float inverse(float scale) {
  const float inv = 1.0F / scale;
  return inv > FLT_MAX ? FLT_MAX : inv;
}

// Largest magnitude of 128 floats, and whether all of them are finite.
float block_peak(const float* x, bool& finite) {
  float32x4_t peak = vdupq_n_f32(0.0F);
  uint32x4_t ok = vdupq_n_u32(~0U);
  const float32x4_t limit = vdupq_n_f32(FLT_MAX);
  for (int i = 0; i < kBlock; i += 4) {
    const float32x4_t a = vabsq_f32(vld1q_f32(x + i));
    peak = vmaxq_f32(peak, a);
    ok = vandq_u32(ok, vcleq_f32(a, limit));  // false for NaN and for infinities
  }
  finite = vminvq_u32(ok) != 0;
  return vmaxvq_f32(peak);
}

// Stores the 8 natural-order vectors of a block in the weights' order.
void place(const int8x16_t* n, BlockOrder order, std::int8_t* dst) {
  switch (order) {
    case BlockOrder::Plain:
      for (int v = 0; v < 8; ++v) vst1q_s8(dst + 16 * v, n[v]);
      return;
    case BlockOrder::EvenOdd:
      for (int run = 0; run < 4; ++run) {
        vst1q_s8(dst + 32 * run, vuzp1q_s8(n[2 * run], n[2 * run + 1]));
        vst1q_s8(dst + 32 * run + 16, vuzp2q_s8(n[2 * run], n[2 * run + 1]));
      }
      return;
    case BlockOrder::FourWay:
      for (int run = 0; run < 2; ++run) {
        const int8x16_t* q = n + 4 * run;
        const int8x16_t e01 = vuzp1q_s8(q[0], q[1]), e23 = vuzp1q_s8(q[2], q[3]);
        const int8x16_t o01 = vuzp2q_s8(q[0], q[1]), o23 = vuzp2q_s8(q[2], q[3]);
        std::int8_t* d = dst + 64 * run;
        vst1q_s8(d, vuzp1q_s8(e01, e23));       // k mod 4 = 0
        vst1q_s8(d + 16, vuzp1q_s8(o01, o23));  // 1
        vst1q_s8(d + 32, vuzp2q_s8(e01, e23));  // 2
        vst1q_s8(d + 48, vuzp2q_s8(o01, o23));  // 3
      }
      return;
  }
}

// Rounds x * inv to the nearest integer (ties to even) into dst in the block order, returns
// the codes' sum, and writes x - q * scale (fused) to residual when it is given, with its largest
// magnitude (from 0) in residual_peak when that is given too.
std::int32_t quantize_block(const float* x, float scale, float inv, BlockOrder order,
                            std::int8_t* dst, float* residual, float* residual_peak) {
  int8x16_t n[8];
  int32x4_t total = vdupq_n_s32(0);
  float32x4_t peak = vdupq_n_f32(0.0F);
  const float32x4_t vscale = vdupq_n_f32(scale);
  for (int v = 0; v < 8; ++v) {
    int32x4_t q[4];
    for (int i = 0; i < 4; ++i) {
      const float* p = x + 16 * v + 4 * i;
      const float32x4_t xv = vld1q_f32(p);
      q[i] = vcvtq_s32_f32(vrndnq_f32(vmulq_n_f32(xv, inv)));
      total = vaddq_s32(total, q[i]);
      if (residual != nullptr) {
        const float32x4_t r = vfmaq_f32(xv, vnegq_f32(vcvtq_f32_s32(q[i])), vscale);
        vst1q_f32(residual + 16 * v + 4 * i, r);
        peak = vmaxq_f32(peak, vabsq_f32(r));
      }
    }
    const int16x8_t lo = vcombine_s16(vmovn_s32(q[0]), vmovn_s32(q[1]));
    const int16x8_t hi = vcombine_s16(vmovn_s32(q[2]), vmovn_s32(q[3]));
    n[v] = vcombine_s8(vmovn_s16(lo), vmovn_s16(hi));
  }
  place(n, order, dst);
  if (residual != nullptr && residual_peak != nullptr) *residual_peak = vmaxvq_f32(peak);
  return vaddvq_s32(total);
}

// ---- weights ---------------------------------------------------------------------------------

float bf16(const std::uint16_t* scales, std::int64_t index) {
  std::uint16_t bits = 0;
  std::memcpy(&bits, reinterpret_cast<const unsigned char*>(scales) + 2 * index, 2);
  const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
  float value = 0.0F;
  std::memcpy(&value, &wide, sizeof value);
  return value;
}

// One encoding's way of turning stored bytes into signed byte vectors that meet 16 consecutive
// activation bytes of its block order: a block is `kRuns` loads of `kBytes` bytes, each giving
// `kVectors` vectors.
template <Encoding E>
struct Unpack;

template <>
struct Unpack<Encoding::Int8> {
  static constexpr int kRuns = 8, kBytes = 16, kVectors = 1, kBlockBytes = 128;
  static void load(const std::uint8_t* p, int8x16_t* v) { v[0] = vreinterpretq_s8_u8(vld1q_u8(p)); }
};

template <>
struct Unpack<Encoding::Int4> {
  static constexpr int kRuns = 4, kBytes = 16, kVectors = 2, kBlockBytes = 64;
  static void load(const std::uint8_t* p, int8x16_t* v) {
    const uint8x16_t b = vld1q_u8(p);
    v[0] = vreinterpretq_s8_u8(vandq_u8(b, vdupq_n_u8(0x0F)));  // even elements
    v[1] = vreinterpretq_s8_u8(vshrq_n_u8(b, 4));               // odd elements
  }
};

template <>
struct Unpack<Encoding::Int6> {
  static constexpr int kRuns = 2, kBytes = 48, kVectors = 4, kBlockBytes = 96;
  static void load(const std::uint8_t* p, int8x16_t* v) {
    const uint8x16x3_t b = vld3q_u8(p);  // bytes 3i, 3i + 1, 3i + 2
    const uint8x16_t b0 = b.val[0], b1 = b.val[1], b2 = b.val[2];
    v[0] = vreinterpretq_s8_u8(vandq_u8(b0, vdupq_n_u8(0x3F)));
    v[1] = vreinterpretq_s8_u8(
        vorrq_u8(vshrq_n_u8(b0, 6), vshlq_n_u8(vandq_u8(b1, vdupq_n_u8(0x0F)), 2)));
    v[2] = vreinterpretq_s8_u8(
        vorrq_u8(vshrq_n_u8(b1, 4), vshlq_n_u8(vandq_u8(b2, vdupq_n_u8(0x03)), 4)));
    v[3] = vreinterpretq_s8_u8(vshrq_n_u8(b2, 2));
  }
};

// Lane c of the result is the total of acc[c]; lanes past C are 0.
template <int C>
int32x4_t reduce(const int32x4_t* acc) {
  const int32x4_t zero = vdupq_n_s32(0);
  const int32x4_t p01 = vpaddq_s32(acc[0], C > 1 ? acc[1 < C ? 1 : 0] : zero);
  const int32x4_t p23 =
      vpaddq_s32(C > 2 ? acc[2 < C ? 2 : 0] : zero, C > 3 ? acc[3 < C ? 3 : 0] : zero);
  return vpaddq_s32(p01, p23);
}

// R weight rows from r against the C quantized rows from a (a multiple of 4).
template <Encoding E, int R, int C>
void tile(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t a,
          std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r) {
  using U = Unpack<E>;
  const std::int64_t k = blocks * kBlock;
  const std::uint8_t* rows[R];
  for (int i = 0; i < R; ++i) rows[i] = w.codes + (r + i) * w.row_bytes;
  const std::int8_t* acts[C];
  for (int c = 0; c < C; ++c) acts[c] = in.codes + (a + c) * k;
  float32x4_t result[R];
  for (int i = 0; i < R; ++i) result[i] = vdupq_n_f32(0.0F);

  for (std::int64_t j = 0; j < blocks; ++j) {
    int32x4_t acc[R][C];
    for (int i = 0; i < R; ++i) {
      for (int c = 0; c < C; ++c) acc[i][c] = vdupq_n_s32(0);
    }
    for (int run = 0; run < U::kRuns; ++run) {
      int8x16_t wv[R][U::kVectors];
      for (int i = 0; i < R; ++i) U::load(rows[i] + j * U::kBlockBytes + run * U::kBytes, wv[i]);
      for (int v = 0; v < U::kVectors; ++v) {
        const std::int64_t at = j * kBlock + 16 * (run * U::kVectors + v);
        for (int c = 0; c < C; ++c) {
          const int8x16_t av = vld1q_s8(acts[c] + at);
          for (int i = 0; i < R; ++i) acc[i][c] = vdotq_s32(acc[i][c], wv[i][v], av);
        }
      }
    }
    const float32x4_t act_scales = vld1q_f32(in.scales + j * in.f + a);
    const int32x4_t sums = vld1q_s32(in.sums + j * in.f + a);
    for (int i = 0; i < R; ++i) {
      int32x4_t d = reduce<C>(acc[i]);
      if constexpr (E != Encoding::Int8) d = vmlaq_n_s32(d, sums, w.lo);
      const float32x4_t pair = vmulq_n_f32(act_scales, bf16(w.scales, (r + i) * blocks + j));
      result[i] = vfmaq_f32(result[i], vcvtq_f32_s32(d), pair);
    }
  }

  for (int i = 0; i < R; ++i) {
    float lanes[4];
    vst1q_f32(lanes, result[i]);
    for (int c = 0; c < C; ++c) {
      const std::int64_t t = (a + c) / levels;
      float* o = out + t * out_stride + r + i;
      if ((a + c) % levels == 0) {
        *o = lanes[c];
      } else {
        *o += lanes[c];
      }
    }
  }
}

template <Encoding E, int R>
void tile_group(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t a,
                std::int64_t width, std::int32_t levels, float* out, std::int64_t out_stride,
                std::int64_t r) {
  switch (width) {
    case 1:
      tile<E, R, 1>(w, blocks, in, a, levels, out, out_stride, r);
      return;
    case 2:
      tile<E, R, 2>(w, blocks, in, a, levels, out, out_stride, r);
      return;
    case 3:
      tile<E, R, 3>(w, blocks, in, a, levels, out, out_stride, r);
      return;
    default:
      tile<E, R, 4>(w, blocks, in, a, levels, out, out_stride, r);
      return;
  }
}

template <Encoding E>
void multiply(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t e,
              std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r0,
              std::int64_t r1) {
  for (std::int64_t r = r0; r < r1;) {
    const bool four = r1 - r >= 4;
    for (std::int64_t a = 0; a < e; a += 4) {
      const std::int64_t width = e - a < 4 ? e - a : 4;
      if (four) {
        tile_group<E, 4>(w, blocks, in, a, width, levels, out, out_stride, r);
      } else {
        tile_group<E, 1>(w, blocks, in, a, width, levels, out, out_stride, r);
      }
    }
    r += four ? 4 : 1;
  }
}

// Rows r0 .. r1 - 1 of lane tile `tile` (see Weights::lane_rows) against the C quantized rows
// from a: a 16-byte load holds the same four bytes of four rows, a row to each 32-bit lane, so
// each dot product meets one group of four activation bytes in every lane and sums into its rows'
// lanes. The same exact integer sums and float steps per row as `tile`.
template <int C>
void lane_tile(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t a,
               std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t tile,
               std::int64_t r0, std::int64_t r1) {
  constexpr std::int64_t kTileBlockBytes = kLaneRows * kBlock / 2;
  const std::int64_t k = blocks * kBlock;
  const std::uint8_t* codes = w.lane_codes + tile * blocks * kTileBlockBytes;
  const std::uint16_t* scales = w.lane_scales + tile * blocks * kLaneRows;
  float32x4_t result[C][4];
  for (int c = 0; c < C; ++c) {
    for (int v = 0; v < 4; ++v) result[c][v] = vdupq_n_f32(0.0F);
  }
  for (std::int64_t j = 0; j < blocks; ++j) {
    const std::uint8_t* block = codes + j * kTileBlockBytes;
    int32x4_t acc[C][4];
    for (int c = 0; c < C; ++c) {
      for (int v = 0; v < 4; ++v) acc[c][v] = vdupq_n_s32(0);
    }
    for (int q = 0; q < 16; ++q) {
      // Bytes 4q .. 4q + 3 of a row hold elements 8q .. 8q + 7: in the block's even-odd order the
      // even ones are four bytes of run q / 4, the odd ones the four 16 bytes after them.
      std::int32_t even_acts[C], odd_acts[C];
      for (int c = 0; c < C; ++c) {
        const std::int8_t* at = in.codes + (a + c) * k + j * kBlock + 32 * (q / 4) + 4 * (q % 4);
        std::memcpy(&even_acts[c], at, 4);
        std::memcpy(&odd_acts[c], at + 16, 4);
      }
      for (int v = 0; v < 4; ++v) {
        const uint8x16_t b = vld1q_u8(block + 64 * q + 16 * v);
        const int8x16_t even = vreinterpretq_s8_u8(vandq_u8(b, vdupq_n_u8(0x0F)));
        const int8x16_t odd = vreinterpretq_s8_u8(vshrq_n_u8(b, 4));
        for (int c = 0; c < C; ++c) {
          acc[c][v] = vdotq_s32(acc[c][v], even, vreinterpretq_s8_s32(vdupq_n_s32(even_acts[c])));
          acc[c][v] = vdotq_s32(acc[c][v], odd, vreinterpretq_s8_s32(vdupq_n_s32(odd_acts[c])));
        }
      }
    }
    for (int v = 0; v < 4; ++v) {
      const float32x4_t row_scales = vreinterpretq_f32_u32(
          vshlq_n_u32(vmovl_u16(vld1_u16(scales + j * kLaneRows + 4 * v)), 16));
      for (int c = 0; c < C; ++c) {
        const int32x4_t d = vaddq_s32(acc[c][v], vdupq_n_s32(w.lo * in.sums[j * in.f + a + c]));
        const float32x4_t pair = vmulq_n_f32(row_scales, in.scales[j * in.f + a + c]);
        result[c][v] = vfmaq_f32(result[c][v], vcvtq_f32_s32(d), pair);
      }
    }
  }
  for (int c = 0; c < C; ++c) {
    float lanes[kLaneRows];
    for (int v = 0; v < 4; ++v) vst1q_f32(lanes + 4 * v, result[c][v]);
    for (std::int64_t i = 0; i < kLaneRows; ++i) {
      const std::int64_t row = tile * kLaneRows + i;
      if (row < r0 || row >= r1) continue;
      float* o = out + ((a + c) / levels) * out_stride + row;
      if ((a + c) % levels == 0) {
        *o = lanes[i];
      } else {
        *o += lanes[i];
      }
    }
  }
}

// Rows r0 .. r1 - 1, all below w.lane_rows, from their lane tiles.
void multiply_lanes(const Weights& w, std::int64_t blocks, const Activations& in, std::int64_t e,
                    std::int32_t levels, float* out, std::int64_t out_stride, std::int64_t r0,
                    std::int64_t r1) {
  for (std::int64_t tile = r0 / kLaneRows; tile * kLaneRows < r1; ++tile) {
    for (std::int64_t a = 0; a < e; a += 2) {
      if (e - a >= 2) {
        lane_tile<2>(w, blocks, in, a, levels, out, out_stride, tile, r0, r1);
      } else {
        lane_tile<1>(w, blocks, in, a, levels, out, out_stride, tile, r0, r1);
      }
    }
  }
}

// The steps of the quantization in one form: the block's peak, and the rounding of a block (which
// also gives its residual's peak when it writes a residual).
struct QuantizeSteps {
  float (*peak)(const float* x, bool& finite);
  std::int32_t (*quantize)(const float* x, float scale, float inv, BlockOrder order,
                           std::int8_t* dst, float* residual, float* residual_peak);
};

// On x86 the native steps give the same bits as the emulated NEON ones, much faster.
QuantizeSteps quantize_steps() {
#if VORN_X86_INTEGER
  switch (active_form()) {
    case IntegerForm::Vnni:
      return {x86::block_peak_avx512, x86::quantize_block_avx512};
    case IntegerForm::Avx2:
      return {x86::block_peak_avx2, x86::quantize_block_avx2};
    case IntegerForm::Neon:
      break;
  }
#endif
  return {block_peak, quantize_block};
}

}  // namespace

void quantize_activations(const float* input, std::int64_t stride, std::int64_t k,
                          std::int32_t levels, BlockOrder order, const Activations& out,
                          std::int64_t t0, std::int64_t t1) {
  quantize_activation_blocks(input, stride, k, levels, order, out, t0, t1, 0, k / kBlock);
}

void quantize_activation_blocks(const float* input, std::int64_t stride, std::int64_t k,
                                std::int32_t levels, BlockOrder order, const Activations& out,
                                std::int64_t t0, std::int64_t t1, std::int64_t first,
                                std::int64_t end) {
  if (k < kBlock) return;
  const std::int64_t blocks = std::min(end, k / kBlock);
  const QuantizeSteps steps = quantize_steps();
  // Blocks are taken a few at a time, each step over all of them before the next, so that the
  // chains of one block (peak, scale, rounding, residual peak, second rounding) overlap those of
  // its neighbours. Every block's arithmetic is the same as one at a time.
  constexpr std::int64_t kChunk = 8;
  alignas(64) float residual[kChunk][kBlock];
  float peaks[kChunk], residual_peaks[kChunk];
  bool finite[kChunk];
  for (std::int64_t t = t0; t < t1; ++t) {
    const float* x = input + t * stride;
    const std::int64_t a = t * levels;
    for (std::int64_t j0 = first; j0 < blocks; j0 += kChunk) {
      const std::int64_t n = blocks - j0 < kChunk ? blocks - j0 : kChunk;
      for (std::int64_t i = 0; i < n; ++i) {
        finite[i] = true;
        peaks[i] = steps.peak(x + (j0 + i) * kBlock, finite[i]);
      }
      for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t j = j0 + i;
        if (!finite[i]) {
          for (std::int32_t l = 0; l < levels; ++l) {
            out.scales[j * out.f + a + l] = std::numeric_limits<float>::quiet_NaN();
            out.sums[j * out.f + a + l] = 0;
            std::memset(out.codes + (a + l) * k + j * kBlock, 0, kBlock);
          }
          continue;
        }
        const float m = peaks[i];
        const float scale = m > 0.0F ? m / 127.0F : m;
        const float inv = m > 0.0F ? inverse(scale) : 1.0F;
        out.scales[j * out.f + a] = scale;
        residual_peaks[i] = 0.0F;  // a finite block leaves a finite residual
        out.sums[j * out.f + a] =
            steps.quantize(x + j * kBlock, scale, inv, order, out.codes + a * k + j * kBlock,
                           levels == 2 ? residual[i] : nullptr, &residual_peaks[i]);
      }
      if (levels != 2) continue;
      for (std::int64_t i = 0; i < n; ++i) {
        if (!finite[i]) continue;
        const std::int64_t j = j0 + i;
        const float m2 = residual_peaks[i];
        const float scale2 = m2 > 0.0F ? m2 / 127.0F : 0.0F;
        const float inv2 = m2 > 0.0F ? inverse(scale2) : 1.0F;
        out.scales[j * out.f + a + 1] = scale2;
        out.sums[j * out.f + a + 1] =
            steps.quantize(residual[i], scale2, inv2, order, out.codes + (a + 1) * k + j * kBlock,
                           nullptr, nullptr);
      }
    }
  }
}

namespace {

bool supported(IntegerForm form) {
  switch (form) {
    case IntegerForm::Neon:
      return true;
#if VORN_X86_INTEGER
    case IntegerForm::Avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
    case IntegerForm::Vnni:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

IntegerForm chosen_at_start() {
  IntegerForm cap = IntegerForm::Vnni;
  if (const char* forced = std::getenv("VORN_CPU_KERNELS"); forced != nullptr && *forced != '\0') {
    const std::string name = forced;
    if (name == "generic") {
      cap = IntegerForm::Neon;
    } else if (name == "avx2") {
      cap = IntegerForm::Avx2;
    } else if (name != "avx512") {
      throw std::invalid_argument("cpu-neon: unknown kernel set " + name +
                                  " (generic, avx2, avx512)");
    }
  }
  for (int f = static_cast<int>(cap); f > 0; --f) {
    if (supported(static_cast<IntegerForm>(f))) return static_cast<IntegerForm>(f);
  }
  return IntegerForm::Neon;
}

std::atomic<int> active{-1};

}  // namespace

bool form_available(IntegerForm form) {
  return supported(form);
}

void force_form(IntegerForm form) {
  if (!supported(form)) {
    throw std::invalid_argument(std::string("cpu-neon: ") + form_name(form) +
                                " products are not available on this processor");
  }
  active.store(static_cast<int>(form), std::memory_order_release);
}

IntegerForm active_form() {
  int f = active.load(std::memory_order_acquire);
  if (f < 0) {
    f = static_cast<int>(chosen_at_start());
    active.store(f, std::memory_order_release);
  }
  return static_cast<IntegerForm>(f);
}

void set_lean_tiles(bool on) {
#if VORN_X86_INTEGER
  x86::set_lean_tiles_vnni(on);
#else
  (void)on;
#endif
}

bool reads_lanes(const Weights& w) {
  return w.encoding == Encoding::Int4 && w.lane_codes != nullptr && w.lane_rows > 0;
}

void set_fetch_runs(int runs) {
#if VORN_X86_INTEGER
  x86::set_fetch_runs_vnni(runs);
#else
  (void)runs;
#endif
}

void set_lane_fetch_tiles(int tiles) {
#if VORN_X86_INTEGER
  x86::set_lane_fetch_tiles_vnni(tiles);
#else
  (void)tiles;
#endif
}

void set_lane_pairs(bool on) {
#if VORN_X86_INTEGER
  x86::set_lane_pairs_vnni(on);
#else
  (void)on;
#endif
}

void set_lane_pair_steps(int steps) {
#if VORN_X86_INTEGER
  x86::set_lane_pair_steps_vnni(steps);
#else
  (void)steps;
#endif
}

void set_lane_pair_halves(int halves) {
#if VORN_X86_INTEGER
  x86::set_lane_pair_halves_vnni(halves);
#else
  (void)halves;
#endif
}

const char* form_name(IntegerForm form) {
  switch (form) {
    case IntegerForm::Avx2:
      return "avx2";
    case IntegerForm::Vnni:
      return "avx512-vnni";
    default:
      return "neon";
  }
}

namespace {

// multiply_packed over rows in row order (none of them below w.lane_rows when w has lanes).
void multiply_rows(const Weights& weights, std::int64_t blocks, const Activations& in,
                   std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                   std::int64_t r0, std::int64_t r1, std::int64_t fetch_to) {
#if !VORN_X86_INTEGER
  (void)fetch_to;  // the NEON tiles leave fetching to the hardware
#endif
#if VORN_X86_INTEGER
  switch (active_form()) {
    case IntegerForm::Vnni:
      x86::multiply_packed_vnni(weights, blocks, in, e, levels, out, out_stride, r0, r1, fetch_to);
      return;
    case IntegerForm::Avx2:
      x86::multiply_packed_avx2(weights, blocks, in, e, levels, out, out_stride, r0, r1, fetch_to);
      return;
    case IntegerForm::Neon:
      break;
  }
#endif
  switch (weights.encoding) {
    case Encoding::Int4:
      multiply<Encoding::Int4>(weights, blocks, in, e, levels, out, out_stride, r0, r1);
      return;
    case Encoding::Int6:
      multiply<Encoding::Int6>(weights, blocks, in, e, levels, out, out_stride, r0, r1);
      return;
    case Encoding::Int8:
      multiply<Encoding::Int8>(weights, blocks, in, e, levels, out, out_stride, r0, r1);
      return;
  }
}

}  // namespace

void multiply_packed(const Weights& weights, std::int64_t blocks, const Activations& in,
                     std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                     std::int64_t r0, std::int64_t r1, std::int64_t fetch_to) {
  if (!reads_lanes(weights) || r0 >= weights.lane_rows || r0 >= r1) {
    multiply_rows(weights, blocks, in, e, levels, out, out_stride, r0, r1, fetch_to);
    return;
  }
  // The rows of whole tiles from their lane tiles, the rows after them in row order.
  const std::int64_t laid = std::min(r1, weights.lane_rows);
#if VORN_X86_INTEGER
  switch (active_form()) {
    case IntegerForm::Vnni:
      x86::multiply_lanes_vnni(weights, blocks, in, e, levels, out, out_stride, r0, laid,
                               std::min(std::max(fetch_to, laid), weights.lane_rows));
      break;
    case IntegerForm::Avx2:
      x86::multiply_lanes_avx2(weights, blocks, in, e, levels, out, out_stride, r0, laid,
                               std::min(std::max(fetch_to, laid), weights.lane_rows));
      break;
    case IntegerForm::Neon:
      multiply_lanes(weights, blocks, in, e, levels, out, out_stride, r0, laid);
      break;
  }
#else
  multiply_lanes(weights, blocks, in, e, levels, out, out_stride, r0, laid);
#endif
  if (laid < r1) {
    Weights rows = weights;
    rows.lane_codes = nullptr;
    rows.lane_scales = nullptr;
    rows.lane_rows = 0;
    multiply_rows(rows, blocks, in, e, levels, out, out_stride, laid, r1, fetch_to);
  }
}

}  // namespace vorn::backends::cpu::neon

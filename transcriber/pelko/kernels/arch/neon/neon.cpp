#include "transcriber/pelko/kernels/arch/neon/neon.hpp"

#include <cstring>

#include "common/neon/intrinsics.hpp"
#include "transcriber/pelko/kernels/fatal.hpp"

namespace vorn::kernels::arch {
namespace {

// One group of 32 weight codes as two registers: values 0-15 and values 16-31. The codes are
// never negative, so they read the same as signed bytes.
struct Group {
  int8x16_t low;
  int8x16_t high;
};

inline Group weight_group(quant::QuantFormat f, const std::uint8_t* bytes) {
  switch (f) {
    case quant::QuantFormat::Q7b32:
      return {vreinterpretq_s8_u8(vld1q_u8(bytes)), vreinterpretq_s8_u8(vld1q_u8(bytes + 16))};
    case quant::QuantFormat::Q4b32: {
      const uint8x16_t v = vld1q_u8(bytes);
      return {vreinterpretq_s8_u8(vandq_u8(v, vdupq_n_u8(0x0F))),
              vreinterpretq_s8_u8(vshrq_n_u8(v, 4))};
    }
    case quant::QuantFormat::T2b128: {
      // Value k is the two bits at 2 * (k div 8) of byte k mod 8.
      const uint8x8_t v = vld1_u8(bytes);
      const uint8x8_t three = vdup_n_u8(3);
      const uint8x8_t q0 = vand_u8(v, three);
      const uint8x8_t q1 = vand_u8(vshr_n_u8(v, 2), three);
      const uint8x8_t q2 = vand_u8(vshr_n_u8(v, 4), three);
      const uint8x8_t q3 = vshr_n_u8(v, 6);
      return {vreinterpretq_s8_u8(vcombine_u8(q0, q1)), vreinterpretq_s8_u8(vcombine_u8(q2, q3))};
    }
  }
  return {vdupq_n_s8(0), vdupq_n_s8(0)};
}

// (lane0 + lane1) + (lane2 + lane3)
inline float lane_sum(float32x4_t v) {
  return (vgetq_lane_f32(v, 0) + vgetq_lane_f32(v, 1)) +
         (vgetq_lane_f32(v, 2) + vgetq_lane_f32(v, 3));
}

template <int H>
void tile_rows(const TileArgs& a, Tile& out) {
  const std::uint64_t block = quant::block_of(a.format);
  const std::uint64_t groups = block / 32;
  const std::uint64_t group_bytes = quant::group_bytes_of(a.format);
  float32x4_t acc[H][2];
  for (int r = 0; r < H; ++r) acc[r][0] = acc[r][1] = vdupq_n_f32(0.0f);
  for (std::uint64_t b = 0; b < a.blocks; ++b) {
    int32x4_t lanes[H][2];
    for (int r = 0; r < H; ++r) {
      const int32x4_t start = vsetq_lane_s32(a.corrections[r * a.blocks + b], vdupq_n_s32(0), 0);
      lanes[r][0] = lanes[r][1] = start;
    }
    for (std::uint64_t g = 0; g < groups; ++g) {
      const std::uint64_t at = (b * groups + g) * group_bytes;
      const Group w0 = weight_group(a.format, a.weight_codes[0] + at);
      const Group w1 = weight_group(a.format, a.weight_codes[1] + at);
      for (int r = 0; r < H; ++r) {
        const std::int8_t* x = a.codes + r * a.width + b * block + 32 * g;
        const int8x16_t x0 = vld1q_s8(x);
        const int8x16_t x1 = vld1q_s8(x + 16);
        lanes[r][0] = vdotq_s32(vdotq_s32(lanes[r][0], x0, w0.low), x1, w0.high);
        lanes[r][1] = vdotq_s32(vdotq_s32(lanes[r][1], x0, w1.low), x1, w1.high);
      }
    }
    for (int r = 0; r < H; ++r) {
      const float xs = a.scales[r * a.blocks + b];
      for (int c = 0; c < 2; ++c) {
        const float s = a.weight_scales[c][b] * xs;
        acc[r][c] = vfmaq_f32(acc[r][c], vcvtq_f32_s32(lanes[r][c]), vdupq_n_f32(s));
      }
    }
  }
  for (int r = 0; r < H; ++r) {
    out[r][0] = lane_sum(acc[r][0]);
    out[r][1] = lane_sum(acc[r][1]);
  }
}

void tile(const TileArgs& a, Tile& out) {
  switch (a.rows) {
    case 1:
      return tile_rows<1>(a, out);
    case 2:
      return tile_rows<2>(a, out);
    case 3:
      return tile_rows<3>(a, out);
    case 4:
      return tile_rows<4>(a, out);
    case 5:
      return tile_rows<5>(a, out);
    case 6:
      return tile_rows<6>(a, out);
    default:
      fatal("internal error: entered unreachable code: a backend's TILE is at most 6");
  }
}

// The products of elements from..len-1 added one by one; -0.0 without any.
inline float tail(const float* a, const float* b, std::size_t from, std::size_t len) {
  if (from == len) return -0.0f;
  float t = a[from] * b[from];
  for (std::size_t i = from + 1; i < len; ++i) {
    const float p = a[i] * b[i];
    t = t + p;
  }
  return t;
}

float dot(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) fatal("dot product of equal lengths");
  const std::size_t body = a.size() / 4 * 4;
  float32x4_t lanes = vdupq_n_f32(0.0f);
  for (std::size_t g = 0; g < body; g += 4) {
    lanes = vfmaq_f32(lanes, vld1q_f32(a.data() + g), vld1q_f32(b.data() + g));
  }
  const float t = tail(a.data(), b.data(), body, a.size());
  return t + lane_sum(lanes);
}

std::array<float, 4> dot_many(std::span<const float> a,
                              const std::array<std::span<const float>, 4>& b) {
  for (const auto& row : b) {
    if (row.size() != a.size()) fatal("dot products of equal lengths");
  }
  const std::size_t body = a.size() / 4 * 4;
  float32x4_t lanes[4] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f), vdupq_n_f32(0.0f),
                          vdupq_n_f32(0.0f)};
  for (std::size_t g = 0; g < body; g += 4) {
    const float32x4_t x = vld1q_f32(a.data() + g);
    for (int j = 0; j < 4; ++j) lanes[j] = vfmaq_f32(lanes[j], x, vld1q_f32(b[j].data() + g));
  }
  std::array<float, 4> out{};
  for (int j = 0; j < 4; ++j) {
    out[j] = lane_sum(lanes[j]) + tail(a.data(), b[j].data(), body, a.size());
  }
  return out;
}

}  // namespace

const Backend& neon() {
  static const Backend kNeon{"neon", tile, dot, dot_many};
  return kNeon;
}

}  // namespace vorn::kernels::arch

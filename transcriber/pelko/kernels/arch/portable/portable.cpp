// The portable backend: plain C++ in the exact order of operations (built without
// floating-point contraction; std::fma exactly where the kernels fuse).

#include <cmath>

#include "transcriber/pelko/kernels/arch/backend.hpp"
#include "transcriber/pelko/kernels/fatal.hpp"

namespace vorn::kernels::arch {
namespace {

void unpack(quant::QuantFormat f, const std::uint8_t* bytes, std::int32_t out[32]) {
  std::uint8_t codes[32];
  quant::unpack_group(f, bytes, codes);
  // Q7b32 bytes are read as signed numbers; the loaders refuse bytes above 127.
  for (int j = 0; j < 32; ++j) {
    out[j] = f == quant::QuantFormat::Q7b32 ? static_cast<std::int8_t>(codes[j]) : codes[j];
  }
}

template <int H>
void tile_rows(const TileArgs& a, Tile& out) {
  const std::uint64_t block = quant::block_of(a.format);
  const std::uint64_t groups = block / 32;
  const std::uint64_t group_bytes = quant::group_bytes_of(a.format);
  float acc[H][2][4] = {};
  std::int32_t w[2][32];
  for (std::uint64_t b = 0; b < a.blocks; ++b) {
    std::int32_t lanes[H][2][4];
    for (int r = 0; r < H; ++r) {
      for (int c = 0; c < 2; ++c) {
        lanes[r][c][0] = a.corrections[r * a.blocks + b];
        lanes[r][c][1] = lanes[r][c][2] = lanes[r][c][3] = 0;
      }
    }
    for (std::uint64_t g = 0; g < groups; ++g) {
      for (int c = 0; c < 2; ++c) unpack(a.format, a.weight_codes[c] + (b * groups + g) * group_bytes, w[c]);
      for (int r = 0; r < H; ++r) {
        const std::int8_t* x = a.codes + r * a.width + b * block + 32 * g;
        for (int c = 0; c < 2; ++c) {
          for (int i = 0; i < 4; ++i) {
            std::int32_t sum = 0;
            for (int j = 4 * i; j < 4 * i + 4; ++j) sum += x[j] * w[c][j];
            for (int j = 16 + 4 * i; j < 16 + 4 * i + 4; ++j) sum += x[j] * w[c][j];
            lanes[r][c][i] += sum;
          }
        }
      }
    }
    for (int r = 0; r < H; ++r) {
      for (int c = 0; c < 2; ++c) {
        const float s = a.weight_scales[c][b] * a.scales[r * a.blocks + b];
        for (int i = 0; i < 4; ++i) {
          acc[r][c][i] = std::fma(static_cast<float>(lanes[r][c][i]), s, acc[r][c][i]);
        }
      }
    }
  }
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < 2; ++c) {
      out[r][c] = (acc[r][c][0] + acc[r][c][1]) + (acc[r][c][2] + acc[r][c][3]);
    }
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

// The products of the last len mod 4 elements, added one by one; -0.0 without any.
float tail(const float* a, const float* b, std::size_t from, std::size_t len) {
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
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t g = 0; g < body; g += 4) {
    for (int i = 0; i < 4; ++i) lane[i] = std::fma(a[g + i], b[g + i], lane[i]);
  }
  const float t = tail(a.data(), b.data(), body, a.size());
  return t + ((lane[0] + lane[1]) + (lane[2] + lane[3]));
}

std::array<float, 4> dot_many(std::span<const float> a,
                              const std::array<std::span<const float>, 4>& b) {
  for (const auto& row : b) {
    if (row.size() != a.size()) fatal("dot products of equal lengths");
  }
  const std::size_t body = a.size() / 4 * 4;
  float lane[4][4] = {};
  for (std::size_t g = 0; g < body; g += 4) {
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 4; ++i) lane[j][i] = std::fma(a[g + i], b[j][g + i], lane[j][i]);
    }
  }
  std::array<float, 4> out{};
  for (int j = 0; j < 4; ++j) {
    out[j] = ((lane[j][0] + lane[j][1]) + (lane[j][2] + lane[j][3])) +
             tail(a.data(), b[j].data(), body, a.size());
  }
  return out;
}

}  // namespace

const Backend& portable() {
  static const Backend kPortable{"portable", tile, dot, dot_many};
  return kPortable;
}

}  // namespace vorn::kernels::arch

#pragma once
// The compute backends of the kernels: the tile of the quantized product and the f32 dot
// products. Every backend gives the same bits as the portable one: the same four integer
// lane sums per block, the same fused multiply-adds and the same order of lane additions.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "transcriber/pelko/kernels/quant.hpp"

namespace vorn::kernels::arch {

// Rows of activations in one tile of the quantized product.
constexpr int kTile = 6;

// One tile: `rows` activation rows (1 to kTile) by two weight rows (output columns).
struct TileArgs {
  quant::QuantFormat format = quant::QuantFormat::Q7b32;
  std::uint64_t width = 0;   // values per row
  std::uint64_t blocks = 0;  // scale blocks per row
  int rows = 0;
  // The first code byte and the first scale of each of the two weight rows.
  std::array<const std::uint8_t*, 2> weight_codes{};
  std::array<const float*, 2> weight_scales{};
  // The tile's first activation row: its codes, and its scales and corrections per block;
  // the next rows follow at width codes and blocks scales further on.
  const std::int8_t* codes = nullptr;
  const float* scales = nullptr;
  const std::int32_t* corrections = nullptr;
};

using Tile = std::array<std::array<float, 2>, kTile>;

struct Backend {
  const char* name;
  // out[r][c]: the finished value of tile row r and weight row c.
  void (*tile)(const TileArgs& args, Tile& out);
  float (*dot_f32)(std::span<const float> a, std::span<const float> b);
  std::array<float, 4> (*dot_f32_many)(std::span<const float> a,
                                       const std::array<std::span<const float>, 4>& b);
};

const Backend& portable();
// The backend of this process: the best this machine runs, chosen at the first call.
const Backend& active();
// The backend of that name ("portable", "neon", "avx2", "avx512vnni"), or none when this build
// or machine lacks it. NEON runs everywhere: translated to the host's instructions off Arm.
const Backend* by_name(std::string_view name);
// Makes the backend of that name the process's active one (before any work starts); false
// when this build or machine lacks it.
bool select(std::string_view name);

// The active backend's dot products.
float dot_f32(std::span<const float> a, std::span<const float> b);
std::array<float, 4> dot_f32_many(std::span<const float> a,
                                  const std::array<std::span<const float>, 4>& b);

}  // namespace vorn::kernels::arch

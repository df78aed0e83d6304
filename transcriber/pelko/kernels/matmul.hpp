#pragma once
// The product of activation rows with a weight table: out[r][c] = sum_k x[r][k] * W[c][k].
// F32 weights multiply the f32 activations through the backend's dot products; quantized
// weights multiply activations quantized to 8-bit codes per block of the weights' scale
// block, tile by tile. The product hands every finished value to its caller's store.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transcriber/pelko/kernels/arch/backend.hpp"
#include "transcriber/pelko/kernels/fatal.hpp"
#include "transcriber/pelko/kernels/quant.hpp"
#include "transcriber/pelko/kernels/tensor.hpp"

namespace vorn::kernels::matmul {

struct QuantizedRows;

// Activations prepared for one weight table; refers to the caller's values (F32 weights)
// or to the QuantizedRows it was prepared into (quantized weights).
struct Input {
  bool quantized = false;
  quant::QuantFormat format = quant::QuantFormat::Q7b32;
  std::span<const float> values;
  const QuantizedRows* prepared = nullptr;

  // The number of whole rows of `width` values.
  std::uint64_t rows(std::uint64_t width) const;
};

// Activations quantized per block: codes row-major, one scale and one correction (minus the
// weights' offset times the block's code sum) per block. Kept between calls.
struct QuantizedRows {
  std::vector<std::int8_t> codes;
  std::vector<float> scales;
  std::vector<std::int32_t> corrections;

  // Prepares x, whole rows of the weights' width, for the weights.
  Input input(const tensor::Matrix& weights, std::span<const float> x);
};

// The quantized tiles: every (row < rows, column in [first, end)) goes to the store once.
template <class Store>
void tiles(const tensor::Matrix& w, const QuantizedRows& in, std::uint64_t rows,
           std::uint64_t first, std::uint64_t end, Store&& store,
           const arch::Backend& backend = arch::active()) {
  const std::uint64_t width = w.cols;
  const std::uint64_t block = quant::block_of(w.format);
  const std::uint64_t blocks = width / block;
  const std::uint64_t row_bytes = width / 32 * quant::group_bytes_of(w.format);
  if (w.codes.size() < end * row_bytes || w.scales.size() < end * blocks) {
    fatal("weights cover the columns");
  }
  if (in.codes.size() < rows * width || in.scales.size() < rows * blocks ||
      in.corrections.size() < rows * blocks) {
    fatal("activations cover the rows");
  }
  arch::TileArgs args;
  args.format = w.format;
  args.width = width;
  args.blocks = blocks;
  arch::Tile out{};
  for (std::uint64_t r0 = 0; r0 < rows; r0 += arch::kTile) {
    const std::uint64_t h = std::min<std::uint64_t>(rows - r0, arch::kTile);
    args.rows = static_cast<int>(h);
    args.codes = in.codes.data() + r0 * width;
    args.scales = in.scales.data() + r0 * blocks;
    args.corrections = in.corrections.data() + r0 * blocks;
    for (std::uint64_t c = first; c < end; c += 2) {
      const std::uint64_t c1 = c + 1 < end ? c + 1 : c;
      args.weight_codes = {w.codes.data() + c * row_bytes, w.codes.data() + c1 * row_bytes};
      args.weight_scales = {w.scales.data() + c * blocks, w.scales.data() + c1 * blocks};
      backend.tile(args, out);
      for (std::uint64_t r = 0; r < h; ++r) {
        store(r0 + r, c, out[r][0]);
        if (c1 != c) store(r0 + r, c1, out[r][1]);
      }
    }
  }
}

// The f32 loop: per column, four rows at a time through dot_f32_many, the rest by dot_f32.
template <class Store>
void f32_columns(const tensor::Matrix& w, std::span<const float> x, std::uint64_t rows,
                 std::uint64_t first, std::uint64_t end, Store&& store,
                 const arch::Backend& backend = arch::active()) {
  const std::uint64_t k = w.cols;
  auto slice = [](std::span<const float> all, std::uint64_t at, std::uint64_t n, const char* what) {
    if (at + n > all.size()) index_error(what, at + n, all.size());
    return all.subspan(at, n);
  };
  for (std::uint64_t c = first; c < end; ++c) {
    const auto wr = slice(w.values, c * k, k, "a weight row");
    std::uint64_t r = 0;
    for (; r + 4 <= rows; r += 4) {
      const auto v = backend.dot_f32_many(
          wr, {slice(x, r * k, k, "an activation row"), slice(x, (r + 1) * k, k, "an activation row"),
               slice(x, (r + 2) * k, k, "an activation row"),
               slice(x, (r + 3) * k, k, "an activation row")});
      for (std::uint64_t i = 0; i < 4; ++i) store(r + i, c, v[i]);
    }
    for (; r < rows; ++r) store(r, c, backend.dot_f32(wr, slice(x, r * k, k, "an activation row")));
  }
}

[[noreturn]] void format_mismatch(quant::QuantFormat input, quant::QuantFormat weights);
[[noreturn]] void pairing_mismatch();

// Every output (row < rows, column in [first, end)) of the prepared input times the weights.
template <class Store>
void product(const tensor::Matrix& w, const Input& in, std::uint64_t rows, std::uint64_t first,
             std::uint64_t end, Store&& store, const arch::Backend& backend = arch::active()) {
  if (w.quantized && in.quantized) {
    if (in.format != w.format) format_mismatch(in.format, w.format);
    tiles(w, *in.prepared, rows, first, end, store, backend);
  } else if (!w.quantized && !in.quantized) {
    f32_columns(w, in.values, rows, first, end, store, backend);
  } else {
    pairing_mismatch();
  }
}

}  // namespace vorn::kernels::matmul

// Matrix preparation (the GPU tile layout of dense and integer weights) and the matrix
// product of the Metal backend.

#include "engine/backends/metal/metal_backend.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/backends/metal/backend_state.hpp"
#include "engine/backends/metal/shim/numbers.hpp"
#include "engine/quant/formats.hpp"
#include "engine/quant/row_codec.hpp"

namespace vorn::backends::metal {

namespace {

// The tile layout's code width for a stored matrix, or 0 when it has none: dense BF16, F16 and
// F32 become 8-bit codes; integer formats with bf16 scales keep theirs.
std::int32_t layout_bits(const runtime::StoredMatrix& stored, std::int64_t groups) {
  const std::int64_t rows = stored.rows, cols = stored.cols;
  const bool dense = stored.format == "BF16" || stored.format == "F16" || stored.format == "F32";
  if (dense) {
    const bool whole = stored.codes != nullptr &&
                       stored.code_bytes == rows * cols * runtime::dense_width(stored.format);
    return whole ? 8 : 0;
  }
  if (stored.format.empty() || stored.format[0] != 'I' || stored.scale_dtype != "bf16") return 0;
  const vorn::quant::Format* format = nullptr;
  try {
    format = &vorn::quant::format(stored.format);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (format->family != "integer" || format->bits < 1 || format->bits > 8 ||
      format->lo != -(1 << (format->bits - 1))) {
    return 0;
  }
  const std::int32_t bits = format->bits;
  if (stored.codes == nullptr || stored.scales == nullptr ||
      stored.code_bytes < rows * (cols * bits / 8) || stored.scale_bytes < rows * groups * 2) {
    return 0;
  }
  return bits;
}

// Dense weights as 8-bit codes with one bf16 scale per row and 128 columns, laid out as tiles:
// `words(b)` is where tile row b goes.
template <class Words>
void quantize_dense_tiles(const runtime::StoredMatrix& stored, std::int64_t blocks,
                          std::int64_t groups, std::vector<std::uint16_t>& scales, Words block_words) {
  const std::int64_t rows = stored.rows, cols = stored.cols;
  const std::int32_t bits = 8;
  // Each thread quantizes 8 rows at a time and lays them out as tiles at once; padding rows
  // have zero weights (code 128, scale 0).
  parallel_rows(blocks, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> row(static_cast<std::size_t>(cols));
    std::vector<std::uint8_t> block(static_cast<std::size_t>(8 * cols));
    for (std::int64_t b = begin; b < end; ++b) {
      for (std::int64_t i = 0; i < 8; ++i) {
        const std::int64_t r = 8 * b + i;
        std::uint8_t* to = block.data() + i * cols;
        if (r >= rows) {
          std::fill(to, to + cols, std::uint8_t{128});
          continue;
        }
        runtime::decode_row(stored, r, row.data());
        for (std::int64_t g = 0; g < groups; ++g) {
          const float* x = row.data() + g * 128;
          // The largest magnitude (a NaN never wins), over eight running maxima: the largest
          // value of a set does not depend on the order it is looked for in.
          float part[8] = {};
          for (std::int64_t c = 0; c < 128; c += 8) {
            for (std::int64_t e = 0; e < 8; ++e) {
              const float v = std::fabs(x[c + e]);
              part[e] = v > part[e] ? v : part[e];
            }
          }
          float m = 0.0F;
          for (const float v : part) m = v > m ? v : m;
          const float s = m / 127.0F;
          const std::uint16_t h = vorn::metal::shim::bfloat_from_float(s);
          scales[static_cast<std::size_t>(r * groups + g)] = h;
          const float s2 = vorn::metal::shim::bfloat_to_float(h);
          const float inv = s2 > 0.0F ? 1.0F / s2 : 0.0F;
          for (std::int64_t c = 0; c < 128; ++c) {
            // A NaN (or an infinite weight beside a zero factor) has no code: it becomes 0.
            const float r = std::nearbyint(inv * x[c]);
            const float q = std::isnan(r) ? 0.0F : std::clamp(r, -127.0F, 127.0F);
            to[g * 128 + c] = static_cast<std::uint8_t>(static_cast<std::int32_t>(q) + 128);
          }
        }
      }
      vorn::metal::repack_tiles(block.data(), 8, cols, bits, block_words(b));
    }
  });
}

// Integer weights repacked as stored, their bf16 scales copied.
template <class Words>
void repack_integer_tiles(const runtime::StoredMatrix& stored, std::int32_t bits,
                          std::int64_t blocks, std::int64_t groups,
                          std::vector<std::uint16_t>& scales, Words block_words) {
  const std::int64_t rows = stored.rows, cols = stored.cols;
  const std::int64_t row_bytes = cols * bits / 8;
  std::memcpy(scales.data(), stored.scales, static_cast<std::size_t>(rows * groups * 2));
  // Whole tile rows straight from the stored codes; a last, partial one through a copy padded
  // with zero codes.
  const std::int64_t whole = rows / 8;
  parallel_rows(blocks, [&](std::int64_t begin, std::int64_t end) {
    const std::int64_t direct_end = std::min(end, whole);
    if (begin < direct_end) {
      vorn::metal::repack_tiles(stored.codes + 8 * begin * row_bytes, 8 * (direct_end - begin),
                                cols, bits, block_words(begin));
    }
    for (std::int64_t b = std::max(begin, whole); b < end; ++b) {
      std::vector<std::uint8_t> block(static_cast<std::size_t>(8 * row_bytes), 0);
      const std::int64_t present = rows - 8 * b;
      std::memcpy(block.data(), stored.codes + 8 * b * row_bytes,
                  static_cast<std::size_t>(present * row_bytes));
      vorn::metal::repack_tiles(block.data(), 8, cols, bits, block_words(b));
    }
  });
}

}  // namespace

Matrix MetalBackend::prepare(const runtime::StoredMatrix& stored) {
  // The tile layout and the row reads take the stored row order.
  if (stored.lanes) {
    throw std::invalid_argument("metal: " + stored.name + " is held in lane tiles");
  }
  impl->mats.push_back(Impl::Mat{stored, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr});
  const auto id = static_cast<std::int32_t>(impl->mats.size() - 1);
  const Matrix handle{id, stored.rows, stored.cols};
  const std::int64_t rows = stored.rows, cols = stored.cols;
  // Rows are padded up to a multiple of 8 with zero weights; columns must fill whole groups.
  const std::int64_t padded = (rows + 7) / 8 * 8;
  if (rows < 1 || cols < 128 || cols % 128 != 0 || padded * cols > (std::int64_t{1} << 29)) {
    return handle;
  }
  const std::int64_t groups = cols / 128;
  const std::int64_t blocks = padded / 8;  // tile rows
  const std::int32_t bits = layout_bits(stored, groups);
  if (bits == 0) return handle;
  std::vector<std::uint16_t> scales(static_cast<std::size_t>(padded * groups), 0);
  Impl::Mat& mat = impl->mats.back();
  gpu::Buffer tiles = impl->context.buffer(static_cast<std::uint64_t>(bits * padded * cols / 8));
  auto* words = static_cast<std::uint32_t*>(tiles->contents());
  auto block_words = [&](std::int64_t block) { return words + block * groups * 32 * bits; };
  if (stored.format == "BF16" || stored.format == "F16" || stored.format == "F32") {
    quantize_dense_tiles(stored, blocks, groups, scales, block_words);
  } else {
    repack_integer_tiles(stored, bits, blocks, groups, scales, block_words);
  }
  mat.tile_buffer = std::move(tiles);
  mat.scale_buffer = impl->context.buffer(scales.data(), scales.size() * 2);
  mat.bits = bits;
  mat.padded_rows = padded;
  mat.gemm = impl->gemm_for(mat);
  return handle;
}

Matrix MetalBackend::prepare_rows(const runtime::StoredMatrix& stored) {
  // The GPU reads these rows in the stored order; rows held in tiles are read through decode_row.
  if (stored.tiled || stored.lanes) {
    throw std::invalid_argument("metal: " + stored.name + " is held in tiles of rows");
  }
  impl->mats.push_back(Impl::Mat{stored, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr});
  Impl::Mat& mat = impl->mats.back();
  if (stored.code_bytes > 0 && stored.codes != nullptr) {
    mat.row_codes =
        impl->context.buffer(stored.codes, static_cast<std::uint64_t>(stored.code_bytes));
  }
  if (stored.scale_bytes > 0 && stored.scales != nullptr) {
    mat.row_scales =
        impl->context.buffer(stored.scales, static_cast<std::uint64_t>(stored.scale_bytes));
  }
  return Matrix{static_cast<std::int32_t>(impl->mats.size() - 1), stored.rows, stored.cols};
}

void MetalBackend::linear(View out, std::int64_t out_stride, Matrix w, View in,
                          std::int64_t in_stride, std::int32_t count) {
  Impl& s = *impl;
  const Impl::Mat& mat = s.mats.at(static_cast<std::size_t>(w.id));
  if (!mat.tile_buffer) {
    throw std::invalid_argument("metal: " + mat.stored.name + " (" + mat.stored.format +
                                ") has no GPU layout for linear()");
  }
  const std::int64_t n = mat.padded_rows, k = mat.stored.cols, rows = mat.stored.rows;
  s.check(out, reach(count, out_stride, rows));
  s.check(in, reach(count, in_stride, k));
  if (count <= 0) return;
  if (!s.xt || s.xt->length() < static_cast<std::uint64_t>(32 * k)) {
    s.finish();
    s.xt = s.context.buffer(static_cast<std::uint64_t>(32 * k));
    s.xt_key = {};
  }
  gpu::Buffer temp;
  const bool direct = out_stride == n && n == rows;
  if (!direct) {
    temp = s.context.buffer(static_cast<std::uint64_t>(n * std::min(count, 8)) * 4);
    s.keep_alive.push_back(temp);
  }
  const gpu::Buffer& in_buffer = s.buffers.at(static_cast<std::size_t>(in.buffer.id));
  const gpu::Buffer& out_buffer = s.buffers.at(static_cast<std::size_t>(out.buffer.id));
  for (std::int32_t c = 0; c * 8 < count; ++c) {
    const std::int32_t m = std::min(8, count - 8 * c);
    const View chunk_in{in.buffer, in.offset + std::int64_t{8} * c * in_stride};
    const View chunk_out{out.buffer, out.offset + std::int64_t{8} * c * out_stride};
    const Impl::XtKey want{in.buffer.id, chunk_in.offset, in_stride, k, m,
                           s.versions[static_cast<std::size_t>(in.buffer.id)]};
    if (!(s.xt_key == want)) {
      s.encoder();
      const gpu::Pipeline& p = s.kernel("ex_transpose8");
      s.current_encoder->set_pipeline(p);
      s.set(chunk_in, 0);
      s.current_encoder->set_buffer(s.xt, 0, 1);
      s.pending_writes.push_back(s.xt.get());
      s.value(static_cast<std::int32_t>(k), 2);
      s.value(static_cast<std::int32_t>(in_stride), 3);
      s.value(m, 4);
      s.dispatch(p, 8 * k);
      s.xt_key = want;
    }
    gpu::ComputeEncoder& enc = s.encoder();
    if (direct) ++s.versions[static_cast<std::size_t>(out.buffer.id)];
    s.pending_reads.push_back(s.xt.get());
    s.pending_writes.push_back(direct ? out_buffer.get() : temp.get());
    s.fence();
    const std::size_t slot = static_cast<std::size_t>(std::min(m, 5) - 1);
    s.encode_gemm(enc, mat, *mat.gemm, slot, s.xt, direct ? out_buffer : temp,
                  direct ? static_cast<std::uint64_t>(chunk_out.offset) * 4 : 0, m, true);
    s.step();
    if (!direct) {
      s.encoder();
      const gpu::Pipeline& p = s.kernel("ex_copy");
      s.current_encoder->set_pipeline(p);
      s.out(chunk_out, 0);
      s.current_encoder->set_buffer(temp, 0, 1);
      s.pending_reads.push_back(temp.get());
      const std::int32_t block[4] = {static_cast<std::int32_t>(out_stride),
                                     static_cast<std::int32_t>(n), m,
                                     static_cast<std::int32_t>(rows)};
      s.bytes(block, sizeof block, 2);
      s.dispatch(p, rows * m);
    }
  }
  (void)in_buffer;
}

}  // namespace vorn::backends::metal

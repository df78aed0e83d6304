#include "engine/backends/cpu/arch/neon/neon_backend.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/quant/formats.hpp"
#include "engine/quant/row_codec.hpp"

namespace vorn::backends::cpu {
namespace {

using runtime::Matrix;
using runtime::View;

// Floats that `rows` rows of `width` floats, `stride` apart, reach from the first one.
std::int64_t extent(std::int64_t rows, std::int64_t stride, std::int64_t width) {
  if (rows <= 0 || width <= 0) return 0;
  if (stride < 0) throw std::invalid_argument("cpu-neon: negative row stride");
  const auto limit = std::numeric_limits<std::int64_t>::max();
  if (stride != 0 && rows - 1 > (limit - width) / stride) {
    throw std::out_of_range("cpu-portable: view runs past its buffer");
  }
  return (rows - 1) * stride + width;
}

bool packable(const runtime::StoredMatrix& stored) {
  if (stored.format.empty() || stored.format[0] != 'I') return false;
  if (stored.scale_dtype != "bf16") return false;
  return stored.cols % neon::kBlock == 0;
}

}  // namespace

NeonBackend::NeonBackend(std::int32_t threads) : PortableBackend(threads) {}

NeonBackend::~NeonBackend() {
  activations = {};
  activation_scales = {};
  activation_sums = {};
  packed = {};
}

std::string NeonBackend::name() const {
  return "cpu-neon";
}

bool NeonBackend::too_large_to_widen(std::int64_t rows, std::int64_t cols) {
  return rows * cols > kMaxWidened;
}

const NeonBackend::Packed& NeonBackend::packed_entry(std::int32_t id) const {
  return packed.at(static_cast<std::size_t>(id));
}

Matrix NeonBackend::prepare(const runtime::StoredMatrix& stored) {
  const Matrix matrix = PortableBackend::prepare(stored);
  const auto id = static_cast<std::size_t>(matrix.id);
  if (packed.size() < id + 1) packed.resize(id + 1);
  Packed& entry = packed[id];
  entry = Packed{};
  entry.rows = stored.rows;
  entry.cols = stored.cols;
  if (!packable(stored)) return matrix;
  const quant::Format& format = quant::format(stored.format);
  if (format.family != "integer" || format.bits < 4 || format.bits > 8) return matrix;

  entry.scales = reinterpret_cast<const std::uint16_t*>(stored.scales);
  entry.lo = format.lo;
  entry.row_bytes = quant::row_lsb_bytes(format.bits, stored.cols);
  if (format.bits == 4 || format.bits == 6) {
    entry.kind = format.bits == 4 ? Packed::Int4 : Packed::Int6;
    entry.codes = stored.codes;
    return matrix;
  }
  if (too_large_to_widen(stored.rows, stored.cols)) {
    entry = Packed{};
    entry.rows = stored.rows;
    entry.cols = stored.cols;
    return matrix;
  }
  try {
    widen(entry, stored, format.bits);
  } catch (...) {
    entry = Packed{};  // a failed prepare leaves no half-filled entry behind
    throw;
  }
  return matrix;
}

void NeonBackend::widen(Packed& entry, const runtime::StoredMatrix& stored, int bits) {
  const std::int64_t cols = stored.cols;
  const std::int64_t stored_row = entry.row_bytes;
  const auto lo = static_cast<std::int8_t>(entry.lo);
  entry.owned_codes.assign(static_cast<std::size_t>(stored.rows * cols), 0);
  std::int8_t* owned = entry.owned_codes.data();
  runtime::split(team(), stored.rows, 64, [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(cols));
    for (std::int64_t r = begin; r < end; ++r) {
      quant::unpack_row_lsb(stored.codes + r * stored_row, bits, cols, scratch.data());
      std::int8_t* dst = owned + r * cols;
      // code + lo wraps in 8 bits onto the signed weight: lo is -2^(bits-1).
      for (std::int64_t c = 0; c < cols; ++c) {
        dst[c] = static_cast<std::int8_t>(static_cast<std::uint8_t>(
            scratch[static_cast<std::size_t>(c)] + static_cast<std::uint8_t>(lo)));
      }
    }
  });
  entry.kind = Packed::Int8;
  entry.codes = reinterpret_cast<const std::uint8_t*>(owned);
  entry.row_bytes = cols;
}

void NeonBackend::linear(View out, std::int64_t out_stride, Matrix w, View in,
                         std::int64_t in_stride, std::int32_t count) {
  const Packed& entry = packed.at(static_cast<std::size_t>(w.id));
  if (entry.kind == Packed::Portable) {
    PortableBackend::linear(out, out_stride, w, in, in_stride, count);
    return;
  }
  const std::int64_t k = entry.cols;
  const std::int64_t blocks = k / neon::kBlock;
  float* o = span(out, extent(count, out_stride, entry.rows));
  const float* x = span(in, extent(count, in_stride, k));
  if (count <= 0 || entry.rows == 0) return;

  const std::int32_t levels = two_level ? 2 : 1;
  const std::int64_t e = std::int64_t{count} * levels;
  const std::int64_t f = (e + 3) / 4 * 4;
  activations.resize(static_cast<std::size_t>(k * e));
  activation_scales.assign(static_cast<std::size_t>(blocks * f), 0.0F);
  activation_sums.assign(static_cast<std::size_t>(blocks * f), 0);
  const neon::Activations acts{activations.data(), activation_scales.data(), activation_sums.data(),
                               f};

  const auto encoding = static_cast<neon::Encoding>(entry.kind);
  const neon::BlockOrder order = neon::order_for(encoding);
  runtime::split(team(), count, 1, [&](std::int64_t t0, std::int64_t t1) {
    neon::quantize_activations(x, in_stride, k, levels, order, acts, t0, t1);
  });

  const neon::Weights weights{encoding, entry.codes, entry.row_bytes, entry.scales, entry.lo};
  const std::int64_t rows = entry.rows;
  const std::int64_t groups = (rows + 3) / 4;
  runtime::split(team(), groups, 4, [&](std::int64_t g0, std::int64_t g1) {
    neon::multiply_packed(weights, blocks, acts, e, levels, o, out_stride, 4 * g0,
                          4 * g1 < rows ? 4 * g1 : rows);
  });
}

void NeonBackend::linears(std::span<const runtime::Product> products, View in,
                          std::int64_t in_stride, std::int32_t count) {
  if (products.empty()) return;
  const Packed& head = packed.at(static_cast<std::size_t>(products.front().w.id));
  bool portable = true, shared = true;
  for (const runtime::Product& p : products) {
    const Packed& entry = packed.at(static_cast<std::size_t>(p.w.id));
    portable = portable && entry.kind == Packed::Portable;
    // One quantized input serves every product whose codes take the same activation layout.
    shared = shared && entry.kind != Packed::Portable && entry.cols == head.cols &&
             neon::order_for(static_cast<neon::Encoding>(entry.kind)) ==
                 neon::order_for(static_cast<neon::Encoding>(head.kind));
  }
  if (portable) {
    PortableBackend::linears(products, in, in_stride, count);
    return;
  }
  if (!shared || products.size() == 1) {
    Backend::linears(products, in, in_stride, count);
    return;
  }
  const std::int64_t k = head.cols;
  const std::int64_t blocks = k / neon::kBlock;
  const float* x = span(in, extent(count, in_stride, k));
  // Groups of four rows of all the matrices in one numbering: product i owns groups
  // first[i] .. first[i + 1] - 1.
  struct Part {
    neon::Weights weights;
    float* out;
    std::int64_t out_stride;
    std::int64_t rows;
    std::int64_t first;
  };
  // Kept between calls, so that a decoding step allocates nothing here.
  thread_local std::vector<Part> parts;
  parts.clear();
  std::int64_t groups = 0;
  for (const runtime::Product& p : products) {
    const Packed& entry = packed.at(static_cast<std::size_t>(p.w.id));
    float* o = span(p.out, extent(count, p.out_stride, entry.rows));
    const neon::Weights weights{static_cast<neon::Encoding>(entry.kind), entry.codes,
                                entry.row_bytes, entry.scales, entry.lo};
    parts.push_back({weights, o, p.out_stride, entry.rows, groups});
    groups += (entry.rows + 3) / 4;
  }
  if (count <= 0 || groups == 0) return;
  parts.push_back({neon::Weights{}, nullptr, 0, 0, groups});

  const std::int32_t levels = two_level ? 2 : 1;
  const std::int64_t e = std::int64_t{count} * levels;
  const std::int64_t f = (e + 3) / 4 * 4;
  activations.resize(static_cast<std::size_t>(k * e));
  activation_scales.assign(static_cast<std::size_t>(blocks * f), 0.0F);
  activation_sums.assign(static_cast<std::size_t>(blocks * f), 0);
  const neon::Activations acts{activations.data(), activation_scales.data(), activation_sums.data(),
                               f};
  const neon::BlockOrder order = neon::order_for(static_cast<neon::Encoding>(head.kind));
  runtime::split(team(), count, 1, [&](std::int64_t t0, std::int64_t t1) {
    neon::quantize_activations(x, in_stride, k, levels, order, acts, t0, t1);
  });
  // The workers read the caller's table (a thread-local name would give each its own).
  const std::vector<Part>& table = parts;
  runtime::split(team(), groups, 4, [&](std::int64_t g0, std::int64_t g1) {
    std::size_t i = 0;
    while (table[i + 1].first <= g0) ++i;
    for (std::int64_t g = g0; g < g1; ++i) {
      const Part& part = table[i];
      const std::int64_t stop = std::min(g1, table[i + 1].first);
      if (stop == g) continue;  // a matrix without rows
      const std::int64_t r0 = 4 * (g - part.first);
      const std::int64_t r1 = std::min(4 * (stop - part.first), part.rows);
      neon::multiply_packed(part.weights, blocks, acts, e, levels, part.out, part.out_stride, r0,
                            r1);
      g = stop;
    }
  });
}

}  // namespace vorn::backends::cpu

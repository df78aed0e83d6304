#include "engine/backends/cpu/arch/neon/neon_backend.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>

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

// Weight bytes of one piece of a product that streams its rows from memory: small enough that a
// rank the machine does not schedule holds up one short piece (a model's head is tens of
// megabytes), large enough that claiming it costs little beside reading it.
constexpr std::int64_t kPieceBytes = std::int64_t{1} << 18;
// Weight bytes below which a piece is not worth a hand-off to another rank.
constexpr std::int64_t kLeastPieceBytes = std::int64_t{1} << 15;

// Input rows up to which a product quantizes them inside its crew run.
constexpr std::int32_t kRowsQuantizedInside = 2;

// Pieces for `groups` groups of four rows of `group_bytes` bytes (codes and scales): each at
// most kPieceBytes and half of one rank's share (a rank streams its own run of them, so fewer
// pieces cost no new streams), at least kLeastPieceBytes.
std::int64_t piece_count(std::int64_t groups, std::int64_t group_bytes, std::int32_t ranks) {
  if (groups <= 0) return 0;
  const std::int64_t bytes = std::max<std::int64_t>(group_bytes, 1);
  const std::int64_t most = std::min(kPieceBytes / bytes, groups / (2 * std::int64_t{ranks}));
  const std::int64_t least = (kLeastPieceBytes + bytes - 1) / bytes;
  const std::int64_t per_piece = std::clamp<std::int64_t>(std::max(most, least), 1, groups);
  return std::min((groups + per_piece - 1) / per_piece, runtime::kMostPieces);
}

// A decoding step's input made inside its product's crew run by the ranks as they start: the
// first one makes what needs whole rows (a norm), then the ranks claim the blocks of 128 columns
// one at a time and make and quantize each (a block is quantized on its own, so whoever takes it
// writes the same bits). The quantization's microseconds are shared by the ranks instead of
// waited for by all but one. A rank with no block left fetches its piece's first weights until
// the last block is done. The steps must not fail: they run on buffers checked and sized before
// the run, so no rank can be left waiting.
class BlockedInput {
 public:
  using Whole = void (*)(const void* context);
  using Block = void (*)(const void* context, std::int64_t j);

  // whole(whole_context) first, when given, then block(context, j) for j < blocks.
  BlockedInput(Whole whole, const void* whole_context, Block block, const void* context,
               std::int64_t blocks)
      : whole_(whole), whole_context_(whole_context), block_(block), context_(context),
        blocks_(blocks), whole_state_(whole == nullptr ? kMade : kWaiting) {}
  BlockedInput(const BlockedInput&) = delete;
  BlockedInput& operator=(const BlockedInput&) = delete;

  // Called by every piece before it reads the input; returns once all of it is made. `weights`
  // and `bytes`: the piece's first weight rows, fetched while it waits.
  void await(const void* weights, std::int64_t bytes) {
    if (done_.load(std::memory_order_acquire) == blocks_) return;
    const auto* next = static_cast<const char*>(weights);
    const char* const end = next + std::min(bytes, kMostFetched);
    if (whole_state_.load(std::memory_order_acquire) != kMade) {
      std::int32_t waiting = kWaiting;
      if (whole_state_.compare_exchange_strong(waiting, kMaking, std::memory_order_acquire)) {
        whole_(whole_context_);
        whole_state_.store(kMade, std::memory_order_release);
      } else {
        wait([this] { return whole_state_.load(std::memory_order_acquire) == kMade; }, next, end);
      }
    }
    for (std::int64_t j = claimed_.fetch_add(1, std::memory_order_relaxed); j < blocks_;
         j = claimed_.fetch_add(1, std::memory_order_relaxed)) {
      block_(context_, j);
      done_.fetch_add(1, std::memory_order_release);
    }
    wait([this] { return done_.load(std::memory_order_acquire) == blocks_; }, next, end);
  }

 private:
  static constexpr std::int32_t kWaiting = 0, kMaking = 1, kMade = 2;
  // Pauses a rank spends waiting once it has nothing left to fetch, before it yields its
  // processor: past a few microseconds the rank it waits for has lost its own.
  static constexpr std::uint32_t kSpinsBeforeYielding = 1U << 12;
  // Weight bytes a waiting rank fetches at most: well within its second-level cache.
  static constexpr std::int64_t kMostFetched = std::int64_t{1} << 18;
  // Cache lines asked for between two looks at the state.
  static constexpr int kLinesPerLook = 8;

  template <typename Ready>
  static void wait(Ready ready, const char*& next, const char* end) {
    for (std::uint32_t spins = 0; !ready();) {
      if (next < end) {
        for (int line = 0; line < kLinesPerLook && next < end; ++line, next += 64) {
          __builtin_prefetch(next);
        }
      } else if (spins++ < kSpinsBeforeYielding) {
        runtime::cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  }

  Whole whole_;
  const void* whole_context_;
  Block block_;
  const void* context_;
  std::int64_t blocks_;
  std::atomic<std::int32_t> whole_state_;
  // Claimed by every rank in turn, counted by each as it finishes: lines of their own.
  alignas(64) std::atomic<std::int64_t> claimed_{0};
  alignas(64) std::atomic<std::int64_t> done_{0};
};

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
  float* o = span(out, extent(count, out_stride, entry.rows));
  const float* x = span(in, extent(count, in_stride, k));
  if (count <= 0 || entry.rows == 0) return;

  const Part part{weights_of(entry), o, out_stride, entry.rows};
  multiply_parts(w.id, {&part, 1}, x, in_stride, count, k);
}

void NeonBackend::linear_add(View residual, View out, std::int64_t out_stride, Matrix w, View in,
                             std::int64_t in_stride, std::int32_t count) {
  const Packed& entry = packed.at(static_cast<std::size_t>(w.id));
  if (entry.kind == Packed::Portable) {
    PortableBackend::linear_add(residual, out, out_stride, w, in, in_stride, count);
    return;
  }
  const std::int64_t k = entry.cols;
  float* d = span(residual, extent(count, out_stride, entry.rows));
  float* o = span(out, extent(count, out_stride, entry.rows));
  const float* x = span(in, extent(count, in_stride, k));
  if (count <= 0 || entry.rows == 0) return;

  const Part part{weights_of(entry), o, out_stride, entry.rows, d};
  multiply_parts(w.id, {&part, 1}, x, in_stride, count, k);
}

void NeonBackend::linears(std::span<const runtime::Product> products, View in,
                          std::int64_t in_stride, std::int32_t count) {
  if (products.empty()) return;
  const Sharing sharing = sharing_of(products);
  if (sharing == Sharing::Portable) {
    PortableBackend::linears(products, in, in_stride, count);
    return;
  }
  if (sharing == Sharing::None || products.size() == 1) {
    Backend::linears(products, in, in_stride, count);
    return;
  }
  const std::int64_t k = packed.at(static_cast<std::size_t>(products.front().w.id)).cols;
  const float* x = span(in, extent(count, in_stride, k));
  multiply_parts(products.front().w.id, parts_of(products, count), x, in_stride, count, k);
}

NeonBackend::Sharing NeonBackend::sharing_of(std::span<const runtime::Product> products) const {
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
  if (portable) return Sharing::Portable;
  return shared ? Sharing::One : Sharing::None;
}

std::span<const NeonBackend::Part> NeonBackend::parts_of(
    std::span<const runtime::Product> products, std::int32_t count) {
  // Kept between calls, so that a decoding step allocates nothing here.
  thread_local std::vector<Part> parts;
  parts.clear();
  for (const runtime::Product& p : products) {
    const Packed& entry = packed.at(static_cast<std::size_t>(p.w.id));
    float* o = span(p.out, extent(count, p.out_stride, entry.rows));
    parts.push_back({weights_of(entry), o, p.out_stride, entry.rows});
  }
  return parts;
}

void NeonBackend::norm_linears(std::span<const runtime::Product> products, View normed, View in,
                               View weight, std::int32_t width, float eps, std::int32_t count) {
  const Sharing sharing = products.empty() ? Sharing::None : sharing_of(products);
  if (sharing == Sharing::Portable) {
    PortableBackend::norm_linears(products, normed, in, weight, width, eps, count);
    return;
  }
  if (sharing == Sharing::None || count <= 0 || count > kFusedInputs || width <= 0 ||
      packed.at(static_cast<std::size_t>(products.front().w.id)).cols != width) {
    Backend::norm_linears(products, normed, in, weight, width, eps, count);
    return;
  }
  const std::int64_t rows = count;
  const NormRows norm{span(in, rows * width), span(normed, rows * width), span(weight, width),
                      rows, width, eps};
  const Making making{[](const void* context) {
                        const auto& n = *static_cast<const NormRows*>(context);
                        norm_rows(n.x, n.out, n.weight, 0, n.rows, n.width, n.eps);
                      },
                      nullptr, &norm};
  multiply_parts(products.front().w.id, parts_of(products, count), norm.out, width, count, width,
                 &making);
}

void NeonBackend::gated_linear(const runtime::Gated& act, std::optional<View> residual, View out,
                               std::int64_t out_stride, Matrix w, std::int32_t count) {
  const Packed& entry = packed.at(static_cast<std::size_t>(w.id));
  if (entry.kind == Packed::Portable) {
    PortableBackend::gated_linear(act, residual, out, out_stride, w, count);
    return;
  }
  if (count <= 0 || count > kFusedInputs || act.width <= 0 || entry.cols != act.width ||
      entry.rows == 0) {
    Backend::gated_linear(act, residual, out, out_stride, w, count);
    return;
  }
  const GatedRows rows = gated_rows(act, count);
  float* o = span(out, extent(count, out_stride, entry.rows));
  float* d = residual ? span(*residual, extent(count, out_stride, entry.rows)) : nullptr;
  const Part part{weights_of(entry), o, out_stride, entry.rows, d};
  // The activation is elementwise: each block of columns is made by the rank that quantizes it.
  const struct Activated {
    const GatedRows* rows;
    std::int32_t count;
  } activated{&rows, count};
  const Making making{nullptr,
                      [](const void* context, std::int64_t j) {
                        const auto& a = *static_cast<const Activated*>(context);
                        const std::int64_t width = a.rows->width;
                        for (std::int64_t t = 0; t < a.count; ++t) {
                          const std::int64_t first = t * width + j * neon::kBlock;
                          gated_elements(*a.rows, first, first + neon::kBlock);
                        }
                      },
                      &activated};
  multiply_parts(w.id, {&part, 1}, rows.out, rows.out_stride, count, entry.cols, &making);
}

void NeonBackend::plan_runs(std::int32_t key, std::span<const Part> parts,
                            const std::int64_t* starts, std::int64_t pieces, std::int64_t groups) {
  // A decoding step makes the same products with the same cut every step: their runs are worked
  // out once.
  if (key >= 0 && static_cast<std::size_t>(key) < planned.size()) {
    const Planned& known = planned[static_cast<std::size_t>(key)];
    if (known.pieces == pieces && known.groups == groups && known.parts == parts.size() &&
        known.codes == parts.front().weights.codes && known.ranks == team().size()) {
      plan_read_ahead(key, known.starts);
      return;
    }
  }
  run_starts.clear();
  for (std::int32_t r = 0; r < team().size(); ++r) {
    const std::int64_t g0 =
        pieces == 1 ? (r == 0 ? 0 : groups) : team().first_piece(pieces, r) * groups / pieces;
    const std::int64_t g1 =
        pieces == 1 ? groups : team().first_piece(pieces, r + 1) * groups / pieces;
    std::size_t i = 0;
    while (i < parts.size() && starts[i + 1] <= g0) ++i;
    if (i == parts.size() || g1 <= g0) {
      run_starts.push_back({});
      continue;
    }
    // The codes of the run's rows in its first matrix; the scales are an eighth of that or less.
    const Part& part = parts[i];
    const std::int64_t r0 = 4 * (g0 - starts[i]);
    const std::int64_t r1 = std::min(4 * (std::min(g1, starts[i + 1]) - starts[i]), part.rows);
    run_starts.push_back(
        {part.weights.codes + r0 * part.weights.row_bytes, (r1 - r0) * part.weights.row_bytes});
  }
  if (key >= 0) {
    if (planned.size() <= static_cast<std::size_t>(key)) {
      planned.resize(static_cast<std::size_t>(key) + 1);
    }
    // Field by field, so that a cut that alternates (one input row, then two) reuses the room.
    Planned& known = planned[static_cast<std::size_t>(key)];
    known.pieces = pieces;
    known.groups = groups;
    known.parts = parts.size();
    known.codes = parts.front().weights.codes;
    known.ranks = team().size();
    known.starts.assign(run_starts.begin(), run_starts.end());
  }
  plan_read_ahead(key, run_starts);
}

neon::Weights NeonBackend::weights_of(const Packed& entry) {
  return neon::Weights{static_cast<neon::Encoding>(entry.kind), entry.codes, entry.row_bytes,
                       entry.scales, entry.lo};
}

void NeonBackend::multiply_parts(std::int32_t key, std::span<const Part> parts, const float* x,
                                 std::int64_t in_stride, std::int32_t count, std::int64_t k,
                                 const Making* making) {
  // Groups of four rows of all the matrices in one numbering: part i owns groups starts[i] ..
  // starts[i + 1] - 1.
  thread_local std::vector<std::int64_t> starts;
  starts.clear();
  std::int64_t groups = 0, bytes = 0;
  for (const Part& part : parts) {
    starts.push_back(groups);
    groups += (part.rows + 3) / 4;
    bytes += part.rows * (part.weights.row_bytes + 2 * (k / neon::kBlock));
  }
  starts.push_back(groups);
  if (count <= 0 || groups == 0) return;

  const std::int64_t blocks = k / neon::kBlock;
  const std::int32_t levels = two_level ? 2 : 1;
  const std::int64_t e = std::int64_t{count} * levels;
  const std::int64_t f = (e + 3) / 4 * 4;
  activations.resize(static_cast<std::size_t>(k * e));
  activation_scales.assign(static_cast<std::size_t>(blocks * f), 0.0F);
  activation_sums.assign(static_cast<std::size_t>(blocks * f), 0);
  const neon::Activations acts{activations.data(), activation_scales.data(), activation_sums.data(),
                               f};
  const neon::BlockOrder order = neon::order_for(parts.front().weights.encoding);

  // A decoding step's input rows are made and quantized inside the product's crew run by the
  // ranks as they start, while the others ask for their pieces' first weights: the quantization
  // (and the caller's step that makes the rows, if any) overlaps the hand-off instead of
  // preceding it. A prompt's many rows are quantized by the whole crew first.
  const bool inside = count <= kRowsQuantizedInside && team().size() > 1;
  const Making none;
  const Making& make = making != nullptr ? *making : none;
  const struct Quantize {
    const Making* make;
    const float* x;
    std::int64_t in_stride, k;
    std::int32_t levels;
    neon::BlockOrder order;
    const neon::Activations* acts;
    std::int32_t count;
  } quantize{&make, x, in_stride, k, levels, order, &acts, count};
  if (!inside) {
    if (make.whole != nullptr) make.whole(make.context);
    if (make.block != nullptr) {
      runtime::split(team(), blocks, 1, [&](std::int64_t j0, std::int64_t j1) {
        for (std::int64_t j = j0; j < j1; ++j) make.block(make.context, j);
      });
    }
    runtime::split(team(), count, 1, [&](std::int64_t t0, std::int64_t t1) {
      neon::quantize_activations(x, in_stride, k, levels, order, acts, t0, t1);
    });
  }
  // Plain arithmetic on buffers sized beforehand: it cannot fail and leave the others waiting.
  BlockedInput step(inside ? make.whole : nullptr, make.context,
                    [](const void* context, std::int64_t j) {
                      const auto& q = *static_cast<const Quantize*>(context);
                      if (q.make->block != nullptr) q.make->block(q.make->context, j);
                      neon::quantize_blocks(q.x, q.in_stride, q.k, q.levels, q.order, *q.acts, 0,
                                            q.count, j, j + 1);
                    },
                    &quantize, inside ? blocks : 0);

  struct Work {
    std::span<const Part> parts;
    const std::int64_t* starts;
    std::int64_t groups, pieces, blocks, e;
    std::int32_t levels;
    const neon::Activations* acts;
    std::int64_t count;
    BlockedInput* step;
  } work{parts, starts.data(), groups, 0, blocks, e, levels, &acts, count, &step};
  // A group's work grows with the quantized rows it meets: a prompt's many rows make pieces of
  // fewer weight rows, while a decoding step's one or two rows make pieces of the streaming size.
  const std::int64_t group_bytes = (bytes + groups - 1) / groups * std::max<std::int64_t>(1, e / 2);
  work.pieces = piece_count(groups, group_bytes, team().size());
  const auto piece = [](void* context, std::int64_t n, std::int64_t) {
    Work& w = *static_cast<Work*>(context);
    const std::int64_t g0 = n * w.groups / w.pieces, g1 = (n + 1) * w.groups / w.pieces;
    std::size_t i = 0;
    while (w.starts[i + 1] <= g0) ++i;
    {
      // While the input is made, the piece's first part's codes come into this rank's caches.
      const Part& part = w.parts[i];
      const std::int64_t r0 = 4 * (g0 - w.starts[i]);
      const std::int64_t r1 = std::min(4 * (std::min(g1, w.starts[i + 1]) - w.starts[i]), part.rows);
      w.step->await(part.weights.codes + r0 * part.weights.row_bytes,
                    (r1 - r0) * part.weights.row_bytes);
    }
    for (std::int64_t g = g0; g < g1; ++i) {
      const Part& part = w.parts[i];
      const std::int64_t stop = std::min(g1, w.starts[i + 1]);
      if (stop == g) continue;  // a matrix without rows
      const std::int64_t r0 = 4 * (g - w.starts[i]);
      const std::int64_t r1 = std::min(4 * (stop - w.starts[i]), part.rows);
      neon::multiply_packed(part.weights, w.blocks, *w.acts, w.e, w.levels, part.out,
                            part.out_stride, r0, r1);
      if (part.residual != nullptr) {
        for (std::int64_t t = 0; t < w.count; ++t) {
          const float* made = part.out + t * part.out_stride;
          float* sum = part.residual + t * part.out_stride;
          for (std::int64_t r = r0; r < r1; ++r) sum[r] = made[r] + sum[r];
        }
      }
      g = stop;
    }
  };
  if (work.pieces <= 1 || team().size() == 1) work.pieces = 1;
  plan_runs(key, parts, starts.data(), work.pieces, groups);
  if (work.pieces == 1) {
    piece(&work, 0, 1);
    return;
  }
  // Each rank streams its own run of consecutive pieces, as the memory's prefetchers like; ranks
  // done with theirs take the last pieces of the others' runs.
  team().streams(work.pieces, piece, &work);
}

}  // namespace vorn::backends::cpu

#include "engine/backends/cpu/arch/neon/neon_backend.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <stdexcept>

#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/quant/formats.hpp"
#include "engine/quant/int4_lanes.hpp"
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

// Bytes of its next run's weights a rank fetches while it waits inside a sequence of passes.
constexpr std::int64_t kAheadBytes = std::int64_t{512} << 10;

// Input rows up to which a product quantizes them inside its crew run.
constexpr std::int32_t kRowsQuantizedInside = 2;

// Pieces for `groups` groups of four rows of `group_bytes` bytes (codes and scales): each at
// most kPieceBytes and 1 / `per_rank` of one rank's share (a rank streams its own run of them,
// so fewer pieces cost no new streams; more leave a late rank's last ones to the others), at
// least kLeastPieceBytes. With `whole_runs`, more pieces than
// ranks come in a whole number per rank: 25 pieces over 8 ranks leave one piece that a single
// rank streams alone after the others have finished, a quarter of the pass longer.
std::int64_t piece_count(std::int64_t groups, std::int64_t group_bytes, std::int32_t ranks,
                         bool whole_runs, std::int32_t per_rank) {
  if (groups <= 0) return 0;
  const std::int64_t bytes = std::max<std::int64_t>(group_bytes, 1);
  const std::int64_t most =
      std::min(kPieceBytes / bytes, groups / (std::int64_t{per_rank} * ranks));
  const std::int64_t least = (kLeastPieceBytes + bytes - 1) / bytes;
  const std::int64_t per_piece = std::clamp<std::int64_t>(std::max(most, least), 1, groups);
  std::int64_t pieces = (groups + per_piece - 1) / per_piece;
  if (whole_runs && ranks > 1 && pieces > ranks) {
    const std::int64_t rounded = (pieces + ranks - 1) / ranks * ranks;
    if (rounded <= groups && rounded <= runtime::kMostPieces) pieces = rounded;
  }
  return std::min(pieces, runtime::kMostPieces);
}

// A decoding step's input as one rank makes and quantizes it for itself (see multiply_parts):
// kept by the thread between calls, so that once it is large enough a call allocates nothing.
struct OwnInput {
  std::vector<float> rows;
  std::vector<std::int8_t> codes;
  std::vector<float> scales;
  std::vector<std::int32_t> sums;
  std::uint64_t call = 0;  // the product call it was made for
};
thread_local OwnInput own_input;
// Numbers the products whose ranks make their own inputs, in every backend of the process.
std::atomic<std::uint64_t> own_input_calls{0};

// The first group of piece p of `pieces` equal ones over `groups` groups, on a multiple of
// `align` groups except at the end (so that a piece holds whole tiles of a layout).
std::int64_t equal_piece_start(std::int64_t p, std::int64_t pieces, std::int64_t groups,
                               std::int64_t align) {
  if (p >= pieces) return groups;
  return p * groups / pieces / align * align;
}

// A decoding step's quantized input made once for all ranks of a run (see
// NeonBackend::set_shared_inputs): the first rank to start makes it here; ranks that start once it
// is ready read it, the others make their own copies meanwhile, so no rank waits for another.
struct SharedInput {
  static constexpr std::int32_t kFree = 0, kMaking = 1, kReady = 2;
  alignas(64) std::atomic<std::int32_t> state{kFree};
  std::vector<std::int8_t> codes;
  std::vector<float> scales;
  std::vector<std::int32_t> sums;
};

// A decoding step's input rows and how each rank makes its own quantized copy of them.
struct InputRows {
  // When given, writes the rows (k floats each, `out_stride` apart) to `out`; else they are at x.
  void (*make)(const void* context, float* out, std::int64_t out_stride);
  const void* context;
  const float* x;
  std::int64_t in_stride, k, f;
  std::int32_t count, levels;
  neon::BlockOrder order;
  // The floats the rows are read or made from (first float and count; a count of 0: none), when
  // the rank is to ask for them before it starts on them.
  std::array<std::pair<const float*, std::int64_t>, 2> sources;
  // When given, the run's one shared copy, its buffers sized for the rows.
  SharedInput* shared = nullptr;
};

// The input this thread reads in product call `call` (see own_input_for).
struct ReadInput {
  std::uint64_t call = 0;
  neon::Activations acts;
};
thread_local ReadInput read_input;

// Asks for the cache lines of `bytes` bytes from `first`: a decoding step's input was written
// by other cores, and a rank that reads it in order waits for one line after another.
void fetch_bytes(const void* first, std::int64_t bytes) {
  const auto* at = static_cast<const char*>(first);
  for (std::int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(at + b);
}

// The same for lines about to be written: the weights streamed since the last call pushed a
// rank's own buffers out of its caches.
void fetch_for_writing(const void* first, std::int64_t bytes) {
  const auto* at = static_cast<const char*>(first);
  for (std::int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(at + b, 1);
}

// Cache lines of its first weights a rank asks for before it makes its input, so that they
// arrive meanwhile (the tiles' own fetching takes over from there): about what one rank's share
// of the memory's rate brings in while it quantizes a few thousand floats. 64 lines measured
// slower, 1024 no faster.
constexpr std::int64_t kLinesBeforeInput = 384;

// This thread's copy of the input of product call `call`, made on the first piece it runs of that
// call. `first` and `bytes`: the piece's first weights.
neon::Activations own_input_for(std::uint64_t call, const InputRows& in, const std::uint8_t* first,
                                std::int64_t bytes) {
  OwnInput& own = own_input;
  ReadInput& read = read_input;
  if (read.call == call) return read.acts;
  const std::int64_t e = std::int64_t{in.count} * in.levels;
  const std::int64_t blocks = in.k / neon::kBlock;
  bool making_shared = false;
  if (in.shared != nullptr) {
    SharedInput& shared = *in.shared;
    const neon::Activations common{shared.codes.data(), shared.scales.data(), shared.sums.data(),
                                   in.f};
    std::int32_t state = shared.state.load(std::memory_order_acquire);
    if (state == SharedInput::kReady) {
      // Made by a rank that started earlier: this one streams at once.
      const std::int64_t lines = std::min(kLinesBeforeInput, (bytes + 63) / 64);
      for (std::int64_t line = 0; line < lines; ++line) __builtin_prefetch(first + 64 * line);
      read = {call, common};
      return common;
    }
    making_shared =
        state == SharedInput::kFree && shared.state.compare_exchange_strong(
                                           state, SharedInput::kMaking, std::memory_order_acquire);
  }
  if (in.sources[0].first != nullptr) {
    // Every line the input is made from and written to is asked for at once, ahead of the
    // weights, so that their misses overlap rather than come one after another.
    for (const auto& [source, floats] : in.sources) fetch_bytes(source, 4 * floats);
    if (in.make != nullptr) fetch_for_writing(own.rows.data(), 4 * in.count * in.k);
    fetch_for_writing(own.codes.data(), in.k * e);
  }
  const std::int64_t lines = std::min(kLinesBeforeInput, (bytes + 63) / 64);
  for (std::int64_t line = 0; line < lines; ++line) __builtin_prefetch(first + 64 * line);
  neon::Activations made{own.codes.data(), own.scales.data(), own.sums.data(), in.f};
  if (making_shared) {
    // Sized by the caller before the run: the rank allocates nothing.
    SharedInput& shared = *in.shared;
    made = {shared.codes.data(), shared.scales.data(), shared.sums.data(), in.f};
    std::fill_n(made.scales, blocks * in.f, 0.0F);
    std::fill_n(made.sums, blocks * in.f, 0);
  } else {
    own.codes.resize(static_cast<std::size_t>(in.k * e));
    own.scales.assign(static_cast<std::size_t>(blocks * in.f), 0.0F);
    own.sums.assign(static_cast<std::size_t>(blocks * in.f), 0);
    made = {own.codes.data(), own.scales.data(), own.sums.data(), in.f};
  }
  const float* x = in.x;
  std::int64_t stride = in.in_stride;
  if (in.make != nullptr) {
    own.rows.resize(static_cast<std::size_t>(in.count * in.k));
    in.make(in.context, own.rows.data(), in.k);
    x = own.rows.data();
    stride = in.k;
  }
  neon::quantize_activations(x, stride, in.k, in.levels, in.order, made, 0, in.count);
  if (making_shared) in.shared->state.store(SharedInput::kReady, std::memory_order_release);
  // The made rows are in this thread's own buffer whichever codes it wrote: the caller copies
  // them out after the run (see multiply_parts).
  if (in.make != nullptr) own.call = call;
  read = {call, made};
  return made;
}

// Where rows r0 .. r1 - 1 of a product's matrix are read from by its tiles (the lane tiles start
// where their rows would): for the fetches ahead of them.
std::pair<const std::uint8_t*, std::int64_t> read_from(const neon::Weights& w, std::int64_t r0,
                                                       std::int64_t r1) {
  if (r0 < w.lane_rows && neon::reads_lanes(w)) {
    return {w.lane_codes + r0 * w.row_bytes, (std::min(r1, w.lane_rows) - r0) * w.row_bytes};
  }
  return {w.codes + r0 * w.row_bytes, (r1 - r0) * w.row_bytes};
}

bool packable(const runtime::StoredMatrix& stored) {
  if (stored.format.empty() || stored.format[0] != 'I') return false;
  if (stored.scale_dtype != "bf16") return false;
  return stored.cols % neon::kBlock == 0;
}

}  // namespace

struct NeonBackend::Gating {
  GatedRows rows;  // the activation, written over its gate
  // Per block of 128: the gate and up rows made of it so far, each block's count in a cache line
  // of its own when `apart` (else sixteen to a line).
  DoneLine* done;
  bool apart;
  std::int32_t count;
  std::int64_t k;  // the activation's width
  std::int32_t levels;
  neon::BlockOrder order;
  neon::Activations made;

  // After rows r0 .. r1-1 of part `part` (0: the gate, 1: up) are made: the rank whose rows
  // complete a block makes that block of the activation and quantizes it.
  void rows_made(std::size_t part, std::int64_t r0, std::int64_t r1) const {
    if (part > 1) return;
    for (std::int64_t j = r0 / neon::kBlock; j * neon::kBlock < r1; ++j) {
      const auto n = static_cast<std::int32_t>(std::min(r1, (j + 1) * neon::kBlock) -
                                               std::max(r0, j * neon::kBlock));
      // Acquire and release: the rank that completes a block sees the rows the others made.
      std::atomic<std::int32_t>& made_rows =
          apart ? done[j].rows[0] : done[j / DoneLine::kCounts].rows[j % DoneLine::kCounts];
      if (made_rows.fetch_add(n, std::memory_order_acq_rel) + n != 2 * neon::kBlock) continue;
      // No rank adds to this block again in this pass: its count is left at zero for the next
      // pass by the rank that holds its line, so the caller need not take every line back.
      made_rows.store(0, std::memory_order_relaxed);
      for (std::int32_t t = 0; t < count; ++t) {
        const std::int64_t first = t * k + j * neon::kBlock;
        gated_elements(rows, first, first + neon::kBlock);
      }
      neon::quantize_activation_blocks(rows.out, rows.out_stride, k, levels, order, made, 0, count,
                                       j, j + 1);
    }
  }
};

// A crew pass of packed products made ready by multiply_parts: what its pieces read, kept
// until the pass has run.
struct NeonBackend::PartsRun {
  struct Work {
    std::span<const Part> parts;
    const std::int64_t* starts;
    std::int64_t groups, pieces, blocks, e;
    std::int64_t align;       // equal pieces start on multiples of this many groups
    const std::int64_t* cut;  // each piece's first group, then groups; nullptr: equal pieces
    bool fetch_ahead;         // whether a piece fetches the rows its rank takes next
    std::int32_t levels;
    const neon::Activations* acts;
    std::int64_t count;
    const Gating* gating;  // the activation made from parts 0 and 1, if any
    // For inputs each rank makes for itself: the call's number (0: none) and the input rows.
    std::uint64_t call;
    InputRows input;
  };
  std::vector<std::int64_t> starts;  // see multiply_parts
  neon::Activations acts;
  SharedInput shared;  // a decoding step's input made once (see set_shared_inputs)
  Work work{};
  static void piece(void* context, std::int64_t n, std::int64_t next);
  // Units u0 .. u1-1 (of `align` groups each) as one piece of a run of ranges (Crew::ranges),
  // `next` as for `piece`.
  static void range(void* context, std::int64_t u0, std::int64_t u1, std::int64_t next);
  // Groups g0 .. g1-1, fetching rows ahead up to group `ahead` within the same matrix.
  static void run_groups(const Work& w, std::int64_t g0, std::int64_t g1, std::int64_t ahead);
};

void NeonBackend::PartsRun::piece(void* context, std::int64_t n, std::int64_t next) {
  const Work& w = *static_cast<const Work*>(context);
  const auto group = [&w](std::int64_t p) {
    return w.cut != nullptr ? w.cut[p] : equal_piece_start(p, w.pieces, w.groups, w.align);
  };
  const std::int64_t g1 = group(n + 1);
  // The groups this rank takes next: their rows may be fetched ahead, within the same matrix.
  run_groups(w, group(n), g1, w.fetch_ahead ? group(next) : g1);
}

void NeonBackend::PartsRun::range(void* context, std::int64_t u0, std::int64_t u1,
                                  std::int64_t next) {
  // Units of `align` groups, so that no lane tile is read by two ranks (each for its own rows).
  const Work& w = *static_cast<const Work*>(context);
  const auto group = [&w](std::int64_t u) { return std::min(u * w.align, w.groups); };
  // A rank takes its ranges one after the other, so the tiles fetch across their ends: stopped at
  // each end, every range would start on lines not yet asked for.
  run_groups(w, group(u0), group(u1), group(next));
}

void NeonBackend::PartsRun::run_groups(const Work& w, std::int64_t g0, std::int64_t g1,
                                       std::int64_t ahead) {
  std::size_t i = 0;
  while (w.starts[i + 1] <= g0) ++i;
  neon::Activations acts = *w.acts;
  if (w.call != 0) {
    const Part& part = w.parts[i];
    const std::int64_t r0 = 4 * (g0 - w.starts[i]);
    const std::int64_t r1 = std::min(4 * (std::min(g1, w.starts[i + 1]) - w.starts[i]), part.rows);
    const auto [first, bytes] = read_from(part.weights, r0, r1);
    acts = own_input_for(w.call, w.input, first, bytes);
  }
  for (std::int64_t g = g0; g < g1; ++i) {
    const Part& part = w.parts[i];
    const std::int64_t stop = std::min(g1, w.starts[i + 1]);
    if (stop == g) continue;  // a matrix without rows
    const std::int64_t r0 = 4 * (g - w.starts[i]);
    const std::int64_t r1 = std::min(4 * (stop - w.starts[i]), part.rows);
    const std::int64_t fetch_to =
        std::min(4 * (std::min(ahead, w.starts[i + 1]) - w.starts[i]), part.rows);
    neon::multiply_packed(part.weights, w.blocks, acts, w.e, w.levels, part.out, part.out_stride,
                          r0, r1, fetch_to);
    if (part.residual != nullptr) {
      for (std::int64_t t = 0; t < w.count; ++t) {
        const float* made = part.out + t * part.out_stride;
        float* sum = part.residual + t * part.out_stride;
        for (std::int64_t r = r0; r < r1; ++r) sum[r] = made[r] + sum[r];
      }
    }
    if (w.gating != nullptr) w.gating->rows_made(i, r0, r1);
    g = stop;
  }
}

// In groups of four rows; the least piece lasts a microsecond or two on one rank.
const PortableBackend::StreamCut NeonBackend::kPackedCut{1, kPieceBytes, kLeastPieceBytes / 2};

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
    if (entry.kind == Packed::Int4 && stored.lanes) {
      // Laid out by the weight set in place of the rows: every product form reads them so.
      entry.lane_codes = entry.codes;
      entry.lane_scales = entry.scales;
      entry.lane_rows = quant::int4_lane_rows(entry.rows);
    }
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

std::span<const NeonBackend::Part> NeonBackend::parts_of(std::span<const runtime::Product> products,
                                                         std::int32_t count) {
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
  const NormRows norm{
      span(in, rows * width), span(normed, rows * width), span(weight, width), rows, width, eps};
  const Making making{[](const void* context, float* out, std::int64_t) {
                        const auto& n = *static_cast<const NormRows*>(context);
                        norm_rows(n.x, out, n.weight, 0, n.rows, n.width, n.eps);
                      },
                      &norm,
                      norm.out,
                      width,
                      {{norm.x, rows * width}, {norm.weight, width}},
                      false};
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
  const struct Activated {
    const GatedRows* rows;
    std::int64_t elements;
  } activated{&rows, std::int64_t{count} * act.width};
  const Making making{[](const void* context, float* out, std::int64_t out_stride) {
                        const auto& a = *static_cast<const Activated*>(context);
                        GatedRows to = *a.rows;
                        to.out = out;
                        to.out_stride = out_stride;
                        gated_elements(to, 0, a.elements);
                      },
                      &activated,
                      rows.out,
                      rows.out_stride,
                      {{rows.gate, extent(count, rows.gate_stride, act.width)},
                       {rows.up, extent(count, rows.up_stride, act.width)}}};
  multiply_parts(w.id, {&part, 1}, rows.out, rows.out_stride, count, entry.cols, &making);
}

void NeonBackend::norm_gated_linear(std::span<const runtime::Product> gate_up, View normed, View in,
                                    View weight, std::int32_t width, float eps,
                                    const runtime::Gated& act, std::optional<View> residual,
                                    View out, std::int64_t out_stride, Matrix w,
                                    std::int32_t count) {
  const Packed& down = packed.at(static_cast<std::size_t>(w.id));
  const bool packed_shapes =
      gated_inside && gate_up.size() == 2 && down.kind != Packed::Portable && count > 0 &&
      count <= kFusedInputs && width > 0 && act.width > 0 && down.cols == act.width &&
      down.rows > 0 && sharing_of(gate_up) == Sharing::One &&
      packed.at(static_cast<std::size_t>(gate_up[0].w.id)).cols == width &&
      packed.at(static_cast<std::size_t>(gate_up[0].w.id)).rows == act.width &&
      packed.at(static_cast<std::size_t>(gate_up[1].w.id)).rows == act.width;
  if (!packed_shapes) {
    Backend::norm_gated_linear(gate_up, normed, in, weight, width, eps, act, residual, out,
                               out_stride, w, count);
    return;
  }
  // The activation is made over its gate from the two products' outputs, as the executor makes
  // it; any other arrangement takes the separate operations.
  const GatedRows rows = gated_rows(act, count);
  const float* gate = span(gate_up[0].out, extent(count, gate_up[0].out_stride, act.width));
  const float* up = span(gate_up[1].out, extent(count, gate_up[1].out_stride, act.width));
  if (rows.out != rows.gate || rows.out_stride != rows.gate_stride || rows.gate != gate ||
      rows.gate_stride != gate_up[0].out_stride || rows.up != up ||
      rows.up_stride != gate_up[1].out_stride) {
    Backend::norm_gated_linear(gate_up, normed, in, weight, width, eps, act, residual, out,
                               out_stride, w, count);
    return;
  }
  float* o = span(out, extent(count, out_stride, down.rows));
  float* d = residual ? span(*residual, extent(count, out_stride, down.rows)) : nullptr;
  const std::int64_t rows_in = count;
  const NormRows norm{span(in, rows_in * width),
                      span(normed, rows_in * width),
                      span(weight, width),
                      rows_in,
                      width,
                      eps};

  const std::int64_t k = act.width;
  const std::int64_t blocks = k / neon::kBlock;
  const std::int32_t levels = two_level ? 2 : 1;
  const std::int64_t e = std::int64_t{count} * levels;
  const std::int64_t f = (e + 3) / 4 * 4;
  gated_codes.resize(static_cast<std::size_t>(k * e));
  // Each pass writes every block's scales and sums of its e quantized rows, so the zeros of the
  // rows past them (up to f) need writing only when the shape changes.
  if (gated_scales.size() != static_cast<std::size_t>(blocks * f) || gated_quantized != e) {
    gated_scales.assign(static_cast<std::size_t>(blocks * f), 0.0F);
    gated_sums.assign(static_cast<std::size_t>(blocks * f), 0);
    gated_quantized = e;
  }
  if (gated_done_room < blocks) {
    gated_done = std::make_unique<DoneLine[]>(static_cast<std::size_t>(blocks));
    gated_done_room = blocks;
    gated_counts_zero = true;
  }
  // A completed pass leaves every count at zero (see Gating::rows_made); one that failed part-way
  // may not. Published to the ranks by the crew's hand-out of the pass.
  if (!gated_counts_zero) {
    for (std::int64_t j = 0; j < blocks; ++j) {
      for (auto& count : gated_done[j].rows) count.store(0, std::memory_order_relaxed);
    }
  }
  gated_counts_zero = false;
  const Gating gating{rows,
                      gated_done.get(),
                      counts_apart,
                      count,
                      k,
                      levels,
                      neon::order_for(static_cast<neon::Encoding>(down.kind)),
                      {gated_codes.data(), gated_scales.data(), gated_sums.data(), f}};

  const Making making{[](const void* context, float* made, std::int64_t) {
                        const auto& n = *static_cast<const NormRows*>(context);
                        norm_rows(n.x, made, n.weight, 0, n.rows, n.width, n.eps);
                      },
                      &norm,
                      norm.out,
                      width,
                      {{norm.x, rows_in * width}, {norm.weight, width}},
                      false};
  const Part part{weights_of(down), o, out_stride, down.rows, d};
  if (!gated_sequence || team().size() == 1) {
    multiply_parts(gate_up[0].w.id, parts_of(gate_up, count), norm.out, width, count, width,
                   &making, &gating);
    gated_counts_zero = true;
    multiply_parts(w.id, {&part, 1}, nullptr, 0, count, k, nullptr, nullptr, &gating.made);
    return;
  }
  // Both passes made ready first, then run as one sequence: down's pieces wait for every gate and
  // up piece (the activation they read is complete only then), and each rank fetches the start of
  // its down run while it waits.
  thread_local PartsRun first, second;
  thread_local std::vector<runtime::Crew::Range> ahead;
  multiply_parts(gate_up[0].w.id, parts_of(gate_up, count), norm.out, width, count, width, &making,
                 &gating, nullptr, &first);
  multiply_parts(w.id, {&part, 1}, nullptr, 0, count, k, nullptr, nullptr, &gating.made, &second);
  ahead.clear();
  if (static_cast<std::size_t>(w.id) < planned.size()) {
    for (const RunStart& start : planned[static_cast<std::size_t>(w.id)].starts) {
      ahead.push_back({start.begin, std::min(start.bytes, kAheadBytes)});
    }
  }
  const runtime::Crew::Pass passes[] = {
      {first.work.pieces, &PartsRun::piece, &first.work, true, {}},
      {second.work.pieces, &PartsRun::piece, &second.work, true, ahead}};
  team().sequence(passes);
  gated_counts_zero = true;
}

void NeonBackend::plan_runs(std::int32_t key, std::span<const Part> parts,
                            const std::int64_t* starts, std::int64_t pieces, std::int64_t groups,
                            const StreamLayout* layout, std::int64_t e, std::int64_t align) {
  // A decoding step makes the same products with the same cut every step: their runs are worked
  // out once.
  const std::int64_t* cut = pieces > 1 && layout != nullptr ? layout->starts.data() : nullptr;
  const std::int64_t group_bytes = cut != nullptr ? layout->row_bytes : 0;
  if (key >= 0 && static_cast<std::size_t>(key) < planned.size()) {
    const Planned& known = planned[static_cast<std::size_t>(key)];
    if (known.pieces == pieces && known.groups == groups && known.parts == parts.size() &&
        known.codes == parts.front().weights.codes && known.ranks == team().size() &&
        known.width == team().width() && known.group_bytes == group_bytes && known.e == e &&
        known.align == align && known.lanes == neon::reads_lanes(parts.front().weights)) {
      plan_read_ahead_again(key);
      return;
    }
  }
  // Group g0 .. g1-1 of the cut: pieces p0 .. p1-1.
  const auto group_of = [&](std::int64_t p) {
    return cut != nullptr ? cut[p] : equal_piece_start(p, pieces, groups, align);
  };
  run_starts.clear();
  for (std::int32_t r = 0; r < team().size(); ++r) {
    const std::int64_t g0 =
        pieces == 1 ? (r == 0 ? 0 : groups) : group_of(team().first_piece(pieces, r));
    const std::int64_t g1 = pieces == 1 ? groups : group_of(team().first_piece(pieces, r + 1));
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
    const auto [first, bytes] = read_from(part.weights, r0, r1);
    run_starts.push_back({first, bytes});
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
    known.width = team().width();
    known.group_bytes = group_bytes;
    known.e = e;
    known.align = align;
    known.lanes = neon::reads_lanes(parts.front().weights);
    known.starts.assign(run_starts.begin(), run_starts.end());
  }
  plan_read_ahead(key, run_starts);
}

neon::Weights NeonBackend::weights_of(const Packed& entry) {
  return neon::Weights{static_cast<neon::Encoding>(entry.kind),
                       entry.codes,
                       entry.row_bytes,
                       entry.scales,
                       entry.lo,
                       entry.lane_codes,
                       entry.lane_scales,
                       entry.lane_rows};
}

void NeonBackend::multiply_parts(std::int32_t key, std::span<const Part> parts, const float* x,
                                 std::int64_t in_stride, std::int32_t count, std::int64_t k,
                                 const Making* making, const Gating* gating,
                                 const neon::Activations* ready, PartsRun* deferred) {
  // Kept between calls, so that a decoding step allocates nothing here.
  thread_local PartsRun own_run;
  PartsRun& run = deferred != nullptr ? *deferred : own_run;
  // Groups of four rows of all the matrices in one numbering: part i owns groups starts[i] ..
  // starts[i + 1] - 1.
  std::vector<std::int64_t>& starts = run.starts;
  starts.clear();
  run.work.pieces = 0;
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
  const neon::BlockOrder order = neon::order_for(parts.front().weights.encoding);

  // A decoding step's input rows are made and quantized by every rank for itself, into its own
  // buffers, as it starts its first piece: a microsecond or two of arithmetic on a few thousand
  // floats, overlapped with the fetch of the rank's first weights, instead of a wait for the one
  // rank that would make them for all (late when it was woken late, and its results then cross
  // to every other core). The caller puts the made rows where they belong once the run is over.
  // A prompt's many rows are made and quantized by the whole crew first, and so are rows whose
  // outputs overlap them.
  const bool inside = ready == nullptr && count <= kRowsQuantizedInside && team().size() > 1 &&
                      !outputs_overlap(parts, count, making, x, extent(count, in_stride, k));
  if (ready != nullptr) {
    // Quantized already.
  } else if (inside) {
    const InputRoom need{k * e, blocks * f, making != nullptr ? count * k : 0};
    if (need.codes > input_room.codes || need.blocks > input_room.blocks ||
        need.rows > input_room.rows) {
      input_room = {std::max(need.codes, input_room.codes),
                    std::max(need.blocks, input_room.blocks), std::max(need.rows, input_room.rows)};
      const InputRoom room = input_room;
      team().run([room](std::int32_t) {
        OwnInput& own = own_input;
        own.codes.reserve(static_cast<std::size_t>(room.codes));
        own.scales.reserve(static_cast<std::size_t>(room.blocks));
        own.sums.reserve(static_cast<std::size_t>(room.blocks));
        own.rows.reserve(static_cast<std::size_t>(room.rows));
      });
    }
  } else {
    activations.resize(static_cast<std::size_t>(k * e));
    activation_scales.assign(static_cast<std::size_t>(blocks * f), 0.0F);
    activation_sums.assign(static_cast<std::size_t>(blocks * f), 0);
  }
  neon::Activations& acts = run.acts;
  acts = ready != nullptr ? *ready
                          : neon::Activations{activations.data(), activation_scales.data(),
                                              activation_sums.data(), f};
  if (!inside && ready == nullptr) {
    if (making != nullptr) making->make(making->context, making->shared, making->shared_stride);
    runtime::split(team(), count, 1, [&](std::int64_t t0, std::int64_t t1) {
      neon::quantize_activations(x, in_stride, k, levels, order, acts, t0, t1);
    });
  }
  PartsRun::Work& work = run.work;
  // Equal pieces of whole lane tiles, when the tiles read them.
  const std::int64_t align = neon::reads_lanes(parts.front().weights) ? neon::kLaneRows / 4 : 1;
  work = PartsRun::Work{parts,
                        starts.data(),
                        groups,
                        0,
                        blocks,
                        e,
                        align,
                        nullptr,
                        !even_pieces,
                        levels,
                        &acts,
                        count,
                        gating,
                        inside ? own_input_calls.fetch_add(1, std::memory_order_relaxed) + 1 : 0,
                        {making != nullptr ? making->make : nullptr,
                         making != nullptr ? making->context : nullptr,
                         x,
                         in_stride,
                         k,
                         f,
                         count,
                         levels,
                         order,
                         {}}};
  if (inside && shared_inputs && (making == nullptr || !making->kept)) {
    // Kept rows are copied out by the caller from its own making, so those runs keep theirs.
    SharedInput& shared = run.shared;
    if (shared.codes.size() < static_cast<std::size_t>(k * e)) {
      shared.codes.resize(static_cast<std::size_t>(k * e));
    }
    if (shared.scales.size() < static_cast<std::size_t>(blocks * f)) {
      shared.scales.resize(static_cast<std::size_t>(blocks * f));
      shared.sums.resize(static_cast<std::size_t>(blocks * f));
    }
    // Published to the ranks by the crew's hand-out of the run.
    shared.state.store(SharedInput::kFree, std::memory_order_relaxed);
    work.input.shared = &shared;
  }
  if (inside && fetch_inputs) {
    if (making != nullptr) {
      work.input.sources[0] = making->sources[0];
      work.input.sources[1] = making->sources[1];
    } else {
      work.input.sources[0] = {x, extent(count, in_stride, k)};
    }
  }
  // A group's work grows with the quantized rows it meets: a prompt's many rows make pieces of
  // fewer weight rows, while a decoding step's one or two rows make pieces of the streaming size.
  const std::int64_t group_bytes = (bytes + groups - 1) / groups * std::max<std::int64_t>(1, e / 2);
  const StreamLayout* layout = nullptr;
  if (even_pieces) {
    // For the ranks the crew calls: those it leaves out take no run of their own.
    work.pieces = piece_count(groups, group_bytes, team().width(), whole_runs, pieces_per_rank);
  } else {
    layout = &stream_layout(key, groups, group_bytes, kPackedCut);
    work.pieces = static_cast<std::int64_t>(layout->starts.size()) - 1;
    work.cut = layout->starts.data();
  }
  if (work.pieces <= 1 || team().size() == 1) {
    work.pieces = 1;
    work.cut = nullptr;
  }
  plan_runs(key, parts, starts.data(), work.pieces, groups, layout, e, align);
  if (deferred != nullptr) return;  // the caller runs it
  if (work.pieces == 1) {
    PartsRun::piece(&work, 0, 1);
  } else if (ranged && groups <= runtime::kMostPieces) {
    // The even pieces as the longest ranges, halving down to the least piece at the runs' ends,
    // in units of whole lane tiles where the tiles read them. A run of ranges counts its units in
    // 16 bits: a longer product (a large head) streams.
    const std::int64_t most = std::max<std::int64_t>(1, groups / work.pieces / align);
    const std::int64_t least =
        std::max<std::int64_t>(1, kPackedCut.least_bytes / group_bytes / align);
    team().ranges((groups + align - 1) / align, {most, least}, &PartsRun::range, &work);
  } else {
    // Each rank streams its own run of consecutive pieces, as the memory's prefetchers like; ranks
    // done with theirs take the last pieces of the others' runs.
    team().streams(work.pieces, &PartsRun::piece, &work);
  }
  if (work.call != 0 && making != nullptr && making->kept) {
    // The made rows where the caller's next operations may read them, written only now: they
    // may replace what the ranks made them from (an activation written over its gate).
    const OwnInput& own = own_input;
    if (own.call == work.call) {
      for (std::int64_t t = 0; t < count; ++t) {
        std::copy_n(own.rows.data() + t * k, k, making->shared + t * making->shared_stride);
      }
    } else {
      making->make(making->context, making->shared, making->shared_stride);
    }
  }
}

bool NeonBackend::outputs_overlap(std::span<const Part> parts, std::int32_t count,
                                  const Making* making, const float* x, std::int64_t x_floats) {
  const auto meet = [](const float* a, std::int64_t n, const float* b, std::int64_t m) {
    const auto a0 = reinterpret_cast<std::uintptr_t>(a), b0 = reinterpret_cast<std::uintptr_t>(b);
    return n > 0 && m > 0 && a0 < b0 + 4 * static_cast<std::uintptr_t>(m) &&
           b0 < a0 + 4 * static_cast<std::uintptr_t>(n);
  };
  for (const Part& part : parts) {
    const std::int64_t floats = extent(count, part.out_stride, part.rows);
    for (const float* written :
         {static_cast<const float*>(part.out), static_cast<const float*>(part.residual)}) {
      if (written == nullptr) continue;
      if (making == nullptr) {
        if (meet(written, floats, x, x_floats)) return true;
        continue;
      }
      for (const auto& [source, n] : making->sources) {
        if (meet(written, floats, source, n)) return true;
      }
    }
  }
  return false;
}

}  // namespace vorn::backends::cpu

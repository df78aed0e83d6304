// The portable backend: every operation in plain C++ over the chosen kernel set, its products
// and steps divided among the crew so that the bits do not depend on how many threads run them.
#include "engine/backends/cpu/portable_backend.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "engine/backends/cpu/arch/dot.hpp"
#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/portable_sizes.hpp"
#include "engine/quant/formats.hpp"
#include "engine/quant/row_codec.hpp"
#include "engine/runtime/platform/cores.hpp"

namespace vorn::backends::cpu {
namespace {

using portable::block;
using portable::product;
using runtime::Buffer;
using runtime::Matrix;
using runtime::View;

constexpr std::int64_t kMaxAlloc = std::int64_t{1} << 62;
// Input rows up to which bfloat16 weights are multiplied in place rather than widened in blocks.
constexpr std::int32_t kInPlaceInputs = 16;
// Floats of one block of widened weight rows: half of a typical second-level cache.
constexpr std::int64_t kBlockFloats = std::int64_t{1} << 17;
// Bytes of bfloat16 weight rows that one piece of a prompt's product keeps in the second cache
// level while its input tiles pass over them.
constexpr std::int64_t kBlockBytes = std::int64_t{1} << 18;
// Pieces of one prompt's products, at most (a crew run counts its pieces in 16 bits).
constexpr std::int64_t kMostBlocks = 32768;
// Input rows of a prompt's product are never cut into groups smaller than this: each group reads
// the weights from memory once more.
constexpr std::int64_t kGroupInputs = 48;

// Each rank's block of decoded weight rows. Made at the crew's start for a block of any matrix
// up to 32768 columns: which rank takes which piece changes from step to step, so a scratch grown
// at a rank's first piece would take memory in whatever later step that rank first gets one.
thread_local std::vector<float> linear_scratch;

void make_linear_scratch(std::int32_t) {
  linear_scratch.resize(static_cast<std::size_t>(kBlockFloats));
}

// A stored matrix whose bytes cannot hold its rows would send decode_row past the mapping.
void check_stored(const runtime::StoredMatrix& m) {
  const std::string where = "cpu-portable: matrix " + m.name;
  if (m.rows < 0 || m.cols < 0) throw std::invalid_argument(where + " has a negative shape");
  const int width = runtime::dense_width(m.format);
  if (m.tiled && m.format != "BF16") {
    throw std::invalid_argument(where + " is tiled but not BF16");
  }
  if (m.lanes &&
      (width != 0 || m.scale_dtype != "bf16" || m.cols % 128 != 0 ||
       quant::format(m.format).family != "integer" || quant::format(m.format).bits != 4)) {
    throw std::invalid_argument(where + " is in lane tiles but not 4-bit with bf16 scales");
  }
  if (width != 0) {
    if (m.codes == nullptr && m.rows * m.cols != 0) {
      throw std::invalid_argument(where + " has no bytes");
    }
    if (product(product(m.rows, m.cols), width) != m.code_bytes) {
      throw std::invalid_argument(where + " does not fill its " + std::to_string(m.code_bytes) +
                                  " bytes");
    }
    return;
  }
  const quant::Format& format = quant::format(m.format);
  if (format.family != "integer" && format.family != "codebook") {
    throw std::invalid_argument(where + ": format " + m.format + " cannot be decoded by row");
  }
  if (m.rows == 0) return;
  const std::int64_t row_codes = quant::row_lsb_bytes(format.bits, m.cols);
  const std::int64_t groups = (m.cols + quant::group_size() - 1) / quant::group_size();
  const std::int64_t row_scales = groups * quant::scale_bytes(m.scale_dtype);
  if (m.codes == nullptr || m.scales == nullptr || m.code_bytes / m.rows < row_codes ||
      m.scale_bytes / m.rows < row_scales) {
    throw std::invalid_argument(where + ": sections are too small for its shape");
  }
  if (format.family == "codebook" && static_cast<std::int64_t>(m.table.size()) < format.levels) {
    throw std::invalid_argument(where + ": codebook table is too small");
  }
}

// Weight bytes of one piece of a product that streams its rows from memory for a few inputs: small
// enough that the ranks finish together (a rank that is late or not scheduled holds up one short
// piece), large enough that claiming it costs little beside reading it. Each rank takes a run of
// consecutive pieces and fetches ahead across their ends, so one rank's stream starts once per
// call. Only a product of over 32 MiB on eight ranks reaches it; smaller ones are cut at a quarter
// of a rank's share.
constexpr std::int64_t kStreamPieceBytes = std::int64_t{1} << 20;
// Weight bytes below which a piece is not worth a hand-off to another rank.
constexpr std::int64_t kStreamPieceLeast = std::int64_t{1} << 15;
// Rows of such a piece come in whole groups of this many, so that pieces keep the kernels' tiles.
constexpr std::int64_t kStreamRowGroup = 16;

// The first row group of each piece of a streamed product, and its end (`starts` holds pieces + 1
// entries). Each rank's share is one run of pieces of at most `most` groups whose last pieces
// halve down to `least`: the rank streams its share in long pieces, and ranks that finish early
// take the short ones from the ends of the others' runs, so that all finish close together.
// Products too small for that are cut into equal pieces of at least `least` groups.
void lay_out_stream(std::int64_t ranks, std::int64_t groups, std::int64_t most, std::int64_t least,
                    std::int64_t shrink, std::vector<std::int64_t>& starts) {
  starts.assign(1, 0);
  const std::int64_t share = groups / ranks;
  const std::int64_t extra = groups % ranks;
  // One run's pieces, as offsets into a share of `share` groups; longer ones where a huge
  // product would make more pieces than one crew run can count.
  thread_local std::vector<std::int64_t> offsets;
  offsets.assign(1, 0);
  const std::int64_t step = std::max({most, least, share * ranks / (runtime::kMostPieces / 2) + 1});
  for (std::int64_t left = share < 4 * least ? 0 : share; left > 0;) {
    std::int64_t take = left;
    if (shrink >= 2) {
      // A share of what is left, so that a rank behind the others is never far into a long
      // piece when they run out of their own.
      take = std::clamp(left / shrink, std::max<std::int64_t>(least, 1), step);
      if (left - take < least) take = left;
    } else if (left > 2 * step) {
      take = step;
    } else if (left >= 2 * least) {
      take = left / 2;
    }
    offsets.push_back(offsets.back() + take);
    left -= take;
  }
  const auto per_run = static_cast<std::int64_t>(offsets.size()) - 1;
  if (per_run == 0 || per_run * ranks > runtime::kMostPieces) {
    const std::int64_t per_piece =
        std::clamp<std::int64_t>(std::max(most, least), 1, std::max<std::int64_t>(groups, 1));
    const std::int64_t pieces =
        std::min((groups + per_piece - 1) / per_piece, runtime::kMostPieces);
    for (std::int64_t k = 1; k <= pieces; ++k) starts.push_back(k * groups / pieces);
    return;
  }
  for (std::int64_t r = 0; r < ranks; ++r) {
    const std::int64_t first = r * share + std::min(r, extra);
    const std::int64_t size = share + (r < extra ? 1 : 0);
    for (std::size_t j = 1; j + 1 < offsets.size(); ++j) starts.push_back(first + offsets[j]);
    starts.push_back(first + size);
  }
}

// Calls fn(begin, end, ahead) over the pieces of `layout` (row ranges of whole row groups that
// together cover 0 .. rows-1 once), taken by the crew's ranks in runs of consecutive pieces
// (Crew::streams); rows end .. ahead-1 are the ones the same rank expects to take next, which it
// may fetch ahead. A product of one piece stays on the calling thread.
template <typename Layout, typename Fn>
void stream_rows(runtime::Crew& crew, const Layout& layout, Fn&& fn) {
  const std::int64_t* starts = layout.starts.data();
  const auto pieces = static_cast<std::int64_t>(layout.starts.size()) - 1;
  if (pieces <= 1 || crew.size() == 1) {
    fn(std::int64_t{0}, layout.rows, layout.rows);
    return;
  }
  using Body = std::remove_reference_t<Fn>;
  if (layout.cut.ranged) {
    struct Units {
      std::int64_t unit_rows, rows;
      Body* fn;
    } units{layout.unit_rows, layout.rows, &fn};
    crew.ranges(
        layout.units, {layout.most, layout.least},
        [](void* context, std::int64_t begin, std::int64_t end, std::int64_t next) {
          const auto* u = static_cast<const Units*>(context);
          const auto row = [u](std::int64_t unit) {
            return std::min(unit * u->unit_rows, u->rows);
          };
          (*u->fn)(row(begin), row(end), row(next));
        },
        &units);
    return;
  }
  struct Shared {
    const std::int64_t* starts;
    Body* fn;
  } shared{starts, &fn};
  crew.streams(
      pieces,
      [](void* context, std::int64_t k, std::int64_t next) {
        const auto* s = static_cast<const Shared*>(context);
        (*s->fn)(s->starts[k], s->starts[k + 1], s->starts[next]);
      },
      &shared);
}

// Bytes of a piece of `rows` bfloat16 rows, `cols` wide, that a rank may fetch while it waits for
// the piece's input to be made.
std::int64_t fetched_while_waiting(std::int64_t rows, std::int64_t cols) {
  return rows * cols * 2;
}

// Rotary angles of the last positions a thread turned (see `rope`).
struct Turns {
  float theta = 0;
  std::int32_t freq = 0, pairs = 0;
  std::vector<float> inv;  // inverse frequency of each pair
  std::vector<std::int32_t> positions;
  std::vector<float> sin, cos;  // [token][pair]
};
// Tokens up to which a call's angles are formed on the calling thread and kept for the next call.
constexpr std::int32_t kKeptTurns = 16;

// The calling thread's rotary tables for a rotary: the inverse frequencies, and with at most
// kKeptTurns tokens the angles of these positions.
// Frequencies and angles are formed in single precision, as the public model code does when
// it builds its rotary tables: every backend (the GPU ones included) must turn a position by
// the same float angle, so none may quietly use a wider type here.
// The caller's own tables (a thread-local name inside the pieces would mean each rank's), kept
// from its last call: the queries and keys of every layer of a decoding step turn by the same
// angles, so a step forms them once rather than twice per layer.
const Turns& kept_turns(const spec::Rope& rope, const std::int32_t* positions,
                        std::int32_t tokens) {
  const std::int32_t freq = rope.frequency_dim != 0 ? rope.frequency_dim : rope.dim;
  const std::int32_t pairs = rope.dim / 2;
  thread_local Turns turns;
  const auto theta = static_cast<float>(rope.theta);
  if (turns.theta != theta || turns.freq != freq || turns.pairs != pairs) {
    turns.theta = theta;
    turns.freq = freq;
    turns.pairs = pairs;
    turns.positions.clear();
    turns.inv.resize(static_cast<std::size_t>(pairs));
    for (std::int32_t j = 0; j < pairs; ++j) {
      turns.inv[static_cast<std::size_t>(j)] =
          1.0F / std::pow(theta, static_cast<float>(2 * j) / static_cast<float>(freq));
    }
  }
  if (tokens > kKeptTurns) return turns;
  const auto np = static_cast<std::size_t>(pairs);
  if (!std::equal(positions, positions + tokens, turns.positions.begin(), turns.positions.end())) {
    turns.positions.assign(positions, positions + tokens);
    turns.sin.resize(static_cast<std::size_t>(tokens) * np);
    turns.cos.resize(static_cast<std::size_t>(tokens) * np);
    for (std::int32_t t = 0; t < tokens; ++t) {
      for (std::size_t j = 0; j < np; ++j) {
        const float a = static_cast<float>(positions[t]) * turns.inv[j];
        turns.sin[static_cast<std::size_t>(t) * np + j] = std::sin(a);
        turns.cos[static_cast<std::size_t>(t) * np + j] = std::cos(a);
      }
    }
  }
  return turns;
}

// Turns one head by the angles of `pairs` pairs (j, half + j); both outputs of a pair come from
// its old values.
void turn_pairs(const float* sines, const float* cosines, std::int32_t pairs, std::int32_t half,
                float* head) {
  for (std::int32_t j = 0; j < pairs; ++j) {
    const float sn = sines[j];
    const float c = cosines[j];
    const float x1 = head[j];
    const float x2 = head[half + j];
    head[j] = std::fma(x1, c, x2 * -sn);
    head[half + j] = std::fma(x2, c, sn * x1);
  }
}

// Turns one head of token t by the kept angles.
void turn(const Turns& turns, std::int32_t t, float* head) {
  const auto np = static_cast<std::size_t>(turns.pairs);
  turn_pairs(turns.sin.data() + static_cast<std::size_t>(t) * np,
             turns.cos.data() + static_cast<std::size_t>(t) * np, turns.pairs, turns.freq / 2,
             head);
}

// Elements of a gated activation handled per kernel call, from a buffer on the stack.
constexpr std::int64_t kActivationRun = 256;

// orow[j] = ur[j] × act(gr[j]) for j < n, with the kernels' exponential and tangent:
//   silu(g) = g / (1 + exp(-g))
//   gelu_tanh(g) = (0.5 g) × (tanh(fma(g × (g × 0.044715), g, g) × 0.7978846) + 1)
void gated_run(const arch::Kernels& kernels, bool use_silu, const float* gr, const float* ur,
               float* orow, std::int64_t n) {
  float t[kActivationRun];
  for (std::int64_t j0 = 0; j0 < n; j0 += kActivationRun) {
    const std::int64_t m = std::min(kActivationRun, n - j0);
    const float* g = gr + j0;
    const float* u = ur + j0;
    float* o = orow + j0;
    if (use_silu) {
      for (std::int64_t j = 0; j < m; ++j) t[j] = -g[j];
      kernels.exps(t, m);
      for (std::int64_t j = 0; j < m; ++j) o[j] = u[j] * (g[j] / (1.0F + t[j]));
    } else {
      for (std::int64_t j = 0; j < m; ++j)
        t[j] = std::fma(g[j] * (g[j] * 0.044715F), g[j], g[j]) * 0.7978846F;
      kernels.tanhs(t, m);
      for (std::int64_t j = 0; j < m; ++j) o[j] = u[j] * ((0.5F * g[j]) * (t[j] + 1.0F));
    }
  }
}

// Where each of a layout's runs of rows starts reading bf16 rows, in a table of matrix parts
// (rows from a part's `first` on lie in its `codes` from its row `row_of(part)`, the last entry
// ending the table): the crew fetches ahead from these. A run past the table reads nothing.
template <class Runs, class Table, class RowOf, class Starts>
void find_run_starts(const Runs& runs, const Table& table, std::int64_t cols, RowOf row_of,
                     Starts& starts) {
  starts.clear();
  for (const auto& [begin, end] : runs) {
    std::size_t i = 0;
    while (i + 1 < table.size() && table[i + 1].first <= begin) ++i;
    if (i + 1 >= table.size()) {
      starts.push_back({});
      continue;
    }
    const std::int64_t stop = std::min(end, table[i + 1].first);
    starts.push_back({table[i].codes + (row_of(table[i]) + begin - table[i].first) * cols,
                      (stop - begin) * 2 * cols, true});
  }
}

}  // namespace

// Sized as the ranks take them: a rank that falls behind shares the end of its run with the
// others in short ranges rather than holding them at the run's end in a long piece (the head's
// most of all). Faster than pieces cut ahead in alternating pairs at both contexts, with and
// without two busy processes beside, on a machine others loaded (a quiet one still to confirm).
const PortableBackend::StreamCut PortableBackend::kBf16Cut{kStreamRowGroup, kStreamPieceBytes,
                                                           kStreamPieceLeast, 0, true};

PortableBackend::PortableBackend(std::int32_t threads)
    : crew(std::make_unique<runtime::Crew>(runtime::crew_size(threads), make_linear_scratch)) {
  // The ranged products' fronts shrink with the whole run's units left too (see kBf16Cut).
  crew->share_fronts(true);
  make_linear_scratch(0);
  // A kernel set forced by the environment that this processor lacks fails here, at start-up,
  // rather than in the first operation.
  arch::kernels();
}

void PortableBackend::set_chaining(bool on) {
  settle();
  chain_allowed = on && typeid(*this) == typeid(PortableBackend);
  chain_open = false;
  if (!chain_allowed || !chain_slots.empty()) return;
  // Made once, room included, so that the steps that keep products allocate nothing.
  for (std::size_t i = 0; i < runtime::Crew::kMostPasses; ++i) {
    auto c = std::make_unique<Chained>();
    c->parts.reserve(8);
    c->starts.reserve(1024);
    c->ahead.reserve(static_cast<std::size_t>(crew->size()));
    chain_slots.push_back(std::move(c));
  }
}

PortableBackend::Chained& PortableBackend::chain_slot() {
  if (chain_kept == chain_slots.size()) run_chain();
  Chained& c = *chain_slots[chain_kept];
  c.parts.clear();
  c.step.reset();
  return c;
}

void PortableBackend::keep(Chained& c, std::int32_t key, std::int64_t rows) {
  c.parts.push_back({nullptr, nullptr, 0, nullptr, rows});
  const StreamLayout& layout = stream_layout(key, rows, 2 * c.cols, bf16_cut);
  c.starts.assign(layout.starts.begin(), layout.starts.end());
  // Each rank fetches the first weights of its run while it waits for the products before.
  c.ahead.clear();
  for (const auto& [begin, end] : layout.runs) {
    std::size_t i = 0;
    while (i + 1 < c.parts.size() && c.parts[i + 1].first <= begin) ++i;
    if (i + 1 >= c.parts.size()) {
      c.ahead.push_back({});
      continue;
    }
    const std::int64_t stop = std::min(end, c.parts[i + 1].first);
    c.ahead.push_back(
        {c.parts[i].codes + (begin - c.parts[i].first) * c.cols, (stop - begin) * 2 * c.cols});
  }
  // The whole run goes in the order of operations below; a rank fetches no more of it while it
  // waits than it fetches ahead of an operation on its own.
  run_starts.clear();
  for (const runtime::Crew::Range& r : c.ahead) run_starts.push_back({r.begin, r.bytes, true});
  for (runtime::Crew::Range& r : c.ahead) r.bytes = std::min(r.bytes, read_ahead_bytes);
  // Its place in the order of streamed operations, as for one run on its own: the operation
  // before it outside the chain (an attention) fetches the start of this one ahead, and the last
  // one kept leaves the crew the start of the operation after the chain.
  plan_read_ahead(key, run_starts);
  ++chain_kept;
}

void PortableBackend::chained_piece(void* context, std::int64_t k, std::int64_t next) {
  Chained& c = *static_cast<Chained*>(context);
  const auto at = [&](std::int64_t piece) { return c.starts[static_cast<std::size_t>(piece)]; };
  const std::int64_t begin = at(k), end = at(k + 1), ahead = at(next);
  const std::int64_t cols = c.cols;
  // The arithmetic of linears_streamed and linear_bf16_stream, piece by piece.
  std::size_t i = 0;
  while (c.parts[i + 1].first <= begin) ++i;
  for (std::int64_t r = begin; r < end; ++i) {
    const Chained::Part& part = c.parts[i];
    const std::int64_t stop = std::min(end, c.parts[i + 1].first);
    const std::int64_t local = r - part.first;
    if (stop == r) continue;
    if (c.step) c.step->await(part.codes + local * cols, fetched_while_waiting(stop - r, cols));
    const std::int64_t fetch = std::min(ahead, c.parts[i + 1].first) - part.first;
    bf16_rows(part.codes, part.interleaved, c.parts[i + 1].first - part.first, local,
              local + (stop - r), fetch, cols, c.x, c.in_stride, c.count, part.out + local,
              part.out_stride);
    if (part.residual != nullptr) {
      for (std::int32_t t = 0; t < c.count; ++t) {
        const float* o = part.out + t * part.out_stride;
        float* d = part.residual + t * part.out_stride;
        for (std::int64_t row = local; row < local + (stop - r); ++row) d[row] = o[row] + d[row];
      }
    }
    r = stop;
  }
}

void PortableBackend::run_chain() {
  const std::size_t n = std::exchange(chain_kept, 0);
  std::array<runtime::Crew::Pass, runtime::Crew::kMostPasses> passes{};
  for (std::size_t i = 0; i < n; ++i) {
    Chained& c = *chain_slots[i];
    passes[i] = {std::ssize(c.starts) - 1, &chained_piece, &c, true, c.ahead};
  }
  crew->sequence({passes.data(), n});
}

PortableBackend::~PortableBackend() {
  crew.reset();
  matrices.clear();
  buffers.clear();
}

std::string PortableBackend::name() const {
  return "cpu-portable";
}

float* PortableBackend::ptr(View view) {
  auto& buffer = buffers.at(static_cast<std::size_t>(view.buffer.id));
  if (view.offset < 0 || view.offset > static_cast<std::int64_t>(buffer.size())) {
    throw std::out_of_range("cpu-portable: view outside its buffer");
  }
  return buffer.data() + view.offset;
}

float* PortableBackend::span(View view, std::int64_t extent) {
  float* p = ptr(view);
  const auto size =
      static_cast<std::int64_t>(buffers[static_cast<std::size_t>(view.buffer.id)].size());
  if (extent > size - view.offset)
    throw std::out_of_range("cpu-portable: view runs past its buffer");
  return p;
}

const runtime::StoredMatrix& PortableBackend::stored(Matrix w) const {
  return matrices.at(static_cast<std::size_t>(w.id));
}

Buffer PortableBackend::alloc(std::int64_t count) {
  if (count < 0 || count >= kMaxAlloc) throw std::length_error("cpu-portable: alloc");
  buffers.emplace_back(static_cast<std::size_t>(count), 0.0F);
  return Buffer{static_cast<std::int32_t>(buffers.size() - 1)};
}

void PortableBackend::write(View dst, const float* src, std::int64_t count) {
  settle();
  float* d = span(dst, std::max<std::int64_t>(count, 0));
  if (count > 0) std::memcpy(d, src, static_cast<std::size_t>(count) * sizeof(float));
}

void PortableBackend::read(View src, float* dst, std::int64_t count) {
  settle();
  const float* s = span(src, std::max<std::int64_t>(count, 0));
  if (count > 0) std::memcpy(dst, s, static_cast<std::size_t>(count) * sizeof(float));
}

Matrix PortableBackend::prepare(const runtime::StoredMatrix& m) {
  check_stored(m);
  matrices.push_back(m);
  // A matrix the weight set holds in tiles is read so in place; others are copied in tiles only
  // when a benchmark asks.
  const bool pack = !m.tiled && interleave_bf16 && m.format == "BF16" && m.rows * m.cols > 0;
  interleaved.push_back(m.tiled || pack);
  if (pack) {
    auto& copy = interleaved_copies.emplace_back(static_cast<std::size_t>(m.rows * m.cols));
    arch::pack_bf16_tiles(reinterpret_cast<const std::uint16_t*>(m.codes), m.cols, m.rows, m.cols,
                          copy.data());
    matrices.back().codes = reinterpret_cast<const std::uint8_t*>(copy.data());
  }
  return Matrix{static_cast<std::int32_t>(matrices.size() - 1), m.rows, m.cols};
}

void PortableBackend::bf16_rows(const std::uint16_t* w, bool packed, std::int64_t height,
                                std::int64_t begin, std::int64_t end, std::int64_t ahead,
                                std::int64_t cols, const float* x, std::int64_t in_stride,
                                std::int32_t count, float* out, std::int64_t out_stride) {
  if (packed) {
    arch::kernels().linear_bf16_packed(w, height, begin, end, x, in_stride, count, cols, out,
                                       out_stride);
    return;
  }
  arch::kernels().linear_bf16_ahead(w + begin * cols, cols, end - begin, ahead - begin, x,
                                    in_stride, count, cols, out, out_stride);
}

void PortableBackend::linear(View out, std::int64_t out_stride, Matrix w, View in,
                             std::int64_t in_stride, std::int32_t count) {
  const runtime::StoredMatrix& m = stored(w);
  float* o = span(out, block(count, out_stride, m.rows));
  const float* x = span(in, block(count, in_stride, m.cols));
  if (count <= 0 || m.rows == 0) return;
  const std::int64_t cols = m.cols;
  const arch::Kernels& kernels = arch::kernels();
  const bool bf16 = m.format == "BF16";
  // A decoding step streams every weight once for one or a few input rows: bfloat16 rows are
  // read in place rather than widened into a copy that would be written and read again.
  if (bf16 && count <= kInPlaceInputs) {
    linear_bf16_stream(w, o, out_stride, x, in_stride, count, nullptr, nullptr);
    return;
  }
  settle();
  if (bf16) {
    const BlockedProduct one{reinterpret_cast<const std::uint16_t*>(m.codes), m.rows, o, out_stride,
                             is_interleaved(w)};
    linear_bf16_blocks({&one, 1}, cols, x, in_stride, count);
    return;
  }
  // Other formats: blocks of weight rows are decoded once into a scratch area small enough for
  // the second cache level and multiplied by every input row from there. The kernels give every
  // output the same arithmetic whatever the blocking, so results do not depend on it.
  const std::int64_t block_rows =
      std::clamp<std::int64_t>((kBlockFloats / std::max<std::int64_t>(cols, 1)) / 4 * 4, 4, 256);
  const std::int64_t grain = count > kInPlaceInputs ? 64 : 16;
  runtime::split(*crew, m.rows, grain, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float>& scratch = linear_scratch;
    const std::int64_t rows = std::min(block_rows, end - begin);
    if (static_cast<std::int64_t>(scratch.size()) < rows * cols) {
      scratch.resize(static_cast<std::size_t>(rows * cols));
    }
    for (std::int64_t r0 = begin; r0 < end; r0 += block_rows) {
      const std::int64_t n = std::min(block_rows, end - r0);
      for (std::int64_t i = 0; i < n; ++i) {
        runtime::decode_row(m, r0 + i, scratch.data() + i * cols);
      }
      kernels.linear_f32(scratch.data(), cols, n, x, in_stride, count, cols, o + r0, out_stride);
    }
  });
}

void PortableBackend::set_bf16_piece_bytes(std::int64_t bytes) {
  bf16_cut.most_bytes = bytes > 0 ? bytes : kBf16Cut.most_bytes;
}

void PortableBackend::set_bf16_ranged(bool on) {
  bf16_cut.ranged = on;
}

void PortableBackend::set_bf16_row_group(std::int64_t rows) {
  bf16_cut.row_group = rows > 0 ? rows : kBf16Cut.row_group;
}

void PortableBackend::set_bf16_shrink(std::int64_t shrink) {
  bf16_cut.shrink = std::max<std::int64_t>(shrink, 0);
}

PortableBackend::Followed& PortableBackend::followed_by(std::int32_t key) {
  if (followed.size() <= static_cast<std::size_t>(key)) {
    followed.resize(static_cast<std::size_t>(key) + 1);
  }
  Followed& self = followed[static_cast<std::size_t>(key)];
  const auto ranks = static_cast<std::size_t>(crew->size());
  if (self.starts.size() != ranks + 1) {
    // Every width the crew may call, up to all its ranks.
    self.starts.resize(ranks + 1);
    self.ahead.resize(ranks + 1);
    for (std::size_t w = 1; w <= ranks; ++w) {
      self.starts[w].reserve(ranks);
      self.ahead[w].ranges.reserve(ranks * runtime::Crew::kAheadRanges);
    }
  }
  return self;
}

void PortableBackend::plan_read_ahead(std::int32_t key, std::span<const RunStart> starts) {
  latest_planned = -1;
  if (key < 0) return;
  // Kept without read-ahead too, so that plan_read_ahead_again finds them once it is back.
  std::vector<RunStart>& own = followed_by(key).starts[static_cast<std::size_t>(crew->width())];
  if (!std::equal(starts.begin(), starts.end(), own.begin(), own.end(),
                  [](const RunStart& a, const RunStart& b) {
                    return a.begin == b.begin && a.bytes == b.bytes && a.weights == b.weights;
                  })) {
    own.assign(starts.begin(), starts.end());
    ++ahead_epoch;
  }
  if (read_ahead_bytes > 0) hand_read_ahead(key);
}

void PortableBackend::plan_read_ahead_again(std::int32_t key) {
  latest_planned = -1;
  if (read_ahead_bytes <= 0 || key < 0) return;
  followed_by(key);
  hand_read_ahead(key);
}

void PortableBackend::hand_read_ahead(std::int32_t key) {
  if (last_streamed >= 0) {
    std::int32_t& before = followed[static_cast<std::size_t>(last_streamed)].next;
    if (before != key) {
      before = key;
      ++ahead_epoch;
    }
  }
  last_streamed = key;
  Followed& self = followed[static_cast<std::size_t>(key)];
  if (self.next < 0) return;
  const auto ranks = static_cast<std::size_t>(crew->size());
  const auto width = static_cast<std::size_t>(crew->width());
  constexpr std::size_t kSlots = runtime::Crew::kAheadRanges;
  // A decoding step makes the same products in the same order every step: what this product
  // hands the crew is worked out again only when an order, a start or a setting has changed.
  AheadPlan& made = self.ahead[width];
  if (made.epoch != ahead_epoch || made.ranges.size() != ranks * kSlots) {
    // The starts the next operations cut at this width; none yet when they have not run at it.
    const auto starts_of = [&](std::int32_t k) -> const std::vector<RunStart>& {
      const Followed& f = followed[static_cast<std::size_t>(k)];
      static const std::vector<RunStart> kNone;
      return width < f.starts.size() ? f.starts[width] : kNone;
    };
    const std::vector<RunStart>& next = starts_of(self.next);
    // The operation after the next, when it is known and is neither this one nor the next.
    const std::int32_t after = followed[static_cast<std::size_t>(self.next)].next;
    const std::vector<RunStart>* then =
        read_ahead_across && after >= 0 && after != key && after != self.next ? &starts_of(after)
                                                                              : nullptr;
    made.ranges.assign(ranks * kSlots, {});
    for (std::size_t r = 0; r < ranks; ++r) {
      runtime::Crew::Range* slot = made.ranges.data() + r * kSlots;
      std::int64_t budget = read_ahead_bytes;
      if (r < next.size() && next[r].begin != nullptr) {
        *slot = {next[r].begin, std::min(next[r].bytes, budget),
                 read_ahead_loads && next[r].weights};
        budget -= slot->bytes;
        ++slot;
      }
      if (then != nullptr && r < then->size() && (*then)[r].begin != nullptr && budget > 0) {
        *slot = {(*then)[r].begin, std::min((*then)[r].bytes, budget),
                 read_ahead_loads && (*then)[r].weights};
      }
    }
    made.epoch = ahead_epoch;
  }
  for (std::size_t r = 0; r < ranks; ++r) {
    const runtime::Crew::Range* slots = made.ranges.data() + r * kSlots;
    std::size_t used = 0;
    while (used < kSlots && slots[used].begin != nullptr) ++used;
    crew->read_ahead(static_cast<std::int32_t>(r), {slots, used});
  }
  latest_planned = key;
  latest_width = static_cast<std::int32_t>(width);
}

template <typename Run>
void PortableBackend::plan_ahead(runtime::Crew::Planning plan, void* context, Run&& run) {
  if (!plan_when_published) {
    plan(context);
    run();
    return;
  }
  crew->plan_when_published(plan, context);
  run();
  crew->planned_now();
}

std::vector<std::vector<runtime::Crew::Range>> PortableBackend::planned_ahead() const {
  const auto ranks = static_cast<std::size_t>(crew->size());
  constexpr std::size_t kSlots = runtime::Crew::kAheadRanges;
  std::vector<std::vector<runtime::Crew::Range>> by_rank(ranks);
  if (latest_planned < 0) return by_rank;
  const auto& ranges = followed[static_cast<std::size_t>(latest_planned)]
                           .ahead[static_cast<std::size_t>(latest_width)]
                           .ranges;
  for (std::size_t r = 0; r < ranks; ++r) {
    for (std::size_t i = 0; i < kSlots && ranges[r * kSlots + i].begin != nullptr; ++i) {
      by_rank[r].push_back(ranges[r * kSlots + i]);
    }
  }
  return by_rank;
}

const PortableBackend::StreamLayout& PortableBackend::stream_layout(std::int32_t key,
                                                                    std::int64_t rows,
                                                                    std::int64_t row_bytes,
                                                                    const StreamCut& cut) {
  // The ranks the crew calls now: a layout for more would cut their runs amid long pieces.
  const std::int32_t width = layouts_by_width ? crew->width() : crew->size();
  if (key >= 0 && layouts.size() <= static_cast<std::size_t>(key)) {
    layouts.resize(static_cast<std::size_t>(key) + 1);
  }
  if (key >= 0 &&
      layouts[static_cast<std::size_t>(key)].size() <= static_cast<std::size_t>(width)) {
    layouts[static_cast<std::size_t>(key)].resize(static_cast<std::size_t>(crew->size()) + 1);
  }
  StreamLayout& layout =
      key >= 0 ? layouts[static_cast<std::size_t>(key)][static_cast<std::size_t>(width)]
               : unkeyed_layout;
  if (layout.rows == rows && layout.row_bytes == row_bytes && layout.cut == cut &&
      layout.width == width && layout.called == crew->width()) {
    return layout;
  }
  const std::int64_t ranks = width;
  const std::int64_t row_group = std::max<std::int64_t>(cut.row_group, 1);
  const std::int64_t groups = (rows + row_group - 1) / row_group;
  const std::int64_t group_bytes = std::max<std::int64_t>(row_bytes * row_group, 1);
  const std::int64_t most = std::min(cut.most_bytes / group_bytes, groups / (4 * ranks));
  const std::int64_t least = (cut.least_bytes + group_bytes - 1) / group_bytes;
  // Kept by the thread: a shape that alternates (one input row, then two) takes no memory.
  thread_local std::vector<std::int64_t> starts;
  lay_out_stream(ranks, groups, most, least, cut.shrink, starts);
  const auto pieces = static_cast<std::int64_t>(starts.size()) - 1;
  const bool alone = pieces <= 1 || ranks == 1;
  layout.starts.clear();
  for (const std::int64_t group : starts) {
    layout.starts.push_back(std::min(group * row_group, rows));
  }
  layout.runs.clear();
  layout.unit_rows = row_group;
  layout.units = groups;
  layout.least = std::max<std::int64_t>(least, 1);
  layout.most = std::max(most, layout.least);
  // A run for every rank of the crew, those past the width empty.
  for (std::int32_t r = 0; r < crew->size(); ++r) {
    if (alone) {
      layout.runs.emplace_back(r == 0 ? 0 : rows, rows);
    } else if (cut.ranged) {
      layout.runs.emplace_back(std::min(crew->first_piece(groups, r) * row_group, rows),
                               std::min(crew->first_piece(groups, r + 1) * row_group, rows));
    } else {
      layout.runs.emplace_back(
          layout.starts[static_cast<std::size_t>(crew->first_piece(pieces, r))],
          layout.starts[static_cast<std::size_t>(crew->first_piece(pieces, r + 1))]);
    }
  }
  layout.rows = rows;
  layout.row_bytes = row_bytes;
  layout.cut = cut;
  layout.width = width;
  layout.called = crew->width();
  return layout;
}

void PortableBackend::linear_bf16_stream(Matrix w, float* out, std::int64_t out_stride,
                                         const float* x, std::int64_t in_stride, std::int32_t count,
                                         float* residual, InputStep* step) {
  const runtime::StoredMatrix& m = stored(w);
  const std::int64_t cols = m.cols;
  const auto* codes = reinterpret_cast<const std::uint16_t*>(m.codes);
  const bool packed = is_interleaved(w);
  const auto piece = [&](std::int64_t begin, std::int64_t end, std::int64_t ahead) {
    if (step != nullptr)
      step->await(codes + begin * cols, fetched_while_waiting(end - begin, cols));
    bf16_rows(codes, packed, m.rows, begin, end, ahead, cols, x, in_stride, count, out + begin,
              out_stride);
    if (residual == nullptr) return;
    // The piece's outputs are still in the first cache level: the residual sum costs no
    // separate pass, and each element is added exactly as `add` adds it.
    for (std::int32_t t = 0; t < count; ++t) {
      const float* o = out + t * out_stride;
      float* d = residual + t * out_stride;
      for (std::int64_t r = begin; r < end; ++r) d[r] = o[r] + d[r];
    }
  };
  if (chain_open) {
    // A step given here was made in the slot its caller took for this product.
    Chained& c = step != nullptr ? *chain_slots[chain_kept] : chain_slot();
    c.parts.push_back({codes, out, out_stride, residual, 0, packed});
    c.x = x;
    c.in_stride = in_stride;
    c.count = count;
    c.cols = cols;
    keep(c, w.id, m.rows);
    return;
  }
  const StreamLayout& layout = stream_layout(w.id, m.rows, 2 * cols, bf16_cut);
  struct Planned {
    PortableBackend* self;
    std::int32_t key;
    const StreamLayout* layout;
    const std::uint16_t* codes;
    std::int64_t cols;
  } planned{this, w.id, &layout, codes, cols};
  const runtime::Crew::Planning plan = [](void* context) {
    const auto& p = *static_cast<const Planned*>(context);
    p.self->run_starts.clear();
    for (const auto& [begin, end] : p.layout->runs)
      p.self->run_starts.push_back({p.codes + begin * p.cols, (end - begin) * 2 * p.cols, true});
    p.self->plan_read_ahead(p.key, p.self->run_starts);
  };
  plan_ahead(plan, &planned, [&] { stream_rows(*crew, layout, piece); });
}

void PortableBackend::linear_add(View residual, View out, std::int64_t out_stride, Matrix w,
                                 View in, std::int64_t in_stride, std::int32_t count) {
  const runtime::StoredMatrix& m = stored(w);
  if (m.format != "BF16" || count > kInPlaceInputs) {
    runtime::Backend::linear_add(residual, out, out_stride, w, in, in_stride, count);
    return;
  }
  float* d = span(residual, block(count, out_stride, m.rows));
  float* o = span(out, block(count, out_stride, m.rows));
  const float* x = span(in, block(count, in_stride, m.cols));
  if (count <= 0 || m.rows == 0) return;
  linear_bf16_stream(w, o, out_stride, x, in_stride, count, d, nullptr);
}

void PortableBackend::norm_linears(std::span<const runtime::Product> products, View normed, View in,
                                   View weight, std::int32_t width, float eps, std::int32_t count) {
  bool streamed = !products.empty() && count > 0 && count <= kFusedInputs && width > 0;
  for (const runtime::Product& p : products) {
    const runtime::StoredMatrix& m = stored(p.w);
    streamed = streamed && m.format == "BF16" && m.cols == width;
  }
  if (!streamed) {
    Backend::norm_linears(products, normed, in, weight, width, eps, count);
    return;
  }
  const std::int64_t extent = product(count, width);
  const NormRows norm{
      span(in, extent), span(normed, extent), span(weight, width), count, width, eps};
  if (chain_open) {
    Chained& c = chain_slot();
    c.norm = norm;
    c.step.emplace(
        [](const void* context) {
          const auto& n = *static_cast<const NormRows*>(context);
          norm_rows(n.x, n.out, n.weight, 0, n.rows, n.width, n.eps);
        },
        &c.norm);
    linears_streamed(products, c.norm.out, width, count, &*c.step);
    return;
  }
  InputStep step(
      [](const void* context) {
        const auto& n = *static_cast<const NormRows*>(context);
        norm_rows(n.x, n.out, n.weight, 0, n.rows, n.width, n.eps);
      },
      &norm);
  linears_streamed(products, norm.out, width, count, &step);
}

// Key rows of a head that the pass fetches as it starts the head's value rows, at most: the
// attention's first blocks (it fetches the rest ahead as it scores).
constexpr std::int64_t kHeadKeysFetched = 64;

// The rows of a decoding token's query, key and value products in order of key/value heads: head
// g's query rows, then its key rows, then its value rows, each a part of one matrix.
struct PortableBackend::HeadProducts {
  struct Part {
    const std::uint16_t* codes;  // the matrix
    std::int64_t height;         // its rows
    std::int64_t row;            // the part's first row in it
    float* out;                  // the matrix's outputs
    std::int64_t first;          // the part's first row in the pass; the last part ends them
    bool interleaved;
  };
  std::vector<Part> parts;  // three a head, then one past the last
  std::int32_t key = -1;    // the pass's key for plan_read_ahead
  std::int64_t heads = 0, rows_per_head = 0, cols = 0;
  const float* x = nullptr;  // the normed input row
  InputStep* step = nullptr;
  // The key rows the attention reads first: `rows` positions from `from` in a ring of `capacity`
  // rows, `row_width` floats apart, `head_floats` of each a head's.
  const float* keys = nullptr;
  std::int64_t from = 0, rows = 0, capacity = 1, row_width = 0, head_floats = 0;
};

void PortableBackend::norm_linears_attention(std::span<const runtime::Product> products,
                                             View normed, View in, View weight, std::int32_t width,
                                             float eps, const runtime::HeadInputs& heads_in,
                                             View out, View k, View v,
                                             const runtime::AttentionShape& shape,
                                             std::int32_t count) {
  std::int64_t from = 0, span_rows = 0;
  // Only this backend's own products: a derived one that makes some products its own way
  // would see them made here instead.
  bool fused = fused_attention_blocks > 0 && typeid(*this) == typeid(PortableBackend) &&
               count == 1 && products.size() == 3 && crew->size() > 1 && width > 0 &&
               heads_in.keys && shape.heads > 0 && shape.kv_heads > 0 && shape.head_dim > 0 &&
               shape.heads % shape.kv_heads == 0 && heads_in.positions != nullptr &&
               heads_in.positions[0] >= 0;
  if (fused) {
    const std::int64_t position = heads_in.positions[0];
    const std::int64_t span =
        shape.window > 0 ? std::min<std::int64_t>(position + 1, shape.window) : position + 1;
    fused = span <= shape.capacity && span_blocks(span) <= fused_attention_blocks;
    from = position + 1 - span;
    span_rows = span;
  }
  // The three products make exactly the heads the attention reads, in whole heads.
  const auto same = [](View a, View b) {
    return a.buffer.id == b.buffer.id && a.offset == b.offset;
  };
  const std::int64_t dim = shape.head_dim;
  const std::int64_t group = fused ? shape.heads / shape.kv_heads : 0;
  for (std::size_t i = 0; fused && i < products.size(); ++i) {
    const runtime::StoredMatrix& m = stored(products[i].w);
    const std::int64_t rows = i == 0 ? std::int64_t{shape.heads} * dim : shape.kv_heads * dim;
    const View made = i == 0 ? heads_in.q : i == 1 ? heads_in.k : heads_in.v;
    fused = m.format == "BF16" && m.cols == width && m.rows == rows && same(products[i].out, made);
  }
  TokenHeads heads;
  if (!fused || !decoding_heads(heads_in, k, v, shape, count, heads)) {
    Backend::norm_linears_attention(products, normed, in, weight, width, eps, heads_in, out, k, v,
                                    shape, count);
    return;
  }
  end_chain();
  ++fused_count;
  const NormRows norm{span(in, width), span(normed, width), span(weight, width), 1, width, eps};
  InputStep step(
      [](const void* context) {
        const auto& n = *static_cast<const NormRows*>(context);
        norm_rows(n.x, n.out, n.weight, 0, n.rows, n.width, n.eps);
      },
      &norm);
  thread_local HeadProducts made;
  made.parts.clear();
  made.key = products.front().w.id;
  made.heads = shape.kv_heads;
  made.rows_per_head = (group + 2) * dim;
  made.cols = width;
  made.x = norm.out;
  made.step = &step;
  made.row_width = shape.kv_heads * dim;
  made.keys = span(k, product(shape.capacity, made.row_width));
  made.from = from;
  made.rows = std::min<std::int64_t>(span_rows, kHeadKeysFetched);
  made.capacity = shape.capacity;
  made.head_floats = dim;
  std::int64_t first = 0;
  for (std::int64_t g = 0; g < shape.kv_heads; ++g) {
    for (std::size_t i = 0; i < products.size(); ++i) {
      const runtime::StoredMatrix& m = stored(products[i].w);
      const std::int64_t rows = i == 0 ? group * dim : dim;
      made.parts.push_back({reinterpret_cast<const std::uint16_t*>(m.codes), m.rows, g * rows,
                            span(products[i].out, m.rows), first, is_interleaved(products[i].w)});
      first += rows;
    }
  }
  made.parts.push_back({nullptr, 0, 0, nullptr, first, false});
  attend(out, heads_in.q, k, v, shape, heads_in.positions, count, &heads, &made);
}

void PortableBackend::run_head_products(const HeadProducts& made,
                                        runtime::Crew::StreamPiece attend_head, void* context) {
  if (head_counts_held < made.heads) {
    head_rows_left = std::make_unique<Counter[]>(static_cast<std::size_t>(made.heads));
    head_counts_held = made.heads;
  }
  for (std::int64_t g = 0; g < made.heads; ++g) {
    head_rows_left[static_cast<std::size_t>(g)].n.store(made.rows_per_head,
                                                        std::memory_order_relaxed);
  }
  const std::vector<HeadProducts::Part>& table = made.parts;
  const std::int64_t cols = made.cols;
  Counter* left = head_rows_left.get();
  const auto piece = [&](std::int64_t begin, std::int64_t end, std::int64_t ahead) {
    std::size_t i = 0;
    while (table[i + 1].first <= begin) ++i;
    for (std::int64_t r = begin; r < end; ++i) {
      const HeadProducts::Part& part = table[i];
      const std::int64_t stop = std::min(end, table[i + 1].first);
      const std::int64_t local = part.row + (r - part.first);
      const auto g = static_cast<std::int64_t>(i / 3);
      if (i % 3 == 2 && r == part.first) {
        // The head's value rows are its last: its first key rows come while they are made.
        for (std::int64_t j = 0; j < made.rows; ++j) {
          const std::int64_t at = (made.from + j) % made.capacity;
          fetch_lines(made.keys + at * made.row_width + g * made.head_floats,
                      made.head_floats * static_cast<std::int64_t>(sizeof(float)));
        }
      }
      made.step->await(part.codes + local * cols, fetched_while_waiting(stop - r, cols));
      // Fetching ahead stays inside this part: the next one's rows lie in another matrix.
      const std::int64_t fetch = part.row + (std::min(ahead, table[i + 1].first) - part.first);
      bf16_rows(part.codes, part.interleaved, part.height, local, local + (stop - r), fetch, cols,
                made.x, cols, 1, part.out + local, part.height);
      // Whoever makes a head's last rows attends to it; the release and acquire of the count
      // hand it every row the other ranks made.
      const std::int64_t rows = stop - r;
      if (left[g].n.fetch_sub(rows, std::memory_order_acq_rel) == rows) {
        attend_head(context, g, g + 1);
      }
      r = stop;
    }
  };
  const StreamLayout& layout =
      stream_layout(made.key, made.heads * made.rows_per_head, 2 * cols, bf16_cut);
  find_run_starts(
      layout.runs, table, cols, [](const HeadProducts::Part& p) { return p.row; }, run_starts);
  plan_read_ahead(made.key, run_starts);
  stream_rows(*crew, layout, piece);
}

void PortableBackend::gated_linear(const runtime::Gated& act, std::optional<View> residual,
                                   View out, std::int64_t out_stride, Matrix w,
                                   std::int32_t count) {
  const runtime::StoredMatrix& m = stored(w);
  if (m.format != "BF16" || count <= 0 || count > kFusedInputs || act.width <= 0 ||
      m.cols != act.width || m.rows == 0) {
    Backend::gated_linear(act, residual, out, out_stride, w, count);
    return;
  }
  const GatedRows rows = gated_rows(act, count);
  float* o = span(out, block(count, out_stride, m.rows));
  float* d = residual ? span(*residual, block(count, out_stride, m.rows)) : nullptr;
  if (chain_open) {
    Chained& c = chain_slot();
    c.gated = rows;
    c.gated_count = product(count, act.width);
    c.step.emplace(
        [](const void* context) {
          const auto& kept = *static_cast<const Chained*>(context);
          gated_elements(kept.gated, 0, kept.gated_count);
        },
        &c);
    linear_bf16_stream(w, o, out_stride, rows.out, rows.out_stride, count, d, &*c.step);
    return;
  }
  const struct {
    const GatedRows* rows;
    std::int64_t elements;
  } making{&rows, product(count, act.width)};
  InputStep step(
      [](const void* context) {
        const auto& g = *static_cast<const decltype(making)*>(context);
        gated_elements(*g.rows, 0, g.elements);
      },
      &making);
  linear_bf16_stream(w, o, out_stride, rows.out, rows.out_stride, count, d, &step);
}

// What norm_gated_linear's pieces count on: the activation's rows and each block's count.
struct PortableBackend::Gating {
  const GatedRows* rows;
  Counter* made;
  std::int64_t width;
  std::int32_t count;
};

void PortableBackend::gated_rows_made(const void* context, std::size_t, std::int64_t begin,
                                      std::int64_t end) {
  const auto& g = *static_cast<const Gating*>(context);
  for (std::int64_t j = begin / kGatedBlock; j * kGatedBlock < end; ++j) {
    const std::int64_t first = j * kGatedBlock;
    const std::int64_t last = std::min(first + kGatedBlock, g.width);
    const std::int64_t made = std::min(end, last) - std::max(begin, first);
    // Release for this piece's rows, acquire for the other pieces' rows of the block.
    if (g.made[j].n.fetch_add(made, std::memory_order_acq_rel) + made != 2 * (last - first)) {
      continue;
    }
    for (std::int32_t t = 0; t < g.count; ++t) {
      gated_elements(*g.rows, t * g.width + first, t * g.width + last);
    }
    // Nobody else counts on the block in this pass: left at zero for the next one.
    g.made[j].n.store(0, std::memory_order_relaxed);
  }
}

void PortableBackend::norm_gated_linear(std::span<const runtime::Product> gate_up, View normed,
                                        View in, View weight, std::int32_t width, float eps,
                                        const runtime::Gated& act, std::optional<View> residual,
                                        View out, std::int64_t out_stride, Matrix w,
                                        std::int32_t count) {
  const runtime::StoredMatrix& down = stored(w);
  bool inside = bf16_gated_inside && !chain_open && gate_up.size() == 2 && count > 0 &&
                count <= kFusedInputs && width > 0 && act.width > 0 && down.format == "BF16" &&
                down.cols == act.width && down.rows > 0;
  for (const runtime::Product& p : gate_up) {
    const runtime::StoredMatrix& m = stored(p.w);
    inside = inside && m.format == "BF16" && m.cols == width && m.rows == act.width;
  }
  if (!inside) {
    Backend::norm_gated_linear(gate_up, normed, in, weight, width, eps, act, residual, out,
                               out_stride, w, count);
    return;
  }
  // The activation reads the two products' outputs and is written over one of them, where each
  // block is made only once its own gate and up rows are: any other arrangement could overwrite
  // rows another block still reads, and takes the separate operations.
  const GatedRows rows = gated_rows(act, count);
  const float* gate = span(gate_up[0].out, block(count, gate_up[0].out_stride, act.width));
  const float* up = span(gate_up[1].out, block(count, gate_up[1].out_stride, act.width));
  const bool over_one = (rows.out == rows.gate && rows.out_stride == rows.gate_stride) ||
                        (rows.out == rows.up && rows.out_stride == rows.up_stride);
  if (rows.gate != gate || rows.gate_stride != gate_up[0].out_stride || rows.up != up ||
      rows.up_stride != gate_up[1].out_stride || !over_one) {
    Backend::norm_gated_linear(gate_up, normed, in, weight, width, eps, act, residual, out,
                               out_stride, w, count);
    return;
  }
  float* o = span(out, block(count, out_stride, down.rows));
  float* d = residual ? span(*residual, block(count, out_stride, down.rows)) : nullptr;
  const std::int64_t extent = product(count, width);
  const NormRows norm{
      span(in, extent), span(normed, extent), span(weight, width), count, width, eps};

  const std::int64_t blocks = (act.width + kGatedBlock - 1) / kGatedBlock;
  if (gated_made_held < blocks) {
    gated_made = std::make_unique<Counter[]>(static_cast<std::size_t>(blocks));
    gated_made_held = blocks;
    gated_made_clear = true;
  }
  if (!gated_made_clear) {
    for (std::int64_t j = 0; j < blocks; ++j) gated_made[j].n.store(0, std::memory_order_relaxed);
  }
  gated_made_clear = false;
  const Gating gating{&rows, gated_made.get(), act.width, count};
  const RowsMade made{&gated_rows_made, &gating};
  InputStep step(
      [](const void* context) {
        const auto& n = *static_cast<const NormRows*>(context);
        norm_rows(n.x, n.out, n.weight, 0, n.rows, n.width, n.eps);
      },
      &norm);
  linears_streamed(gate_up, norm.out, width, count, &step, &made);
  gated_made_clear = true;
  ++gated_inside_count;
  linear_bf16_stream(w, o, out_stride, rows.out, rows.out_stride, count, d, nullptr);
}

PortableBackend::GatedRows PortableBackend::gated_rows(const runtime::Gated& act,
                                                       std::int32_t rows) {
  return GatedRows{span(act.out, block(rows, act.out_stride, act.width)),
                   act.out_stride,
                   span(act.gate, block(rows, act.gate_stride, act.width)),
                   act.gate_stride,
                   span(act.up, block(rows, act.up_stride, act.width)),
                   act.up_stride,
                   act.width,
                   act.act};
}

const float* PortableBackend::host(View view, std::int64_t count) {
  settle();
  return span(view, std::max<std::int64_t>(count, 0));
}

void PortableBackend::linear_bf16_blocks(std::span<const BlockedProduct> products,
                                         std::int64_t cols, const float* x, std::int64_t in_stride,
                                         std::int32_t count) {
  settle();
  // A prompt's products. bfloat16 rows are contiguous already, and the kernels widen them in
  // registers faster than they read twice the bytes of a widened copy from the second cache
  // level, so no copy is made: each piece of work is a block of one matrix's rows (sized for the
  // second cache level, read from memory once per piece) by a group of input rows, taken in
  // tiles whose inputs stay in the first level while the block's rows stream past them. Pieces
  // are output tiles, so the ranks never share an output and every output keeps the kernels'
  // arithmetic whatever the blocking; all the matrices over one input share one crew run.
  // Blocks of at least 64 rows, so that a group of inputs passes the first cache level often
  // enough for its weights; wide rows make bigger blocks than the cache size asks.
  std::int64_t block_rows = std::clamp<std::int64_t>(
      (kBlockBytes / 2 / std::max<std::int64_t>(cols, 1)) / 4 * 4, 64, 512);
  // Matrices of tens of millions of narrow rows take bigger blocks (and huge crews fewer groups
  // of inputs, below), so that the pieces stay within what one crew run can count.
  std::int64_t total_rows = 0;
  for (const BlockedProduct& p : products) total_rows += p.rows;
  block_rows = std::max(block_rows, (total_rows + kMostBlocks - 1) / kMostBlocks);
  // Blocks of all the matrices in one numbering: product i owns blocks first[i] .. first[i+1]-1.
  thread_local std::vector<std::int64_t> first;
  first.assign(1, 0);
  for (const BlockedProduct& p : products) {
    first.push_back(first.back() + (p.rows + block_rows - 1) / block_rows);
  }
  const std::int64_t row_blocks = first.back();
  if (row_blocks == 0 || count <= 0) return;
  // Enough pieces for every rank to take several (so that a rank the machine does not schedule
  // holds up little), cutting the inputs only when the weight blocks alone are too few: each cut
  // reads the weights from memory once more.
  const std::int64_t wanted = 8 * std::int64_t{crew->size()};
  std::int64_t groups = std::max<std::int64_t>(1, (wanted + row_blocks - 1) / row_blocks);
  groups = std::min({groups, std::max<std::int64_t>(1, count / kGroupInputs),
                     std::max<std::int64_t>(1, kMostBlocks / row_blocks)});
  // Equal groups, each a whole number of tiles of six inputs (the widest set's tile).
  const std::int64_t per_group = ((count + groups - 1) / groups + 5) / 6 * 6;
  groups = (count + per_group - 1) / per_group;
  // One piece per output tile, claimed one at a time: many small pieces even out the ranks. When
  // the tiles do not fill the last round of the crew (32 tiles for 6 ranks), the last few tiles
  // are cut by rows into parts that make whole rounds (2 tiles into 3 parts each for 6 ranks),
  // so that no rank works a whole tile alone at the end.
  const std::int64_t tiles = row_blocks * groups;
  const std::int64_t ranks = crew->size();
  const std::int64_t tail = tiles % ranks;
  const std::int64_t parts = tail > 0 ? ranks / std::gcd(ranks, tail) : 1;
  const std::int64_t whole = tail > 0 && tail * parts <= kMostBlocks ? tiles - tail : tiles;
  struct Work {
    std::span<const BlockedProduct> products;
    const std::vector<std::int64_t>* starts;
    std::int64_t cols, block_rows, groups, per_group, in_stride, whole, parts;
    std::int32_t count;
    const float* x;
    arch::LinearBf16 kernel;
  } work{products,  &first, cols,  block_rows, groups, per_group,
         in_stride, whole,  parts, count,      x,      arch::kernels().linear_bf16};
  crew->pieces(
      whole + (tiles - whole) * parts,
      [](void* context, std::int64_t item) {
        const Work& w = *static_cast<const Work*>(context);
        // Tile number, and the share of its rows (part of parts) this piece takes.
        std::int64_t tile = item, part = 0, parts = 1;
        if (item >= w.whole) {
          tile = w.whole + (item - w.whole) / w.parts;
          part = (item - w.whole) % w.parts;
          parts = w.parts;
        }
        const std::int64_t b = tile / w.groups;
        const std::vector<std::int64_t>& starts = *w.starts;
        const std::size_t i = static_cast<std::size_t>(
            std::upper_bound(starts.begin(), starts.end(), b) - starts.begin() - 1);
        const BlockedProduct& p = w.products[i];
        const std::int64_t block0 = (b - starts[i]) * w.block_rows;
        const std::int64_t block_rows = std::min(w.block_rows, p.rows - block0);
        // Parts are whole tiles of four rows, in equal numbers give or take one.
        const std::int64_t quads = (block_rows + 3) / 4;
        const std::int64_t r0 = block0 + std::min(block_rows, part * quads / parts * 4);
        const std::int64_t r1 = block0 + std::min(block_rows, (part + 1) * quads / parts * 4);
        if (r1 <= r0) return;
        const std::int64_t t0 = (tile % w.groups) * w.per_group;
        const auto inputs =
            static_cast<std::int32_t>(std::min<std::int64_t>(w.per_group, w.count - t0));
        if (p.interleaved) {
          arch::kernels().linear_bf16_packed(p.codes, p.rows, r0, r1, w.x + t0 * w.in_stride,
                                             w.in_stride, inputs, w.cols,
                                             p.out + t0 * p.out_stride + r0, p.out_stride);
          return;
        }
        w.kernel(p.codes + r0 * w.cols, w.cols, r1 - r0, w.x + t0 * w.in_stride, w.in_stride,
                 inputs, w.cols, p.out + t0 * p.out_stride + r0, p.out_stride);
      },
      &work);
}

void PortableBackend::linears(std::span<const runtime::Product> products, View in,
                              std::int64_t in_stride, std::int32_t count) {
  if (products.empty()) return;
  const std::int64_t cols = stored(products.front().w).cols;
  bool all_bf16 = true;
  for (const runtime::Product& p : products) {
    const runtime::StoredMatrix& m = stored(p.w);
    if (m.cols != cols) {
      throw std::invalid_argument("cpu-portable: products over one input need one input width");
    }
    all_bf16 = all_bf16 && m.format == "BF16";
  }
  const bool in_place = all_bf16 && count <= kInPlaceInputs;
  if (all_bf16 && !in_place && count > 0) {
    const float* x = span(in, block(count, in_stride, cols));
    thread_local std::vector<BlockedProduct> blocked;
    blocked.clear();
    for (const runtime::Product& p : products) {
      const runtime::StoredMatrix& m = stored(p.w);
      blocked.push_back({reinterpret_cast<const std::uint16_t*>(m.codes), m.rows,
                         span(p.out, block(count, p.out_stride, m.rows)), p.out_stride,
                         is_interleaved(p.w)});
    }
    linear_bf16_blocks(blocked, cols, x, in_stride, count);
    return;
  }
  // Other formats with many input rows keep every weight block busy on their own.
  if (!in_place || products.size() == 1) {
    for (const runtime::Product& p : products) {
      linear(p.out, p.out_stride, p.w, in, in_stride, count);
    }
    return;
  }
  const float* x = span(in, block(count, in_stride, cols));
  linears_streamed(products, x, in_stride, count, nullptr);
}

void PortableBackend::linears_streamed(std::span<const runtime::Product> products, const float* x,
                                       std::int64_t in_stride, std::int32_t count, InputStep* step,
                                       const RowsMade* made) {
  const std::int64_t cols = stored(products.front().w).cols;
  // Rows of all the matrices in one numbering: product i owns rows first[i] .. first[i + 1] - 1.
  struct Part {
    const std::uint16_t* codes;
    float* out;
    std::int64_t out_stride;
    std::int64_t first;
    bool interleaved;
  };
  thread_local std::vector<Part> parts;
  parts.clear();
  std::int64_t total = 0;
  for (const runtime::Product& p : products) {
    const runtime::StoredMatrix& m = stored(p.w);
    float* o = span(p.out, block(count, p.out_stride, m.rows));
    parts.push_back({reinterpret_cast<const std::uint16_t*>(m.codes), o, p.out_stride, total,
                     is_interleaved(p.w)});
    total += m.rows;
  }
  if (count <= 0 || total == 0) return;
  if (chain_open) {
    Chained& c = step != nullptr ? *chain_slots[chain_kept] : chain_slot();
    for (const Part& p : parts) {
      c.parts.push_back({p.codes, p.out, p.out_stride, nullptr, p.first, p.interleaved});
    }
    c.x = x;
    c.in_stride = in_stride;
    c.count = count;
    c.cols = cols;
    keep(c, products.front().w.id, total);
    return;
  }
  parts.push_back({nullptr, nullptr, 0, total, false});
  const std::vector<Part>& table = parts;
  const auto piece = [&](std::int64_t begin, std::int64_t end, std::int64_t ahead) {
    std::size_t i = 0;
    while (table[i + 1].first <= begin) ++i;
    for (std::int64_t r = begin; r < end; ++i) {
      const Part& part = table[i];
      const std::int64_t stop = std::min(end, table[i + 1].first);
      const std::int64_t local = r - part.first;
      if (stop == r) continue;  // a matrix without rows
      if (step != nullptr) {
        step->await(part.codes + local * cols, fetched_while_waiting(stop - r, cols));
      }
      // Fetching ahead stays inside this matrix: the next one's rows lie elsewhere.
      const std::int64_t fetch = std::min(ahead, table[i + 1].first) - part.first;
      bf16_rows(part.codes, part.interleaved, table[i + 1].first - part.first, local,
                local + (stop - r), fetch, cols, x, in_stride, count, part.out + local,
                part.out_stride);
      if (made != nullptr) made->fn(made->context, i, local, local + (stop - r));
      r = stop;
    }
  };
  // A rank's run may cross into the next matrix: it fetches ahead the part in its first one.
  const std::int32_t key = products.front().w.id;
  const StreamLayout& layout = stream_layout(key, total, 2 * cols, bf16_cut);
  struct Planned {
    PortableBackend* self;
    std::int32_t key;
    const StreamLayout* layout;
    const std::vector<Part>* table;
    std::int64_t cols;
  } planned{this, key, &layout, &table, cols};
  const runtime::Crew::Planning plan = [](void* context) {
    const auto& p = *static_cast<const Planned*>(context);
    find_run_starts(
        p.layout->runs, *p.table, p.cols, [](const Part&) { return std::int64_t{0}; },
        p.self->run_starts);
    p.self->plan_read_ahead(p.key, p.self->run_starts);
  };
  plan_ahead(plan, &planned, [&] { stream_rows(*crew, layout, piece); });
}

void PortableBackend::gather(View out, std::int64_t out_stride, Matrix table,
                             const std::int32_t* ids, std::int32_t count, std::int64_t first,
                             std::int64_t width, float factor) {
  settle();
  const runtime::StoredMatrix& m = stored(table);
  if (first < 0 || width < 0 || first > m.cols || width > m.cols - first) {
    throw std::out_of_range("cpu-portable: gather columns outside the matrix");
  }
  float* o = span(out, block(count, out_stride, width));
  if (count <= 0) return;
  for (std::int32_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || ids[i] >= m.rows) throw std::out_of_range(m.name + ": row out of range");
  }
  const bool packed = is_interleaved(table);
  runtime::split(*crew, count, 1, [&](std::int64_t begin, std::int64_t end) {
    thread_local std::vector<float> row;
    row.resize(static_cast<std::size_t>(m.cols));
    thread_local std::vector<std::uint16_t> bits;
    for (std::int64_t i = begin; i < end; ++i) {
      if (packed) {
        // The row in row order first, then widened exactly.
        bits.resize(static_cast<std::size_t>(m.cols));
        arch::unpack_bf16_row(reinterpret_cast<const std::uint16_t*>(m.codes), m.rows, m.cols,
                              ids[i], bits.data());
        for (std::int64_t c = 0; c < m.cols; ++c) {
          const std::uint32_t wide = static_cast<std::uint32_t>(bits[static_cast<std::size_t>(c)])
                                     << 16;
          std::memcpy(&row[static_cast<std::size_t>(c)], &wide, sizeof wide);
        }
      } else {
        runtime::decode_row(m, ids[i], row.data());
      }
      float* dst = o + i * out_stride;
      for (std::int64_t c = 0; c < width; ++c)
        dst[c] = row[static_cast<std::size_t>(first + c)] * factor;
    }
  });
}

void PortableBackend::rmsnorm(View out, View in, std::optional<View> weight, std::int64_t rows,
                              std::int32_t width, float eps) {
  settle();
  const std::int64_t extent = width > 0 ? product(rows, width) : 0;
  float* o = span(out, extent);
  const float* x = span(in, extent);
  const float* g = weight ? span(*weight, std::max<std::int32_t>(width, 0)) : nullptr;
  if (width <= 0 || rows <= 0) return;
  runtime::split(*crew, rows, 64, [&](std::int64_t begin, std::int64_t end) {
    norm_rows(x, o, g, begin, end, width, eps);
  });
}

void PortableBackend::norm_rows(const float* x, float* o, const float* g, std::int64_t begin,
                                std::int64_t end, std::int32_t width, float eps) {
  for (std::int64_t r = begin; r < end; ++r) {
    const float* src = x + r * width;
    float* dst = o + r * width;
    const float m = arch::dot(src, src, width) / static_cast<float>(width);
    const float f = 1.0F / std::sqrt(eps + m);
    if (g != nullptr) {
      for (std::int32_t c = 0; c < width; ++c) dst[c] = (src[c] * f) * g[c];
    } else {
      for (std::int32_t c = 0; c < width; ++c) dst[c] = src[c] * f;
    }
  }
}

void PortableBackend::rope(View x, std::int32_t tokens, std::int32_t heads,
                           std::int32_t head_stride, const std::int32_t* positions,
                           const spec::Rope& rope) {
  settle();
  const std::int32_t dim = rope.dim;
  const std::int32_t freq = rope.frequency_dim != 0 ? rope.frequency_dim : dim;
  const std::int32_t half = freq / 2;
  const std::int32_t pairs = dim / 2;
  if (head_stride < freq || half < pairs) {
    throw std::invalid_argument("cpu-portable: rope wider than the head");
  }
  float* base = span(x, product(product(tokens, heads), head_stride));
  if (pairs < 1 || tokens <= 0 || heads <= 0) return;
  const Turns& turns = kept_turns(rope, positions, tokens);
  const std::vector<float>& inv = turns.inv;
  if (tokens <= kKeptTurns) {
    for (std::int32_t t = 0; t < tokens; ++t) {
      for (std::int32_t h = 0; h < heads; ++h) {
        turn(turns, t, base + (static_cast<std::int64_t>(t) * heads + h) * head_stride);
      }
    }
    return;
  }
  runtime::split(*crew, tokens, 4, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      for (std::int32_t j = 0; j < pairs; ++j) {
        const float a = static_cast<float>(positions[t]) * inv[static_cast<std::size_t>(j)];
        const float s = std::sin(a);
        const float c = std::cos(a);
        for (std::int32_t h = 0; h < heads; ++h) {
          float* head = base + (t * heads + h) * head_stride;
          // Both outputs come from the pair's old values.
          const float x1 = head[j];
          const float x2 = head[half + j];
          head[j] = std::fma(x1, c, x2 * -s);
          head[half + j] = std::fma(x2, c, s * x1);
        }
      }
    }
  });
}

void PortableBackend::attention_inputs(const runtime::HeadInputs& in, std::int32_t count) {
  settle();
  const spec::Rope* rope = in.rope;
  const std::int32_t dim = in.head_dim;
  // A decoding step's few tokens in one pass over each head; anything else (prompts, odd shapes,
  // the failures) as the separate operations give it.
  bool one_pass = rope != nullptr && count >= 1 && count <= kKeptTurns && dim >= 1 &&
                  in.heads >= 1 && (!in.keys || in.kv_heads >= 1);
  if (one_pass) {
    const std::int32_t freq = rope->frequency_dim != 0 ? rope->frequency_dim : rope->dim;
    one_pass = rope->dim >= 2 && dim >= freq && freq / 2 >= rope->dim / 2;
  }
  for (std::int32_t t = 0; one_pass && in.keys && t < count; ++t) one_pass = in.rows_at[t] >= 0;
  if (!one_pass) {
    Backend::attention_inputs(in, count);
    return;
  }
  const std::int64_t q_floats = product(product(count, in.heads), dim);
  float* q = span(in.q, q_floats);
  const float* q_norm = in.q_norm ? span(*in.q_norm, dim) : nullptr;
  const std::int64_t width = in.keys ? product(in.kv_heads, dim) : 0;
  float* k = in.keys ? span(in.k, product(count, width)) : nullptr;
  float* v = in.keys ? span(in.v, product(count, width)) : nullptr;
  std::int32_t top = 0;
  for (std::int32_t t = 0; in.keys && t < count; ++t) top = std::max(top, in.rows_at[t]);
  float* keys = in.keys ? span(in.key_cache, product(std::int64_t{top} + 1, width)) : nullptr;
  float* values = in.keys ? span(in.value_cache, product(std::int64_t{top} + 1, width)) : nullptr;
  // The heads come from the product's ranks and the cache rows from memory: every line is asked
  // for before the first head is worked on, so that their trips overlap.
  constexpr auto kFloat = static_cast<std::int64_t>(sizeof(float));
  fetch_lines(q, q_floats * kFloat);
  for (std::int32_t t = 0; in.keys && t < count; ++t) {
    fetch_lines(k + t * width, width * kFloat);
    fetch_lines(v + t * width, width * kFloat);
    fetch_lines(keys + std::int64_t{in.rows_at[t]} * width, width * kFloat, true);
    fetch_lines(values + std::int64_t{in.rows_at[t]} * width, width * kFloat, true);
  }
  const Turns& turns = kept_turns(*rope, in.positions, count);
  for (std::int64_t r = 0; r < std::int64_t{count} * in.heads; ++r) {
    float* head = q + r * dim;
    if (q_norm != nullptr) norm_rows(head, head, q_norm, 0, 1, dim, in.eps);
    turn(turns, static_cast<std::int32_t>(r / in.heads), head);
  }
  if (!in.keys) return;
  const float* k_norm = in.k_norm ? span(*in.k_norm, dim) : nullptr;
  for (std::int32_t t = 0; t < count; ++t) {
    float* k_row = k + t * width;
    float* v_row = v + t * width;
    for (std::int32_t h = 0; h < in.kv_heads; ++h) {
      float* head = k_row + std::int64_t{h} * dim;
      if (k_norm != nullptr) norm_rows(head, head, k_norm, 0, 1, dim, in.eps);
      if (in.value_norm)
        norm_rows(v_row + std::int64_t{h} * dim, v_row + std::int64_t{h} * dim, nullptr, 0, 1, dim,
                  in.eps);
      turn(turns, t, head);
    }
    const auto bytes = static_cast<std::size_t>(width) * sizeof(float);
    std::memcpy(keys + std::int64_t{in.rows_at[t]} * width, k_row, bytes);
    std::memcpy(values + std::int64_t{in.rows_at[t]} * width, v_row, bytes);
  }
}

bool PortableBackend::token_heads(const runtime::HeadInputs& in, std::int32_t count,
                                  TokenHeads& heads) {
  const spec::Rope* rope = in.rope;
  const std::int32_t dim = in.head_dim;
  if (count != 1 || rope == nullptr || dim < 1 || in.heads < 1) return false;
  if (in.keys && (in.kv_heads < 1 || in.rows_at[0] < 0)) return false;
  const std::int32_t freq = rope->frequency_dim != 0 ? rope->frequency_dim : rope->dim;
  if (rope->dim < 2 || dim < freq || freq / 2 < rope->dim / 2) return false;
  heads = TokenHeads{};
  heads.dim = dim;
  heads.eps = in.eps;
  heads.q = span(in.q, product(in.heads, dim));
  if (in.q_norm) heads.q_norm = span(*in.q_norm, dim);
  if (in.keys) {
    const std::int64_t width = product(in.kv_heads, dim);
    heads.k = span(in.k, width);
    heads.v = span(in.v, width);
    if (in.k_norm) heads.k_norm = span(*in.k_norm, dim);
    heads.value_norm = in.value_norm;
    const std::int64_t row = std::int64_t{in.rows_at[0]} * width;
    heads.key_row = span(in.key_cache, row + width) + row;
    heads.value_row = span(in.value_cache, row + width) + row;
  }
  const Turns& turns = kept_turns(*rope, in.positions, 1);
  heads.sines = turns.sin.data();
  heads.cosines = turns.cos.data();
  heads.pairs = turns.pairs;
  heads.half = turns.freq / 2;
  return true;
}

void PortableBackend::TokenHeads::queries(std::int64_t h0, std::int64_t h1, float* out) const {
  for (std::int64_t h = h0; h < h1; ++h) {
    float* head = out + (h - h0) * dim;
    if (q_norm != nullptr) {
      norm_rows(q + h * dim, head, q_norm, 0, 1, dim, eps);
    } else {
      std::copy_n(q + h * dim, dim, head);
    }
    turn_pairs(sines, cosines, pairs, half, head);
  }
}

void PortableBackend::TokenHeads::fetch(std::int64_t h0, std::int64_t h1, std::int64_t g0,
                                        std::int64_t g1, bool rows) const {
  constexpr auto kFloat = static_cast<std::int64_t>(sizeof(float));
  fetch_lines(q + h0 * dim, (h1 - h0) * dim * kFloat);
  if (!rows || k == nullptr) return;
  const std::int64_t bytes = (g1 - g0) * dim * kFloat;
  fetch_lines(k + g0 * dim, bytes);
  fetch_lines(v + g0 * dim, bytes);
  fetch_lines(key_row + g0 * dim, bytes, true);
  fetch_lines(value_row + g0 * dim, bytes, true);
}

void PortableBackend::TokenHeads::keys(std::int64_t g0, std::int64_t g1) const {
  for (std::int64_t g = g0; g < g1; ++g) {
    float* head = key_row + g * dim;
    if (k_norm != nullptr) {
      norm_rows(k + g * dim, head, k_norm, 0, 1, dim, eps);
    } else {
      std::copy_n(k + g * dim, dim, head);
    }
    if (value_norm) {
      norm_rows(v + g * dim, value_row + g * dim, nullptr, 0, 1, dim, eps);
    } else {
      std::copy_n(v + g * dim, dim, value_row + g * dim);
    }
    turn_pairs(sines, cosines, pairs, half, head);
  }
}

void PortableBackend::gated(View out, std::int64_t out_stride, View gate, std::int64_t gate_stride,
                            View up, std::int64_t up_stride, std::int32_t rows, std::int32_t width,
                            spec::Activation act) {
  settle();
  const GatedRows at = gated_rows(
      runtime::Gated{out, out_stride, gate, gate_stride, up, up_stride, width, act}, rows);
  if (rows <= 0 || width <= 0) return;
  // A decoding step's row (a few thousand elements, microseconds of work) stays on the calling
  // thread: handing it to the crew would cost more than it saves, most of all on a busy machine.
  runtime::split(*crew, product(rows, width), 4096,
                 [&](std::int64_t begin, std::int64_t end) { gated_elements(at, begin, end); });
}

void PortableBackend::gated_elements(const GatedRows& at, std::int64_t begin, std::int64_t end) {
  const bool use_silu = at.act == spec::Activation::silu;
  const arch::Kernels& kernels = arch::kernels();
  const std::int64_t width = at.width;
  // Walk the range row by row: one division per range, not one per element.
  std::int64_t r = begin / width;
  std::int64_t c = begin - r * width;
  for (std::int64_t i = begin; i < end; ++r, c = 0) {
    const std::int64_t n = std::min<std::int64_t>(end - i, width - c);
    const float* gr = at.gate + r * at.gate_stride + c;
    const float* ur = at.up + r * at.up_stride + c;
    float* orow = at.out + r * at.out_stride + c;
    gated_run(kernels, use_silu, gr, ur, orow, n);
    i += n;
  }
}

void PortableBackend::add(View dst, View src, std::int64_t count) {
  settle();
  float* d = span(dst, std::max<std::int64_t>(count, 0));
  const float* s = span(src, std::max<std::int64_t>(count, 0));
  for (std::int64_t i = 0; i < count; ++i) d[i] = s[i] + d[i];
}

void PortableBackend::scale(View x, std::int64_t count, float factor) {
  settle();
  float* d = span(x, std::max<std::int64_t>(count, 0));
  for (std::int64_t i = 0; i < count; ++i) d[i] = factor * d[i];
}

void PortableBackend::softcap(View x, std::int64_t count, float cap) {
  settle();
  float* d = span(x, std::max<std::int64_t>(count, 0));
  if (count <= 0) return;
  const arch::Kernels& kernels = arch::kernels();
  runtime::split(*crew, count, 32768, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) d[i] = d[i] / cap;
    kernels.tanhs(d + begin, end - begin);
    for (std::int64_t i = begin; i < end; ++i) d[i] = cap * d[i];
  });
}

void PortableBackend::copy(View dst, std::int64_t dst_stride, View src, std::int64_t src_stride,
                           std::int32_t rows, std::int64_t width) {
  settle();
  float* d = span(dst, block(rows, dst_stride, width));
  const float* s = span(src, block(rows, src_stride, width));
  for (std::int32_t r = 0; r < rows && width > 0; ++r) {
    std::memmove(d + r * dst_stride, s + r * src_stride,
                 static_cast<std::size_t>(width) * sizeof(float));
  }
}

void PortableBackend::store(View cache, View src, std::int64_t src_stride, std::int32_t rows,
                            std::int64_t width, const std::int32_t* rows_at) {
  settle();
  const float* s = span(src, block(rows, src_stride, width));
  float* c = ptr(cache);
  if (rows <= 0 || width <= 0) return;
  std::int32_t top = 0;
  for (std::int32_t i = 0; i < rows; ++i) {
    if (rows_at[i] < 0) throw std::out_of_range("cpu-portable: cache row is negative");
    top = std::max(top, rows_at[i]);
  }
  span(cache, product(std::int64_t{top} + 1, width));
  for (std::int32_t i = 0; i < rows; ++i) {
    std::memcpy(c + rows_at[i] * width, s + i * src_stride,
                static_cast<std::size_t>(width) * sizeof(float));
  }
}

}  // namespace vorn::backends::cpu

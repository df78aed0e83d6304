// The portable backend's attention: scores, softmax and the weighted values of each token.
//
// A token's span is taken in blocks of `kSpanBlock` positions counted from its first position.
// Each block of each query head gives its own maximum, its exponentials' sum and its weighted
// values; the blocks are then joined in position order. The arithmetic is the same whoever
// computes a block, so a decoding token is cut into pieces of blocks and key/value heads on any
// crew, and a prompt's tokens sharing passes over the keys, all with the bits of one thread:
//   x_i = scale × (q · k_i), the dot product of the kernels;
//   per block b: m_b = max x_i, e_i = exp(x_i − m_b), s_b = the e_i summed in 16 lanes (i mod
//                16, ascending, from +0) joined in a fixed tree, a_b = e_i × v_i summed in
//                ascending i, one fused multiply-add each, from +0;
//   joined:      M = max m_b, f_b = exp(m_b − M), S and A the chains of fused multiply-adds
//                f_b × s_b and f_b × a_b in ascending b from +0, and out = A / S.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/backends/cpu/portable_sizes.hpp"

namespace vorn::backends::cpu {

void fetch_lines(const void* at, std::int64_t bytes, bool for_write) {
  const char* line = static_cast<const char*>(at);
  if (for_write) {
    for (std::int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(line + b, 1, 3);
  } else {
    for (std::int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(line + b, 0, 3);
  }
}

namespace {

// Fetches the lines of [at, at + bytes) toward the cache level `level` names (the hints of
// AttentionTuning::fetch_level).
void fetch_at(const float* at, std::int64_t bytes, int level) {
  const char* line = reinterpret_cast<const char*>(at);
  if (level >= 3) {
    for (std::int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(line + b, 0, 3);
  } else if (level == 2) {
    for (std::int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(line + b, 0, 2);
  } else if (level == 1) {
    for (std::int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(line + b, 0, 1);
  }
}

// Asks for whatever a kernel left of `lines`.
void fetch_rest(const arch::FetchLines& lines) {
  for (int r = 0; r < 2; ++r) {
    if (lines.left[r] > 0) fetch_lines(lines.at[r], lines.left[r], false);
  }
}

using portable::product;
using runtime::View;

// The decoding pieces' phase trace (see PortableBackend::trace_attention_phases).
std::atomic<bool> tracing_phases{false};
std::array<std::atomic<std::int64_t>, PortableBackend::kAttentionPhases> phase_ns{};
std::atomic<std::int64_t> traced_pieces{0};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One piece's phases: each mark adds the time since the last one to a phase.
struct PhaseClock {
  bool on = tracing_phases.load(std::memory_order_relaxed);
  std::int64_t last = on ? now_ns() : 0;
  void mark(int phase) {
    if (!on) return;
    const std::int64_t t = now_ns();
    phase_ns[static_cast<std::size_t>(phase)].fetch_add(t - last, std::memory_order_relaxed);
    last = t;
  }
};

// Tokens of one sequence whose attention scores share one pass over the keys, at most.
constexpr std::int64_t kAttentionTokens = 8;
// Positions of one span block: the unit of a token's softmax and of a decoding token's pieces.
// Fixed, so that the bits depend on neither the crew nor the call.
constexpr std::int64_t kSpanBlock = 32;
// Key and value bytes one piece of a decoding token reads, about: enough to pay for its claim,
// few enough that a rank the machine does not schedule holds up only a short piece.
constexpr std::int64_t kPieceBytes = std::int64_t{256} << 10;
// Key and value bytes of a decoding token below which it stays on the calling thread.
constexpr std::int64_t kCallerBytes = std::int64_t{64} << 10;
// Scores a rank keeps room for ahead of need, at most.
constexpr std::int64_t kKeptScores = std::int64_t{1} << 20;

// How long a rank with no piece left waits for a decoding token's last pieces to share their
// join: about as long as a piece, so that a rank the machine does not schedule costs little.
constexpr std::chrono::microseconds kJoinWait{20};

std::int64_t blocks_of(std::int64_t span) {
  return (span + kSpanBlock - 1) / kSpanBlock;
}

// The longest run that `crew` cuts of a decoding token's pieces (Crew::first_piece), in key and
// value bytes plus `overhead` a piece: pieces of `heads` of the `kv_heads` key/value heads by
// `blocks_per_piece` span blocks, the last column of pieces every block left; `head_bytes` one
// head's key and value bytes of one position.
std::int64_t longest_run(const runtime::Crew& crew, std::int64_t span, std::int64_t kv_heads,
                         std::int64_t heads, std::int64_t blocks_per_piece, std::int64_t head_bytes,
                         std::int64_t overhead) {
  const std::int64_t head_parts = kv_heads / heads;
  const std::int64_t column_rows = blocks_per_piece * kSpanBlock;
  const std::int64_t columns = (span + column_rows - 1) / column_rows;
  const std::int64_t pieces = head_parts * columns;
  const std::int64_t full = column_rows * heads * head_bytes + overhead;
  const std::int64_t last = (span - (columns - 1) * column_rows) * heads * head_bytes + overhead;
  const std::int64_t last_from = (columns - 1) * head_parts;  // the first piece of the last column
  std::int64_t longest = 0;
  for (std::int32_t r = 0; r < crew.size(); ++r) {
    const std::int64_t k0 = crew.first_piece(pieces, r), k1 = crew.first_piece(pieces, r + 1);
    const std::int64_t in_last = std::max<std::int64_t>(0, k1 - std::max(k0, last_from));
    longest = std::max(longest, (k1 - k0 - in_last) * full + in_last * last);
  }
  return longest;
}

// Key/value heads a piece of a decoding token takes, at most `most` (a divisor of kv_heads): the
// most whose pieces leave the longest rank's run shortest, each piece reckoned `overhead` bytes
// beside its keys and values (see AttentionTuning::balance_piece_bytes).
std::int64_t balanced_heads(const runtime::Crew& crew, std::int64_t span, std::int64_t kv_heads,
                            std::int64_t most, std::int64_t blocks_per_piece,
                            std::int64_t head_bytes, std::int64_t overhead) {
  std::int64_t best = most;
  std::int64_t shortest =
      longest_run(crew, span, kv_heads, most, blocks_per_piece, head_bytes, overhead);
  for (std::int64_t heads = most - 1; heads >= 1; --heads) {
    if (kv_heads % heads != 0) continue;
    const std::int64_t columns =
        (span + blocks_per_piece * kSpanBlock - 1) / (blocks_per_piece * kSpanBlock);
    if (kv_heads / heads * columns > runtime::kMostPieces) break;
    const std::int64_t run =
        longest_run(crew, span, kv_heads, heads, blocks_per_piece, head_bytes, overhead);
    if (run < shortest) {
      shortest = run;
      best = heads;
    }
  }
  return best;
}

// Lanes of a block's maximum and sum.
constexpr std::int64_t kLanes = 16;

// Floats of a cache line.
constexpr std::int64_t kLineFloats = 16;

// n rounded up to whole cache lines of floats.
std::int64_t lines_of(std::int64_t n) {
  return (n + kLineFloats - 1) / kLineFloats * kLineFloats;
}

// The first float of `at` or after it that starts a cache line.
float* line_start(float* at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t line = kLineFloats * sizeof(float);
  return at + ((line - address % line) % line) / sizeof(float);
}

// The greatest of x[0 .. n-1] (exact in any order, so taken in lanes).
float greatest(const float* x, std::int64_t n) {
  float lane[kLanes];
  std::fill_n(lane, kLanes, -std::numeric_limits<float>::infinity());
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::int64_t l = 0; l < kLanes; ++l) lane[l] = x[i + l] > lane[l] ? x[i + l] : lane[l];
  }
  for (std::int64_t l = 0; i < n; ++i, ++l) lane[l] = x[i] > lane[l] ? x[i] : lane[l];
  float top = lane[0];
  for (std::int64_t l = 1; l < kLanes; ++l) top = lane[l] > top ? lane[l] : top;
  return top;
}

// The sum of x[0 .. n-1]: lane l adds the x[i] with i ≡ l (mod 16) in ascending i from +0, and
// the lanes are joined l + (l + 8), then + 4, + 2, + 1, as the kernels join a dot product.
float lane_sum(const float* x, std::int64_t n) {
  float lane[kLanes] = {};
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::int64_t l = 0; l < kLanes; ++l) lane[l] += x[i + l];
  }
  for (std::int64_t l = 0; i < n; ++i, ++l) lane[l] += x[i];
  for (std::int64_t half = kLanes / 2; half >= 1; half /= 2) {
    for (std::int64_t l = 0; l < half; ++l) lane[l] = lane[l] + lane[l + half];
  }
  return lane[0];
}

// `count` rows of n scores (stride apart) become their blocks' exponentials in place: scaled,
// each block's maximum subtracted, the kernels' exponential; row r's block b leaves its maximum
// and sum at maxima[r × at_stride + b] and sums[r × at_stride + b].
void weigh_rows(const arch::Kernels& kernels, float scale, float* x, std::int64_t count,
                std::int64_t stride, std::int64_t n, float* maxima, float* sums,
                std::int64_t at_stride) {
  for (std::int64_t r = 0; r < count; ++r) {
    float* row = x + r * stride;
    for (std::int64_t i = 0; i < n; ++i) row[i] = scale * row[i];
    for (std::int64_t b = 0; b * kSpanBlock < n; ++b) {
      float* block = row + b * kSpanBlock;
      const std::int64_t m = std::min(kSpanBlock, n - b * kSpanBlock);
      const float top = greatest(block, m);
      // A block whose every score is −∞ weighs nothing: its exponentials are 0 rather than the
      // NaN of −∞ − (−∞), and its factor beside any finite block's maximum is 0.
      const float shift = top == -std::numeric_limits<float>::infinity() ? 0.0F : top;
      for (std::int64_t i = 0; i < m; ++i) block[i] = block[i] - shift;
      maxima[r * at_stride + b] = top;
    }
  }
  if (stride == n) {
    kernels.exps(x, count * n);
  } else {
    for (std::int64_t r = 0; r < count; ++r) kernels.exps(x + r * stride, n);
  }
  for (std::int64_t r = 0; r < count; ++r) {
    for (std::int64_t b = 0; b * kSpanBlock < n; ++b) {
      sums[r * at_stride + b] =
          lane_sum(x + r * stride + b * kSpanBlock, std::min(kSpanBlock, n - b * kSpanBlock));
    }
  }
}

// dst[c] = f × values[c] + dst[c] for c < n, each one fused multiply-add: one block joined
// into a query's output.
void fold(float* dst, float f, const float* values, std::int64_t n) {
  for (std::int64_t c = 0; c < n; ++c) dst[c] = std::fma(f, values[c], dst[c]);
}

// The factors f_b of one query's `blocks` blocks (in place of `factors`, from their maxima,
// block b's at b × step) and their weighted sum S.
float join_factors(const arch::Kernels& kernels, const float* maxima, const float* sums,
                   std::int64_t blocks, float* factors, std::int64_t step = 1) {
  float top = maxima[0];
  for (std::int64_t b = 1; b < blocks; ++b) top = maxima[b * step] > top ? maxima[b * step] : top;
  for (std::int64_t b = 0; b < blocks; ++b) factors[b] = maxima[b * step] - top;
  kernels.exps(factors, blocks);
  float total = 0.0F;
  kernels.accumulate(&total, 1, 1, factors, 1, sums, step, blocks, 1);
  return total;
}

// out = A / S for one query of width n.
void divide(float* out, std::int64_t n, float total) {
  for (std::int64_t c = 0; c < n; ++c) out[c] = out[c] / total;
}

// Each rank's scratch. Which rank claims which piece changes from step to step, so it is sized
// on every rank at once (`hold_head_scratch`) before a decoding step may hand a rank its first.
struct HeadScratch {
  std::vector<float> scores;
  std::vector<float> queries;
  std::vector<float> factors;  // a joined query's block factors
  // Which query heads `queries` holds made by a decoding token's pieces: the call's number and
  // the first and last key/value head.
  std::uint64_t made_call = 0;
  std::int64_t made_g0 = -1, made_g1 = -1;
  // The call and the span block whose value rows this rank last asked for ahead of its piece.
  std::uint64_t fetched_call = 0;
  std::int64_t fetched_block = -1;
};
thread_local HeadScratch head_scratch;

// Room on the calling rank for `scores` scores, `queries` query floats and the factors of
// `blocks` blocks.
void hold_head_scratch(std::int64_t scores, std::int64_t queries, std::int64_t blocks) {
  HeadScratch& h = head_scratch;
  if (static_cast<std::int64_t>(h.scores.size()) < scores) {
    h.scores.resize(static_cast<std::size_t>(scores));
  }
  if (static_cast<std::int64_t>(h.queries.size()) < queries) {
    h.queries.resize(static_cast<std::size_t>(queries));
  }
  if (static_cast<std::int64_t>(h.factors.size()) < blocks) {
    h.factors.resize(static_cast<std::size_t>(blocks));
  }
}

// A prompt's scratch beyond the ranks' held one: each query's block maxima, sums and factors
// and its total, and one block's weighted values of every query.
struct PromptScratch {
  std::vector<float> maxima, sums, factors, totals, values, joined;
};
thread_local PromptScratch prompt_scratch;

// Numbers the decoding calls, in every backend of the process: what a rank keeps from one piece
// for the next (the query heads it made, the rows it asked for) is its own call's only.
std::atomic<std::uint64_t> made_calls{0};

template <typename T>
T* at_least(std::vector<T>& v, std::int64_t n) {
  if (static_cast<std::int64_t>(v.size()) < n) v.resize(static_cast<std::size_t>(n));
  return v.data();
}

}  // namespace

// One attention call: its shape, its tokens and the four buffers, with the steps that every way
// of dividing the work shares.
struct PortableBackend::AttentionPass {
  const arch::Kernels& kernels;
  const runtime::AttentionShape& shape;
  const std::int32_t* positions;
  std::int32_t count;
  float* o;
  const float* q;
  const float* k;
  const float* v;
  std::int64_t token_width, row_width;
  std::int32_t group;  // query heads per key/value head
  // A decoding token's input steps, made by the pieces that read its heads; nullptr: made.
  const TokenHeads* heads = nullptr;
  // Positions a decoding piece scores together (see AttentionTuning).
  std::int64_t scored_rows = 32;
  int fetch_level = 3;
  // Whether a piece asks for all of its heads' input lines before making them.
  bool fetch_inputs = false;
  // A piece's key and value bytes up to which it asks for all of them first (0: never).
  std::int64_t fetch_piece_bytes = 0;
  // Whether a piece scores the rows before its token's own before storing it.
  bool store_row_late = false;
  // Rows of the next block's keys fetched per as many value rows summed (0: all at once).
  std::int64_t value_fetch_rows = 0;
  // Rows of keys fetched past the ones being scored (0: scored_rows).
  std::int64_t key_fetch_rows = 0;
  // Rows of values summed for each head in turn (0: a head's whole block at once).
  std::int64_t value_rows = 0;
  // The cache level the values of the rows being scored are fetched into as they go.
  int value_level = 3;
  // Whether a piece takes each of its heads through scores, weights and values in turn.
  bool heads_in_turn = false;
  // The scores' kernel (see AttentionTuning::short_kernel).
  arch::LinearF32 dots = kernels.linear_f32_short;
  // Whether the rows read next are asked for in address order (see AttentionTuning).
  bool fetch_in_order = false;
  // Whether pieces of whole rows ask for them alongside the scores (see AttentionTuning).
  bool fetch_alongside = false;

  std::int64_t dim() const { return shape.head_dim; }

  // The first position token t attends to.
  std::int64_t first_of(std::int64_t t) const {
    return shape.window > 0 ? std::max<std::int64_t>(positions[t] - shape.window + 1, 0)
                            : std::int64_t{0};
  }
  // Positions token t attends to (0 for a negative position).
  std::int64_t span(std::int64_t t) const {
    return std::max<std::int64_t>(positions[t] - first_of(t) + 1, 0);
  }

  // out[i × out_stride + j] = query i · key at position from + j, for `inputs` queries of key
  // head g (dim floats each, dim apart) and `rows` positions; the ring wraps at most once.
  void score(const float* queries, std::int32_t inputs, std::int32_t g, std::int64_t from,
             std::int64_t rows, float* out, std::int64_t out_stride) const {
    const std::int64_t start = from % shape.capacity;
    const std::int64_t before_wrap = std::min(rows, shape.capacity - start);
    const float* keys = k + std::int64_t{g} * dim();
    dots(keys + start * row_width, row_width, before_wrap, queries, dim(), inputs, dim(), out,
         out_stride);
    if (before_wrap < rows) {
      dots(keys, row_width, rows - before_wrap, queries, dim(), inputs, dim(), out + before_wrap,
           out_stride);
    }
  }

  // The scores of every query head of key/value heads g0 .. g1-1 against the `rows` positions
  // from `from` on, which must not wrap the ring: query head h's at
  // out[(h − g0 × group) × out_stride + i], with head g0's first query at `queries` (the rest
  // after it). The positions are taken scored_rows at a time for every head; the keys up to
  // key_fetch_rows past them and the values of these are fetched as they go.
  void score_heads(const float* queries, std::int32_t g0, std::int32_t g1, std::int64_t from,
                   std::int64_t rows, float* out, std::int64_t out_stride) const {
    const std::int64_t at = from % shape.capacity;
    const std::int64_t head_bytes = dim() * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t step = scored_rows;
    const std::int64_t lead = key_fetch_rows > 0 ? key_fetch_rows : step;
    std::int64_t fetched = std::min(step, rows);  // rows before it asked for or being scored
    for (std::int64_t i0 = 0; i0 < rows; i0 += step) {
      const std::int64_t taken = std::min(step, rows - i0);
      const std::int64_t ahead_to = std::min(rows, i0 + taken + lead);
      for (std::int32_t g = g0; g < g1; ++g) {
        const std::int64_t head = (at + i0) * row_width + std::int64_t{g} * dim();
        for (std::int64_t r = fetched; r < ahead_to; ++r) {
          fetch_at(k + head + (r - i0) * row_width, head_bytes, fetch_level);
        }
        if (fetch_in_order) {
          // This head's share of the value rows, every head of them, in address order.
          const std::int64_t heads = g1 - g0, j = g - g0;
          fetch_rows(v, g0, g1, from, i0 + j * taken / heads, i0 + (j + 1) * taken / heads,
                     value_level);
        } else {
          for (std::int64_t r = 0; r < taken; ++r) {
            fetch_at(v + head + r * row_width, head_bytes, value_level);
          }
        }
        dots(k + head, row_width, taken, queries + std::int64_t{g - g0} * group * dim(), dim(),
             group, dim(), out + std::int64_t{g - g0} * group * out_stride + i0, out_stride);
      }
      fetched = std::max(fetched, ahead_to);
    }
  }

  // The scores of every query head of key/value heads g0 .. g1-1 against the `rows` positions
  // from `from` on, which must not wrap the ring, laid out as score_heads lays them: each head's
  // rows in one product that asks for the lines of `lines` as it reads the keys, and nothing else
  // fetched.
  void score_heads_fetching(const float* queries, std::int32_t g0, std::int32_t g1,
                            std::int64_t from, std::int64_t rows, float* out,
                            std::int64_t out_stride, arch::FetchLines& lines) const {
    const std::int64_t at = from % shape.capacity;
    for (std::int32_t g = g0; g < g1; ++g) {
      kernels.linear_f32_fetching(k + at * row_width + std::int64_t{g} * dim(), row_width, rows,
                                  queries + std::int64_t{g - g0} * group * dim(), dim(), group,
                                  dim(), out + std::int64_t{g - g0} * group * out_stride,
                                  out_stride, lines);
    }
  }

  // The lines of `rows` whole rows of `cache` from position `from` on, up to the ring's end.
  void whole_rows(const float* cache, std::int64_t from, std::int64_t rows, const char*& at,
                  std::int64_t& bytes) const {
    const std::int64_t start = from % shape.capacity;
    at = reinterpret_cast<const char*>(cache + start * row_width);
    bytes = std::min(rows, shape.capacity - start) * row_width *
            static_cast<std::int64_t>(sizeof(float));
  }

  // Fetches rows r0 .. r1-1 of `cache` counted from position `from` (the ring may wrap), the
  // heads g0 .. g1-1 of each, into the cache level `level` names.
  void fetch_rows(const float* cache, std::int64_t g0, std::int64_t g1, std::int64_t from,
                  std::int64_t r0, std::int64_t r1, int level) const {
    const std::int64_t bytes = (g1 - g0) * dim() * static_cast<std::int64_t>(sizeof(float));
    for (std::int64_t r = r0; r < r1; ++r) {
      fetch_at(cache + ((from + r) % shape.capacity) * row_width + g0 * dim(), bytes, level);
    }
  }

  // Fetches the keys of head g at the `rows` positions from `from` on (the ring may wrap).
  void fetch_keys(std::int32_t g, std::int64_t from, std::int64_t rows) const {
    const std::int64_t head_bytes = dim() * static_cast<std::int64_t>(sizeof(float));
    for (std::int64_t r = 0; r < rows; ++r) {
      fetch_at(k + ((from + r) % shape.capacity) * row_width + std::int64_t{g} * dim(), head_bytes,
               fetch_level);
    }
  }

  // Adds to `outputs` rows of dst (dst_stride apart) the value rows of head g at positions
  // from .. from+rows-1, row j of weights (w_stride apart) weighting output j; each sum takes
  // its rows in ascending position, one multiply-add each.
  // With `lines`, the rows before the ring's end ask for its lines as they are read.
  void add_values(float* dst, std::int64_t dst_stride, std::int32_t outputs, const float* weights,
                  std::int64_t w_stride, std::int32_t g, std::int64_t from, std::int64_t rows,
                  arch::FetchLines* lines = nullptr) const {
    const float* values = v + std::int64_t{g} * dim();
    const std::int64_t at = from % shape.capacity;
    const std::int64_t before_wrap = std::min(rows, shape.capacity - at);
    if (lines != nullptr) {
      kernels.accumulate_fetching(dst, dst_stride, outputs, weights, w_stride,
                                  values + at * row_width, row_width, before_wrap, dim(), *lines);
    } else {
      kernels.accumulate(dst, dst_stride, outputs, weights, w_stride, values + at * row_width,
                         row_width, before_wrap, dim());
    }
    if (before_wrap < rows) {
      kernels.accumulate(dst, dst_stride, outputs, weights + before_wrap, w_stride, values,
                         row_width, rows - before_wrap, dim());
    }
  }

  // Tokens t0 .. t1-1 against key/value head g: clears their outputs, then scores them together
  // when their spans share the ring, else one at a time.
  void item(std::int64_t t0, std::int64_t t1, std::int32_t g) const {
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = -1;
    for (std::int64_t t = t0; t < t1; ++t) {
      const std::int64_t first = first_of(t);
      if (positions[t] - first >= shape.capacity) {
        throw std::out_of_range("cpu-portable: attention span exceeds the cache");
      }
      float* dst = o + t * token_width + std::int64_t{g} * group * dim();
      std::fill(dst, dst + std::int64_t{group} * dim(), 0.0F);
      if (positions[t] < first) continue;
      lo = std::min(lo, first);
      hi = std::max<std::int64_t>(hi, positions[t]);
    }
    if (hi < lo) return;
    if (hi - lo < shape.capacity) {
      block(t0, t1, g, lo, hi);
      return;
    }
    // Spans too far apart to share the ring: one token at a time.
    for (std::int64_t t = t0; t < t1; ++t) {
      if (positions[t] >= first_of(t)) block(t, t + 1, g, first_of(t), positions[t]);
    }
  }

  // Tokens whose spans together fit the ring (lo .. hi). The keys of the joint span are scored
  // against every query head of every token in one product, so each key row is read once per
  // block of tokens; each token then takes the blocks of its own span.
  void block(std::int64_t t0, std::int64_t t1, std::int32_t g, std::int64_t lo,
             std::int64_t hi) const {
    std::vector<float>& scores = head_scratch.scores;
    std::vector<float>& queries = head_scratch.queries;
    const std::int64_t head0 = std::int64_t{g} * group;
    const std::int64_t inputs = (t1 - t0) * group;
    const std::int64_t joint = hi - lo + 1;
    if (static_cast<std::int64_t>(scores.size()) < joint * inputs) {
      // Sized for the whole ring at once (within reason): a prompt's spans grow chunk by chunk.
      const std::int64_t ring = std::min(shape.capacity * inputs, kKeptScores);
      scores.resize(static_cast<std::size_t>(std::max(joint * inputs, ring)));
    }
    at_least(queries, inputs * dim());
    for (std::int64_t t = t0; t < t1; ++t) {
      std::copy_n(q + t * token_width + head0 * dim(), std::int64_t{group} * dim(),
                  queries.data() + (t - t0) * group * dim());
    }
    // Row i of `scores` for query i (token-major, then head).
    score(queries.data(), static_cast<std::int32_t>(inputs), g, lo, joint, scores.data(), joint);
    const std::int64_t most = blocks_of(joint);
    weigh(t0, t1, lo, joint, most, scores.data());
    if (nested(t0, t1, lo)) {
      add_nested_values(t0, t1, g, lo, joint, most, scores.data());
    } else {
      for (std::int64_t t = t0; t < t1; ++t) {
        if (positions[t] >= first_of(t)) add_token_values(t, t0, g, lo, joint, most, scores.data());
      }
    }
    PromptScratch& p = prompt_scratch;
    for (std::int64_t t = t0; t < t1; ++t) {
      if (positions[t] < first_of(t)) continue;
      for (std::int64_t h = 0; h < group; ++h) {
        divide(o + t * token_width + (head0 + h) * dim(), dim(),
               p.totals[static_cast<std::size_t>((t - t0) * group + h)]);
      }
    }
  }

  // The scores of every query of the block become its blocks' exponentials, with each block's
  // maximum and sum, each block's factor and the query's total (query j's at j × most).
  void weigh(std::int64_t t0, std::int64_t t1, std::int64_t lo, std::int64_t joint,
             std::int64_t most, float* scores) const {
    PromptScratch& p = prompt_scratch;
    const std::int64_t inputs = (t1 - t0) * group;
    float* maxima = at_least(p.maxima, inputs * most);
    float* sums = at_least(p.sums, inputs * most);
    float* factors = at_least(p.factors, inputs * most);
    float* totals = at_least(p.totals, inputs);
    for (std::int64_t t = t0; t < t1; ++t) {
      if (positions[t] < first_of(t)) continue;
      const std::int64_t n = span(t);
      const std::int64_t blocks = blocks_of(n);
      const std::int64_t j0 = (t - t0) * group;
      weigh_rows(kernels, shape.scale, scores + j0 * joint + (first_of(t) - lo), group, joint, n,
                 maxima + j0 * most, sums + j0 * most, most);
      for (std::int64_t j = j0; j < j0 + group; ++j) {
        totals[j] =
            join_factors(kernels, maxima + j * most, sums + j * most, blocks, factors + j * most);
      }
    }
  }

  // One token's weighted values, block by block, each joined into its outputs.
  void add_token_values(std::int64_t t, std::int64_t t0, std::int32_t g, std::int64_t lo,
                        std::int64_t joint, std::int64_t most, const float* scores) const {
    PromptScratch& p = prompt_scratch;
    const std::int64_t head0 = std::int64_t{g} * group;
    const std::int64_t n = span(t);
    const std::int64_t j0 = (t - t0) * group;
    float* values = at_least(p.values, std::int64_t{group} * dim());
    float* dst = o + t * token_width + head0 * dim();
    const float* weights = scores + j0 * joint + (first_of(t) - lo);
    for (std::int64_t b = 0; b * kSpanBlock < n; ++b) {
      std::fill_n(values, std::int64_t{group} * dim(), 0.0F);
      add_values(values, dim(), group, weights + b * kSpanBlock, joint, g,
                 first_of(t) + b * kSpanBlock, std::min(kSpanBlock, n - b * kSpanBlock));
      for (std::int64_t h = 0; h < group; ++h) {
        fold(dst + h * dim(), p.factors[static_cast<std::size_t>((j0 + h) * most + b)],
             values + h * dim(), dim());
      }
    }
  }

  // Tokens in ascending positions whose spans all start at `lo` (a prompt's causal rows).
  bool nested(std::int64_t t0, std::int64_t t1, std::int64_t lo) const {
    bool all = t1 - t0 > 1;
    for (std::int64_t t = t0; t < t1 && all; ++t) {
      all =
          first_of(t) == lo && positions[t] >= lo && (t == t0 || positions[t] >= positions[t - 1]);
    }
    return all;
  }

  // Nested spans: the value rows of each span block go by once for the whole block of tokens,
  // each stretch between two tokens' ends added to the block sums of every token that reaches
  // past it, which are then joined into their outputs. Every sum still takes its rows in
  // ascending position, one multiply-add each, as a token alone does.
  void add_nested_values(std::int64_t t0, std::int64_t t1, std::int32_t g, std::int64_t lo,
                         std::int64_t joint, std::int64_t most, const float* scores) const {
    PromptScratch& p = prompt_scratch;
    const std::int64_t inputs = (t1 - t0) * group;
    const std::int64_t head0 = std::int64_t{g} * group;
    float* values = at_least(p.values, inputs * dim());
    // The queries' outputs as their blocks are joined, kept beside the block's values in the
    // caches rather than in rows of the output a token apart.
    float* joined = at_least(p.joined, inputs * dim());
    std::fill_n(joined, inputs * dim(), 0.0F);
    std::int64_t reaching = t0;  // the first token whose span reaches the block
    for (std::int64_t b = 0; b < most; ++b) {
      const std::int64_t begin = lo + b * kSpanBlock;
      const std::int64_t end = std::min(begin + kSpanBlock, lo + joint);  // exclusive
      while (positions[reaching] < begin) ++reaching;
      const std::int64_t j0 = (reaching - t0) * group;
      std::fill(values + j0 * dim(), values + inputs * dim(), 0.0F);
      std::int64_t next = begin;
      for (std::int64_t t = reaching; t < t1 && next < end; ++t) {
        if (positions[t] < next) continue;
        // Value rows next .. last for queries jt .. inputs-1.
        const std::int64_t last = std::min<std::int64_t>(positions[t], end - 1);
        const std::int64_t jt = (t - t0) * group;
        add_values(values + jt * dim(), dim(), static_cast<std::int32_t>(inputs - jt),
                   scores + jt * joint + (next - lo), joint, g, next, last - next + 1);
        next = last + 1;
      }
      for (std::int64_t j = j0; j < inputs; ++j) {
        fold(joined + j * dim(), p.factors[static_cast<std::size_t>(j * most + b)],
             values + j * dim(), dim());
      }
    }
    for (std::int64_t j = 0; j < inputs; ++j) {
      std::copy_n(joined + j * dim(), dim(),
                  o + (t0 + j / group) * token_width + (head0 + j % group) * dim());
    }
  }
};

void PortableBackend::attention(View out, View q, View k, View v,
                                const runtime::AttentionShape& shape, const std::int32_t* positions,
                                std::int32_t count) {
  settle();
  attend(out, q, k, v, shape, positions, count, nullptr);
}

void PortableBackend::inputs_attention(const runtime::HeadInputs& in, View out, View k, View v,
                                       const runtime::AttentionShape& shape, std::int32_t count) {
  settle();
  TokenHeads heads;
  if (!decoding_heads(in, k, v, shape, count, heads)) {
    Backend::inputs_attention(in, out, k, v, shape, count);
    return;
  }
  attend(out, in.q, k, v, shape, in.positions, count, &heads);
}

std::int64_t PortableBackend::span_blocks(std::int64_t span) {
  return blocks_of(span);
}

bool PortableBackend::decoding_heads(const runtime::HeadInputs& in, View k, View v,
                                     const runtime::AttentionShape& shape, std::int32_t count,
                                     TokenHeads& heads) {
  // One decoding token whose new row is the one its attention reads last: its heads are made by
  // the pieces that read them. Anything else as the separate operations.
  const auto same = [](View a, View b) {
    return a.buffer.id == b.buffer.id && a.offset == b.offset;
  };
  bool pieces_make = count == 1 && shape.capacity > 0 && in.positions != nullptr &&
                     in.positions[0] >= 0 && in.heads == shape.heads &&
                     in.head_dim == shape.head_dim;
  if (pieces_make && in.keys) {
    pieces_make = in.kv_heads == shape.kv_heads && same(in.key_cache, k) &&
                  same(in.value_cache, v) && in.rows_at != nullptr &&
                  in.rows_at[0] == in.positions[0] % shape.capacity;
  }
  return pieces_make && token_heads(in, count, heads);
}

void PortableBackend::attend(View out, View q, View k, View v, const runtime::AttentionShape& shape,
                             const std::int32_t* positions, std::int32_t count,
                             const TokenHeads* heads, const HeadProducts* fused) {
  const std::int64_t token_width = product(shape.heads, shape.head_dim);
  const std::int64_t row_width = product(shape.kv_heads, shape.head_dim);
  float* o = span(out, product(count, token_width));
  const float* qp = span(q, product(count, token_width));
  const float* kp = span(k, product(shape.capacity, row_width));
  const float* vp = span(v, product(shape.capacity, row_width));
  if (count <= 0 || shape.heads <= 0 || shape.head_dim <= 0) return;
  if (shape.kv_heads <= 0 || shape.heads % shape.kv_heads != 0) {
    throw std::invalid_argument("cpu-portable: heads must be a multiple of kv heads");
  }
  if (shape.capacity <= 0)
    throw std::out_of_range("cpu-portable: attention span exceeds the cache");
  const AttentionPass pass{
      arch::kernels(),
      shape,
      positions,
      count,
      o,
      qp,
      kp,
      vp,
      token_width,
      row_width,
      shape.heads / shape.kv_heads,
      heads,
      attention_tuning.scored_rows,
      attention_tuning.fetch_level,
      attention_tuning.fetch_inputs,
      attention_tuning.fetch_piece_bytes,
      attention_tuning.store_row_late,
      attention_tuning.value_fetch_rows,
      attention_tuning.key_fetch_rows,
      attention_tuning.value_rows,
      attention_tuning.value_level >= 0 ? attention_tuning.value_level
                                        : attention_tuning.fetch_level,
      attention_tuning.heads_in_turn,
      attention_tuning.short_kernel ? arch::kernels().linear_f32_short : arch::kernels().linear_f32,
      attention_tuning.fetch_in_order,
      attention_tuning.fetch_alongside};
  // Every rank's room for a decoding token's pieces, and the blocks' results before they are
  // joined, held from the first call over this cache (a prompt's), not in the decoding step
  // whose span first grows long, nor a little more at every later step.
  const std::int64_t most = blocks_of(shape.capacity);
  const std::int64_t ring =
      std::max(std::min(product(shape.capacity, pass.group), kKeptScores),
               product(shape.heads, std::min<std::int64_t>(shape.capacity, kSpanBlock)));
  // Query floats: a decoding piece may make every head of its token.
  const std::int64_t queries = product(shape.heads, shape.head_dim);
  if (ring > head_scores_held || queries > head_queries_held || most > head_blocks_held) {
    head_scores_held = std::max(head_scores_held, ring);
    head_queries_held = std::max(head_queries_held, queries);
    head_blocks_held = std::max(head_blocks_held, most);
    crew->run([this](std::int32_t) {
      hold_head_scratch(head_scores_held, head_queries_held, head_blocks_held);
    });
  }
  attention_key(kp);
  // The crew's ranks keep their threads, but the caller's rank is whichever thread calls: it may
  // not be the one that held the room last time.
  hold_head_scratch(head_scores_held, head_queries_held, head_blocks_held);
  if (count == 1) {
    // Room for either layout of the maxima and sums (see AttentionTuning::maxima_by_block): a
    // piece's heads of a block may take a cache line more than they fill, and the start may
    // move to a line's.
    const std::int64_t blocks =
        product(shape.heads + kLineFloats * std::int64_t{shape.kv_heads}, most) + kLineFloats;
    if (static_cast<std::int64_t>(block_maxima.size()) < blocks) {
      block_maxima.resize(static_cast<std::size_t>(blocks));
      block_sums.resize(static_cast<std::size_t>(blocks));
    }
    // On its own: a later shape may have fewer blocks of wider heads.
    const std::int64_t values = product(blocks, shape.head_dim);
    if (static_cast<std::int64_t>(block_values.size()) < values) {
      block_values.resize(static_cast<std::size_t>(values));
    }
    attention_by_blocks(pass, fused);
    return;
  }
  if (fused != nullptr) throw std::logic_error("cpu-portable: a fused pass takes one token");
  attention_by_heads(pass);
}

void PortableBackend::attention_by_heads(const AttentionPass& pass) {
  const runtime::AttentionShape& shape = pass.shape;
  // Blocks of 8, 4, 2 or 1 tokens: the widest that still gives every rank of the crew two work
  // items, so that a short pass (a draft check of 8 tokens over 8 key/value heads) does not
  // leave most ranks waiting for a last round of a few items. Every token has the same
  // arithmetic in a block of any size.
  std::int64_t per_block = kAttentionTokens;
  while (per_block > 1 && ((pass.count + per_block - 1) / per_block) * shape.kv_heads <
                              2 * std::int64_t{crew->size()}) {
    per_block /= 2;
  }
  const std::int64_t blocks = (pass.count + per_block - 1) / per_block;
  // Work items are (block of tokens, key/value head) pairs: the query heads that share a
  // key/value head are scored together, so each key row is read once per block and each value
  // row once per token and group.
  // The items are taken from the last tokens back: a prompt's later tokens attend to longer spans,
  // so the longest work is claimed first and the short items fill the ranks' last gaps.
  const std::int64_t items = product(blocks, shape.kv_heads);
  runtime::split(*crew, items, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t claimed = begin; claimed < end; ++claimed) {
      const std::int64_t item = items - 1 - claimed;
      const std::int64_t t0 = (item / shape.kv_heads) * per_block;
      pass.item(t0, std::min<std::int64_t>(pass.count, t0 + per_block),
                static_cast<std::int32_t>(item % shape.kv_heads));
    }
  });
}

std::int32_t PortableBackend::attention_key(const float* keys) {
  // A layer's attention is known by its key cache; its key follows every matrix's. Its place in
  // the chain is held at the first call over the cache (a prompt's), not in a decoding step.
  const auto place = static_cast<std::int32_t>(
      std::find(attention_caches.begin(), attention_caches.end(), keys) - attention_caches.begin());
  const std::int32_t key = static_cast<std::int32_t>(matrices.size()) + place;
  if (place == static_cast<std::int32_t>(attention_caches.size())) {
    attention_caches.push_back(keys);
    followed_by(key);
    run_starts.reserve(static_cast<std::size_t>(crew->size()));
  }
  return key;
}

void PortableBackend::plan_attention_ahead(const AttentionPass& pass, std::int64_t first,
                                           std::int64_t blocks, std::int64_t head_parts,
                                           std::int64_t blocks_per_piece, std::int64_t pieces,
                                           std::int64_t columns) {
  const std::int32_t key = attention_key(pass.k);
  // Each rank's run starts with the keys of its first block: the operation before this one
  // fetches them on the ranks it has no more work for, and this one fetches the start of the
  // operation that followed it last time.
  const runtime::AttentionShape& shape = pass.shape;
  run_starts.clear();
  for (std::int32_t r = 0; r < crew->size(); ++r) {
    const std::int64_t k0 = crew->first_piece(pieces, r);
    const std::int64_t k1 = crew->first_piece(pieces, r + 1);
    if (k0 >= k1) {
      run_starts.push_back({});
      continue;
    }
    const std::int64_t b0 = (k0 / head_parts) * blocks_per_piece;
    const std::int64_t c1 = (k1 - 1) / head_parts + 1;
    const std::int64_t b1 = c1 == columns ? blocks : std::min(blocks, c1 * blocks_per_piece);
    const std::int64_t at = (first + b0 * kSpanBlock) % shape.capacity;
    const std::int64_t rows =
        std::min({(b1 - b0) * kSpanBlock, pass.span(0) - b0 * kSpanBlock, shape.capacity - at});
    run_starts.push_back({pass.k + at * pass.row_width,
                          rows * pass.row_width * static_cast<std::int64_t>(sizeof(float))});
  }
  plan_read_ahead(key, run_starts);
}

void PortableBackend::attention_by_blocks(const AttentionPass& pass, const HeadProducts* fused) {
  // One decoding token: pieces of span blocks and key/value heads, each of which scores its
  // blocks, weighs them and sums their values. A piece holding every block of its heads joins
  // them itself; otherwise the query heads are joined, each in position order, by the rank that
  // finishes the last piece and by those left waiting for it, one head per claim. Which rank
  // computes a block or joins a head, and in which order the pieces end, changes no bit.
  const runtime::AttentionShape& shape = pass.shape;
  if (pass.span(0) > shape.capacity) {
    throw std::out_of_range("cpu-portable: attention span exceeds the cache");
  }
  const std::int64_t span = pass.span(0);
  const std::int64_t dim = shape.head_dim;
  if (span == 0) {
    std::fill_n(pass.o, pass.token_width, 0.0F);
    return;
  }
  struct Blocks {
    const AttentionPass* pass;
    float* values;  // heads × most × dim
    float* maxima;  // query head h's block b at slot(h) + b × block_step
    float* sums;
    std::atomic<std::int64_t>* begun;     // pieces
    std::atomic<std::int64_t>* finished;  // pieces
    std::atomic<std::int64_t>* claimed;   // query heads being joined
    std::int64_t first, span, blocks, most;
    // Floats of one piece's query heads of one block, in whole cache lines, where the maxima and
    // sums are kept block by block; 0 where they are kept head by head.
    std::int64_t part_floats;
    std::int64_t block_step;
    std::int64_t heads_per_piece, head_parts, blocks_per_piece, pieces;
    std::int64_t columns;  // pieces per head part: the last takes every block left
    std::uint64_t call;    // the call's number, for what a rank keeps from one piece to the next

    // Where query head h's maximum and sum of the first block are.
    std::int64_t slot(std::int64_t h) const {
      if (part_floats == 0) return h * most;
      const std::int64_t part_heads = heads_per_piece * pass->group;
      return (h / part_heads) * part_floats + h % part_heads;
    }

    std::int64_t rows_of(std::int64_t b) const {
      return std::min(kSpanBlock, span - b * kSpanBlock);
    }

    // Piece k; pieces k+1 .. next-1 are the ones this rank expects to take next, in order.
    static void piece(void* context, std::int64_t k, std::int64_t next) {
      const Blocks& s = *static_cast<const Blocks*>(context);
      PhaseClock clock;
      s.begun->fetch_add(1, std::memory_order_relaxed);
      clock.mark(7);
      if (clock.on) traced_pieces.fetch_add(1, std::memory_order_relaxed);
      clock.mark(8);
      s.weigh_blocks(k, next, clock);
      if (s.columns == 1) {
        // The piece holds every block of its heads: it joins them while they are in its caches.
        const std::int64_t g0 = (k % s.head_parts) * s.heads_per_piece;
        const std::int64_t group = s.pass->group;
        for (std::int64_t h = g0 * group; h < (g0 + s.heads_per_piece) * group; ++h) s.join(h);
        clock.mark(5);
        return;
      }
      if (s.finished->fetch_add(1, std::memory_order_acq_rel) + 1 < s.pieces && !s.await_last()) {
        clock.mark(6);
        return;
      }
      clock.mark(6);
      s.join_heads();
      clock.mark(5);
    }

    // After a piece that was not the last to finish: when every piece is claimed, so that this
    // rank has nothing left to take, it waits a little for the last ones to finish and shares
    // their join; whether it does changes which rank joins a head, never a bit. Whether it may
    // join.
    bool await_last() const {
      if (begun->load(std::memory_order_relaxed) < pieces) return false;
      const auto until = std::chrono::steady_clock::now() + kJoinWait;
      for (int spins = 0; finished->load(std::memory_order_acquire) < pieces; ++spins) {
        runtime::cpu_relax();
        if (spins % 64 == 63 && std::chrono::steady_clock::now() > until) return false;
      }
      return true;
    }

    // Joins query heads, one at a time, until none is left unclaimed.
    void join_heads() const {
      const std::int64_t heads = pass->shape.heads;
      for (std::int64_t h = claimed->fetch_add(1, std::memory_order_relaxed); h < heads;
           h = claimed->fetch_add(1, std::memory_order_relaxed)) {
        join(h);
      }
    }

    // The query heads of key/value heads g0 .. g1-1, the first of head g0 first: made by this
    // rank once per call when the token's steps are left to the pieces (its next pieces mostly
    // have the same heads), else as the call found them.
    const float* queries_of(std::int64_t g0, std::int64_t g1) const {
      const AttentionPass& p = *pass;
      const std::int64_t h0 = g0 * p.group;
      if (p.heads == nullptr) return p.q + h0 * p.dim();
      HeadScratch& h = head_scratch;
      if (h.made_call != call || h.made_g0 != g0 || h.made_g1 != g1) {
        p.heads->queries(h0, g1 * p.group, h.queries.data());
        h.made_call = call;
        h.made_g0 = g0;
        h.made_g1 = g1;
      }
      return h.queries.data();
    }

    // The blocks of piece k: scored, weighed, their values summed.
    void weigh_blocks(std::int64_t k, std::int64_t next, PhaseClock& clock) const {
      const Blocks& s = *this;
      const AttentionPass& p = *s.pass;
      const std::int64_t dim = p.dim();
      const std::int64_t g0 = (k % s.head_parts) * s.heads_per_piece;
      const std::int64_t g1 = g0 + s.heads_per_piece;
      const std::int64_t column = k / s.head_parts;
      const std::int64_t b0 = column * s.blocks_per_piece;
      const std::int64_t b1 = column + 1 == s.columns ? s.blocks : b0 + s.blocks_per_piece;
      // The block this rank scores after the piece's last: the next piece's first, when it is
      // this rank's and has the same heads.
      const std::int64_t after =
          next > k + 1 && s.head_parts == 1 ? b1 : std::numeric_limits<std::int64_t>::max();
      if (p.fetch_piece_bytes > 0) {
        const std::int64_t rows = std::min(s.span, b1 * kSpanBlock) - b0 * kSpanBlock;
        const std::int64_t head_bytes = dim * static_cast<std::int64_t>(sizeof(float));
        if (2 * rows * (g1 - g0) * head_bytes <= p.fetch_piece_bytes) {
          for (const float* cache : {p.k, p.v}) {
            for (std::int64_t r = 0; r < rows; ++r) {
              const std::int64_t at = (s.first + b0 * kSpanBlock + r) % p.shape.capacity;
              fetch_at(cache + at * p.row_width + g0 * dim, (g1 - g0) * head_bytes, 2);
            }
          }
        }
      }
      if (p.fetch_inputs && p.heads != nullptr) {
        const HeadScratch& h = head_scratch;
        const bool made = h.made_call == s.call && h.made_g0 == g0 && h.made_g1 == g1;
        const bool rows = b1 == s.blocks && p.heads->k != nullptr;
        if (!made || rows)
          p.heads->fetch(made ? 0 : g0 * p.group, made ? 0 : g1 * p.group, g0, g1, rows);
      }
      const float* queries = s.queries_of(g0, g1);
      clock.mark(0);
      clock.mark(1);
      float* scores = head_scratch.scores.data();
      for (std::int64_t b = b0; b < b1; ++b) {
        // The token's own row is the last block's last: stored just before that block is scored,
        // so that a piece with blocks before it scores them while the product's rows it reads
        // are on their way. No other piece reads the row.
        const std::int64_t rows = s.rows_of(b);
        const std::int64_t from = s.first + b * kSpanBlock;
        const bool stores = b + 1 == s.blocks && p.heads != nullptr && p.heads->k != nullptr;
        const bool whole = from % p.shape.capacity + rows <= p.shape.capacity;
        // With store_row_late, the rows before the token's own are scored first (each row's
        // score is the same alone or with others), and the row is stored only then.
        const std::int64_t early = stores && whole && p.store_row_late ? rows - 1 : 0;
        if (early > 0) {
          p.score_heads(queries, static_cast<std::int32_t>(g0), static_cast<std::int32_t>(g1), from,
                        early, scores, rows);
        }
        if (stores) {
          clock.mark(2);
          p.heads->keys(g0, g1);
          clock.mark(1);
        }
        const bool ahead = b + 1 < b1 || b + 1 == after;
        const std::int64_t at_stride = s.part_floats == 0 ? s.most : 1;
        if (p.heads_in_turn && early == 0) {
          // Each head's keys scored, weighed and its values summed before the next head's.
          for (std::int64_t g = g0; g < g1; ++g) {
            const float* head_queries = queries + (g - g0) * p.group * dim;
            float* head_scores = scores + (g - g0) * p.group * rows;
            const auto kv = static_cast<std::int32_t>(g);
            if (whole) {
              p.score_heads(head_queries, kv, kv + 1, from, rows, head_scores, rows);
            } else {
              p.score(head_queries, p.group, kv, from, rows, head_scores, rows);
            }
            const std::int64_t at = s.slot(g * p.group) + b * s.block_step;
            weigh_rows(p.kernels, p.shape.scale, head_scores, p.group, rows, rows, s.maxima + at,
                       s.sums + at, at_stride);
            s.sum_head_values(b, g, g0, g + 1, scores, ahead);
          }
          clock.mark(4);
          continue;
        }
        // The block's keys of every head of the piece, then its values.
        const bool alongside =
            p.fetch_alongside && whole && early == 0 && g1 - g0 == p.shape.kv_heads;
        // With `alongside`, the next block's key and value rows come in side by side, spread
        // over this block's scores and value sums. A piece's first block, whose values no block
        // before asked for, asks for them and the next block's keys with its own keys, twice as
        // fast, and for the next block's values with its own values.
        arch::FetchLines next_rows;
        if (alongside) {
          HeadScratch& h = head_scratch;
          const bool first = b == b0 && (h.fetched_call != s.call || h.fetched_block != b);
          arch::FetchLines own_values;
          arch::FetchLines& lines = first ? own_values : next_rows;
          if (first) {
            p.whole_rows(p.v, from, rows, own_values.at[0], own_values.left[0]);
            own_values.rate = 2;
          }
          if (ahead) {
            const std::int64_t next = s.rows_of(b + 1);
            p.whole_rows(p.k, from + kSpanBlock, next, lines.at[1], lines.left[1]);
            p.whole_rows(p.v, from + kSpanBlock, next, next_rows.at[0], next_rows.left[0]);
            h.fetched_call = s.call;
            h.fetched_block = b + 1;
          }
          p.score_heads_fetching(queries, static_cast<std::int32_t>(g0),
                                 static_cast<std::int32_t>(g1), from, rows, scores, rows, lines);
          if (first) fetch_rest(own_values);
        } else if (whole) {
          p.score_heads(queries, static_cast<std::int32_t>(g0), static_cast<std::int32_t>(g1),
                        from + early, rows - early, scores + early, rows);
        } else {
          for (std::int64_t g = g0; g < g1; ++g) {
            p.score(queries + (g - g0) * p.group * dim, p.group, static_cast<std::int32_t>(g), from,
                    rows, scores + (g - g0) * p.group * rows, rows);
          }
        }
        clock.mark(2);
        const std::int64_t at = s.slot(g0 * p.group) + b * s.block_step;
        weigh_rows(p.kernels, p.shape.scale, scores, (g1 - g0) * p.group, rows, rows, s.maxima + at,
                   s.sums + at, at_stride);
        clock.mark(3);
        if (p.value_rows > 0) {
          s.add_rows_by_turns(b, g0, g1, scores, ahead);
          clock.mark(4);
          continue;
        }
        for (std::int64_t g = g0; g < g1; ++g) {
          s.sum_head_values(b, g, g0, g1, scores, ahead && !alongside,
                            alongside ? &next_rows : nullptr);
        }
        if (alongside) fetch_rest(next_rows);
        clock.mark(4);
      }
    }

    // Block b's values of key/value head g weighted by its query heads' rows of `scores` (the
    // scores of the piece's heads g0 .. g1-1), into its query heads' block sums.
    // With `lines`, the value rows ask for its lines as they are read.
    void sum_head_values(std::int64_t b, std::int64_t g, std::int64_t g0, std::int64_t g1,
                         const float* scores, bool ahead, arch::FetchLines* lines = nullptr) const {
      const AttentionPass& p = *pass;
      const std::int64_t dim = p.dim();
      const std::int64_t rows = rows_of(b);
      const std::int64_t from = first + b * kSpanBlock;
      const std::int64_t head0 = g * p.group;
      float* sums_of = values + (head0 * most + b) * dim;
      for (std::int64_t h = 0; h < p.group; ++h) std::fill_n(sums_of + h * most * dim, dim, 0.0F);
      const float* weights = scores + (g - g0) * p.group * rows;
      // The next block's keys of this head come while its values are summed: asked for all at
      // once, or a few rows between sums of as many value rows. Each sum still takes its rows in
      // ascending position, one multiply-add each, in runs of any length.
      const std::int64_t next_rows = ahead ? rows_of(b + 1) : 0;
      const std::int64_t step = p.value_fetch_rows > 0 ? p.value_fetch_rows : rows;
      if (p.fetch_in_order && next_rows > 0) {
        // This head's share of the next block's key rows, every head of them, in address order.
        const std::int64_t heads = g1 - g0, j = g - g0;
        p.fetch_rows(p.k, g0, g1, from + kSpanBlock, j * next_rows / heads,
                     (j + 1) * next_rows / heads, p.fetch_level);
      } else if (step == rows && next_rows > 0) {
        p.fetch_keys(static_cast<std::int32_t>(g), from + kSpanBlock, next_rows);
      }
      for (std::int64_t i0 = 0; i0 < rows; i0 += step) {
        const std::int64_t taken = std::min(step, rows - i0);
        if (step < rows && i0 < next_rows && !p.fetch_in_order) {
          const std::int64_t fetched =
              i0 + taken < rows ? std::min(taken, next_rows - i0) : next_rows - i0;
          p.fetch_keys(static_cast<std::int32_t>(g), from + kSpanBlock + i0, fetched);
        }
        p.add_values(sums_of, most * dim, p.group, weights + i0, rows, static_cast<std::int32_t>(g),
                     from + i0, taken, lines);
      }
    }

    // Block b's values of key/value heads g0 .. g1-1 weighted by `scores` (the piece's query
    // heads' rows of the block), value_rows rows of every head in turn: the piece then reads the
    // cache's rows in address order rather than one head's stripe of each. The next block's keys
    // are asked for first when `ahead`.
    void add_rows_by_turns(std::int64_t b, std::int64_t g0, std::int64_t g1, const float* scores,
                           bool ahead) const {
      const AttentionPass& p = *pass;
      const std::int64_t dim = p.dim();
      const std::int64_t rows = rows_of(b);
      const std::int64_t from = first + b * kSpanBlock;
      for (std::int64_t h = g0 * p.group; h < g1 * p.group; ++h) {
        std::fill_n(values + (h * most + b) * dim, dim, 0.0F);
      }
      if (ahead) {
        for (std::int64_t g = g0; g < g1; ++g) {
          p.fetch_keys(static_cast<std::int32_t>(g), from + kSpanBlock, rows_of(b + 1));
        }
      }
      for (std::int64_t i0 = 0; i0 < rows; i0 += p.value_rows) {
        const std::int64_t taken = std::min(p.value_rows, rows - i0);
        for (std::int64_t g = g0; g < g1; ++g) {
          p.add_values(values + (g * p.group * most + b) * dim, most * dim, p.group,
                       scores + (g - g0) * p.group * rows + i0, rows, static_cast<std::int32_t>(g),
                       from + i0, taken);
        }
      }
    }

    // Query head h: its blocks joined into its output.
    void join(std::int64_t h) const {
      const AttentionPass& p = *pass;
      const std::int64_t dim = p.dim();
      float* factors = head_scratch.factors.data();
      const float total =
          join_factors(p.kernels, maxima + slot(h), sums + slot(h), blocks, factors, block_step);
      float* out = p.o + h * dim;
      std::fill_n(out, dim, 0.0F);
      p.kernels.accumulate(out, dim, 1, factors, 1, values + h * most * dim, dim, blocks, dim);
      divide(out, dim, total);
    }
  };
  const std::int64_t blocks = blocks_of(span);
  // Pieces of whole rows' worth of key/value heads where the blocks alone give every rank a few,
  // else fewer heads each, down to one head of one block.
  const std::int64_t unit_bytes =
      2 * std::min(span, kSpanBlock) * dim * static_cast<std::int64_t>(sizeof(float));
  const std::int64_t units = blocks * shape.kv_heads;
  // Cut for the ranks the crew calls: on a narrowed crew, pieces for all its ranks would leave
  // some of those called a piece more than others.
  const std::int64_t ranks = crew->width();
  const std::int64_t most_per_piece = std::max<std::int64_t>(
      1, std::min(kPieceBytes / unit_bytes, units / (attention_tuning.pieces_per_rank * ranks)));
  const std::int64_t least = attention_tuning.least_piece_bytes;
  const std::int64_t per_piece =
      std::min(units, std::max(most_per_piece, (least + unit_bytes - 1) / unit_bytes));
  std::int64_t heads_per_piece = std::min<std::int64_t>(per_piece, shape.kv_heads);
  while (shape.kv_heads % heads_per_piece != 0) --heads_per_piece;
  std::int64_t blocks_per_piece = std::max<std::int64_t>(1, per_piece / heads_per_piece);
  if (fused != nullptr) {
    // A piece per key/value head, every block of it, attended to by the rank that makes the
    // head's last rows.
    heads_per_piece = 1;
    blocks_per_piece = blocks;
  } else if (blocks <= attention_tuning.short_span_blocks) {
    // A short span: a piece per rank of whole heads, the fewest heads that give each rank one.
    std::int64_t parts = std::min<std::int64_t>(ranks, shape.kv_heads);
    while (shape.kv_heads % parts != 0) ++parts;
    heads_per_piece = shape.kv_heads / parts;
    blocks_per_piece = blocks;
  } else if (attention_tuning.balance_piece_bytes > 0 && ranks > 1) {
    heads_per_piece =
        balanced_heads(*crew, span, shape.kv_heads, heads_per_piece, blocks_per_piece,
                       2 * dim * std::int64_t{sizeof(float)}, attention_tuning.balance_piece_bytes);
  }
  const std::int64_t head_parts = shape.kv_heads / heads_per_piece;
  std::int64_t columns = (blocks + blocks_per_piece - 1) / blocks_per_piece;
  // A second column of one short block goes to the first, so that each head part is one piece
  // that joins its heads itself. Where more columns are left, merging one only makes the last
  // pieces longer than the others (measured slower).
  if (columns == 2 && (blocks - 1) % blocks_per_piece == 0 &&
      span - (blocks - 1) * kSpanBlock < attention_tuning.short_tail_rows) {
    --columns;
  }
  const std::int64_t pieces = head_parts * columns;
  pieces_begun.n.store(0, std::memory_order_relaxed);
  pieces_finished.n.store(0, std::memory_order_relaxed);
  heads_claimed.n.store(0, std::memory_order_relaxed);
  const bool by_block = attention_tuning.maxima_by_block;
  Blocks work{&pass,
              by_block ? line_start(block_values.data()) : block_values.data(),
              by_block ? line_start(block_maxima.data()) : block_maxima.data(),
              by_block ? line_start(block_sums.data()) : block_sums.data(),
              &pieces_begun.n,
              &pieces_finished.n,
              &heads_claimed.n,
              pass.first_of(0),
              span,
              blocks,
              blocks_of(shape.capacity),
              by_block ? lines_of(heads_per_piece * pass.group) : 0,
              by_block ? head_parts * lines_of(heads_per_piece * pass.group) : 1,
              heads_per_piece,
              head_parts,
              blocks_per_piece,
              pieces,
              columns,
              made_calls.fetch_add(1, std::memory_order_relaxed) + 1};
  if (fused != nullptr) {
    run_head_products(*fused, &Blocks::piece, &work);
    return;
  }
  if (ranks == 1 || pieces == 1 || 2 * span * pass.row_width * 4 < kCallerBytes ||
      pieces > runtime::kMostPieces) {
    for (std::int64_t k = 0; k < pieces; ++k) Blocks::piece(&work, k, pieces);
    return;
  }
  plan_attention_ahead(pass, work.first, blocks, head_parts, blocks_per_piece, pieces, columns);
  // Each rank takes a run of consecutive pieces, so that its keys and values come as one stream.
  crew->streams(pieces, &Blocks::piece, &work);
}

void PortableBackend::trace_attention_phases(bool on) {
  for (auto& n : phase_ns) n.store(0, std::memory_order_relaxed);
  traced_pieces.store(0, std::memory_order_relaxed);
  tracing_phases.store(on, std::memory_order_relaxed);
}

PortableBackend::AttentionPhases PortableBackend::attention_phases() {
  AttentionPhases phases;
  for (std::size_t i = 0; i < phases.ns.size(); ++i) {
    phases.ns[i] = phase_ns[i].load(std::memory_order_relaxed);
  }
  phases.pieces = traced_pieces.load(std::memory_order_relaxed);
  return phases;
}

}  // namespace vorn::backends::cpu

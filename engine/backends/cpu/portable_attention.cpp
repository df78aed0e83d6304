// The portable backend's attention: scores, softmax and the weighted values of each token,
// divided by key/value heads, and for one token over a long span also by positions and columns,
// always summing in the same order so the bits do not depend on the crew.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/backends/cpu/portable_sizes.hpp"

namespace vorn::backends::cpu {
namespace {

using portable::block;
using portable::product;
using runtime::View;

// Tokens of one sequence whose attention scores share one pass over the keys, at most.
constexpr std::int64_t kAttentionTokens = 8;
// Key and value floats that one piece of a decoding step's attention by heads reads, at least:
// below this a key/value head's work is shorter than handing it to another rank.
constexpr std::int64_t kAttentionPieceFloats = std::int64_t{1} << 13;
// Positions from which one decoding token's attention is cut by positions and columns rather
// than by key/value heads alone.
constexpr std::int64_t kLongSpan = 256;
// Key bytes one scoring piece of such a token reads: a piece covers a block of positions across
// every key/value head, so it reads whole rows, and many pieces keep a rank that the machine
// does not schedule from holding up more than a short one.
constexpr std::int64_t kScorePieceBytes = std::int64_t{1} << 16;
// Positions a scoring piece takes through every head before the next ones, so that the rows it
// has open at once stay few.
constexpr std::int64_t kScoreRows = 8;
// Columns of the values one summing piece adds, at least (a cache line of each value row).
constexpr std::int64_t kNarrowestSlice = 16;
// Rows of a decoding token's key/value head that are asked for from memory before it is scored,
// at most (a short span's whole head; a long one's later rows are found by the prefetcher).
constexpr std::int64_t kPrefetchedRows = 256;
// Scores a rank keeps room for ahead of need, at most.
constexpr std::int64_t kKeptScores = std::int64_t{1} << 20;

// Slices of a head's columns that the weighted values of a long span are summed by: a whole head
// per piece while the key/value heads alone give every rank one, else halves, quarters, ... down
// to a cache line of each row. Every slice repeats its group's softmax and reads its few lines of
// each 4 KiB row alone, so no more of them than keep the ranks busy.
std::int64_t value_slices(const runtime::AttentionShape& shape, std::int32_t ranks) {
  std::int64_t slices = 1;
  while (shape.kv_heads * slices < ranks && shape.head_dim % (2 * slices * kNarrowestSlice) == 0) {
    slices *= 2;
  }
  return slices;
}

// One row of attention scores that becomes its softmax weights.
struct SoftmaxRow {
  float* at;
  std::int64_t length;
};

// Each rank's scratch for the work items split by key/value heads. Which rank claims which item
// changes from step to step, so it is sized on every rank at once (`hold_head_scratch`) before a
// decoding step may hand a rank its first item.
struct HeadScratch {
  std::vector<float> scores;
  std::vector<float> queries;
  std::vector<SoftmaxRow> rows;
};
thread_local HeadScratch head_scratch;

// Room on the calling rank for one token's item: `scores` scores, `queries` query floats and
// `rows` softmax rows.
void hold_head_scratch(std::int64_t scores, std::int64_t queries, std::int64_t rows) {
  HeadScratch& h = head_scratch;
  if (static_cast<std::int64_t>(h.scores.size()) < scores) {
    h.scores.resize(static_cast<std::size_t>(scores));
  }
  if (static_cast<std::int64_t>(h.queries.size()) < queries) {
    h.queries.resize(static_cast<std::size_t>(queries));
  }
  h.rows.reserve(static_cast<std::size_t>(rows));
}

// Each row in place: scaled, its maximum subtracted, the kernels' exponential, then divided by
// the sum of its values taken in ascending order. The maximum is exact in any order (only the
// sign of a zero maximum may differ, which no difference or exponential sees), so it is taken
// in lanes; the sums keep their order, but up to eight rows' sums advance side by side rather
// than one row waiting on each addition.
void softmax_rows(const arch::Kernels& kernels, float scale, std::span<const SoftmaxRow> rows) {
  constexpr std::size_t kLanes = 16;
  for (const SoftmaxRow& r : rows) {
    float* x = r.at;
    const std::int64_t n = r.length;
    float lane[kLanes];
    std::fill_n(lane, kLanes, -std::numeric_limits<float>::infinity());
    std::int64_t i = 0;
    for (; i + static_cast<std::int64_t>(kLanes) <= n; i += kLanes) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        const float v = scale * x[i + static_cast<std::int64_t>(l)];
        x[i + static_cast<std::int64_t>(l)] = v;
        lane[l] = v > lane[l] ? v : lane[l];
      }
    }
    for (std::size_t l = 0; i < n; ++i, ++l) {
      x[i] = scale * x[i];
      lane[l] = x[i] > lane[l] ? x[i] : lane[l];
    }
    float top = lane[0];
    for (std::size_t l = 1; l < kLanes; ++l) top = lane[l] > top ? lane[l] : top;
    for (std::int64_t j = 0; j < n; ++j) x[j] = x[j] - top;
    kernels.exps(x, n);
  }
  constexpr std::size_t kSide = 8;
  for (std::size_t q0 = 0; q0 < rows.size(); q0 += kSide) {
    const std::size_t m = std::min(kSide, rows.size() - q0);
    float sum[kSide] = {};
    std::int64_t common = rows[q0].length;
    for (std::size_t j = 1; j < m; ++j) common = std::min(common, rows[q0 + j].length);
    const float* x[kSide] = {};
    for (std::size_t j = 0; j < m; ++j) x[j] = rows[q0 + j].at;
    if (m == kSide) {
      for (std::int64_t i = 0; i < common; ++i) {
        for (std::size_t j = 0; j < kSide; ++j) sum[j] += x[j][i];
      }
    } else {
      for (std::int64_t i = 0; i < common; ++i) {
        for (std::size_t j = 0; j < m; ++j) sum[j] += x[j][i];
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      const SoftmaxRow& r = rows[q0 + j];
      for (std::int64_t i = common; i < r.length; ++i) sum[j] += r.at[i];
      for (std::int64_t i = 0; i < r.length; ++i) r.at[i] = r.at[i] / sum[j];
    }
  }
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
    kernels.linear_f32(keys + start * row_width, row_width, before_wrap, queries, dim(), inputs,
                       dim(), out, out_stride);
    if (before_wrap < rows) {
      kernels.linear_f32(keys, row_width, rows - before_wrap, queries, dim(), inputs, dim(),
                         out + before_wrap, out_stride);
    }
  }

  // Adds to columns c0 .. c1-1 of `outputs` rows of dst (dim apart) the value rows of head g at
  // positions from .. from+rows-1, row j of weights (w_stride apart) weighting output j; each sum
  // takes its rows in ascending position, one multiply-add each.
  void add_values(float* dst, std::int32_t outputs, const float* weights, std::int64_t w_stride,
                  std::int32_t g, std::int64_t from, std::int64_t rows, std::int64_t c0,
                  std::int64_t c1) const {
    const float* values = v + std::int64_t{g} * dim() + c0;
    const std::int64_t at = from % shape.capacity;
    const std::int64_t before_wrap = std::min(rows, shape.capacity - at);
    kernels.accumulate(dst, dim(), outputs, weights, w_stride, values + at * row_width, row_width,
                       before_wrap, c1 - c0);
    if (before_wrap < rows) {
      kernels.accumulate(dst, dim(), outputs, weights + before_wrap, w_stride, values, row_width,
                         rows - before_wrap, c1 - c0);
    }
  }

  // Asks for the key and value columns of head g at positions from .. from+rows-1 (rows at most
  // the ring) to be brought into the caches.
  void prefetch(std::int32_t g, std::int64_t from, std::int64_t rows) const {
    constexpr std::int64_t kLine = 64 / sizeof(float);
    for (std::int64_t j = 0; j < rows; ++j) {
      const std::int64_t at = ((from + j) % shape.capacity) * row_width + std::int64_t{g} * dim();
      for (std::int64_t c = 0; c < dim(); c += kLine) {
        __builtin_prefetch(k + at + c, 0, 3);
        __builtin_prefetch(v + at + c, 0, 2);
      }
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
  // block; each token then takes the softmax and the weighted values of its own span, with the
  // arithmetic of a token scored alone.
  void block(std::int64_t t0, std::int64_t t1, std::int32_t g, std::int64_t lo,
             std::int64_t hi) const {
    std::vector<float>& scores = head_scratch.scores;
    std::vector<float>& queries = head_scratch.queries;
    const std::int64_t head0 = std::int64_t{g} * group;
    const std::int64_t inputs = (t1 - t0) * group;
    const std::int64_t joint = hi - lo + 1;
    if (static_cast<std::int64_t>(scores.size()) < joint * inputs) {
      // Sized for the whole ring at once (within reason): a decoding span grows by a row per
      // step and would otherwise take new memory every few steps.
      const std::int64_t ring = std::min(shape.capacity * inputs, kKeptScores);
      scores.resize(static_cast<std::size_t>(std::max(joint * inputs, ring)));
    }
    if (static_cast<std::int64_t>(queries.size()) < inputs * dim()) {
      queries.resize(static_cast<std::size_t>(inputs * dim()));
    }
    // A decoding token's rows of one head lie a row apart and are read twice (keys, then values),
    // a few at a time: asking for them all first overlaps their trips to memory.
    if (t1 - t0 == 1) prefetch(g, lo, std::min(joint, kPrefetchedRows));
    for (std::int64_t t = t0; t < t1; ++t) {
      std::copy_n(q + t * token_width + head0 * dim(), std::int64_t{group} * dim(),
                  queries.data() + (t - t0) * group * dim());
    }
    // Row i of `scores` for query i (token-major, then head).
    score(queries.data(), static_cast<std::int32_t>(inputs), g, lo, joint, scores.data(), joint);
    weigh(t0, t1, lo, joint, scores.data());
    if (nested(t0, t1, lo)) {
      add_nested_values(t0, t1, g, lo, joint, scores.data());
      return;
    }
    for (std::int64_t t = t0; t < t1; ++t) {
      if (positions[t] < first_of(t)) continue;
      // Each value row is read once for the token's whole group of heads; every head adds its
      // weighted rows in position order.
      const float* weights = scores.data() + (t - t0) * group * joint + (first_of(t) - lo);
      add_values(o + t * token_width + head0 * dim(), group, weights, joint, g, first_of(t),
                 span(t), 0, dim());
    }
  }

  // The softmax weights of every query of the block, in place of its scores.
  void weigh(std::int64_t t0, std::int64_t t1, std::int64_t lo, std::int64_t joint,
             float* scores) const {
    std::vector<SoftmaxRow>& rows = head_scratch.rows;
    rows.clear();
    for (std::int64_t t = t0; t < t1; ++t) {
      if (positions[t] < first_of(t)) continue;
      float* weights = scores + (t - t0) * group * joint + (first_of(t) - lo);
      for (std::int32_t h = 0; h < group; ++h) rows.push_back({weights + h * joint, span(t)});
    }
    softmax_rows(kernels, shape.scale, rows);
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

  // Nested spans: the value rows go by once for the whole block, each stretch between two
  // tokens' ends added to the sums of every token that reaches past it. Every sum still takes its
  // rows in ascending position, one multiply-add each, as a token alone does.
  void add_nested_values(std::int64_t t0, std::int64_t t1, std::int32_t g, std::int64_t lo,
                         std::int64_t joint, const float* scores) const {
    thread_local std::vector<float> sums;
    const std::int64_t inputs = (t1 - t0) * group;
    sums.assign(static_cast<std::size_t>(inputs * dim()), 0.0F);
    std::int64_t next = lo;
    for (std::int64_t t = t0; t < t1; ++t) {
      if (positions[t] < next) continue;
      // Value rows next .. positions[t] for queries j0 .. inputs-1.
      const std::int64_t j0 = (t - t0) * group;
      add_values(sums.data() + j0 * dim(), static_cast<std::int32_t>(inputs - j0),
                 scores + j0 * joint + (next - lo), joint, g, next, positions[t] - next + 1, 0,
                 dim());
      next = positions[t] + 1;
    }
    const std::int64_t head0 = std::int64_t{g} * group;
    for (std::int64_t t = t0; t < t1; ++t) {
      std::copy_n(sums.data() + (t - t0) * group * dim(), std::int64_t{group} * dim(),
                  o + t * token_width + head0 * dim());
    }
  }
};

void PortableBackend::attention(View out, View q, View k, View v,
                                const runtime::AttentionShape& shape, const std::int32_t* positions,
                                std::int32_t count) {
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
  const AttentionPass pass{arch::kernels(),
                           shape,
                           positions,
                           count,
                           o,
                           qp,
                           kp,
                           vp,
                           token_width,
                           row_width,
                           shape.heads / shape.kv_heads};
  // (Heads so many that their value slices would not fit one crew run keep the split by heads.)
  const std::int64_t slices = value_slices(shape, crew->size());
  const bool long_spans = crew->size() > 1 && slices * shape.kv_heads <= runtime::kMostPieces;
  if (long_spans) {
    // The scratch of a long span is taken at the first call over this cache (a prompt's), not
    // in the decoding step whose span first grows long, nor a little more at every later step.
    const std::int64_t scores = product(shape.heads, shape.capacity);
    if (static_cast<std::int64_t>(attention_scores.size()) < scores) {
      attention_scores.resize(static_cast<std::size_t>(scores));
    }
    if (static_cast<std::int64_t>(attention_weights.size()) < product(slices, scores)) {
      attention_weights.resize(static_cast<std::size_t>(product(slices, scores)));
    }
  }
  // Every rank's room for a decoding token's items, held from the first call over this cache.
  const std::int64_t ring = std::min(product(shape.capacity, pass.group), kKeptScores);
  const std::int64_t queries = product(pass.group, shape.head_dim);
  if (ring > head_scores_held || queries > head_queries_held || pass.group > head_rows_held) {
    head_scores_held = std::max(head_scores_held, ring);
    head_queries_held = std::max(head_queries_held, queries);
    head_rows_held = std::max<std::int64_t>(head_rows_held, pass.group);
    crew->run([this](std::int32_t) {
      hold_head_scratch(head_scores_held, head_queries_held, head_rows_held);
    });
  }
  if (count == 1 && long_spans && pass.span(0) >= kLongSpan) {
    attention_long_span(pass);
    return;
  }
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
  // A decoding step's token over a short span is a few microseconds of work for each head, most
  // of it waiting on memory: from a few dozen positions on, every head is its own piece, so the
  // ranks' reads overlap; only spans too short to pay for the hand-off stay on the calling thread.
  std::int64_t grain = 1;
  if (pass.count == 1) {
    grain = std::max<std::int64_t>(
        1, kAttentionPieceFloats / std::max<std::int64_t>(2 * pass.span(0) * shape.head_dim, 1));
  }
  // The items are taken from the last tokens back: a prompt's later tokens attend to longer spans,
  // so the longest work is claimed first and the short items fill the ranks' last gaps.
  const std::int64_t items = product(blocks, shape.kv_heads);
  runtime::split(*crew, items, grain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t claimed = begin; claimed < end; ++claimed) {
      const std::int64_t item = items - 1 - claimed;
      const std::int64_t t0 = (item / shape.kv_heads) * per_block;
      pass.item(t0, std::min<std::int64_t>(pass.count, t0 + per_block),
                static_cast<std::int32_t>(item % shape.kv_heads));
    }
  });
}

void PortableBackend::attention_long_span(const AttentionPass& pass) {
  // One token over a long span: splitting by key/value heads alone gives a handful of long
  // pieces that each read a head's strided part of every row, so the keys are scored by blocks of
  // positions across every head (whole rows, each read once), and the weighted values are summed
  // by slices of the head's columns. Both cuts leave every sum as it is (a score is one dot
  // product, a column one chain of multiply-adds over the positions in order), so the bits are
  // those of the token scored whole, on any number of ranks and with pieces of any size.
  const runtime::AttentionShape& shape = pass.shape;
  if (pass.span(0) > shape.capacity) {
    throw std::out_of_range("cpu-portable: attention span exceeds the cache");
  }
  const std::int64_t span = pass.span(0);
  // The two crew runs: the scores by blocks of positions, then the weighted values by slices of
  // columns.
  struct LongSpan {
    const AttentionPass* pass;
    float* scores;   // heads × span
    float* weights;  // each summing piece's own copy of its group's scores
    std::int64_t first, span, block, slices;

    // Positions b0 .. b0 + block - 1 of every key/value head, a few rows at a time.
    static void score_block(void* context, std::int64_t piece) {
      const LongSpan& s = *static_cast<const LongSpan*>(context);
      const AttentionPass& p = *s.pass;
      const std::int64_t b0 = piece * s.block;
      const std::int64_t b1 = std::min(s.span, b0 + s.block);
      for (std::int64_t r0 = b0; r0 < b1; r0 += kScoreRows) {
        const std::int64_t rows = std::min(kScoreRows, b1 - r0);
        for (std::int32_t g = 0; g < p.shape.kv_heads; ++g) {
          const std::int64_t head0 = std::int64_t{g} * p.group;
          p.score(p.q + head0 * p.dim(), p.group, g, s.first + r0, rows,
                  s.scores + head0 * s.span + r0, s.span);
        }
      }
    }

    // Columns of one slice of key/value head g: the group's weights from its scores, then each
    // column's chain over the positions in order.
    static void sum_slice(void* context, std::int64_t piece) {
      const LongSpan& s = *static_cast<const LongSpan*>(context);
      const AttentionPass& p = *s.pass;
      const auto g = static_cast<std::int32_t>(piece / s.slices);
      const std::int64_t slice = piece % s.slices;
      const std::int64_t c0 = slice * p.dim() / s.slices;
      const std::int64_t c1 = (slice + 1) * p.dim() / s.slices;
      // Each piece turns its own copy of the group's scores into weights: the copies are small,
      // and the other slices of the group still read the scores.
      const std::int64_t head0 = std::int64_t{g} * p.group;
      float* weights = s.weights + piece * p.group * s.span;
      std::copy(s.scores + head0 * s.span, s.scores + (head0 + p.group) * s.span, weights);
      std::array<SoftmaxRow, 8> rows;
      for (std::int32_t h0 = 0; h0 < p.group; h0 += static_cast<std::int32_t>(rows.size())) {
        const auto n = std::min<std::size_t>(rows.size(), static_cast<std::size_t>(p.group - h0));
        for (std::size_t j = 0; j < n; ++j) {
          rows[j] = {weights + (h0 + static_cast<std::int64_t>(j)) * s.span, s.span};
        }
        softmax_rows(p.kernels, p.shape.scale, std::span<const SoftmaxRow>(rows.data(), n));
      }
      float* dst = p.o + head0 * p.dim() + c0;
      for (std::int32_t h = 0; h < p.group; ++h) std::fill_n(dst + h * p.dim(), c1 - c0, 0.0F);
      p.add_values(dst, p.group, weights, s.span, g, s.first, s.span, c0, c1);
    }
  };
  // Blocks of positions sized by the bytes they read, in whole groups of rows (and never more
  // of them than one crew run takes).
  const std::int64_t row_bytes = pass.row_width * static_cast<std::int64_t>(sizeof(float));
  const std::int64_t rows = std::max(kScorePieceBytes / row_bytes,
                                     (span + runtime::kMostPieces - 1) / runtime::kMostPieces);
  const std::int64_t block =
      std::max<std::int64_t>(1, (rows + kScoreRows - 1) / kScoreRows) * kScoreRows;
  LongSpan work{&pass,
                attention_scores.data(),
                attention_weights.data(),
                pass.first_of(0),
                span,
                block,
                value_slices(shape, crew->size())};
  crew->pieces((span + block - 1) / block, &LongSpan::score_block, &work);
  crew->pieces(work.slices * shape.kv_heads, &LongSpan::sum_slice, &work);
}

}  // namespace vorn::backends::cpu

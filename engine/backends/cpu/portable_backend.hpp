#pragma once
// The reference backend: plain single-precision loops over the crew, weights kept exactly as
// stored and decoded one row at a time, so every format the weight set can decode runs here
// without a conversion step.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/backends/cpu/input_step.hpp"
#include "engine/backends/cpu/large_pages.hpp"
#include "engine/runtime/backend.hpp"
#include "engine/runtime/crew.hpp"

namespace vorn::backends::cpu {

// Asks for the cache lines of `bytes` bytes from `at`, to be read or (`for_write`) written
// soon: fetching never faults or changes a value, so any address will do.
void fetch_lines(const void* at, std::int64_t bytes, bool for_write = false);

class PortableBackend : public runtime::Backend {
 public:
  // threads above 0 is the crew size; 0 lets the machine choose (performance cores).
  explicit PortableBackend(std::int32_t threads);
  ~PortableBackend() override;
  PortableBackend(const PortableBackend&) = delete;
  PortableBackend& operator=(const PortableBackend&) = delete;

  // The view's first float, after checking that the view starts inside its buffer.
  float* ptr(runtime::View view);
  // The view's first float, after checking that `extent` floats from it lie inside the buffer.
  float* span(runtime::View view, std::int64_t extent);

  std::int32_t ranks() const { return crew->size(); }
  // The caller joins the crew's pinned CPUs for the pass (see runtime::Crew::enter).
  void begin_pass() override { crew->enter(); }
  // What a failed pass left kept is dropped: its inputs may be half made.
  void end_pass() override {
    chain_open = false;
    chain_kept = 0;
    crew->leave();
  }
  // Streamed bfloat16 products of a decoding step between `begin_chain` and `end_chain` are kept
  // and handed to the crew as one sequence (see runtime::Crew::sequence) once the chain ends or
  // another operation comes, each waiting for the ones before it. Off by default; between
  // passes, for benchmarks that weigh it. Only this backend itself chains: a derived one that
  // makes some products its own way would run them past the kept ones.
  void set_chaining(bool on);
  bool chaining() const { return chain_allowed; }
  void begin_chain() override { chain_open = chain_allowed; }
  void end_chain() override {
    chain_open = false;
    settle();
  }
  // The crew every operation is split over; derived CPU backends share it (benchmarks trace it).
  runtime::Crew& team() { return *crew; }

  // Bytes of its next run each rank fetches ahead while it waits at the end of a streamed
  // product (0: none). The products of a decoding step come in the same order every step, so the
  // product that followed this one last time is taken to follow it again; a wrong guess costs
  // bandwidth only.
  void set_read_ahead(std::int64_t bytes) {
    read_ahead_bytes = std::max<std::int64_t>(bytes, 0);
    ++ahead_epoch;
  }
  // Between operations, for benchmarks that weigh it: whether a rank whose start of the next
  // operation is shorter than the bytes above fetches the start of the operation after that with
  // the rest (a decoding token's attention reads little before the product that follows it).
  void set_read_ahead_across(bool on) {
    read_ahead_across = on;
    ++ahead_epoch;
  }
  // Between operations, for benchmarks that weigh it: whether the ranks fetch the weights of
  // their next run ahead by reading a byte of each line (runtime::Crew::Range::by_loads) rather
  // than by prefetches, which a processor may drop when asked for hundreds of kilobytes at once.
  // The weights stay mapped for the backend's life, and its crew ends first. Other memory (an
  // attention's keys and values) is always asked for by prefetches. Same bits either way.
  void set_read_ahead_by_loads(bool on) {
    read_ahead_loads = on;
    ++ahead_epoch;
  }
  bool reading_ahead_by_loads() const { return read_ahead_loads; }
  // Between operations, for benchmarks that weigh it: whether a bf16 product works out what its
  // ranks fetch ahead once its run is published (runtime::Crew::plan_when_published) rather than
  // before: the ranks read it only once their pieces are done, and the caller's work on it
  // (a fraction of a microsecond a run, its tables mostly out of the caches by then) otherwise
  // holds up every rank's start. The same ranges either way.
  void set_plan_when_published(bool on) { plan_when_published = on; }
  bool planning_when_published() const { return plan_when_published; }
  // What the latest streamed operation handed the crew to fetch ahead, by rank (for tests).
  std::vector<std::vector<runtime::Crew::Range>> planned_ahead() const;
  // Between operations, for benchmarks that weigh it: the most weight bytes of one piece of a
  // streamed bfloat16 product (0: the backend's own cut).
  void set_bf16_piece_bytes(std::int64_t bytes);
  // For the matrices prepared after it, for benchmarks that weigh it: bfloat16 matrices in row
  // order are copied at prepare into huge pages interleaved in tiles of eight rows
  // (arch::kPackRows), so that a decoding tile reads one run of addresses; every reader takes
  // them in that layout and gives the same bits. The copy is made beside the stored rows, twice
  // their memory: a model's matrices get the layout in place when the weight set copies them so
  // (runtime::Residency::tiled_bf16, StoredMatrix::tiled), whatever this setting. Off: the
  // stored rows are read in place.
  void set_interleave_bf16(bool on) { interleave_bf16 = on; }
  // Between operations, for benchmarks that weigh it: pieces of a streamed bfloat16 product that
  // are 1/n of what is left of their rank's run (see StreamCut::shrink; 0: the backend's own).
  void set_bf16_shrink(std::int64_t shrink);
  // Whether a decoding step's bfloat16 products cut their pieces as the ranks take them (see
  // StreamCut::ranged), their fronts shared as the crew says (runtime::Crew::share_fronts, on in
  // the backend's crew), rather than ahead of the run. On by default; for benchmarks that weigh
  // it.
  void set_bf16_ranged(bool on);
  bool bf16_ranging() const { return bf16_cut.ranged; }
  // Between operations, for benchmarks that weigh it: the rows of the whole groups a streamed
  // bfloat16 product is cut in (0: the backend's own). A group is the least a rank takes from
  // another's run, so wide matrices with shorter groups end their runs closer together.
  void set_bf16_row_group(std::int64_t rows);
  // Whether streamed products lay out their pieces for the ranks the crew calls (on, the
  // default; see stream_layout) or for all its ranks, for benchmarks that weigh it.
  void set_layouts_by_width(bool on) { layouts_by_width = on; }

  // A decoding token whose span is at most `blocks` span blocks is attended to inside the pass of
  // the products that make its queries, keys and values (norm_linears_attention): their rows go
  // out in order of key/value heads, and the rank that makes a head's last rows attends to that
  // head at once, while its rows are in that rank's caches, rather than in a crew run of its
  // own after the products. 0: never (the default, until pairs weigh it). No bit changes.
  void set_fused_attention_blocks(std::int64_t blocks) {
    fused_attention_blocks = std::max<std::int64_t>(blocks, 0);
  }
  std::int64_t fused_attention() const { return fused_attention_blocks; }
  // Layers of decoding tokens attended to so since the backend started (for tests and benches).
  std::uint64_t fused_attentions() const { return fused_count; }

  // How a decoding token's attention is cut and walked; benchmarks weigh the settings against
  // each other. No setting changes a bit of the result.
  struct AttentionTuning {
    // Pieces each rank gets at least, where the span's blocks and heads give that many.
    std::int32_t pieces_per_rank = 2;
    // Positions a piece scores together for each of its heads in turn, and as many again it
    // fetches ahead. A whole span block (32) scores each head's rows of the block in one product
    // and asks for its value rows once. Against 4 (the keys going by in address order a few
    // rows at a time), in alternating pairs on a crowded machine, the attention alone was faster
    // in 20 of 21 runs at contexts 32 to 2048 (1.00–1.16x, one run 0.99x; 1.14–1.22x on one
    // rank at 2048); whole decodes at 512 from 0.99x to 1.18x, within the noise at 32. Fewer
    // rows read a head's stripe of fewer rows at a time (rows 4 KB apart meet in the same sets
    // of the first cache level) but spend more of the piece on calls and fetch instructions.
    std::int32_t scored_rows = 32;
    // Key and value bytes a decoding piece reads at least (0: as many pieces as the crew has
    // ranks, two each): at short contexts fewer, larger pieces spend less on their claims.
    std::int64_t least_piece_bytes = 0;
    // The cache level a piece fetches the keys and values it reads next into: 3 the first, 2
    // the second, 1 the last, 0 none (the processor's own prefetchers alone).
    int fetch_level = 3;
    // Whether a piece that makes its token's heads asks for all of their lines first.
    bool fetch_inputs = false;
    // Key and value bytes of a piece up to which it asks for all of them as it starts, so that
    // a short piece's rows come from memory in one overlapping wave rather than a few rows at a
    // time (0: never).
    std::int64_t fetch_piece_bytes = 0;
    // A decoding token's last span block, when it has fewer rows than this and the blocks before
    // it fit one piece per head part, is scored by those pieces rather than by pieces of its
    // own: a span a little past one piece's blocks then has one piece per head part, each
    // joining its heads, not twice as many with half of them claims and joins for a few rows
    // (0: never).
    std::int64_t short_tail_rows = 0;
    // Whether a decoding piece that stores its token's own key and value rows scores the rows
    // before them first, so that the product's rows the store reads, and the cache lines it
    // writes, are on their way meanwhile rather than the piece's first wait.
    bool store_row_late = false;
    // A decoding token of at most this many span blocks is cut by its key/value heads alone,
    // into as many parts as the crew has ranks (at most one per head): each piece holds every
    // block of its heads and joins them itself, rather than a piece per block and head whose
    // join waits for the last of them (0: never). Up to four blocks this measured 1.2–1.3×
    // faster; at six blocks no different, at sixteen slower (each rank then reads a head's
    // stripe of every row rather than whole rows).
    std::int64_t short_span_blocks = 4;
    // Rows of the next span block's keys a piece fetches between the sums of as many rows of
    // this block's values, so that the fetches go out beside the sums rather than all at once
    // before them (0: all at once).
    std::int32_t value_fetch_rows = 0;
    // Rows of keys past the ones being scored that a piece has asked for, so that the distance
    // ahead is set apart from how many positions are scored together: one position at a time
    // reads each row in address order, and 4 KB rows need more than one in flight (0: as many as
    // scored together).
    std::int32_t key_fetch_rows = 0;
    // Whether a decoding token's block maxima and sums are kept block by block, each piece's
    // heads of a block in cache lines of their own, rather than head by head: pieces on
    // different ranks then never write to one line. Attention alone at context 512 (2 pieces a
    // rank) measured 1.07x faster in pairs, its softmax step about 30 % shorter; neutral at 32
    // and 2048.
    bool maxima_by_block = true;
    // Rows of a block's values a piece sums for each of its heads before it moves to the next
    // head, and back to the first for the next rows (0: each head's rows of the block at once).
    // A head's value rows are 4 KB apart in a small model's cache, so head by head a piece reads
    // short stripes of many pages; a few rows of every head at a time read whole rows in turn.
    // Each sum still takes its rows in ascending position, one multiply-add each. Measured
    // slower in alternating pairs (4 rows 0.83–0.87x, 1 row 0.53x at contexts 512 and 2048):
    // the values come mostly from the caches the scoring fetched them into, and each turn is
    // one more call that loads and stores its sums.
    std::int32_t value_rows = 0;
    // The cache level a piece fetches a block's value rows into while it scores the block's
    // keys, as `fetch_level` counts them (-1: fetch_level's). The second level or the last
    // measured no different from the first.
    int value_level = -1;
    // Whether a decoding piece takes each of its key/value heads through the block's scores,
    // weights and value sums before the next head, rather than every head's scores, then every
    // head's weights, then every head's values: a head's value rows, asked for as its keys are
    // scored, are then summed while they are still in the first cache level. In alternating
    // pairs on a crowded machine: 0.89–1.09x at context 512 (median 0.93), 0.99–1.09x at 2048.
    bool heads_in_turn = false;
    // Whether the scores take the kernels' short-row form (arch::Kernels::linear_f32_short),
    // which joins the lanes of a tile's sums together, rather than linear_f32. Same bits. On one
    // rank with the rows in the caches the attention took 0.89x the time in alternating pairs;
    // on eight ranks from memory, on a crowded machine, neutral to 1 % slower (whole decoding
    // steps and the attention alone), so off until a quiet machine weighs it.
    bool short_kernel = false;
    // Whether a decoding piece whose blocks are whole rows (every key/value head) asks for the
    // next block's key and value rows side by side, spread over a block's scores and value sums
    // a line for every line they read, rather than each head's stripe in bursts before its scores
    // and its value sums (a piece's first block asks for its own values and the next block's keys
    // with its keys, at twice the rate). Same bits. On one rank, reading from memory, the
    // attention alone took 1.11-1.21x less time in alternating pairs (contexts 512 and 2048, load
    // 37); bursts, none, or the next keys then the next values a line at a time measured no
    // faster than today. On eight ranks of a machine loaded to 38-48 it was 0.89-0.94x, and whole
    // decodes neutral (0.999 bf16, 0.986 4-bit at 512): off until a quiet machine weighs it.
    bool fetch_alongside = false;
    // Bytes of keys and values that a decoding piece's own steps (its claim, queries, softmax and
    // share of the join) are reckoned to cost, with which a span cut into pieces of whole blocks
    // takes pieces of fewer key/value heads where they leave the longest rank's run shorter
    // (0: never). Runs are cut whole: 17 blocks on 8 ranks in pieces of a block hold the call
    // for 3 of them where the bytes would take 2.1; in pieces of half the heads, 2.5. Over the
    // spans a decode from 512 positions reads (513-576), the longest run holds 1.41x an even
    // share of the bytes in pieces of a block, 1.18x as 16 KiB chooses. On a crowded machine
    // (load 45, ranks often not running) whole decodes were neutral to 2 % slower in pairs.
    std::int64_t balance_piece_bytes = 0;
    // Whether a decoding piece asks for the rows it reads next in address order, every head of
    // the piece from each row, spread over the heads it works through meanwhile: a block's value
    // rows while it scores the block's keys head by head, the next block's key rows while it sums
    // the values. Otherwise each head's stripe of the rows is asked for just before that head
    // is worked on, so that the memory sees stripes of many rows rather than runs of whole rows.
    // Same bits.
    bool fetch_in_order = false;
  };
  // Off by default: while on, every decoding piece of attention adds the time it spends in each
  // phase (its query heads made and fetched, its key and value rows stored, scoring, the
  // softmax weights, the values summed, joining, waiting for the last piece, counting itself
  // begun, and the trace's own count) to counters of the process, for a bench to take a step's
  // attention apart. Turning it on or off clears them.
  static constexpr std::size_t kAttentionPhases = 9;
  struct AttentionPhases {
    std::array<std::int64_t, kAttentionPhases> ns{};
    std::int64_t pieces = 0;
  };
  static void trace_attention_phases(bool on);
  static AttentionPhases attention_phases();
  static constexpr std::array<const char*, kAttentionPhases> kAttentionPhaseNames{
      "queries", "key rows", "scores", "weights", "values", "join", "wait", "claim", "(trace)"};

  // Counts below 1 are taken as 1.
  void set_attention_tuning(AttentionTuning tuning) {
    tuning.pieces_per_rank = std::max(tuning.pieces_per_rank, 1);
    tuning.scored_rows = std::max(tuning.scored_rows, 1);
    tuning.least_piece_bytes = std::max<std::int64_t>(tuning.least_piece_bytes, 0);
    tuning.fetch_level = std::clamp(tuning.fetch_level, 0, 3);
    tuning.fetch_piece_bytes = std::max<std::int64_t>(tuning.fetch_piece_bytes, 0);
    tuning.short_tail_rows = std::max<std::int64_t>(tuning.short_tail_rows, 0);
    tuning.key_fetch_rows = std::max(tuning.key_fetch_rows, 0);
    tuning.balance_piece_bytes = std::max<std::int64_t>(tuning.balance_piece_bytes, 0);
    attention_tuning = tuning;
  }

  std::string name() const override;
  runtime::Buffer alloc(std::int64_t count) override;
  void write(runtime::View dst, const float* src, std::int64_t count) override;
  void read(runtime::View src, float* dst, std::int64_t count) override;
  runtime::Matrix prepare(const runtime::StoredMatrix& stored) override;
  void linear(runtime::View out, std::int64_t out_stride, runtime::Matrix w, runtime::View in,
              std::int64_t in_stride, std::int32_t count) override;
  void linears(std::span<const runtime::Product> products, runtime::View in, std::int64_t in_stride,
               std::int32_t count) override;
  void gather(runtime::View out, std::int64_t out_stride, runtime::Matrix table,
              const std::int32_t* ids, std::int32_t count, std::int64_t first, std::int64_t width,
              float factor) override;
  void rmsnorm(runtime::View out, runtime::View in, std::optional<runtime::View> weight,
               std::int64_t rows, std::int32_t width, float eps) override;
  void rope(runtime::View x, std::int32_t tokens, std::int32_t heads, std::int32_t head_stride,
            const std::int32_t* positions, const spec::Rope& rope) override;
  void gated(runtime::View out, std::int64_t out_stride, runtime::View gate,
             std::int64_t gate_stride, runtime::View up, std::int64_t up_stride, std::int32_t rows,
             std::int32_t width, spec::Activation act) override;
  void linear_add(runtime::View residual, runtime::View out, std::int64_t out_stride,
                  runtime::Matrix w, runtime::View in, std::int64_t in_stride,
                  std::int32_t count) override;
  void add(runtime::View dst, runtime::View src, std::int64_t count) override;
  void scale(runtime::View x, std::int64_t count, float factor) override;
  void softcap(runtime::View x, std::int64_t count, float cap) override;
  void copy(runtime::View dst, std::int64_t dst_stride, runtime::View src, std::int64_t src_stride,
            std::int32_t rows, std::int64_t width) override;
  void store(runtime::View cache, runtime::View src, std::int64_t src_stride, std::int32_t rows,
             std::int64_t width, const std::int32_t* rows_at) override;
  void attention(runtime::View out, runtime::View q, runtime::View k, runtime::View v,
                 const runtime::AttentionShape& shape, const std::int32_t* positions,
                 std::int32_t count) override;
  // A decoding step's heads in one pass each: norm, rotary and store, with the separate
  // operations' arithmetic.
  void attention_inputs(const runtime::HeadInputs& in, std::int32_t count) override;
  // A decoding token's heads made by the pieces of its attention that read them, rather than in
  // a step of their own before it: each piece its query heads, the piece of the last positions
  // the new keys and values. The arithmetic of the separate operations.
  void inputs_attention(const runtime::HeadInputs& in, runtime::View out, runtime::View k,
                        runtime::View v, const runtime::AttentionShape& shape,
                        std::int32_t count) override;
  void norm_linears(std::span<const runtime::Product> products, runtime::View normed,
                    runtime::View in, runtime::View weight, std::int32_t width, float eps,
                    std::int32_t count) override;
  // With set_fused_attention_blocks, one decoding token's products and attention in one crew
  // run; anything else as the separate operations.
  void norm_linears_attention(std::span<const runtime::Product> products, runtime::View normed,
                              runtime::View in, runtime::View weight, std::int32_t width, float eps,
                              const runtime::HeadInputs& heads, runtime::View out, runtime::View k,
                              runtime::View v, const runtime::AttentionShape& shape,
                              std::int32_t count) override;
  void gated_linear(const runtime::Gated& act, std::optional<runtime::View> residual,
                    runtime::View out, std::int64_t out_stride, runtime::Matrix w,
                    std::int32_t count) override;
  // On bfloat16 matrices and one or two input rows, with the activation written over its gate or
  // its up rows: the rank whose rows complete a block of kGatedBlock gate and up rows makes that
  // block of the activation as the gate and up pass goes on (while set_bf16_gated_inside is on),
  // so that the down pass starts on its weights at once rather than after one rank made the
  // whole activation. The activation's arithmetic of `gated`, element by element.
  void norm_gated_linear(std::span<const runtime::Product> gate_up, runtime::View normed,
                         runtime::View in, runtime::View weight, std::int32_t width, float eps,
                         const runtime::Gated& act, std::optional<runtime::View> residual,
                         runtime::View out, std::int64_t out_stride, runtime::Matrix w,
                         std::int32_t count) override;
  // Between operations, for benchmarks that weigh it: whether norm_gated_linear makes the
  // activation block by block inside the gate and up pass, or as gated_linear does. Results are
  // the same either way.
  void set_bf16_gated_inside(bool on) { bf16_gated_inside = on; }
  bool bf16_gating_inside() const { return bf16_gated_inside; }
  // Passes of norm_gated_linear that made the activation inside (for tests and benches).
  std::uint64_t gated_inside_passes() const { return gated_inside_count; }
  // Activation elements a block of norm_gated_linear counts its made gate and up rows for.
  static constexpr std::int64_t kGatedBlock = 64;
  const float* host(runtime::View view, std::int64_t count) override;

  // Input rows up to which the fused operations make their product's input inside its crew run;
  // more rows are normed or activated by the whole crew first.
  static constexpr std::int32_t kFusedInputs = 2;

 protected:
  // Where one rank's run of a streamed product starts: its first weight bytes in one piece of
  // memory, and whether it may be fetched ahead by loads (weights that stay mapped for the
  // backend's life; see set_read_ahead_by_loads).
  struct RunStart {
    const void* begin = nullptr;
    std::int64_t bytes = 0;
    bool weights = false;
  };
  // Called by a streamed product keyed `key` (its first matrix) before its crew run, with where
  // each rank's run starts at the crew's width now (runtime::Crew::first_piece): remembers them
  // and that this product followed the previous one, and hands the crew the starts of the
  // product that followed this one last time, as it cut them at the same width.
  void plan_read_ahead(std::int32_t key, std::span<const RunStart> starts);
  // As plan_read_ahead with the starts the product keyed `key` handed it last time, unchanged.
  void plan_read_ahead_again(std::int32_t key);
  // Scratch for the callers of plan_read_ahead.
  std::vector<RunStart> run_starts;
  // How a streamed product is cut into pieces: whole groups of `row_group` rows, each piece at
  // most `most_bytes` of weights (and a quarter of a rank's share) and at least `least_bytes`.
  struct StreamCut {
    std::int64_t row_group = 1, most_bytes = 0, least_bytes = 0;
    // With a value n of 2 or more, each piece of a run is 1/n of what is left of the run (within
    // the most and the least), so the pieces shrink in step with the work left rather than only
    // at the run's end; 0 keeps long pieces until the end halves them.
    std::int64_t shrink = 0;
    // Whether the ranks size the pieces as they take them (runtime::Crew::ranges): long ones while
    // much of their run is left, halving towards the least as it ends, and a rank out of work
    // takes the back half of the longest run left.
    bool ranged = false;
    bool operator==(const StreamCut&) const = default;
  };
  // The cut of bfloat16 products.
  static const StreamCut kBf16Cut;
  StreamCut bf16_cut = kBf16Cut;
  // Where the pieces of a streamed product start and the run of them each rank begins with.
  struct StreamLayout {
    std::int64_t rows = -1, row_bytes = 0;
    StreamCut cut;
    std::vector<std::int64_t> starts;                         // each piece's first row, then rows
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // each rank's first row and end
    // For a ranged cut: rows of a unit, units, and the most and least units of a piece.
    std::int64_t unit_rows = 1, units = 0, most = 1, least = 1;
    // The ranks the pieces are laid out for, and those the crew called (the runs are theirs).
    std::int32_t width = 0, called = 0;
  };
  // The layout of the streamed product keyed `key` (as for plan_read_ahead), worked out again
  // only when its shape changes: a decoding step makes the same products every step, and working
  // it out on every call (from lines its weights have pushed out of the caches) delays the call's
  // hand-out to the crew. Each rank's run starts with pieces of the most bytes and ends with ones
  // that halve down to the least, so that the ranks that finish first take short pieces from the
  // ends of the others' runs and all finish close together. The runs are those of the ranks the
  // crew calls now (see runtime::Crew::width), each width's layout kept apart: a crew narrowed
  // to fewer ranks cuts its runs where a layout for all of them has long pieces.
  const StreamLayout& stream_layout(std::int32_t key, std::int64_t rows, std::int64_t row_bytes,
                                    const StreamCut& cut);
  // A gated activation's rows in memory (see runtime::Gated).
  struct GatedRows {
    float* out;
    std::int64_t out_stride;
    const float* gate;
    std::int64_t gate_stride;
    const float* up;
    std::int64_t up_stride;
    std::int32_t width;
    spec::Activation act;
  };
  // Normed rows begin .. end-1 of `rows` rows, `width` wide, for `norm_linears`' input step.
  struct NormRows {
    const float* x;
    float* out;
    const float* weight;  // nullptr: no weight
    std::int64_t rows;
    std::int32_t width;
    float eps;
  };
  // The steps of `rmsnorm` and `gated` on rows begin .. end-1 (elements, for `gated`): the one
  // arithmetic both the separate and the fused operations use.
  static void norm_rows(const float* x, float* out, const float* weight, std::int64_t begin,
                        std::int64_t end, std::int32_t width, float eps);
  static void gated_elements(const GatedRows& at, std::int64_t begin, std::int64_t end);
  // The activation's views checked against their buffers for `rows` rows.
  GatedRows gated_rows(const runtime::Gated& act, std::int32_t rows);

  const runtime::StoredMatrix& stored(runtime::Matrix w) const;

  // One decoding token's input steps (see runtime::HeadInputs), head by head, with the
  // arithmetic of `attention_inputs`.
  struct TokenHeads {
    std::int32_t dim = 0;
    float eps = 0;
    const float* q = nullptr;       // the query heads as the product left them
    const float* q_norm = nullptr;  // nullptr: none
    const float* k = nullptr;       // the key and value heads; nullptr: the layer has none
    const float* v = nullptr;
    const float* k_norm = nullptr;
    bool value_norm = false;
    float* key_row = nullptr;  // the cache rows they go to
    float* value_row = nullptr;
    const float* sines = nullptr;  // the token's rotary angles, pair by pair
    const float* cosines = nullptr;
    std::int32_t pairs = 0, half = 0;

    // Query heads h0 .. h1-1, normed and turned, into `out` (dim floats each).
    void queries(std::int64_t h0, std::int64_t h1, float* out) const;
    // Key and value heads g0 .. g1-1, normed and turned, into the cache rows.
    void keys(std::int64_t g0, std::int64_t g1) const;
    // Asks for every line that queries(h0, h1) reads and, with `rows`, that keys(g0, g1) reads
    // and writes, so that their trips overlap rather than follow one another.
    void fetch(std::int64_t h0, std::int64_t h1, std::int64_t g0, std::int64_t g1, bool rows) const;
  };
  // The steps of one token's `in` as TokenHeads, its views checked; false (nothing checked or
  // done) when they are not one decoding token's steps that a head at a time can make.
  bool token_heads(const runtime::HeadInputs& in, std::int32_t count, TokenHeads& heads);

 private:
  struct AttentionPass;
  // A decoding token's query, key and value products whose pass attends to each key/value head
  // as its rows are made (see set_fused_attention_blocks).
  struct HeadProducts;
  // `attention`, with a decoding token's input steps made by its pieces when `heads` is given,
  // and in the pass of `fused` when it is given.
  void attend(runtime::View out, runtime::View q, runtime::View k, runtime::View v,
              const runtime::AttentionShape& shape, const std::int32_t* positions,
              std::int32_t count, const TokenHeads* heads, const HeadProducts* fused = nullptr);
  // The attention's blocks of positions over a span of `span` positions.
  static std::int64_t span_blocks(std::int64_t span);
  // Whether one decoding token's `in` can be made by the pieces of its attention over the caches
  // `k` and `v`; if so, `heads` holds its steps.
  bool decoding_heads(const runtime::HeadInputs& in, runtime::View k, runtime::View v,
                      const runtime::AttentionShape& shape, std::int32_t count, TokenHeads& heads);
  // Runs the products of `products` in one crew run; the rank that makes the last rows of key/value
  // head g then calls attend(context, g, g + 1) on its own thread.
  void run_head_products(const HeadProducts& products, runtime::Crew::StreamPiece attend,
                         void* context);
  // Work items of (tokens, key/value head): prompts and draft checks.
  void attention_by_heads(const AttentionPass& pass);
  // One decoding token, in pieces of span blocks and key/value heads; with `fused`, a piece per
  // key/value head of all its blocks, in that pass.
  void attention_by_blocks(const AttentionPass& pass, const HeadProducts* fused);
  // The key in the chain of plan_read_ahead of the attention over the key cache `keys`.
  std::int32_t attention_key(const float* keys);
  // A decoding token's place in the chain of operations that fetch ahead for each other (see
  // plan_read_ahead): where each rank's run of its `pieces` starts in the key cache.
  void plan_attention_ahead(const AttentionPass& pass, std::int64_t first, std::int64_t blocks,
                            std::int64_t head_parts, std::int64_t blocks_per_piece,
                            std::int64_t pieces, std::int64_t columns);
  // One bfloat16 matrix of a prompt's products, with its output rows.
  struct BlockedProduct {
    const std::uint16_t* codes;
    std::int64_t rows;
    float* out;
    std::int64_t out_stride;
    bool interleaved = false;
  };
  // A bfloat16 matrix by the few input rows of a decoding step, its rows streamed from memory in
  // pieces; with a residual, each piece adds its outputs into it.
  // When a step is given, its pieces wait for it to make the input first.
  void linear_bf16_stream(runtime::Matrix w, float* out, std::int64_t out_stride, const float* x,
                          std::int64_t in_stride, std::int32_t count, float* residual,
                          InputStep* step);
  // Products of bfloat16 matrices of one width by a decoding step's few input rows, their rows
  // streamed in one crew run; with a step, as above.
  // With `made`, each piece tells it which rows of which product it made, once they are made.
  struct RowsMade {
    void (*fn)(const void* context, std::size_t product, std::int64_t begin, std::int64_t end);
    const void* context;
  };
  void linears_streamed(std::span<const runtime::Product> products, const float* x,
                        std::int64_t in_stride, std::int32_t count, InputStep* step,
                        const RowsMade* made = nullptr);
  // A streamed bfloat16 product kept for the chain: everything its pieces read, by value.
  struct Chained {
    struct Part {
      const std::uint16_t* codes;
      float* out;
      std::int64_t out_stride;
      float* residual;     // nullptr: none
      std::int64_t first;  // in the rows of all parts; the last part ends them
      bool interleaved = false;
    };
    std::vector<Part> parts;
    std::vector<std::int64_t> starts;         // each piece's first row, then the rows
    std::vector<runtime::Crew::Range> ahead;  // by rank: its run's first weights
    const float* x = nullptr;
    std::int64_t in_stride = 0, cols = 0;
    std::int32_t count = 0;
    NormRows norm{};
    GatedRows gated{};
    std::int64_t gated_count = 0;
    std::optional<InputStep> step;
  };
  // A slot for the next kept product, the kept ones run first when every slot is taken.
  Chained& chain_slot();
  // Keeps the product laid out in `c.parts` (its rows `rows`, all `cols` wide), keyed `key` as
  // for plan_read_ahead.
  void keep(Chained& c, std::int32_t key, std::int64_t rows);
  static void chained_piece(void* context, std::int64_t piece, std::int64_t next);
  // Runs the kept products, if any.
  void settle() {
    if (chain_kept != 0) run_chain();
  }
  void run_chain();
  // Products of bfloat16 matrices (all `cols` wide) by more input rows than a decoding step has.
  void linear_bf16_blocks(std::span<const BlockedProduct> products, std::int64_t cols,
                          const float* x, std::int64_t in_stride, std::int32_t count);

  std::vector<FloatBuffer> buffers;
  std::vector<runtime::StoredMatrix> matrices;
  // By matrix: whether its codes are in tiles (the stored tiles or the copy set_interleave_bf16
  // made), and the copies.
  std::vector<bool> interleaved;
  std::vector<std::vector<std::uint16_t, LargePageAllocator<std::uint16_t>>> interleaved_copies;
  bool interleave_bf16 = false;
  bool is_interleaved(runtime::Matrix w) const {
    return interleaved.at(static_cast<std::size_t>(w.id));
  }
  // The rows begin .. end - 1 of bfloat16 matrix `w` (of `height` rows, interleaved or not) by
  // `count` inputs into out[t × out_stride + r - begin], fetching ahead up to row `ahead`.
  static void bf16_rows(const std::uint16_t* w, bool packed, std::int64_t height,
                        std::int64_t begin, std::int64_t end, std::int64_t ahead, std::int64_t cols,
                        const float* x, std::int64_t in_stride, std::int32_t count, float* out,
                        std::int64_t out_stride);
  std::unique_ptr<runtime::Crew> crew;
  // What a streamed product hands the crew to fetch ahead, by rank (runtime::Crew::kAheadRanges
  // each, in the order fetched, unused ones empty), and the ahead_epoch it was worked out in.
  struct AheadPlan {
    std::uint64_t epoch = 0;
    std::vector<runtime::Crew::Range> ranges;
  };
  // Per streamed product (by key): the one that followed it last, and by the crew's width (the
  // ranks it called) where its ranks start and what it handed the crew last. A crew that changes
  // its width now and then finds the plans for each width still made.
  struct Followed {
    std::int32_t next = -1;
    std::vector<std::vector<RunStart>> starts;  // by width
    std::vector<AheadPlan> ahead;               // by width
  };
  std::vector<Followed> followed;
  // The product keyed `key`'s, its room for every width the crew may call held from its first
  // call, so that no later step is the first to work out its plan on the heap.
  Followed& followed_by(std::int32_t key);
  // Raised whenever what the plans are made of changes (an order, a start, a setting), so that a
  // product checks one number rather than the starts of the products after it.
  std::uint64_t ahead_epoch = 1;
  std::int32_t latest_planned = -1;  // the key whose ranges the crew was handed last, if any
  std::int32_t latest_width = 0;     // and the crew's width then
  // The common end of plan_read_ahead and plan_read_ahead_again, once the starts are in place.
  void hand_read_ahead(std::int32_t key);
  // Calls plan(context), which plans a product's read-ahead, and run(), which hands out its run:
  // the plan first, or as the crew publishes the run (see set_plan_when_published).
  template <typename Run>
  void plan_ahead(runtime::Crew::Planning plan, void* context, Run&& run);
  bool plan_when_published = false;
  // Per streamed product (by key) by the crew's width, and for one without a key (its width
  // that of the latest).
  std::vector<std::vector<StreamLayout>> layouts;
  StreamLayout unkeyed_layout;
  bool layouts_by_width = true;
  std::int32_t last_streamed = -1;
  std::int64_t read_ahead_bytes = std::int64_t{512} << 10;
  bool read_ahead_across = false;
  bool read_ahead_loads = false;
  // A decoding token's blocks before they are joined: weighted values (heads × blocks × head
  // width), maxima and sums (heads × blocks).
  std::vector<float> block_values, block_maxima, block_sums;
  // A decoding token's pieces begun and finished, and its query heads claimed for joining; each
  // on its own cache line, as every rank touches them.
  struct alignas(64) Counter {
    std::atomic<std::int64_t> n{0};
  };
  Counter pieces_begun, pieces_finished, heads_claimed;
  // Rows of each key/value head a pass of HeadProducts has still to make.
  std::unique_ptr<Counter[]> head_rows_left;
  std::int64_t head_counts_held = 0;
  std::int64_t fused_attention_blocks = 0;
  std::uint64_t fused_count = 0;
  struct Gating;
  // Told by a piece of norm_gated_linear's first pass which rows of the gate (product 0) or the up
  // (1) it made: the piece whose rows complete a block's gate and up rows makes the block.
  static void gated_rows_made(const void* context, std::size_t product, std::int64_t begin,
                              std::int64_t end);
  // Gate and up rows made of each block of norm_gated_linear's activation in the pass under way;
  // a pass that completes leaves every count at zero (the rank that completes a block clears
  // it), one that failed part-way may not.
  std::unique_ptr<Counter[]> gated_made;
  std::int64_t gated_made_held = 0;
  bool gated_made_clear = true;
  bool bf16_gated_inside = false;
  std::uint64_t gated_inside_count = 0;
  // The key caches decoding attention has read, in the order first met: a layer's place here
  // makes its key for plan_read_ahead.
  std::vector<const float*> attention_caches;
  // What every rank's attention scratch holds: scores, query floats, softmax rows, block factors.
  std::int64_t head_scores_held = 0, head_queries_held = 0, head_rows_held = 0;
  std::int64_t head_blocks_held = 0;
  AttentionTuning attention_tuning;
  std::vector<std::unique_ptr<Chained>> chain_slots;  // runtime::Crew::kMostPasses once on
  std::size_t chain_kept = 0;
  bool chain_allowed = false, chain_open = false;
};

}  // namespace vorn::backends::cpu

#pragma once
// The CPU backend for Arm processors with the NEON unit and its 8-bit dot-product
// instructions: the portable backend with `prepare` and `linear` replaced. Integer matrices of
// 4 to 8 bits with bf16 scales and whole 128-column blocks are multiplied in 8-bit integer
// arithmetic (arch/neon/kernels.hpp): 4- and 6-bit codes straight from the weight set's
// memory, 5-, 7- and 8-bit codes widened once to one signed byte per weight; 4-bit matrices the
// weight set holds in lane tiles (runtime::StoredMatrix::lanes) are read so by every product.
// Every other matrix, and every other operation, runs the portable code unchanged.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/backends/cpu/large_pages.hpp"
#include "engine/backends/cpu/portable_backend.hpp"

namespace vorn::backends::cpu {

class NeonBackend : public PortableBackend {
 public:
  struct Packed {
    enum Kind : std::int32_t { Portable = 0, Int4 = 1, Int6 = 2, Int8 = 3 };

    std::int32_t kind = Portable;
    const std::uint8_t* codes = nullptr;    // row r at codes + r * row_bytes
    const std::uint16_t* scales = nullptr;  // bf16, row r and block j at r * (cols / 128) + j
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t row_bytes = 0;
    std::int32_t lo = 0;                   // weight value of code 0 (int4, int6)
    std::vector<std::int8_t> owned_codes;  // storage behind codes for int8
    // Int4 held in lane tiles by its weight set (runtime::StoredMatrix::lanes): the whole tiles,
    // in place of their rows (see neon::Weights::lane_rows).
    const std::uint8_t* lane_codes = nullptr;
    const std::uint16_t* lane_scales = nullptr;
    std::int64_t lane_rows = 0;
  };

  // Most weights an int8 entry may widen; larger 5-, 7- and 8-bit matrices stay portable.
  static constexpr std::int64_t kMaxWidened = std::int64_t{1} << 29;
  // Whether a 5-, 7- or 8-bit matrix of this shape is too large to widen and stays portable.
  static bool too_large_to_widen(std::int64_t rows, std::int64_t cols);

  explicit NeonBackend(std::int32_t threads);
  ~NeonBackend() override;

  std::string name() const override;
  // The portable backend's handle; also fills the matrix's packed entry.
  runtime::Matrix prepare(const runtime::StoredMatrix& stored) override;
  // On a packed matrix the inputs are quantized to int8 in two levels per block of 128; an
  // input row holding a NaN or an infinity has no int8 form and gives NaN in every output of
  // that row. Results do not depend on the crew size.
  void linear(runtime::View out, std::int64_t out_stride, runtime::Matrix w, runtime::View in,
              std::int64_t in_stride, std::int32_t count) override;
  void linears(std::span<const runtime::Product> products, runtime::View in, std::int64_t in_stride,
               std::int32_t count) override;
  // On a packed matrix each rank adds the outputs it makes to the residual as it makes them.
  void linear_add(runtime::View residual, runtime::View out, std::int64_t out_stride,
                  runtime::Matrix w, runtime::View in, std::int64_t in_stride,
                  std::int32_t count) override;
  // On packed matrices and one or two input rows, the norm or the activation is made inside the
  // product's crew run, just before the quantization of its output; the normed rows are then
  // left unwritten (they feed only the products), the activation is written once the run ends.
  void norm_linears(std::span<const runtime::Product> products, runtime::View normed,
                    runtime::View in, runtime::View weight, std::int32_t width, float eps,
                    std::int32_t count) override;
  void gated_linear(const runtime::Gated& act, std::optional<runtime::View> residual,
                    runtime::View out, std::int64_t out_stride, runtime::Matrix w,
                    std::int32_t count) override;
  // On packed matrices and one or two input rows, with the activation written over its gate:
  // the rank whose rows complete a block of 128 gate and up rows makes that block of the
  // activation and its int8 form as the first pass goes on (when set_gated_inside is on), so
  // that the second pass starts on its weights at once.
  void norm_gated_linear(std::span<const runtime::Product> gate_up, runtime::View normed,
                         runtime::View in, runtime::View weight, std::int32_t width, float eps,
                         const runtime::Gated& act, std::optional<runtime::View> residual,
                         runtime::View out, std::int64_t out_stride, runtime::Matrix w,
                         std::int32_t count) override;

  // The packed entry of a prepared matrix; throws std::out_of_range for an unknown id.
  const Packed& packed_entry(std::int32_t id) const;

  // Between calls, for benchmarks that weigh the cut: whether packed products are cut into equal
  // pieces (two per rank's share at most), each fetching only its own rows, instead of runs whose
  // last pieces are short and that fetch ahead across their pieces. Results are the same either
  // way.
  void set_even_pieces(bool on) { even_pieces = on; }
  // Between calls: whether each rank of a decoding step's product asks for the lines its input is
  // made from (the rows, a norm's weights) and the lines of its own buffers it makes it in, all
  // at once before it makes it. Results are the same either way.
  void set_fetch_inputs(bool on) { fetch_inputs = on; }
  bool fetching_inputs() const { return fetch_inputs; }
  // Between calls: whether a decoding step's product makes its quantized input once for all of
  // its ranks, by the first rank to start, and ranks that start once it is made read that copy
  // instead of making their own (ranks that start meanwhile still make their own, so none waits
  // for another). Results are the same either way.
  void set_shared_inputs(bool on) { shared_inputs = on; }
  bool sharing_inputs() const { return shared_inputs; }
  // Between calls, for benchmarks: whether norm_gated_linear makes the activation block by block
  // inside the gate and up pass, or as gated_linear does. Results are the same either way.
  void set_gated_inside(bool on) { gated_inside = on; }
  // Between calls, for benchmarks: whether norm_gated_linear hands its two passes (gate and up,
  // then down) to the crew as one sequence, the ranks going on to the second as soon as the first
  // is done instead of returning to the caller in between. Results are the same either way.
  void set_gated_sequence(bool on) { gated_sequence = on; }
  // Between calls, for benchmarks: whether a packed product cut into more equal pieces than the
  // crew has ranks gives every rank's run the same number of them. Results are the same either
  // way.
  void set_whole_runs(bool on) { whole_runs = on; }
  // Between calls, for benchmarks: how many equal pieces (at least 1; 2 unless set) a packed
  // decoding product cuts each rank's share into, where its least piece allows: more let the
  // ranks that finish first take a late rank's last ones. Results are the same either way.
  void set_pieces_per_rank(std::int32_t pieces) { pieces_per_rank = pieces > 1 ? pieces : 1; }
  // Between calls, for benchmarks: whether norm_gated_linear counts each block's made gate and up
  // rows in a cache line of its own, so that ranks ending pieces of different blocks do not take
  // one line from each other. Results are the same either way.
  void set_counts_apart(bool on) { counts_apart = on; }
  // Between calls, for benchmarks: whether a packed product's run goes to the crew as ranges the
  // ranks size as they take them (runtime::Crew::ranges), the pieces of the cut the longest and
  // halving towards its least at the runs' ends. Results are the same either way.
  void set_ranged(bool on) { ranged = on; }

 private:
  // One packed matrix of a product over one input, with its output rows.
  struct Part {
    neon::Weights weights;
    float* out;
    std::int64_t out_stride;
    std::int64_t rows;
    float* residual = nullptr;  // when given, each output is also added to it (same layout)
  };

  // Whether products over one input are all portable, all packed with one activation layout (one
  // quantized input serves them all), or neither.
  enum class Sharing { Portable, One, None };
  Sharing sharing_of(std::span<const runtime::Product> products) const;
  // The products as parts, their outputs checked for `count` rows; valid until the next call.
  std::span<const Part> parts_of(std::span<const runtime::Product> products, std::int32_t count);

  // How a product's input rows are made before they are quantized (a norm, an activation):
  // `make(context, out, out_stride)` writes the `count` rows, `k` floats each, to `out`; they
  // end at `shared` (rows `shared_stride` apart) for the caller as well.
  // `sources`: the floats the rows are made from (first float and count; a count of 0: none).
  struct Making {
    void (*make)(const void* context, float* out, std::int64_t out_stride);
    const void* context;
    float* shared;
    std::int64_t shared_stride;
    std::pair<const float*, std::int64_t> sources[2];
    // Whether the rows must be at `shared` afterwards (a norm's rows that feed only the product
    // need not be: the ranks made their own copies).
    bool kept = true;
  };

  // A gated activation made block by block inside the pass of its gate and up products (see
  // norm_gated_linear); defined with multiply_parts.
  struct Gating;
  // A pass of multiply_parts made ready but not yet run (see multiply_parts); defined with it.
  struct PartsRun;

  // How a packed product is cut into pieces for its crew run (see stream_layout).
  static const StreamCut kPackedCut;

  void widen(Packed& entry, const runtime::StoredMatrix& stored, int bits);
  static neon::Weights weights_of(const Packed& entry);
  // Quantizes the `count` input rows (k floats each, `in_stride` apart) once and multiplies
  // every part's matrix by them, all parts in one crew pass of pieces sized by the weight bytes
  // they read. The parts share one activation layout. One or two input rows (a decoding step)
  // are made and quantized by every rank of that crew pass for itself, unless the outputs overlap
  // what they are made from (a rank might then read an output another one wrote). The rows are
  // `making`'s when given, else the `count` rows at `x`, `in_stride` apart. `key` (the first
  // matrix's id) names the pass for fetching ahead between products. With `gating`, parts 0
  // and 1 are the gate and up rows of that activation, made as their blocks complete. With
  // `ready`, the input is already quantized there and `x` is not read. With `deferred`, the pass
  // is only made ready there (its pieces counted in deferred->work.pieces, 0 for none) for the
  // caller to run with the crew while `parts`, `gating`, `ready` and what `making` makes rows
  // from stay as they are; `making` must then not be `kept`.
  void multiply_parts(std::int32_t key, std::span<const Part> parts, const float* x,
                      std::int64_t in_stride, std::int32_t count, std::int64_t k,
                      const Making* making = nullptr, const Gating* gating = nullptr,
                      const neon::Activations* ready = nullptr, PartsRun* deferred = nullptr);

  // Whether an output or residual of the parts (for `count` rows) overlaps the input rows, or what
  // `making` makes them from.
  static bool outputs_overlap(std::span<const Part> parts, std::int32_t count, const Making* making,
                              const float* x, std::int64_t x_floats);

  // Tells the crew where each rank's run of a pass of `pieces` pieces over `groups` groups of
  // four rows starts (parts[i] owns groups starts[i] .. starts[i + 1] - 1): pieces cut as
  // `layout` cuts them, or equal ones (on multiples of `align` groups) without it; their tiles
  // meet `e` quantized rows.
  void plan_runs(std::int32_t key, std::span<const Part> parts, const std::int64_t* starts,
                 std::int64_t pieces, std::int64_t groups, const StreamLayout* layout,
                 std::int64_t e, std::int64_t align);

  // The runs plan_runs worked out for each product (by key), and the cut they are for.
  struct Planned {
    std::int64_t pieces = 0, groups = 0;
    std::size_t parts = 0;
    const std::uint8_t* codes = nullptr;  // the first matrix's
    std::int32_t ranks = 0;
    std::int32_t width = 0;         // the ranks the crew called
    std::int64_t group_bytes = 0;   // of the layout's cut; 0: equal pieces
    std::int64_t e = 0, align = 1;  // quantized rows; equal pieces' alignment in groups
    bool lanes = false;             // whether the tiles read the lane layout
    std::vector<RunStart> starts;
  };
  std::vector<Planned> planned;

  std::vector<Packed> packed;
  std::vector<std::int8_t> activations;
  std::vector<float> activation_scales;
  std::vector<std::int32_t> activation_sums;
  // What every rank's own input buffers hold room for (see multiply_parts): grown on all ranks at
  // once, so that no rank allocates when it first takes a piece of some later call.
  struct InputRoom {
    std::int64_t codes = 0, blocks = 0, rows = 0;
  } input_room;
  // The activation norm_gated_linear makes inside its first pass, quantized, and the count of
  // gate and up rows made so far in each of its blocks.
  std::vector<std::int8_t> gated_codes;
  std::vector<float> gated_scales;
  std::vector<std::int32_t> gated_sums;
  // The quantized rows the scales and sums were last laid out for, and whether every count below
  // is known to be zero (the last pass completed).
  std::int64_t gated_quantized = -1;
  bool gated_counts_zero = true;
  // Counts of rows made per block, in cache lines of their own or sixteen to a line (see Gating).
  struct alignas(64) DoneLine {
    static constexpr std::int64_t kCounts = 16;
    std::atomic<std::int32_t> rows[kCounts];
  };
  std::unique_ptr<DoneLine[]> gated_done;
  std::int64_t gated_done_room = 0;
  bool two_level = true;
  bool even_pieces = true;    // measured faster on a quiet machine
  bool fetch_inputs = false;  // no faster in pairs on a loaded machine so far
  bool shared_inputs = false;
  bool gated_inside = true;  // 1-4 % faster steps in alternating pairs on a loaded machine
  bool gated_sequence = false;
  bool whole_runs = false;
  std::int32_t pieces_per_rank = 2;
  bool counts_apart = true;  // 0.4-1.3 % faster steps in alternating pairs on a loaded machine
  bool ranged = false;
};

}  // namespace vorn::backends::cpu

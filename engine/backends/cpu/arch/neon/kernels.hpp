#pragma once
// The integer kernels behind the NEON backend's `linear` on a packed matrix: input rows are
// quantized to signed bytes once per product (one float scale and one integer sum per block of
// 128 columns, optionally in two levels where the second holds the first one's rounding
// residual), then every tile of weight rows is multiplied against them with the 8-bit dot-product
// instructions. Both kernels work on sub-ranges so that the backend can spread them over its
// crew; each call writes only its own part of the outputs, and no output depends on how the
// ranges were cut.

#include <cstdint>

namespace vorn::backends::cpu::neon {

constexpr std::int64_t kBlock = 128;

// How a block's 128 activation bytes are ordered, so that they line up with the order in which
// the weights' encoding comes out of a 16-byte load without any shuffle in the inner loop.
enum class BlockOrder : std::int32_t {
  Plain = 0,    // element k at k (int8 weights)
  EvenOdd = 1,  // per run of 32: the 16 even elements, then the 16 odd ones (int4 weights)
  FourWay = 2,  // per run of 64: k mod 4 = 0, 1, 2, 3 in turn (int6 weights)
};

enum class Encoding : std::int32_t { Int4 = 1, Int6 = 2, Int8 = 3 };

// Where element k of a block is stored under an order.
constexpr std::int32_t block_position(BlockOrder order, std::int32_t k) {
  switch (order) {
    case BlockOrder::EvenOdd:
      return 32 * (k / 32) + 16 * (k % 2) + (k % 32) / 2;
    case BlockOrder::FourWay:
      return 64 * (k / 64) + 16 * (k % 4) + (k % 64) / 4;
    case BlockOrder::Plain:
      break;
  }
  return k;
}

constexpr BlockOrder order_for(Encoding encoding) {
  switch (encoding) {
    case Encoding::Int4:
      return BlockOrder::EvenOdd;
    case Encoding::Int6:
      return BlockOrder::FourWay;
    case Encoding::Int8:
      break;
  }
  return BlockOrder::Plain;
}

// The quantized rows of one product. Quantized row a = t * levels + l holds level l of input
// row t. codes: a * K + 128 * j + position is the byte of block j; scales and sums: element
// j * f + a, f being the quantized-row count rounded up to 4. Elements past the last quantized
// row are zero and stay zero.
struct Activations {
  std::int8_t* codes = nullptr;
  float* scales = nullptr;
  std::int32_t* sums = nullptr;
  std::int64_t f = 0;
};

// A packed weight matrix as the multiply reads it: row r starts at codes + r * row_bytes; the
// bf16 scale of row r and block j is scales[r * blocks + j]. int4 and int6 codes are unsigned
// and stand for code + lo; int8 codes are the signed weights themselves.
struct Weights {
  Encoding encoding = Encoding::Int8;
  const std::uint8_t* codes = nullptr;
  std::int64_t row_bytes = 0;
  const std::uint16_t* scales = nullptr;
  std::int32_t lo = 0;
  // Int4 only, optional: rows 0 .. lane_rows - 1 (whole tiles of kLaneRows) held in lane tiles
  // (quant/int4_lanes.hpp) at lane_codes and lane_scales, where every form reads them; rows from
  // lane_rows on are read from codes and scales in row order. Laid out in place, lane_codes is
  // codes (and lane_scales scales), and the rows of the whole tiles are nowhere in row order.
  const std::uint8_t* lane_codes = nullptr;
  const std::uint16_t* lane_scales = nullptr;
  std::int64_t lane_rows = 0;
};

// Rows of a lane tile of int4 weights.
constexpr std::int64_t kLaneRows = 16;

// Quantizes input rows t0 .. t1-1 (row t is the K floats at input + t * stride) into `out`.
// A block holding a NaN or an infinity has no int8 form: both of its levels get a NaN scale
// with zero codes and sums, so every output of that input row comes out NaN.
void quantize_activations(const float* input, std::int64_t stride, std::int64_t k,
                          std::int32_t levels, BlockOrder order, const Activations& out,
                          std::int64_t t0, std::int64_t t1);

// The same for blocks first .. end-1 of each row alone: a block's codes, scale and sum depend on
// its own 128 floats only, so blocks made apart give the bits of whole rows.
void quantize_activation_blocks(const float* input, std::int64_t stride, std::int64_t k,
                                std::int32_t levels, BlockOrder order, const Activations& out,
                                std::int64_t t0, std::int64_t t1, std::int64_t first,
                                std::int64_t end);

// Writes out[t * out_stride + r] for every input row t < e / levels and weight row r in
// r0 .. r1-1. Reads the activations of every quantized row a < e. Rows r1 .. fetch_to-1 are the
// ones the caller goes on with next: a decoding step's tiles may fetch them ahead, so that the
// stream from memory does not stop at r1 (a fetch never faults or changes a result).
void multiply_packed(const Weights& weights, std::int64_t blocks, const Activations& in,
                     std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                     std::int64_t r0, std::int64_t r1, std::int64_t fetch_to = 0);

// The forms of `multiply_packed` this build can run. Arm runs the NEON form; on x86 the NEON
// intrinsics are emulated, and native AVX2 and AVX-512 VNNI forms give bit-identical results
// (exact integer sums, the same float steps) much faster. The best available form is chosen at
// start; `VORN_CPU_KERNELS` (generic, avx2, avx512) caps it, and tests force each form.
enum class IntegerForm : std::int32_t { Neon = 0, Avx2 = 1, Vnni = 2 };
bool form_available(IntegerForm form);
void force_form(IntegerForm form);
IntegerForm active_form();
// Between calls, for benchmarks: whether the AVX-512 int4 tiles of a decoding step take their
// lean form (rows from one pointer, fetches ahead in straight runs); results are the same either
// way, and other forms ignore it.
void set_lean_tiles(bool on);
// Between calls, for benchmarks: how many runs of rows ahead the AVX-512 int4 tiles of a decoding
// step fetch (1: the next run, the default). Same results; other forms ignore it.
void set_fetch_runs(int runs);
// Between calls, for benchmarks: how many lane tiles ahead the AVX-512 int4 lane tiles of a
// decoding step fetch (1: the next tile, the default; 0: none). Same results; other forms
// ignore it.
void set_lane_fetch_tiles(int tiles);
// Between calls, for benchmarks: whether the AVX-512 int4 lane tiles of a decoding step are
// multiplied two at a time (on by default). Same results; other forms ignore it.
void set_lane_pairs(bool on);
// Between calls, for benchmarks: the steps of those pairs' inner loop: 0, the high nibbles
// shifted down as above; 1 (the default), the high nibbles multiplied where they lie (16 times
// their value: one mask instead of a shift and a mask) and their block sums shifted back. Same
// results; other forms ignore it.
void set_lane_pair_steps(int steps);
// Between calls, for benchmarks: how many halves of a pair's bytes ahead those pairs fetch (1 by
// default; 0: none, which ran at 0.6 of the default from memory). Same results; other forms
// ignore it.
void set_lane_pair_halves(int halves);
// Whether multiply_packed reads any rows of `w` from their lane tiles.
bool reads_lanes(const Weights& w);
const char* form_name(IntegerForm form);

}  // namespace vorn::backends::cpu::neon

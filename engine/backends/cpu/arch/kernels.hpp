#pragma once
// The matrix kernels of the portable CPU backend, one set per instruction set, chosen once at
// start from what the processor offers.
//
// Every set computes each output with the same arithmetic, so results are bit-identical for any
// thread count, any tiling and any set (and between x86 and Arm):
//   out = sum over k < n of w[k] × x[k], where
//   - lane l (0 .. 15) accumulates the products of columns k ≡ l (mod 16) in ascending k, each
//     as one fused multiply-add into the lane, starting from +0; a partial last group of 16 is
//     padded with zero products;
//   - the 16 lanes are then combined in a fixed tree: l + (l + 8), then + 4, + 2, + 1.
// bfloat16 weights are widened exactly, so reading them in place or widened first agrees.
//
// `VORN_CPU_KERNELS` (generic, avx2, avx512) forces a set that the processor has; an unknown
// name or a set the processor lacks is refused when the kernels are first used.

#include <cstdint>
#include <string>

#include "engine/backends/cpu/arch/fetch_lines.hpp"

namespace vorn::backends::cpu::arch {

enum class KernelSet { Generic, Avx2, Avx512 };

// out[t × out_stride + r] for r < rows and t < count: the dot product of weight row r (n
// elements, w_stride elements apart) with input row t (n floats, x_stride apart).
using LinearF32 = void (*)(const float* w, std::int64_t w_stride, std::int64_t rows, const float* x,
                           std::int64_t x_stride, std::int32_t count, std::int64_t n, float* out,
                           std::int64_t out_stride);
// The same with bfloat16 weights (raw little-endian bits, any alignment) read in place.
using LinearBf16 = void (*)(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                            const float* x, std::int64_t x_stride, std::int32_t count,
                            std::int64_t n, float* out, std::int64_t out_stride);
// linear_bf16 for weights that stream from memory, when the caller goes on with the rows right
// after these: with few inputs the weights are fetched ahead up to row `fetch_rows` (at least
// `rows`) rather than stopping at the last row, so that the stream does not restart.
using LinearBf16Ahead = void (*)(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                                 std::int64_t fetch_rows, const float* x, std::int64_t x_stride,
                                 std::int32_t count, std::int64_t n, float* out,
                                 std::int64_t out_stride);

// Weights in interleaved tiles of kPackRows rows, as quant/bf16_tiles.hpp lays them out: a
// decoding tile's reads are then one run of addresses.
inline constexpr std::int64_t kPackRows = 8;
// Rows begin .. end - 1 of a height × n matrix stored interleaved from `w`, by `count` input
// rows: out[t × out_stride + r - begin]. Any range of rows; the same bits as linear_bf16 over the
// rows in row order.
using LinearBf16Packed = void (*)(const std::uint16_t* w, std::int64_t height, std::int64_t begin,
                                  std::int64_t end, const float* x, std::int64_t x_stride,
                                  std::int32_t count, std::int64_t n, float* out,
                                  std::int64_t out_stride);

// linear_f32 for a few inputs (an attention head's queries) asking, as it reads the weights, for
// the lines of `lines` (see FetchLines); the same bits as linear_f32.
using LinearF32Fetching = void (*)(const float* w, std::int64_t w_stride, std::int64_t rows,
                                   const float* x, std::int64_t x_stride, std::int32_t count,
                                   std::int64_t n, float* out, std::int64_t out_stride,
                                   FetchLines& lines);

// out[j × out_stride + c] for j < outputs and c < n, from its current value: adds
// w[j × w_stride + i] × rows[i × row_stride + c] for i = 0 .. count-1 in ascending i, each as one
// fused multiply-add. Every set gives the same bits, as each output is one chain of exact fmas.
using Accumulate = void (*)(float* out, std::int64_t out_stride, std::int32_t outputs,
                            const float* w, std::int64_t w_stride, const float* rows,
                            std::int64_t row_stride, std::int64_t count, std::int64_t n);

// accumulate asking, as it reads the rows, for the lines of `lines` (see FetchLines); the same bits
// as accumulate.
using AccumulateFetching = void (*)(float* out, std::int64_t out_stride, std::int32_t outputs,
                                    const float* w, std::int64_t w_stride, const float* rows,
                                    std::int64_t row_stride, std::int64_t count, std::int64_t n,
                                    FetchLines& lines);

// x[i] = f(x[i]) for i < n, in place, for the exponential and the hyperbolic tangent of
// approx.hpp: every set gives the bits of its plain steps.
using Elementwise = void (*)(float* x, std::int64_t n);

struct Kernels {
  KernelSet set;
  LinearF32 linear_f32;
  // linear_f32 for short rows (an attention head's), where joining each output's 16 lanes costs
  // as much as its products: the same bits, the sums of a tile joined together.
  LinearF32 linear_f32_short;
  LinearBf16 linear_bf16;
  LinearBf16Ahead linear_bf16_ahead;
  LinearBf16Packed linear_bf16_packed;
  Accumulate accumulate;
  Elementwise exps;
  Elementwise tanhs;
  LinearF32Fetching linear_f32_fetching;
  AccumulateFetching accumulate_fetching;
};

// The active set: the best one the processor has, or the one `VORN_CPU_KERNELS` names.
const Kernels& kernels();
// Whether this processor (and this build) can run the set.
bool available(KernelSet set);
// Makes `set` the active one (tests and benchmarks); fails with std::invalid_argument when the
// processor lacks it.
void force(KernelSet set);
// Between products, for benchmarks that weigh it: the weight bytes a few inputs' tiles fetch
// ahead of the rows they multiply (0: the kernels' own distance).
void set_fetch_ahead(std::int64_t bytes);
// Between products, for benchmarks that weigh it: whether one or two inputs take the weights one
// row at a time (in address order) rather than in tiles of rows side by side. Same bits either way.
void set_stream_by_row(bool on);
// Between products, for benchmarks that weigh it: whether weights in interleaved tiles are
// fetched ahead by the tiles (the distance of set_fetch_ahead) rather than left to the
// processor's own prefetchers. Same bits either way.
void set_packed_fetch(bool on);
// Stores rows × n bfloat16 values (rows `src_stride` apart) into `dst` (rows × n places) as
// interleaved tiles (see kPackRows).
void pack_bf16_tiles(const std::uint16_t* src, std::int64_t src_stride, std::int64_t rows,
                     std::int64_t n, std::uint16_t* dst);
// Row r of an interleaved height × n matrix, in row order, into row[0 .. n-1].
void unpack_bf16_row(const std::uint16_t* w, std::int64_t height, std::int64_t n, std::int64_t r,
                     std::uint16_t* row);
std::string set_name(KernelSet set);
// Parses a set name as `VORN_CPU_KERNELS` takes it; std::invalid_argument for an unknown one.
KernelSet parse_set(const std::string& name);

}  // namespace vorn::backends::cpu::arch

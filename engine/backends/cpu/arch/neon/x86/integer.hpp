#pragma once
// Entry points of the native x86 integer product files (see integer_tiles.hpp). Free of standard
// headers on purpose: the files that define them are built with wider instruction flags.

#include <cstdint>

#include "engine/backends/cpu/arch/neon/kernels.hpp"

namespace vorn::backends::cpu::neon::x86 {

void multiply_packed_avx2(const Weights& w, std::int64_t blocks, const Activations& in,
                          std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                          std::int64_t r0, std::int64_t r1, std::int64_t fetch_to);
void multiply_packed_vnni(const Weights& w, std::int64_t blocks, const Activations& in,
                          std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                          std::int64_t r0, std::int64_t r1, std::int64_t fetch_to);
// Between calls, for benchmarks: whether the int4 tiles of a decoding step whose rows lie inside
// the range read them from one pointer and fetch ahead in one straight run. Same results.
void set_lean_tiles_vnni(bool on);
// Between calls, for benchmarks: how many runs of sixteen rows ahead of its own the int4 tiles of
// a decoding step fetch (1, the next run, unless set). Same results.
void set_fetch_runs_vnni(int runs);
// Between calls, for benchmarks: how many lane tiles ahead of its own an int4 lane tile of a
// decoding step fetches (1, the next tile, unless set; 0: none). Same results.
void set_lane_fetch_tiles_vnni(int tiles);
// Between calls, for benchmarks: whether a decoding step's int4 lane tiles are multiplied two at
// a time, each group of activation bytes meeting both (on unless set). Same results.
void set_lane_pairs_vnni(bool on);
// Between calls, for benchmarks: the steps of those pairs' inner loop (0 unless set; see
// neon::set_lane_pair_steps). Same results.
void set_lane_pair_steps_vnni(int steps);
// Between calls, for benchmarks: how many halves of a pair's bytes ahead those pairs fetch (1
// unless set; 0: none). Same results.
void set_lane_pair_halves_vnni(int halves);
// Rows r0 .. r1 - 1 of an int4 matrix, all below w.lane_rows, from their lane tiles; the tiles
// below row fetch_to may be fetched ahead.
void multiply_lanes_avx2(const Weights& w, std::int64_t blocks, const Activations& in,
                         std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                         std::int64_t r0, std::int64_t r1, std::int64_t fetch_to);
void multiply_lanes_vnni(const Weights& w, std::int64_t blocks, const Activations& in,
                         std::int64_t e, std::int32_t levels, float* out, std::int64_t out_stride,
                         std::int64_t r0, std::int64_t r1, std::int64_t fetch_to);

// Native steps of the activation quantization, with the bits of the NEON form: the largest
// magnitude of a block of 128 floats (and whether all of them are finite), and the rounding of
// x × inv to the nearest integer (ties to even) into dst in the block order, returning the
// codes' sum and writing x - q × scale (fused) to residual when it is given, with the residual's
// largest magnitude (from 0) in `residual_peak` when that is given too, so that the second level
// need not read the residual twice.
float block_peak_avx2(const float* x, bool& finite);
std::int32_t quantize_block_avx2(const float* x, float scale, float inv, BlockOrder order,
                                 std::int8_t* dst, float* residual, float* residual_peak);
// The same steps on 512-bit registers (AVX-512 F and BW).
float block_peak_avx512(const float* x, bool& finite);
std::int32_t quantize_block_avx512(const float* x, float scale, float inv, BlockOrder order,
                                   std::int8_t* dst, float* residual, float* residual_peak);

}  // namespace vorn::backends::cpu::neon::x86

// The matrix product of the Metal backend: up to 8 input rows times a weight matrix held as
// tiles of 8 rows × 128 columns of 1- to 8-bit integer codes, one bf16 scale per row and 128
// columns. Weight (r, c) = (lo + code) × scale.
//
// Tile (i, j) covers rows 8i..8i+7 and columns 128j..128j+127 and holds 32 × bits words:
// lane L owns row R(L) = ((L >> 1) & 3) | ((L >> 2) & 4) and the columns 8m + C(L) and
// 8m + C(L) + 1 for m = 0..15, C(L) = 2 (L & 1) + 4 ((L >> 3) & 1), the element layout of an
// 8 × 8 simdgroup matrix; value v = 2m + e sits at bit v × bits of the lane's words, least
// significant bit first. The input rows come transposed: element (row r, column c) of the
// input at xt[c × 8 + r].
//
// Function constants: 2 tiles per team (b), 3 simdgroups splitting k (s), 4 first tile row
// (0), 5 bits, 6 multiply-add rows (0: tiled path), 8 stage the input first, 9 k split
// offset (0), 25 fold the code offset out of the inner loop.

#include <metal_stdlib>
#include <metal_simdgroup_matrix>
using namespace metal;

#ifndef VORN_ASYNC_COPY
#error VORN_ASYNC_COPY is not set
#endif

constant int kTiles [[function_constant(2)]];
constant int kSplit [[function_constant(3)]];
constant int kFirstTileRow [[function_constant(4)]];
constant int kBits [[function_constant(5)]];
constant int kFmaRows [[function_constant(6)]];
constant int kPrefetch [[function_constant(8)]];
constant int kSplitOffset [[function_constant(9)]];
constant int kFoldLo [[function_constant(25)]];
constant bool kHasFoldLo = is_function_constant_defined(kFoldLo);

// The code of value v of a lane whose words start at w.
static uint code_at(const device uint* w, uint v) {
  const uint bit = v * uint(kBits);
  const uint word = bit >> 5;
  const uint shift = bit & 31;
  uint x = w[word] >> shift;
  if (shift + uint(kBits) > 32) x |= w[word + 1] << (32 - shift);
  return x & ((1u << uint(kBits)) - 1);
}

static float bf16_scale(const device ushort* scales, uint at) {
  return as_type<float>(uint(scales[at]) << 16);
}

kernel void gemm_rows_tiles(const device uint* tiles [[buffer(0)]],
                            const device ushort* scales [[buffer(1)]],
                            const device float* xt [[buffer(2)]], device float* out [[buffer(3)]],
                            constant int& n [[buffer(4)]], constant int& k [[buffer(5)]],
                            constant int& rows [[buffer(6)]],
                            threadgroup float* partial [[threadgroup(0)]],
                            uint group [[threadgroup_position_in_grid]],
                            uint lane [[thread_index_in_simdgroup]],
                            uint simd [[simdgroup_index_in_threadgroup]],
                            uint simds [[simdgroups_per_threadgroup]]) {
  const uint split = uint(kSplit);
  const uint teams = simds / split;
  const uint team = simd / split;
  const uint piece = simd % split;
  const uint groups_k = uint(k) / 128;
  const uint tile_rows = uint(n) / 8;
  const uint words = 32 * uint(kBits);
  const uint fold = kHasFoldLo ? uint(kFoldLo) : 0u;
  const int lo = -(1 << (kBits - 1));
  const uint row = ((lane >> 1) & 3) | ((lane >> 2) & 4);
  const uint col = 2 * (lane & 1) + 4 * ((lane >> 3) & 1);
  // The prefetch constant orders each block's loads before its multiply.
  const bool staged = kPrefetch != 0;
  for (uint b = 0; b < uint(kTiles); ++b) {
    const uint i = uint(kFirstTileRow) + (group * teams + team) * uint(kTiles) + b;
    // A team past the last tile row still reaches every barrier of its threadgroup.
    const bool valid = i < tile_rows;
    float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    simdgroup_float8x8 acc = simdgroup_float8x8(0.0f);
    for (uint j = piece + uint(kSplitOffset); valid && j < groups_k; j += split) {
      const device uint* w = tiles + (i * groups_k + j) * words + uint(kBits) * lane;
      const float scale = bf16_scale(scales, (i * 8 + row) * groups_k + j);
      const device float* x = xt + j * 128 * 8;
      if (kFmaRows > 0) {
        // Multiply-add path: each lane multiplies its own 32 weights by each input row.
        for (uint m = 0; m < 16; ++m) {
          const uint c = 8 * m + col;
          float w0 = float(code_at(w, 2 * m));
          float w1 = float(code_at(w, 2 * m + 1));
          if (fold == 0) {
            w0 = float(lo) + w0;
            w1 = float(lo) + w1;
          }
          for (int r = 0; r < kFmaRows; ++r) {
            float part = fma(w1, x[(c + 1) * 8 + r], w0 * x[c * 8 + r]);
            if (fold != 0) part = fma(float(lo), x[c * 8 + r] + x[(c + 1) * 8 + r], part);
            sums[r] = fma(part, scale, sums[r]);
          }
        }
      } else {
        for (uint m = 0; m < 16; ++m) {
          simdgroup_float8x8 a;
          a.thread_elements()[0] = (float(lo) + float(code_at(w, 2 * m))) * scale;
          a.thread_elements()[1] = (float(lo) + float(code_at(w, 2 * m + 1))) * scale;
          simdgroup_float8x8 xin;
#if VORN_ASYNC_COPY
          simdgroup_load(xin, x + m * 64, 8);
#else
          // Each lane loads its own two elements: row `row`, columns col and col + 1.
          xin.thread_elements()[0] = x[m * 64 + row * 8 + col];
          xin.thread_elements()[1] = x[m * 64 + row * 8 + col + 1];
#endif
          if (staged) simdgroup_barrier(mem_flags::mem_none);
          simdgroup_multiply_accumulate(acc, a, xin, acc);
        }
      }
    }
    // Row `row` of the tile, input rows col and col + 1 (tiled), or every input row (multiply-add).
    float2 mine = float2(0.0f);
    if (kFmaRows > 0) {
      for (int r = 0; r < kFmaRows; ++r) {
        float v = sums[r];
        v += simd_shuffle_xor(v, 1);
        v += simd_shuffle_xor(v, 8);
        sums[r] = v;
      }
    } else {
      mine = float2(acc.thread_elements()[0], acc.thread_elements()[1]);
    }
    if (split > 1) {
      threadgroup float* slot = partial + (simd * uint(kTiles) + b) * 64;
      if (kFmaRows > 0) {
        for (int r = 0; r < 8; ++r) slot[row * 8 + uint(r)] = r < kFmaRows ? sums[r] : 0.0f;
      } else {
        slot[row * 8 + col] = mine.x;
        slot[row * 8 + col + 1] = mine.y;
      }
      threadgroup_barrier(mem_flags::mem_threadgroup);
      if (valid && piece == 0) {
        for (uint e = 0; e < 2; ++e) {
          const uint rc = row * 8 + col + e;
          float v = 0.0f;
          for (uint q = 0; q < split; ++q) v += partial[((simd + q) * uint(kTiles) + b) * 64 + rc];
          if (col + e < uint(rows)) out[(col + e) * uint(n) + i * 8 + row] = v;
        }
      }
      threadgroup_barrier(mem_flags::mem_threadgroup);
    } else if (!valid) {
    } else if (kFmaRows > 0) {
      if ((lane & 9) == 0) {
        for (int r = 0; r < kFmaRows && r < rows; ++r) out[uint(r) * uint(n) + i * 8 + row] = sums[r];
      }
    } else {
      if (col < uint(rows)) out[col * uint(n) + i * 8 + row] = mine.x;
      if (col + 1 < uint(rows)) out[(col + 1) * uint(n) + i * 8 + row] = mine.y;
    }
  }
}

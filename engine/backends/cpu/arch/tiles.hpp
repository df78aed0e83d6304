#pragma once
// The tiled dot products behind every kernel set, written once over a small traits type that
// holds 16 float lanes (`Isa::V`): one AVX-512 register, two AVX2 registers, or plain floats.
// Included only by the kernel files, each compiled for its own instruction set; it pulls in no
// standard headers, so no inline library code is ever built with wider instructions than the
// baseline.
//
// The arithmetic of every output is the fixed order documented in kernels.hpp; tiles only
// decide which outputs share a load. The loops over a tile's rows and inputs are unrolled so that
// its accumulators live in registers.

#include <cstdint>

#include "engine/backends/cpu/arch/fetch_lines.hpp"

namespace vorn::backends::cpu::arch::tiles {

// Widens one bfloat16 value (its bits) exactly.
inline float widen(std::uint16_t bits) {
  const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
  float v;
  __builtin_memcpy(&v, &wide, sizeof v);
  return v;
}

inline float element(const float* p, std::int64_t k) {
  return p[k];
}
inline float element(const std::uint16_t* p, std::int64_t k) {
  std::uint16_t bits;
  __builtin_memcpy(&bits, p + k, sizeof bits);
  return widen(bits);
}

// R weight rows by T input rows over all n columns; out[t × os + r]. With Fetch, the weights
// `ahead` elements further on are fetched into the cache alongside, one line per row as the
// columns pass it: weights streamed from memory for a few inputs arrive before their tile needs
// them, past page ends too, where the processor's own prefetcher stops.
// With Packed, the rows are stored interleaved in tiles (quant/bf16_tiles.hpp): `w` is the start of
// a stored tile of H rows, `ws` is o + 16 × H, and the R rows computed are the stored tile's rows
// o .. o + R - 1. Each group of 16 columns holds the H rows' 16 values one after the other, so a
// whole tile reads one run of addresses; the columns past the last whole group follow in the
// same way, each row's part one after the other. Packed tiles with Fetch ask for the stored
// tile's lines `ahead` elements further on as each group of columns passes them: one run of
// addresses, so the fetches go on into the next tiles and past page ends.
template <class Isa, int R, int T, class W, bool Fetch, bool Packed = false>
void tile(const W* w, std::int64_t ws, const float* x, std::int64_t xs, std::int64_t n, float* out,
          std::int64_t os, std::int64_t ahead) {
  using V = typename Isa::V;
  V acc[R][T];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) acc[r][t] = Isa::zero();
  }
  std::int64_t k = 0;
  for (; k + 16 <= n; k += 16) {
    if constexpr (Fetch && !Packed) {
      if (((k * static_cast<std::int64_t>(sizeof(W))) & 63) == 0) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) __builtin_prefetch(w + ahead + r * ws + k, 0, 3);
      }
    }
    if constexpr (Fetch && Packed) {
      // The stored tile's group of 16 columns: its (ws >> 4) rows' values in one run.
      const W* group = w + k * (ws >> 4) + ahead;
      const std::int64_t bytes = (ws >> 4) * 16 * static_cast<std::int64_t>(sizeof(W));
      for (std::int64_t b = 0; b < bytes; b += 64) {
        __builtin_prefetch(reinterpret_cast<const char*>(group) + b, 0, 3);
      }
    }
    V wv[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      wv[r] = Isa::load(Packed ? w + k * (ws >> 4) + ((ws & 15) + r) * 16 : w + r * ws + k);
    }
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) {
      const V xv = Isa::in_register(Isa::load(x + t * xs + k));
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) acc[r][t] = Isa::fma(wv[r], xv, acc[r][t]);
    }
  }
  if (k < n) {
    // The last partial group runs on zero-padded copies: the padding adds zero products.
    alignas(64) float wt[R][16];
    alignas(64) float xt[T][16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      const bool inside = k + j < n;
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const W* row = Packed ? w + k * (ws >> 4) + ((ws & 15) + r) * (n - k) - k : w + r * ws;
        wt[r][j] = inside ? element(row, k + j) : 0.0F;
      }
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) xt[t][j] = inside ? x[t * xs + k + j] : 0.0F;
    }
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) {
      const V xv = Isa::load(&xt[t][0]);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) acc[r][t] = Isa::fma(Isa::load(&wt[r][0]), xv, acc[r][t]);
    }
  }
#pragma GCC unroll 16
  for (int t = 0; t < T; ++t) {
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) out[t * os + r] = Isa::reduce(acc[r][t]);
  }
}

template <class W>
using TileFn = void (*)(const W*, std::int64_t, const float*, std::int64_t, std::int64_t, float*,
                        std::int64_t, std::int64_t);

template <class Isa, class W, int R, int T, bool Fetch = false, bool Packed = false>
TileFn<W> pick_inputs(int t) {
  if constexpr (T == 0) {
    return nullptr;
  } else {
    return t == T ? &tile<Isa, R, T, W, Fetch, Packed>
                  : pick_inputs<Isa, W, R, T - 1, Fetch, Packed>(t);
  }
}

template <class Isa, class W, int R, int T, bool Fetch = false, bool Packed = false>
TileFn<W> pick(int r, int t) {
  if constexpr (R == 0) {
    return nullptr;
  } else {
    return r == R ? pick_inputs<Isa, W, R, T, Fetch, Packed>(t)
                  : pick<Isa, W, R - 1, T, Fetch, Packed>(r, t);
  }
}

// Height of the interleaved weight tiles (kernels.hpp): the decoding tiles' rows on the widest set.
inline constexpr int kPackRows = 8;

// Inputs up to which the weight tiles run outermost.
inline constexpr std::int32_t kFewInputs = 16;

// Bytes of weights that the tiles of a few inputs fetch ahead of the rows they multiply: enough
// lines in flight for one core to stream at the rate the memory gives it (a tile's own rows are
// too few; this is about a microsecond of a core's share of the bandwidth, several trips to
// memory), little enough that the lines wait in the first cache level until their tile comes.
// Decoding steps in alternating pairs ran 1.3-2.3 % faster with 16 KiB than with 64 KiB.
inline constexpr std::int64_t kFetchAheadBytes = std::int64_t{1} << 14;
// The distance in use: kFetchAheadBytes unless a benchmark weighs another (set_fetch_ahead).
extern std::int64_t fetch_ahead_bytes;

// Whether one or two inputs (a decoding step) take the weights one row at a time, in address
// order, rather than eight rows side by side. A plain read of one run of addresses streams
// faster from memory than eight runs 2 KB apart, but in a decoding step's products the row's
// single chain of multiply-adds bounds it wherever the rows are already in the caches, and it
// measured slower there; off unless a benchmark weighs it (set_stream_by_row).
extern bool stream_by_row;

// Tiles of R weight rows by T input rows over rows × count, weight tiles outermost: each weight
// is loaded from memory once per T inputs and the inputs stay in the first cache level.
// The weights run from memory past tiles this short, so each tile fetches the rows about
// kFetchAheadBytes further on. Fetching stops at row `fetch_rows` (at least `rows`): the caller
// reads the rows up to it next, and the rows past them are another rank's to stream.
template <class Isa, class W, int R, int T>
void by_weights(const W* w, std::int64_t ws, std::int64_t rows, std::int64_t fetch_rows,
                const float* x, std::int64_t xs, std::int32_t count, std::int64_t n, float* out,
                std::int64_t os) {
  const std::int64_t row_bytes = ws * static_cast<std::int64_t>(sizeof(W));
  std::int64_t ahead = R;
  if (row_bytes > 0) ahead = (fetch_ahead_bytes / row_bytes + R - 1) / R * R;
  if (ahead < R) ahead = R;
  for (std::int64_t r0 = 0; r0 < rows; r0 += R) {
    const int rr = rows - r0 < R ? static_cast<int>(rows - r0) : R;
    const bool fetch = r0 + R + ahead <= fetch_rows;
    for (std::int64_t t0 = 0; t0 < count; t0 += T) {
      const int tt = count - t0 < T ? static_cast<int>(count - t0) : T;
      const TileFn<W> fn = fetch ? pick<Isa, W, R, T, true>(rr, tt) : pick<Isa, W, R, T>(rr, tt);
      fn(w + r0 * ws, ws, x + t0 * xs, xs, n, out + t0 * os + r0, os, ahead * ws);
    }
  }
}

// Rows begin .. end - 1 of a matrix of `height` rows stored interleaved in tiles from `w`, by
// `count` inputs, into out[t × os + r - begin]: tiles of up to R (at most kPackRows) rows by T
// inputs, each within one stored tile, so that a range may begin or end inside a stored tile
// (a prompt's many inputs take fewer rows a tile and more inputs). The same sums as by_weights
// over the rows in row order.
// With packed_fetch, the tiles fetch fetch_ahead_bytes ahead as they go (see tile).
extern bool packed_fetch;
template <class Isa, class W, int R, int T>
void by_packed(const W* w, std::int64_t height, std::int64_t begin, std::int64_t end,
               const float* x, std::int64_t xs, std::int32_t count, std::int64_t n, float* out,
               std::int64_t os) {
  static_assert(R <= kPackRows);
  const bool fetch = packed_fetch;
  const std::int64_t ahead = fetch_ahead_bytes / static_cast<std::int64_t>(sizeof(W));
  // As `linear` orders them: with many inputs, one tile of them stays in the first cache level
  // while the rows (a block the caller keeps small enough for the second) go past it.
  const bool inputs_outer = count > kFewInputs;
  for (std::int64_t i1 = 0; i1 < count; i1 += inputs_outer ? T : count) {
    const std::int64_t inputs_end = inputs_outer && count - i1 > T ? i1 + T : count;
    for (std::int64_t r = begin; r < end;) {
      const std::int64_t t0 = r / kPackRows * kPackRows;
      const std::int64_t h = height - t0 < kPackRows ? height - t0 : kPackRows;
      std::int64_t stop = end < t0 + h ? end : t0 + h;
      if (stop > r + R) stop = r + R;
      const int rr = static_cast<int>(stop - r);
      for (std::int64_t i0 = i1; i0 < inputs_end; i0 += T) {
        const int tt = inputs_end - i0 < T ? static_cast<int>(inputs_end - i0) : T;
        const TileFn<W> fn = fetch ? pick<Isa, W, R, T, true, true>(rr, tt)
                                   : pick<Isa, W, R, T, false, true>(rr, tt);
        fn(w + t0 * n, (r - t0) + 16 * h, x + i0 * xs, xs, n, out + i0 * os + (r - begin), os,
           ahead);
      }
      r = stop;
    }
  }
}

// All rows × all inputs. With few inputs the weight tiles run outermost (by_weights); a set with
// a wide tile (fewer rows, more inputs) uses it when the inputs outnumber its usual tile's but
// fit the wide one, so that each weight is widened once for all of them (beyond that, two wide
// tiles of inputs no longer fit the first cache level beside the weights). With many inputs the
// input tiles run outermost, so one tile of inputs stays in the first cache level while the weight
// rows (a block the caller keeps small enough for the second level) stream past it.
// With few inputs the weight tiles fetch ahead up to row `fetch_rows` (see by_weights).
template <class Isa, class W>
void linear(const W* w, std::int64_t ws, std::int64_t rows, const float* x, std::int64_t xs,
            std::int32_t count, std::int64_t n, float* out, std::int64_t os,
            std::int64_t fetch_rows) {
  constexpr int kR = Isa::kRows;
  constexpr int kT = Isa::kInputs;
  if (count <= kFewInputs) {
    if (stream_by_row && count <= Isa::kStreamInputs) {
      by_weights<Isa, W, 1, Isa::kStreamInputs>(w, ws, rows, fetch_rows, x, xs, count, n, out, os);
      return;
    }
    // One or two inputs (a decoding step) take taller tiles where the set has the registers:
    // more rows in flight per core.
    if constexpr (Isa::kStreamRows > kR) {
      if (count <= Isa::kStreamInputs) {
        by_weights<Isa, W, Isa::kStreamRows, Isa::kStreamInputs>(w, ws, rows, fetch_rows, x, xs,
                                                                 count, n, out, os);
        return;
      }
    }
    if constexpr (Isa::kWideInputs > kT) {
      if (count > kT && count <= Isa::kWideInputs) {
        by_weights<Isa, W, Isa::kWideRows, Isa::kWideInputs>(w, ws, rows, fetch_rows, x, xs, count,
                                                             n, out, os);
        return;
      }
    }
    by_weights<Isa, W, kR, kT>(w, ws, rows, fetch_rows, x, xs, count, n, out, os);
    return;
  }
  for (std::int64_t t0 = 0; t0 < count; t0 += kT) {
    const int tt = count - t0 < kT ? static_cast<int>(count - t0) : kT;
    for (std::int64_t r0 = 0; r0 < rows; r0 += kR) {
      const int rr = rows - r0 < kR ? static_cast<int>(rows - r0) : kR;
      pick<Isa, W, kR, kT>(rr, tt)(w + r0 * ws, ws, x + t0 * xs, xs, n, out + t0 * os + r0, os, 0);
    }
  }
}

// Asks for `count` lines of run `run` of `lines`, or what is left of it.
inline void fetch_run(FetchLines& lines, int run, int count) {
  const char*& at = lines.at[run];
  std::int64_t& left = lines.left[run];
  for (int i = 0; i < count && left > 0; ++i, at += 64, left -= 64) __builtin_prefetch(at, 0, 3);
}

// The lines of `lines` for a step that reads `read` lines (see FetchLines).
inline void fetch_lines_slowly(FetchLines& lines, int read) {
  const int want = read * lines.rate;
  if (lines.left[0] > 0 && lines.left[1] > 0) {
    fetch_run(lines, 0, (want + 1) / 2);
    fetch_run(lines, 1, want / 2);
  } else if (lines.left[0] > 0) {
    fetch_run(lines, 0, want);
  } else if (lines.left[1] > 0) {
    fetch_run(lines, 1, want);
  }
}

// fetch_lines_slowly for a step of N lines, in one test and N × rate fetches while both runs
// have their share of whole lines left, as the products want it: beside the few instructions of
// a step of a short row's product, a test a line would double them.
template <int N>
inline void fetch_step(FetchLines& lines) {
  constexpr std::int64_t kFirst = (N + 1) / 2 * 64, kSecond = N / 2 * 64;
  if (lines.rate == 1 && lines.left[0] >= kFirst && lines.left[1] >= kSecond) {
#pragma GCC unroll 16
    for (int i = 0; i < (N + 1) / 2; ++i) __builtin_prefetch(lines.at[0] + i * 64, 0, 3);
#pragma GCC unroll 16
    for (int i = 0; i < N / 2; ++i) __builtin_prefetch(lines.at[1] + i * 64, 0, 3);
    lines.at[0] += kFirst;
    lines.left[0] -= kFirst;
    lines.at[1] += kSecond;
    lines.left[1] -= kSecond;
  } else if (lines.rate == 2 && lines.left[0] >= N * 64 && lines.left[1] >= N * 64) {
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
      __builtin_prefetch(lines.at[0] + i * 64, 0, 3);
      __builtin_prefetch(lines.at[1] + i * 64, 0, 3);
    }
    lines.at[0] += N * 64;
    lines.left[0] -= N * 64;
    lines.at[1] += N * 64;
    lines.left[1] -= N * 64;
  } else if (lines.left[0] > 0 || lines.left[1] > 0) {
    fetch_lines_slowly(lines, N);
  }
}

// tile<Isa, R, T, float, false> over n a multiple of 16, asking for the lines of `lines` for the R
// lines each group of 16 columns reads.
template <class Isa, int R, int T>
void fetching_tile(const float* w, std::int64_t ws, const float* x, std::int64_t xs, std::int64_t n,
                   float* out, std::int64_t os, FetchLines& lines) {
  using V = typename Isa::V;
  V acc[R][T];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) acc[r][t] = Isa::zero();
  }
  for (std::int64_t k = 0; k < n; k += 16) {
    fetch_step<R>(lines);
    V wv[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) wv[r] = Isa::load(w + r * ws + k);
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) {
      const V xv = Isa::in_register(Isa::load(x + t * xs + k));
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) acc[r][t] = Isa::fma(wv[r], xv, acc[r][t]);
    }
  }
#pragma GCC unroll 16
  for (int t = 0; t < T; ++t) {
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) out[t * os + r] = Isa::reduce(acc[r][t]);
  }
}

using FetchingTileFn = void (*)(const float*, std::int64_t, const float*, std::int64_t,
                                std::int64_t, float*, std::int64_t, FetchLines&);

template <class Isa, int R, int T>
FetchingTileFn pick_fetching_inputs(int t) {
  if constexpr (T == 0) {
    return nullptr;
  } else {
    return t == T ? &fetching_tile<Isa, R, T> : pick_fetching_inputs<Isa, R, T - 1>(t);
  }
}

template <class Isa, int R, int T>
FetchingTileFn pick_fetching(int r, int t) {
  if constexpr (R == 0) {
    return nullptr;
  } else {
    return r == R ? pick_fetching_inputs<Isa, R, T>(t) : pick_fetching<Isa, R - 1, T>(r, t);
  }
}

// linear over float weights with the decoding tiles (weight tiles outermost), asking for the
// lines of `lines` as it goes: the same sums as `linear`, whatever the tiles. Columns past the
// last whole group of 16 go to `linear`, which fetches nothing.
template <class Isa>
void linear_fetching(const float* w, std::int64_t ws, std::int64_t rows, const float* x,
                     std::int64_t xs, std::int32_t count, std::int64_t n, float* out,
                     std::int64_t os, FetchLines& lines) {
  if (n % 16 != 0) {
    linear<Isa, float>(w, ws, rows, x, xs, count, n, out, os, rows);
    return;
  }
  constexpr int kR = Isa::kStreamRows;
  constexpr int kT = Isa::kStreamInputs;
  for (std::int64_t r0 = 0; r0 < rows; r0 += kR) {
    const int rr = rows - r0 < kR ? static_cast<int>(rows - r0) : kR;
    for (std::int64_t t0 = 0; t0 < count; t0 += kT) {
      const int tt = count - t0 < kT ? static_cast<int>(count - t0) : kT;
      pick_fetching<Isa, kR, kT>(rr, tt)(w + r0 * ws, ws, x + t0 * xs, xs, n, out + t0 * os + r0,
                                         os, lines);
    }
  }
}

// Weighted sums of rows: out[j × os + c] += w[j × ws + i] × v[i × vs + c] for i = 0 .. count-1
// in ascending i, one fused multiply-add per term, for J outputs at once. Columns go in blocks
// of B vectors whose sums stay in registers while each block of a row is read once for all J
// outputs; the columns past the last whole vector run one at a time with the same arithmetic.
// With Fetch, the lines of `lines` are asked for as the rows' vectors are read.
template <class Isa, int J, int B, bool Fetch = false>
std::int64_t accumulate_blocks(float* out, std::int64_t os, const float* w, std::int64_t ws,
                               const float* v, std::int64_t vs, std::int64_t count, std::int64_t n,
                               std::int64_t c0, FetchLines* lines = nullptr) {
  using V = typename Isa::V;
  for (; c0 + 16 * B <= n; c0 += 16 * B) {
    V acc[J][B];
#pragma GCC unroll 16
    for (int j = 0; j < J; ++j) {
#pragma GCC unroll 16
      for (int b = 0; b < B; ++b) acc[j][b] = Isa::load(out + j * os + c0 + 16 * b);
    }
    for (std::int64_t i = 0; i < count; ++i) {
      if constexpr (Fetch) fetch_step<B>(*lines);
      // Each vector of the row is loaded once for all J outputs, not folded into every
      // multiply-add as a memory operand (twice the loads at J = 2).
      V a[B];
#pragma GCC unroll 16
      for (int b = 0; b < B; ++b) a[b] = Isa::in_register(Isa::load(v + i * vs + c0 + 16 * b));
#pragma GCC unroll 16
      for (int j = 0; j < J; ++j) {
        const V weight = Isa::broadcast(w[j * ws + i]);
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) acc[j][b] = Isa::fma(weight, a[b], acc[j][b]);
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < J; ++j) {
#pragma GCC unroll 16
      for (int b = 0; b < B; ++b) Isa::store(out + j * os + c0 + 16 * b, acc[j][b]);
    }
  }
  return c0;
}

// The widest block of 8, 4, 2 or 1 vectors whose J × B sums fit the set's accumulators, so that
// a row of an attention head (128 columns) is read once for all J outputs.
template <class Isa, int J>
constexpr int accumulate_block() {
  int b = 8;
  while (b > 1 && J * b > Isa::kAccumulators) b /= 2;
  return b;
}

template <class Isa, int J, bool Fetch = false>
void accumulate_tile(float* out, std::int64_t os, const float* w, std::int64_t ws, const float* v,
                     std::int64_t vs, std::int64_t count, std::int64_t n,
                     FetchLines* lines = nullptr) {
  // Blocks of the widest size, then at most one each of the halves below it (a head of 64 or
  // 80 columns still takes its rows once or twice, not once per vector).
  constexpr int kB = accumulate_block<Isa, J>();
  std::int64_t c0 = accumulate_blocks<Isa, J, kB, Fetch>(out, os, w, ws, v, vs, count, n, 0, lines);
  if constexpr (kB >= 8) {
    c0 = accumulate_blocks<Isa, J, 4, Fetch>(out, os, w, ws, v, vs, count, n, c0, lines);
  }
  if constexpr (kB >= 4) {
    c0 = accumulate_blocks<Isa, J, 2, Fetch>(out, os, w, ws, v, vs, count, n, c0, lines);
  }
  if constexpr (kB >= 2) {
    c0 = accumulate_blocks<Isa, J, 1, Fetch>(out, os, w, ws, v, vs, count, n, c0, lines);
  }
  for (; c0 < n; ++c0) {
    for (int j = 0; j < J; ++j) {
      float sum = out[j * os + c0];
      for (std::int64_t i = 0; i < count; ++i)
        sum = __builtin_fmaf(w[j * ws + i], v[i * vs + c0], sum);
      out[j * os + c0] = sum;
    }
  }
}

// With Fetch, asks for the lines of `lines` as it reads the rows (see FetchLines).
template <class Isa, bool Fetch = false>
void accumulate(float* out, std::int64_t os, std::int32_t outputs, const float* w, std::int64_t ws,
                const float* v, std::int64_t vs, std::int64_t count, std::int64_t n,
                FetchLines* lines = nullptr) {
  std::int32_t j = 0;
  if constexpr (Isa::kRows >= 4) {
    for (; j + 4 <= outputs; j += 4)
      accumulate_tile<Isa, 4, Fetch>(out + j * os, os, w + j * ws, ws, v, vs, count, n, lines);
  }
  for (; j + 2 <= outputs; j += 2)
    accumulate_tile<Isa, 2, Fetch>(out + j * os, os, w + j * ws, ws, v, vs, count, n, lines);
  for (; j < outputs; ++j)
    accumulate_tile<Isa, 1, Fetch>(out + j * os, os, w + j * ws, ws, v, vs, count, n, lines);
}

}  // namespace vorn::backends::cpu::arch::tiles

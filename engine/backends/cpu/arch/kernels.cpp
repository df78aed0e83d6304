#include "engine/backends/cpu/arch/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/backends/cpu/arch/approx.hpp"
#include "engine/backends/cpu/arch/tiles.hpp"
#include "engine/quant/bf16_tiles.hpp"

#if defined(__x86_64__)
#include "engine/backends/cpu/arch/x86/sets.hpp"
#define VORN_X86_KERNELS 1
#endif

namespace vorn::backends::cpu::arch {
namespace {

// Plain code in the fixed order: the set every build has, and the one Arm uses.
struct Generic {
  struct V {
    float lane[16];
  };
  static constexpr int kRows = 4;
  static constexpr int kInputs = 2;
  static constexpr int kWideRows = kRows;
  static constexpr int kWideInputs = kInputs;
  static constexpr int kStreamRows = kRows;
  static constexpr int kStreamInputs = kInputs;
  static constexpr int kAccumulators = 4;
  // An input vector that several weight rows use (nothing to do for plain floats).
  static const V& in_register(const V& v) { return v; }
  static V zero() { return V{}; }
  static V load(const float* p) {
    V v;
    for (int l = 0; l < 16; ++l) v.lane[l] = p[l];
    return v;
  }
  static V load(const std::uint16_t* p) {
    V v;
    for (int l = 0; l < 16; ++l) v.lane[l] = tiles::element(p, l);
    return v;
  }
  static V broadcast(float f) {
    V v;
    for (int l = 0; l < 16; ++l) v.lane[l] = f;
    return v;
  }
  static void store(float* p, const V& v) {
    for (int l = 0; l < 16; ++l) p[l] = v.lane[l];
  }
  static V fma(const V& w, const V& x, V acc) {
    for (int l = 0; l < 16; ++l) acc.lane[l] = std::fma(w.lane[l], x.lane[l], acc.lane[l]);
    return acc;
  }
  static float reduce(const V& acc) {
    float s[8];
    for (int l = 0; l < 8; ++l) s[l] = acc.lane[l] + acc.lane[l + 8];
    for (int l = 0; l < 4; ++l) s[l] = s[l] + s[l + 4];
    for (int l = 0; l < 2; ++l) s[l] = s[l] + s[l + 2];
    return s[0] + s[1];
  }
};

void linear_f32_generic(const float* w, std::int64_t ws, std::int64_t rows, const float* x,
                        std::int64_t xs, std::int32_t count, std::int64_t n, float* out,
                        std::int64_t os) {
  tiles::linear<Generic>(w, ws, rows, x, xs, count, n, out, os, rows);
}

void linear_bf16_generic(const std::uint16_t* w, std::int64_t ws, std::int64_t rows, const float* x,
                         std::int64_t xs, std::int32_t count, std::int64_t n, float* out,
                         std::int64_t os) {
  tiles::linear<Generic>(w, ws, rows, x, xs, count, n, out, os, rows);
}

void linear_bf16_ahead_generic(const std::uint16_t* w, std::int64_t ws, std::int64_t rows,
                               std::int64_t fetch_rows, const float* x, std::int64_t xs,
                               std::int32_t count, std::int64_t n, float* out, std::int64_t os) {
  tiles::linear<Generic>(w, ws, rows, x, xs, count, n, out, os, fetch_rows);
}

void linear_bf16_packed_generic(const std::uint16_t* w, std::int64_t height, std::int64_t begin,
                                std::int64_t end, const float* x, std::int64_t xs,
                                std::int32_t count, std::int64_t n, float* out, std::int64_t os) {
  if (count > 1) {
    // A prompt's inputs: the set's usual tiles, as its rows in order take them.
    tiles::by_packed<Generic, std::uint16_t, Generic::kRows, Generic::kInputs>(
        w, height, begin, end, x, xs, count, n, out, os);
    return;
  }
  tiles::by_packed<Generic, std::uint16_t, tiles::kPackRows, 1>(w, height, begin, end, x, xs, count,
                                                                n, out, os);
}

void linear_f32_fetching_generic(const float* w, std::int64_t ws, std::int64_t rows, const float* x,
                                 std::int64_t xs, std::int32_t count, std::int64_t n, float* out,
                                 std::int64_t os, FetchLines& lines) {
  tiles::linear_fetching<Generic>(w, ws, rows, x, xs, count, n, out, os, lines);
}

void accumulate_generic(float* out, std::int64_t os, std::int32_t outputs, const float* w,
                        std::int64_t ws, const float* v, std::int64_t vs, std::int64_t count,
                        std::int64_t n) {
  tiles::accumulate<Generic>(out, os, outputs, w, ws, v, vs, count, n);
}

void accumulate_fetching_generic(float* out, std::int64_t os, std::int32_t outputs, const float* w,
                                 std::int64_t ws, const float* v, std::int64_t vs,
                                 std::int64_t count, std::int64_t n, FetchLines& lines) {
  tiles::accumulate<Generic, true>(out, os, outputs, w, ws, v, vs, count, n, &lines);
}

// 2^k for -126 <= k <= 127.
float pow2(std::int32_t k) {
  const std::uint32_t bits = static_cast<std::uint32_t>(k + 127) << 23;
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The steps of approx.hpp, one value at a time.
float exp_one(float x) {
  if (x != x) return x + x;
  float c = x < approx::kExpLow ? approx::kExpLow : x;
  c = c > approx::kExpHigh ? approx::kExpHigh : c;
  const float n = std::fma(c, approx::kLog2e, approx::kShifter) - approx::kShifter;
  float r = std::fma(n, -approx::kLn2Hi, c);
  r = std::fma(n, -approx::kLn2Lo, r);
  float p = approx::kExpC[0];
  for (int i = 1; i < 6; ++i) p = std::fma(p, r, approx::kExpC[i]);
  float y = std::fma(p, r * r, r) + 1.0F;
  const auto k = static_cast<std::int32_t>(n);
  const std::int32_t half = k >> 1;
  y = y * pow2(half);
  return y * pow2(k - half);
}

float tanh_one(float x) {
  const float a = std::fabs(x);
  if (a < approx::kTanhSmall) {
    const float z = x * x;
    float q = approx::kTanhC[0];
    for (int i = 1; i < 5; ++i) q = std::fma(q, z, approx::kTanhC[i]);
    return std::fma(q * z, x, x);
  }
  const float e = exp_one(a + a);
  return std::copysign(1.0F - 2.0F / (e + 1.0F), x);
}

void exps_generic(float* x, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) x[i] = exp_one(x[i]);
}

void tanhs_generic(float* x, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) x[i] = tanh_one(x[i]);
}

constexpr Kernels kGeneric{KernelSet::Generic,
                           linear_f32_generic,
                           linear_f32_generic,
                           linear_bf16_generic,
                           linear_bf16_ahead_generic,
                           linear_bf16_packed_generic,
                           accumulate_generic,
                           exps_generic,
                           tanhs_generic,
                           linear_f32_fetching_generic,
                           accumulate_fetching_generic};
#if VORN_X86_KERNELS
constexpr Kernels kAvx2{KernelSet::Avx2,
                        x86::linear_f32_avx2,
                        x86::linear_f32_avx2,
                        x86::linear_bf16_avx2,
                        x86::linear_bf16_ahead_avx2,
                        x86::linear_bf16_packed_avx2,
                        x86::accumulate_avx2,
                        x86::exps_avx2,
                        x86::tanhs_avx2,
                        x86::linear_f32_fetching_avx2,
                        x86::accumulate_fetching_avx2};
constexpr Kernels kAvx512{KernelSet::Avx512,
                          x86::linear_f32_avx512,
                          x86::linear_f32_short_avx512,
                          x86::linear_bf16_avx512,
                          x86::linear_bf16_ahead_avx512,
                          x86::linear_bf16_packed_avx512,
                          x86::accumulate_avx512,
                          x86::exps_avx512,
                          x86::tanhs_avx512,
                          x86::linear_f32_fetching_avx512,
                          x86::accumulate_fetching_avx512};
#endif

const Kernels& table(KernelSet set) {
  switch (set) {
#if VORN_X86_KERNELS
    case KernelSet::Avx2:
      return kAvx2;
    case KernelSet::Avx512:
      return kAvx512;
#endif
    default:
      return kGeneric;
  }
}

KernelSet best() {
#if VORN_X86_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl")) {
    return KernelSet::Avx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return KernelSet::Avx2;
#endif
  return KernelSet::Generic;
}

const Kernels* chosen_at_start() {
  const char* forced = std::getenv("VORN_CPU_KERNELS");
  if (forced == nullptr || *forced == '\0') return &table(best());
  const KernelSet set = parse_set(forced);
  if (!available(set)) {
    throw std::invalid_argument("cpu-portable: kernel set " + set_name(set) +
                                " is not available on this processor");
  }
  return &table(set);
}

std::atomic<const Kernels*> active{nullptr};

}  // namespace

std::string set_name(KernelSet set) {
  switch (set) {
    case KernelSet::Avx2:
      return "avx2";
    case KernelSet::Avx512:
      return "avx512";
    default:
      return "generic";
  }
}

KernelSet parse_set(const std::string& name) {
  for (KernelSet set : {KernelSet::Generic, KernelSet::Avx2, KernelSet::Avx512}) {
    if (name == set_name(set)) return set;
  }
  throw std::invalid_argument("cpu-portable: unknown kernel set " + name +
                              " (generic, avx2, avx512)");
}

bool available(KernelSet set) {
  const KernelSet top = best();
  return static_cast<int>(set) <= static_cast<int>(top);
}

}  // namespace vorn::backends::cpu::arch

namespace vorn::backends::cpu::arch::tiles {
std::int64_t fetch_ahead_bytes = kFetchAheadBytes;
bool stream_by_row = false;
bool packed_fetch = false;
}  // namespace vorn::backends::cpu::arch::tiles

namespace vorn::backends::cpu::arch {

void set_fetch_ahead(std::int64_t bytes) {
  tiles::fetch_ahead_bytes = bytes > 0 ? bytes : tiles::kFetchAheadBytes;
}

static_assert(tiles::kPackRows == kPackRows);

static_assert(kPackRows == quant::kBf16TileRows);

void pack_bf16_tiles(const std::uint16_t* src, std::int64_t src_stride, std::int64_t rows,
                     std::int64_t n, std::uint16_t* dst) {
  quant::pack_bf16_tiles(reinterpret_cast<const std::uint8_t*>(src), src_stride, rows, n,
                         reinterpret_cast<std::uint8_t*>(dst));
}

void unpack_bf16_row(const std::uint16_t* w, std::int64_t height, std::int64_t n, std::int64_t r,
                     std::uint16_t* row) {
  quant::unpack_bf16_row(reinterpret_cast<const std::uint8_t*>(w), height, n, r,
                         reinterpret_cast<std::uint8_t*>(row));
}

void set_stream_by_row(bool on) {
  tiles::stream_by_row = on;
}

void set_packed_fetch(bool on) {
  tiles::packed_fetch = on;
}

void force(KernelSet set) {
  if (!available(set)) {
    throw std::invalid_argument("cpu-portable: kernel set " + set_name(set) +
                                " is not available on this processor");
  }
  active.store(&table(set), std::memory_order_release);
}

const Kernels& kernels() {
  const Kernels* k = active.load(std::memory_order_acquire);
  if (k == nullptr) {
    k = chosen_at_start();
    active.store(k, std::memory_order_release);
  }
  return *k;
}

}  // namespace vorn::backends::cpu::arch

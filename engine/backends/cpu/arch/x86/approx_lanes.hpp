#pragma once
// The exponential and hyperbolic tangent of approx.hpp on a register of lanes, written once over
// a small traits type (`L`: 8 lanes for AVX2, 16 for AVX-512), with exactly the steps of the
// plain code so that every lane gets its bits. Included only by the kernel files; pulls in no
// standard headers.

#include <cstdint>

#include "engine/backends/cpu/arch/approx.hpp"

namespace vorn::backends::cpu::arch::x86::lanes {

template <class L>
typename L::F exp(typename L::F x) {
  using F = typename L::F;
  const F c = L::min(L::max(x, L::set(approx::kExpLow)), L::set(approx::kExpHigh));
  const F shifter = L::set(approx::kShifter);
  const F n = L::sub(L::fma(c, L::set(approx::kLog2e), shifter), shifter);
  F r = L::fma(n, L::set(-approx::kLn2Hi), c);
  r = L::fma(n, L::set(-approx::kLn2Lo), r);
  F p = L::set(approx::kExpC[0]);
#pragma GCC unroll 8
  for (int i = 1; i < 6; ++i) p = L::fma(p, r, L::set(approx::kExpC[i]));
  F y = L::add(L::fma(p, L::mul(r, r), r), L::set(1.0F));
  const typename L::I k = L::to_int(n);
  const typename L::I half = L::halve(k);
  y = L::mul(y, L::pow2(half));
  y = L::mul(y, L::pow2(L::isub(k, half)));
  return L::nan_through(x, y);
}

template <class L>
typename L::F tanh(typename L::F x) {
  using F = typename L::F;
  const F a = L::abs(x);
  const F z = L::mul(x, x);
  F q = L::set(approx::kTanhC[0]);
#pragma GCC unroll 8
  for (int i = 1; i < 5; ++i) q = L::fma(q, z, L::set(approx::kTanhC[i]));
  const F small = L::fma(L::mul(q, z), x, x);
  const F e = exp<L>(L::add(a, a));
  const F one = L::set(1.0F);
  const F large = L::sign_from(L::sub(one, L::div(L::set(2.0F), L::add(e, one))), x);
  return L::select_below(a, L::set(approx::kTanhSmall), small, large);
}

// x[i] = f(x[i]) for i < n; the last partial register runs on a zero-padded copy.
template <class L, typename L::F (*Fn)(typename L::F)>
void apply(float* x, std::int64_t n) {
  constexpr int kW = L::kWidth;
  std::int64_t i = 0;
  for (; i + kW <= n; i += kW) L::store(x + i, Fn(L::load(x + i)));
  if (i < n) {
    alignas(64) float tail[kW] = {};
    const std::int64_t rest = n - i;
    for (std::int64_t j = 0; j < rest; ++j) tail[j] = x[i + j];
    L::store(tail, Fn(L::load(tail)));
    for (std::int64_t j = 0; j < rest; ++j) x[i + j] = tail[j];
  }
}

}  // namespace vorn::backends::cpu::arch::x86::lanes

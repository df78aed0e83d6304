#pragma once
// The backend's exponential and hyperbolic tangent written out as their documented steps in
// plain code (with their own copy of the constants), and a check of every kernel set against
// them, bit for bit, and of the steps against the exact functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"

namespace vorn::backends::cpu::arch::approx_test {

// The exponential's documented steps in plain code, with its own copy of the constants: a
// range reduction by ln 2 in two parts, a degree-5 polynomial, and a scaling by 2^n in two
// halves so that results below the normal range round once.
inline float step_exp(float x) {
  if (std::isnan(x)) return x;
  const float c = std::min(std::max(x, -104.0F), 89.0F);
  const float shifter = 12582912.0F;
  const float n = std::fma(c, 1.44269504088896341F, shifter) - shifter;
  float r = std::fma(n, -0.693359375F, c);
  r = std::fma(n, 2.12194440e-4F, r);
  const float coef[6] = {1.9875691500e-4F, 1.3981999507e-3F, 8.3334519073e-3F,
                         4.1665795894e-2F, 1.6666665459e-1F, 5.0000001201e-1F};
  float p = coef[0];
  for (int i = 1; i < 6; ++i) p = std::fma(p, r, coef[i]);
  const float y = std::fma(p, r * r, r) + 1.0F;
  const int k = static_cast<int>(n);
  const int half = k >= 0 ? k / 2 : -((-k + 1) / 2);  // floor(k / 2)
  return std::ldexp(std::ldexp(y, half), k - half);
}

inline float step_tanh(float x) {
  if (std::fabs(x) < 0.625F) {
    const float z = x * x;
    const float coef[5] = {-5.70498872745e-3F, 2.06390887954e-2F, -5.37397155531e-2F,
                           1.33314422036e-1F, -3.33332819422e-1F};
    float q = coef[0];
    for (int i = 1; i < 5; ++i) q = std::fma(q, z, coef[i]);
    return std::fma(q * z, x, x);
  }
  const float e = step_exp(2.0F * std::fabs(x));
  return std::copysign(1.0F - 2.0F / (e + 1.0F), x);
}

// Distance from the exact value in units of the float spacing there (subnormal spacing at
// the bottom); an exact value past the largest float must come back infinite.
inline double ulps(float got, double want) {
  if (std::fabs(want) >= 3.4028235677973366e38) {
    return std::isinf(got) && (got > 0) == (want > 0) ? 0.0 : 1e9;
  }
  int e = 0;
  std::frexp(want, &e);
  const double spacing = std::ldexp(1.0, std::max(e - 24, -149));
  return std::fabs(static_cast<double>(got) - want) / spacing;
}

inline float bits_float(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}


// Inputs at the edges: zeros, the overflow and underflow thresholds, the clamps, the tangent's
// branch point.
inline std::vector<float> edges() {
  return {0.0F,        -0.0F,       88.72283F,   88.72284F, -87.33655F,  -103.97208F, -103.97209F,
          -104.5F,     89.5F,       0.625F,      -0.625F,   0.62499994F, 1e-30F,      -1e-30F};
}

// Each available set's exps and tanhs over `inputs` equal the steps bit for bit (NaN for NaN);
// the steps stay within 2 (exp) and 3 (tanh) units in the last place of the exact values.
inline void check_every_set(const std::vector<float>& inputs) {
  const KernelSet before = kernels().set;
  std::vector<float> want_exp(inputs.size()), want_tanh(inputs.size());
  double worst_exp = 0, worst_tanh = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const float x = inputs[i];
    want_exp[i] = step_exp(x);
    want_tanh[i] = step_tanh(x);
    if (std::isnan(x)) continue;
    worst_exp = std::max(worst_exp, ulps(want_exp[i], std::exp(static_cast<double>(x))));
    worst_tanh = std::max(worst_tanh, ulps(want_tanh[i], std::tanh(static_cast<double>(x))));
  }
  EXPECT_LE(worst_exp, 2.0);
  EXPECT_LE(worst_tanh, 3.0);
  for (KernelSet s : {KernelSet::Generic, KernelSet::Avx2, KernelSet::Avx512}) {
    if (!available(s)) continue;
    force(s);
    std::vector<float> e = inputs, t = inputs;
    // The ends of the input rarely fill a whole register.
    kernels().exps(e.data(), static_cast<std::int64_t>(e.size()));
    kernels().tanhs(t.data(), static_cast<std::int64_t>(t.size()));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (std::isnan(inputs[i])) {
        ASSERT_TRUE(std::isnan(e[i]) && std::isnan(t[i])) << set_name(s);
        continue;
      }
      ASSERT_EQ(std::memcmp(&e[i], &want_exp[i], 4), 0)
          << set_name(s) << " exp(" << inputs[i] << ") = " << e[i] << " vs " << want_exp[i];
      ASSERT_EQ(std::memcmp(&t[i], &want_tanh[i], 4), 0)
          << set_name(s) << " tanh(" << inputs[i] << ") = " << t[i] << " vs " << want_tanh[i];
    }
  }
  force(before);
}

}  // namespace vorn::backends::cpu::arch::approx_test

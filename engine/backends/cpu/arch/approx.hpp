#pragma once
// The fixed arithmetic of the backend's exponential and hyperbolic tangent, shared by every
// kernel set (kernels.hpp). Each step is one correctly rounded operation (a fused multiply-add,
// a product, a sum, a quotient, a minimum or maximum, an exact conversion), so a set that runs
// the steps in this order on 16 or 8 lanes gives the bits of the plain code:
//
// exp(x), for x not NaN:
//   c = min(max(x, kExpLow), kExpHigh)
//   n = fma(c, kLog2e, kShifter) - kShifter          (c / ln 2 rounded to an integer)
//   r = fma(n, -kLn2Hi, c); r = fma(n, -kLn2Lo, r)
//   p = kExpC[0]; p = fma(p, r, kExpC[i]) for i = 1 .. 5
//   y = fma(p, r × r, r) + 1
//   y = (y × 2^(n >> 1)) × 2^(n - (n >> 1))          (two scalings, so results below the
//                                                     normal range round once, at the end)
// NaN comes back as a NaN.
//
// tanh(x):
//   |x| < kTanhSmall: z = x × x; q = kTanhC[0]; q = fma(q, z, kTanhC[i]) for i = 1 .. 4;
//                     the result is fma(q × z, x, x)
//   otherwise:        e = exp(2|x|); the result is 1 - 2 / (e + 1) with the sign of x.
//
// Both stay within a few units in the last place of the exact values (the kernel tests measure
// it on every float of whole binades).
//
// Pulls in no standard headers: the wider kernel files include it.

namespace vorn::backends::cpu::arch::approx {

inline constexpr float kExpLow = -104.0F;  // exp rounds to +0 below
inline constexpr float kExpHigh = 89.0F;   // and to +inf above
inline constexpr float kLog2e = 1.44269504088896341F;
inline constexpr float kShifter = 12582912.0F;  // 1.5 × 2^23
inline constexpr float kLn2Hi = 0.693359375F;
inline constexpr float kLn2Lo = -2.12194440e-4F;
inline constexpr float kExpC[6] = {1.9875691500e-4F, 1.3981999507e-3F, 8.3334519073e-3F,
                                   4.1665795894e-2F, 1.6666665459e-1F, 5.0000001201e-1F};
inline constexpr float kTanhSmall = 0.625F;
inline constexpr float kTanhC[5] = {-5.70498872745e-3F, 2.06390887954e-2F, -5.37397155531e-2F,
                                    1.33314422036e-1F, -3.33332819422e-1F};

}  // namespace vorn::backends::cpu::arch::approx

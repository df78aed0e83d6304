#pragma once
// Advanced SIMD intrinsics: the real header on arm64; SIMDe's translation of the same
// intrinsics elsewhere, so the kernels are written once and checked on both.

#include "common/neon/intrinsics.hpp"

#if !VORN_NEON_NATIVE && !defined(__aarch64__) && !defined(__FMA__)
#error "vfmaq_f32 must be a fused multiply-add: build with FMA enabled"
#endif

#include <cmath>
#include <limits>

#include "transcriber/asr/cpu/math.hpp"

namespace vorn::backends::cpu::neon {

// Division and square root are single instructions on arm64; SIMDe lacks them, so the
// other builds take each lane through the same IEEE operation.
inline float32x4_t div4(float32x4_t a, float32x4_t b) {
#if defined(__aarch64__)
  return vdivq_f32(a, b);
#else
  float x[4], y[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  for (int i = 0; i < 4; ++i) x[i] = x[i] / y[i];
  return vld1q_f32(x);
#endif
}

inline float32x4_t sqrt4(float32x4_t a) {
#if defined(__aarch64__)
  return vsqrtq_f32(a);
#else
  float x[4];
  vst1q_f32(x, a);
  for (float& v : x) v = std::sqrt(v);
  return vld1q_f32(x);
#endif
}

// The backend exponential, lane by lane the same rounded operations as backend_exp.
inline float32x4_t exp4(float32x4_t y) {
  const float32x4_t n = vrndnq_f32(vmulq_f32(y, vdupq_n_f32(kLog2e)));
  const float32x4_t r =
      vaddq_f32(vaddq_f32(y, vmulq_f32(n, vdupq_n_f32(kLn2Hi))), vmulq_f32(n, vdupq_n_f32(kLn2Lo)));
  float32x4_t p = vaddq_f32(vmulq_f32(r, vdupq_n_f32(kP0)), vdupq_n_f32(kP1));
  p = vaddq_f32(vmulq_f32(p, r), vdupq_n_f32(kP2));
  p = vaddq_f32(vmulq_f32(p, r), vdupq_n_f32(kP3));
  p = vaddq_f32(vmulq_f32(p, r), vdupq_n_f32(kP4));
  p = vaddq_f32(vmulq_f32(p, r), vdupq_n_f32(0.5f));
  const float32x4_t e = vaddq_f32(vaddq_f32(r, vmulq_f32(r, vmulq_f32(r, p))), vdupq_n_f32(1.0f));
  const int32x4_t bits = vaddq_s32(vshlq_n_s32(vcvtq_s32_f32(n), 23), vdupq_n_s32(0x3F800000));
  // A NaN argument gives the default quiet NaN, as backend_exp does, whatever its sign and
  // payload: the lanes must stay bit-identical to the scalar form.
  return vbslq_f32(vceqq_f32(y, y), vmulq_f32(e, vreinterpretq_f32_s32(bits)),
                   vdupq_n_f32(std::numeric_limits<float>::quiet_NaN()));
}

// -v bounded to [-87, 88], as neg_clamped.
inline float32x4_t neg_clamped4(float32x4_t v) {
  float32x4_t r = vnegq_f32(v);
  r = vbslq_f32(vcltq_f32(v, vdupq_n_f32(-88.0f)), vdupq_n_f32(88.0f), r);
  return vbslq_f32(vcgtq_f32(v, vdupq_n_f32(87.0f)), vdupq_n_f32(-87.0f), r);
}

// The exponential's argument bounded to [-87, 88], as clamp_exp_arg (a NaN passes).
inline float32x4_t clamp_exp_arg4(float32x4_t y) {
  float32x4_t r = vbslq_f32(vcltq_f32(y, vdupq_n_f32(-87.0f)), vdupq_n_f32(-87.0f), y);
  return vbslq_f32(vcgtq_f32(y, vdupq_n_f32(88.0f)), vdupq_n_f32(88.0f), r);
}

// ((l0 + l1) + (l2 + l3)) + 0: the portable dot product's combination with an empty tail.
inline float combine4(float32x4_t v) {
  return ((vgetq_lane_f32(v, 0) + vgetq_lane_f32(v, 1)) +
          (vgetq_lane_f32(v, 2) + vgetq_lane_f32(v, 3))) +
         0.0f;
}

// Columns of a 4 x 4 block given as four rows.
inline void transpose4(float32x4_t r0, float32x4_t r1, float32x4_t r2, float32x4_t r3,
                       float32x4_t c[4]) {
  const float32x4x2_t a = vtrnq_f32(r0, r1);
  const float32x4x2_t b = vtrnq_f32(r2, r3);
  c[0] = vcombine_f32(vget_low_f32(a.val[0]), vget_low_f32(b.val[0]));
  c[1] = vcombine_f32(vget_low_f32(a.val[1]), vget_low_f32(b.val[1]));
  c[2] = vcombine_f32(vget_high_f32(a.val[0]), vget_high_f32(b.val[0]));
  c[3] = vcombine_f32(vget_high_f32(a.val[1]), vget_high_f32(b.val[1]));
}

}  // namespace vorn::backends::cpu::neon

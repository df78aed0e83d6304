#pragma once
// The NEON intrinsics: the real ones on an Arm target with the dot-product extension, SIMDe's
// translation of the same names everywhere else. Kernel code uses only intrinsics both accept
// (for example vcvtq_s32_f32(vrndnq_f32(x)) rather than vcvtnq_s32_f32, and vfmaq_f32 with a
// negated factor rather than vfmsq_f32). Include this header
// from kernel sources only: the native aliases are macros.

#if defined(__aarch64__) && defined(__ARM_FEATURE_DOTPROD)
#include <arm_neon.h>
#define VORN_NEON_NATIVE 1
#else
#ifndef SIMDE_ENABLE_NATIVE_ALIASES
#define SIMDE_ENABLE_NATIVE_ALIASES
#endif
#include <simde/arm/neon.h>
#define VORN_NEON_NATIVE 0
#endif

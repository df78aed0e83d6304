#pragma once
// Element-wise activations of the pelko encoder, in single precision with every operation
// rounded on its own (no fused multiply-add).

namespace vorn::kernels::ops {

// e^t for t in [-87, 88] (callers clamp first): a degree-6 polynomial on the remainder of
// t / ln 2, scaled by 2^j through the exponent field.
float clamped_exp(float t);

// v / (e^-v + 1), with -v clamped to [-87, 88]; NaN stays NaN.
float silu(float v);

}  // namespace vorn::kernels::ops

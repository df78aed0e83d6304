#pragma once
// The NEON backend: the portable backend with five operations replaced by Advanced SIMD
// kernels, quantized products on the 8-bit dot-product instruction. Except for quantized
// `linear`, each kernel performs the portable kernel's rounded operations in the same
// order, so the results are equal bit for bit.

#include <cstdint>
#include <vector>

#include "transcriber/asr/cpu/portable.hpp"

namespace vorn::backends::cpu {

class NeonAsr : public PortableAsr {
 public:
  struct Packed {
    bool ternary = false;
    std::int64_t rows = 0;  // 0: not packed (an f32 weight)
    std::int64_t cols = 0;
    std::int64_t tiles = 0;
    std::int32_t group = 0;
    std::vector<std::int8_t> codes;
    std::vector<float> scales;
    std::vector<float> bias;
  };

  explicit NeonAsr(int threads) : PortableAsr(threads) {}

  std::string name() const override { return "cpu-neon"; }
  Weight prepare(const asr::Tensor& weight, const asr::Tensor* bias) override;
  void linear(View out, std::int64_t out_stride, Weight w, View in, std::int64_t in_stride,
              int rows, Epilogue epilogue, int taps) override;
  void layer_norm(View out, View in, View gamma, View beta, int rows, int cols, float eps) override;
  void glu_depthwise(View out, View in, View weight, View bias, int frames, int channels,
                     int kernel) override;
  void rel_attention(View out, View qkv, View pos, View bias_u, View bias_v, int frames, int heads,
                     int head_width) override;

  void linear_f32(float* out, std::int64_t out_stride, const Prepared& p, const float* in,
                  std::int64_t in_stride, int rows, Epilogue epilogue);

 private:
  void linear_quantized(float* out, std::int64_t out_stride, const Packed& w, const float* in,
                        std::int64_t in_stride, int rows, Epilogue epilogue);

  std::vector<Packed> packed_;
  std::vector<std::int8_t> act_codes_;
  std::vector<float> act_scales_;
};

}  // namespace vorn::backends::cpu

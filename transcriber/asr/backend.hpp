#pragma once
// The compute interface of the native recogniser: float buffers addressed by handle and
// offset, weights prepared once, and the fixed set of layer operations the model calls.

#include <cstdint>
#include <string>

#include "transcriber/asr/tensor.hpp"

namespace vorn::runtime {

// The buffer's index in allocation order; never reused.
using Buffer = std::int32_t;

// The float at `offset` of a buffer; how many floats an operation touches from there is
// given by the operation.
struct View {
  Buffer buffer = 0;
  std::int64_t offset = 0;
};

inline View at(Buffer b, std::int64_t offset = 0) {
  return View{b, offset};
}

}  // namespace vorn::runtime

namespace vorn::asr {

using runtime::Buffer;
using runtime::View;

struct Weight {
  std::int32_t id = 0;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

// NOLINTNEXTLINE(readability-identifier-naming): the documented names of the epilogues
enum class Epilogue : std::int32_t { none = 0, add = 1, silu = 2, relu = 3, sigmoid = 4 };

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  virtual Buffer alloc(std::int64_t count) = 0;
  virtual void release(Buffer b) = 0;
  virtual void write(View v, const float* src, std::int64_t count) = 0;
  virtual void read(View v, float* dst, std::int64_t count) = 0;
  virtual Weight prepare(const Tensor& weight, const Tensor* bias) = 0;
  virtual void linear(View out, std::int64_t out_stride, Weight w, View in, std::int64_t in_stride,
                      int rows, Epilogue epilogue, int taps) = 0;
  virtual void layer_norm(View out, View in, View gamma, View beta, int rows, int cols,
                          float eps) = 0;
  virtual void conv2d(View out, View in, int height, int width, int in_channels, View weight,
                      View bias, int out_channels, int out_rows, int valid_rows, bool relu) = 0;
  virtual void glu_depthwise(View out, View in, View weight, View bias, int frames, int channels,
                             int kernel) = 0;
  virtual void rel_attention(View out, View qkv, View pos, View bias_u, View bias_v, int frames,
                             int heads, int head_width) = 0;
  virtual void row(View out, Weight w, int index) = 0;
  virtual void copy(View dst, View src, std::int64_t count) = 0;
  virtual void lstm(View h, View c, View gates, int hidden) = 0;
  virtual void add_relu(View out, View a, View b, std::int64_t count) = 0;
  // The number of threads the backend computes with (its crew size).
  virtual int threads() const = 0;
};

}  // namespace vorn::asr

#pragma once
// The portable CPU backend of the native recogniser: plain scalar arithmetic on the host,
// run by the calling thread together with the crew's workers. It is the reference that
// every other backend is compared with.

#include <functional>
#include <memory>
#include <vector>

#include "transcriber/asr/backend.hpp"
#include "transcriber/asr/cpu/crew.hpp"

namespace vorn::backends::cpu {

using asr::Epilogue;
using asr::View;
using asr::Weight;

// The default thread count: the performance cores this process may use (its affinity mask and
// CPU quota; see asr::platform::default_threads).
int default_threads();

class PortableAsr : public asr::Backend {
 public:
  struct Prepared {
    const asr::Tensor* tensor = nullptr;
    std::vector<float> bias;
    std::vector<float> scales;
    std::vector<float> values;
  };

  struct Quantized {
    std::vector<std::int8_t> codes;
    std::vector<float> scales;
    std::vector<std::int32_t> sums;
  };

  explicit PortableAsr(int threads);
  ~PortableAsr() override;

  std::string name() const override { return "cpu-portable"; }
  int threads() const override { return crew_->size(); }
  asr::Buffer alloc(std::int64_t count) override;
  void release(asr::Buffer b) override;
  void write(View v, const float* src, std::int64_t count) override;
  void read(View v, float* dst, std::int64_t count) override;
  Weight prepare(const asr::Tensor& weight, const asr::Tensor* bias) override;
  void linear(View out, std::int64_t out_stride, Weight w, View in, std::int64_t in_stride,
              int rows, Epilogue epilogue, int taps) override;
  void layer_norm(View out, View in, View gamma, View beta, int rows, int cols, float eps) override;
  void conv2d(View out, View in, int height, int width, int in_channels, View weight, View bias,
              int out_channels, int out_rows, int valid_rows, bool relu) override;
  void glu_depthwise(View out, View in, View weight, View bias, int frames, int channels,
                     int kernel) override;
  void rel_attention(View out, View qkv, View pos, View bias_u, View bias_v, int frames, int heads,
                     int head_width) override;
  void row(View out, Weight w, int index) override;
  void copy(View dst, View src, std::int64_t count) override;
  void lstm(View h, View c, View gates, int hidden) override;
  void add_relu(View out, View a, View b, std::int64_t count) override;

  // The view's first float. Refuses a view that starts outside its buffer, and one whose
  // window of `extent` floats does not fit ("asr cpu: view outside its buffer").
  float* ptr(View v, std::int64_t extent = 0);
  void quantize(const float* src, std::int64_t stride, std::int64_t rows, std::int64_t cols,
                std::int64_t group, int zero, Quantized& q);
  void split(std::int64_t total, std::int64_t grain,
             const std::function<void(std::int64_t, std::int64_t)>& body);

 protected:
  const Prepared& prepared(Weight w) const { return prepared_.at(static_cast<std::size_t>(w.id)); }
  void linear_f32_portable(float* out, std::int64_t out_stride, const Prepared& p, const float* in,
                           std::int64_t in_stride, int rows, Epilogue epilogue, int taps);
  void linear_quantized_portable(float* out, std::int64_t out_stride, const Prepared& p,
                                 const float* in, std::int64_t in_stride, int rows,
                                 Epilogue epilogue);
  // Extent checks shared by both backends' linear.
  void check_linear(View out, std::int64_t out_stride, Weight w, View in, std::int64_t in_stride,
                    int rows, int taps, float*& o, float*& x);

  std::vector<std::vector<float>> buffers_;
  std::vector<Prepared> prepared_;
  Quantized scratch_;
  // Declared last so that it is destroyed first: its threads must stop before the
  // buffers and weights that their jobs use go away.
  std::unique_ptr<Crew> crew_;
};

}  // namespace vorn::backends::cpu

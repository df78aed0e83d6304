#pragma once
// The native recogniser's model: mel front end, convolutional subsampler, conformer encoder
// and the greedy token-and-duration decoder, all arithmetic after the front end done by a
// Backend.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transcriber/asr/backend.hpp"
#include "transcriber/asr/mel.hpp"
#include "transcriber/asr/tensor.hpp"

namespace vorn::asr {

// The network's sizes. The shipped model has the defaults; tests build smaller bundles.
struct Geometry {
  int width = 1024;
  int layers = 24;
  int ff = 4096;
  int heads = 8;
  int head_width = 128;
  int kernel = 9;
  int sub_channels = 256;
  int joint = 640;
  int predictor = 640;
  int tokens = 8192;  // text tokens; the blank is token `tokens`
  int durations = 5;
};

struct Step {
  std::uint32_t token = 0;
  std::uint32_t duration = 0;
};

class Parakeet {
 public:
  Parakeet(const Bundle& bundle, Backend& backend, double seconds, Geometry g = {});
  ~Parakeet();
  Parakeet(const Parakeet&) = delete;
  Parakeet& operator=(const Parakeet&) = delete;

  void fit(std::int64_t mel_frames);
  int run_subsampler(const std::vector<float>& features);
  void cache_positions(int frames);
  void run_encoder(int frames);
  void predict(int token);
  std::vector<Step> run_decoder(int frames);
  std::vector<Step> recognize(const float* samples, std::int64_t count);
  // The mel features of the samples, F x 128 (the first step of recognize).
  std::vector<float> features(const float* samples, std::int64_t count) const;

  std::int64_t max_mel_frames() const { return max_mel_; }
  std::int64_t capacity() const { return capacity_; }
  int position_capacity() const { return positions_; }
  const Geometry& geometry() const { return g_; }
  // Reads a working buffer, for tests: "stream" (T x width) or "joint" (T x joint).
  std::vector<float> read_buffer(const std::string& which, std::int64_t count);

 private:
  struct Layer;
  View values(const std::string& name, std::int64_t count);
  Weight prepared(const std::string& stem, bool with_bias, std::int64_t rows, std::int64_t cols,
                  bool at_least_rows = false);
  Weight prepared_unchecked(const std::string& stem);
  void linear(View out, std::int64_t out_stride, Weight w, View in, std::int64_t in_stride,
              std::int64_t rows, Epilogue e);

  const Bundle& bundle_;
  Backend& backend_;
  Geometry g_;
  std::unique_ptr<MelFrontend> mel_;
  std::int64_t max_mel_ = 0;
  int max_enc_ = 0;

  // Subsampling weights.
  View conv_w_, conv_b_, dw1_w_, dw1_b_, dw2_w_, dw2_b_;
  Weight pw1_, pw2_, sub_out_;
  std::vector<Layer> layers_;
  Weight speech_[3];
  Weight joint_enc_, joint_head_, embedding_, lstm_[2], projector_;

  // Working buffers for `capacity_` mel frames.
  std::int64_t capacity_ = 0;
  Buffer features_ = -1, stage1_ = -1, stage2_ = -1, stage3_ = -1, stage4_ = -1, stream_ = -1,
         normed_ = -1, qkv_ = -1, wide_ = -1, mixed_ = -1, joint_ = -1;
  Buffer pos_table_ = -1;
  int positions_ = 0;

  Buffer input_, gates_, hidden_, cell_, prediction_, joint_hidden_, logits_;
};

}  // namespace vorn::asr

#pragma once
// The convolutional subsampling in front of the conformer encoder: a strided convolution
// from the mel features to `channels` channels, then depthwise/pointwise stages, each with
// a rectifier, and a projection of every last-stage frame (frequency-major) to `width`.
// Members of a team share the output frames by chunks and recompute what their chunks'
// receptive fields need at the earlier stages.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transcriber/pelko/bundle/load.hpp"
#include "transcriber/pelko/kernels/linear.hpp"
#include "transcriber/pelko/kernels/matmul.hpp"
#include "transcriber/pelko/kernels/tensor.hpp"
#include "transcriber/pelko/team/shared.hpp"
#include "transcriber/pelko/team/team.hpp"

namespace vorn::blocks::conformer::subsampling {

struct Config {
  std::uint64_t mel_bins = 128;
  std::uint64_t channels = 256;
  std::uint64_t kernel = 3;
  std::uint64_t stride = 2;
  std::uint64_t stages = 3;
  std::uint64_t width = 1024;
};

// The length of one axis after a stage: floor((n - kernel mod 2) / stride) + 1.
std::uint64_t out_length(const Config& c, std::uint64_t n);

struct Frames {
  std::uint64_t total = 0;  // out of (feature frames + 1): the rows computed
  std::uint64_t valid = 0;  // out of the feature frames: the rows that carry the segment

  static Frames of(const Config& c, std::uint64_t n);
};

// Tap (dt, df) of channel c at (dt * kernel + df) * channels + c.
struct Kernel {
  kernels::tensor::Vector weight;
  kernels::tensor::Vector bias;
};

struct Stage {
  Kernel depthwise;
  kernels::linear::Linear pointwise;
};

// One member's working arrays; they keep their capacity between passes.
struct Scratch {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::vector<std::vector<float>> stage_out;
  std::vector<float> temp;
  kernels::matmul::QuantizedRows rows;
};

struct Buffers {
  team::PerMember<Scratch> scratch;
  team::SharedBuf features;  // the last stage's rows, channels * F[stages] values each
  team::SharedBuf output;    // the projected rows, width values each
  std::uint64_t frames;      // feature frames the buffers take
  std::uint64_t chunk;       // output frames per chunk of work

  Buffers(const Config& c, std::uint64_t frames, std::uint64_t chunk, std::uint64_t members);
};

struct Subsampling {
  std::vector<std::uint64_t> freq;  // stages + 1 frequency sizes
  Kernel conv;
  std::vector<Stage> stages;
  kernels::linear::Linear out;
  Config config;

  // Run by every member with the same buffers and features (whole rows of mel_bins; a
  // partial last row is ignored). Leaves `total` rows in buffers.output; returns the frames.
  Frames forward(const team::Ctx& ctx, Buffers& buffers, std::span<const float> features) const;
};

}  // namespace vorn::blocks::conformer::subsampling

namespace vorn::bundle::load {

template <>
struct Load<blocks::conformer::subsampling::Kernel> {
  static Result<blocks::conformer::subsampling::Kernel> load(
      store::Store& s, const std::string& name, const blocks::conformer::subsampling::Config& c);
};

template <>
struct Load<blocks::conformer::subsampling::Subsampling> {
  static Result<blocks::conformer::subsampling::Subsampling> load(
      store::Store& s, const std::string& prefix, const blocks::conformer::subsampling::Config& c);
};

}  // namespace vorn::bundle::load

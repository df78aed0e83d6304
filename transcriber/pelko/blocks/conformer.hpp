#pragma once
// The conformer encoder: a stack of layers over a residual stream of `width` values per
// frame, each layer x += FF1(LN x); x += attention(LN x); x += convolution(LN x);
// x += FF2(LN x); x = LN x. Every member of a team runs the whole pass, takes its share of
// each step (frames, column tiles, attention units, channel tiles) and meets the others at
// the team barrier between steps.

#include <cstdint>
#include <string>
#include <vector>

#include "transcriber/pelko/blocks/norm.hpp"
#include "transcriber/pelko/bundle/load.hpp"
#include "transcriber/pelko/kernels/linear.hpp"
#include "transcriber/pelko/kernels/matmul.hpp"
#include "transcriber/pelko/kernels/tensor.hpp"
#include "transcriber/pelko/team/shared.hpp"
#include "transcriber/pelko/team/team.hpp"

namespace vorn::blocks::conformer {

struct Config {
  std::uint64_t width = 1024;
  std::uint64_t layers = 24;
  std::uint64_t heads = 8;
  std::uint64_t feed_forward = 4096;
  std::uint64_t kernel = 9;
  float epsilon = 1e-5f;
};

struct Buffers;

struct FeedForward {
  norm::LayerNorm norm;
  kernels::linear::Linear up;
  kernels::linear::Linear down;

  void forward(const team::Ctx& ctx, Buffers& b, std::uint64_t t, float epsilon) const;
};

struct Attention {
  norm::LayerNorm norm;
  kernels::linear::Linear qkv;
  kernels::linear::Linear position;
  kernels::tensor::Vector bias_u;
  kernels::tensor::Vector bias_v;
  kernels::linear::Linear out;

  // One member's units of the attention core: reads qkv and positions, writes its units'
  // parts of context.
  void forward(const team::Ctx& ctx, Buffers& b, std::uint64_t t, std::uint64_t heads) const;
};

struct Convolution {
  norm::LayerNorm norm;
  kernels::linear::Linear pointwise1;
  kernels::tensor::Vector depthwise;  // tap k of channel c at k * width + c
  kernels::tensor::Vector depthwise_bias;
  kernels::linear::Linear pointwise2;

  // One member's channel tile: the gated unit, the depthwise convolution and SiLU, from
  // hidden into context.
  void forward(const team::Ctx& ctx, Buffers& b, std::uint64_t t, std::uint64_t kernel) const;
};

struct Layer {
  FeedForward ff1;
  Attention attention;
  Convolution conv;
  FeedForward ff2;
  norm::LayerNorm norm;
};

struct Scratch {
  kernels::matmul::QuantizedRows rows;
  std::vector<float> normalized;
  std::vector<float> queries;
  std::vector<float> scores;
  std::vector<float> gated;
  std::vector<float> sums;
};

struct Buffers {
  std::vector<float> encodings;  // row j: relative position frames - 1 - j
  team::PerMember<kernels::matmul::QuantizedRows> encoding_rows;
  team::PerMember<Scratch> scratch;
  team::SharedBuf x;
  team::SharedBuf normed;
  team::SharedBuf qkv;
  team::SharedBuf positions;
  team::SharedBuf hidden;
  team::SharedBuf context;
  std::uint64_t frames;

  Buffers(const Config& c, std::uint64_t frames, std::uint64_t members);
};

struct Encoder {
  std::vector<Layer> layers;
  Config config;

  // Run by every member after the input rows are in buffers.x and a barrier; the output
  // replaces them. Ends with a barrier on every member.
  void forward(const team::Ctx& ctx, Buffers& b, std::uint64_t t) const;
};

// The member's frames of x normalised into dest (which may be x itself).
void norm_rows(const team::Ctx& ctx, Buffers& b, std::uint64_t t, const norm::LayerNorm& n,
               float epsilon, const team::SharedBuf& dest);

}  // namespace vorn::blocks::conformer

namespace vorn::bundle::load {

template <>
struct Load<blocks::conformer::Encoder> {
  static Result<blocks::conformer::Encoder> load(store::Store& s, const std::string& prefix,
                                                 const blocks::conformer::Config& c);
};

}  // namespace vorn::bundle::load

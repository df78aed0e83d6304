#pragma once
// The pelko recogniser as its callers see it: an engine over a shared model that turns one
// segment of 16 kHz mono samples at a time into decoder steps, text and timed words. An
// engine owns its buffers and its worker team; one recognition at a time per engine.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transcriber/pelko/blocks/conformer.hpp"
#include "transcriber/pelko/blocks/subsampling.hpp"
#include "transcriber/pelko/kernels/matmul.hpp"
#include "transcriber/pelko/parakeet/model.hpp"
#include "transcriber/pelko/parakeet/vocabulary.hpp"
#include "transcriber/pelko/team/pool.hpp"
#include "transcriber/pelko/team/shared.hpp"
#include "transcriber/pelko/team/team.hpp"

namespace vorn::parakeet::session {

inline constexpr std::uint64_t kSampleRate = 16000;
inline constexpr std::uint64_t kSegmentLimit = 480000;
inline constexpr std::uint64_t kMostFeatureFrames = 3000;
inline constexpr std::uint64_t kSubsamplerFrames = 12000;
inline constexpr std::uint64_t kChunk = 8;

struct Recognition {
  std::vector<decoder::Step> steps;  // blank steps included
  std::string text;
  std::vector<vocabulary::Timed> words;
};

// One member's record.
struct Scratch {
  std::vector<float> input;
  std::vector<float> gates;
  kernels::matmul::QuantizedRows prepared;
  std::vector<decoder::Step> steps;
};

// What a stage may show of its intermediate values (pelko_run --dump); all empty by default.
struct Dumps {
  std::function<void(const char* name, std::span<const float> values)> sink;
};

class Engine {
 public:
  // The engine's team is every thread of `pool`.
  Engine(std::shared_ptr<const model::Model> model, team::Pool& pool);

  bundle::Result<Recognition> recognize(std::span<const float> samples);

  // The stages on their own, for tests and tools: features from samples, the encoder stage
  // from features (returns the encoder frames), the decoder over them.
  bundle::Result<std::uint64_t> encode(std::span<const float> features);
  std::vector<decoder::Step> decode(std::uint64_t frames);

  const model::Model& model() const { return *model_; }
  const std::vector<float>& features() const { return features_; }
  const team::SharedBuf& encoder_projection() const { return encoder_projection_; }
  const blocks::conformer::Buffers& encoder_buffers() const { return encoder_buffers_; }
  const blocks::conformer::subsampling::Buffers& subsampling_buffers() const {
    return subsampling_buffers_;
  }
  // Shown the features, subsampled rows, relative-position encodings, encoder output and
  // joint encoder rows of every segment on the caller's thread, and every step's logits on
  // member 0's.
  void set_dumps(Dumps d) { dumps_ = std::move(d); }
  // Called by every member in the encoder stage once the subsampling is done, before the
  // members meet again: a test's way to make one member fail while the others wait.
  void set_member_probe(std::function<void(std::uint64_t rank)> probe) {
    member_probe_ = std::move(probe);
  }

 private:
  void predict(const team::Ctx& ctx, Scratch& sc, std::uint64_t token);
  void member(const team::Ctx& ctx, std::uint64_t frames);

  std::shared_ptr<const model::Model> model_;
  std::vector<float> features_;
  blocks::conformer::subsampling::Buffers subsampling_buffers_;
  blocks::conformer::Buffers encoder_buffers_;
  team::PerMember<Scratch> scratch_;
  team::SharedBuf encoder_projection_;
  team::SharedBuf hidden_;
  team::SharedBuf cell_;
  team::SharedBuf prediction_;
  std::array<team::SharedBuf, 2> logits_;
  team::Team team_;
  Dumps dumps_;
  std::function<void(std::uint64_t rank)> member_probe_;
};

// "30.0000625": the shortest decimal that reads back as the same double.
std::string shortest(double v);

}  // namespace vorn::parakeet::session

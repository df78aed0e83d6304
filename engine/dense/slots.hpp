#pragma once
// The dense model's decoding slots: one slot over the executor, every pass synchronous, with
// repetition, presence and frequency penalties.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/step/slot_backend.hpp"
#include "engine/worker/progress.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/runtime/sampling.hpp"

namespace vorn::engine::dense {

class Slots : public SlotBackend {
 public:
  // The executor and the progress must outlive the slots.
  Slots(runtime::Executor& executor, Progress& progress, std::int64_t capacity, std::int32_t chunk);

  std::int32_t slots() const override { return 1; }
  std::int32_t max_rows() const override { return chunk_; }
  std::int32_t chunk() const override { return chunk_; }
  bool graphs() const override { return false; }
  SlotFeatures features() const override;
  bool mtp() const override { return false; }
  bool healthy() const override { return true; }
  std::int64_t length(std::int32_t) const override { return length_; }
  bool decoding(std::int32_t) const override { return active_ && !finished_; }
  std::int32_t drafts_for(std::int32_t, bool, bool) const override { return 0; }
  nlohmann::json kv_pages() const override { return {{"paged", false}}; }
  std::int32_t step_pages(std::int32_t, std::int32_t) const override { return 0; }
  std::int32_t write_pages(std::int32_t, std::int64_t) const override { return 0; }
  void reset(std::int32_t slot) override;
  void begin(std::int32_t slot, const runtime::Decode& decode) override;
  nlohmann::json finish(std::int32_t slot) override;
  nlohmann::json stats(std::int32_t slot) const override;
  StepOutput step(const std::vector<StepInput>& inputs, std::int32_t drafts,
                  std::int32_t second) override;
  void set_penalties(std::int32_t slot, std::span<const float> values,
                     const std::vector<std::int64_t>& context_ids) override;

  // Runs the ids through the executor; the logits of the last one.
  std::vector<float> logits(std::span<const std::int64_t> ids);
  // Tokens the repetition penalty never touches (the model's special tokens).
  void exempt(const std::vector<std::int64_t>& ids);
  void penalize(std::vector<float>& logits) const;

 private:
  void restart();
  // The executor's logits of the last id, read where they lie (valid until its next pass).
  std::span<const float> run(std::span<const std::int64_t> ids);
  bool penalized() const;
  // The row itself without penalties, else a penalized copy kept for the next step.
  std::span<const float> penalized(std::span<const float> row);

  runtime::Executor& executor_;
  Progress& progress_;
  std::int64_t capacity_;
  std::int32_t chunk_;
  bool active_ = false;
  std::int32_t limit_ = 1;
  std::vector<std::int64_t> stops_;
  runtime::Sampling sampling_;
  std::int64_t last_ = 0;
  std::int32_t generated_ = 0;
  bool finished_ = false;
  float presence_ = 0.0F, frequency_ = 0.0F, repetition_ = 1.0F;
  std::vector<std::int64_t> context_ids_;
  std::vector<std::int64_t> history_;
  std::vector<std::uint8_t> exempt_ids_;
  std::int64_t length_ = 0;
  std::vector<std::int32_t> narrow_;
  std::vector<float> penalized_row_;
  // Marks of the ids a penalty touches, all zero between steps.
  mutable std::vector<std::int32_t> counts_;
  mutable std::vector<std::uint8_t> seen_;
  mutable std::vector<std::int64_t> touched_;
};

}  // namespace vorn::engine::dense

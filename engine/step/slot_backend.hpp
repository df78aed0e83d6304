#pragma once
// How the scheduler drives a model's decoding slots: prompt slices, decode steps, features.
// Operations a backend lacks keep the refusing or neutral bodies given here.
//
// Paged memory and launched passes: a backend may compute a launched pass at `launch` or
// only at `collect`, but it takes the pages the pass will write at `launch`. From then on
// `kv_pages` reports them as held by the pass's slots (not free), and `step_pages` and
// `write_pages` count only pages beyond them. The scheduler checks for room when it launches
// and counts on those pages being there when the pass runs; a backend that took them only
// when computing could run out between the two.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/step/step.hpp"

namespace vorn::engine {

struct SlotFeatures {
  bool logprobs = false;
  bool penalties = false;
  bool logit_bias = false;
  bool prompt_logprobs = false;
  std::int32_t top_k = 0;  // the top-k given to requests that set none
  bool structured_output = false;
};

class SlotBackend {
 public:
  virtual ~SlotBackend() = default;

  virtual std::int32_t slots() const = 0;
  virtual std::int32_t max_rows() const = 0;
  virtual std::int32_t chunk() const = 0;
  virtual std::int32_t flights() const { return 0; }
  virtual bool graphs() const = 0;
  virtual std::int32_t marks() const { return 0; }
  virtual void mark(std::int32_t, std::vector<std::uint64_t>) {
    throw std::invalid_argument("backend does not support marked snapshots");
  }
  virtual SlotFeatures features() const = 0;
  virtual bool mtp() const = 0;
  virtual bool adaptive() const { return false; }
  virtual bool overlap() const { return false; }
  virtual bool prefill_async(const StepInput&) { return false; }
  virtual bool busy(std::int32_t) { return false; }
  virtual std::int64_t prompt_token(std::int32_t) const {
    throw std::logic_error("backend has no asynchronous prompt");
  }
  virtual bool healthy() const = 0;
  virtual std::int64_t length(std::int32_t slot) const = 0;
  virtual bool decoding(std::int32_t slot) const = 0;
  virtual std::int32_t drafts_for(std::int32_t count, bool a, bool b) const = 0;
  virtual bool block_drafting(const std::vector<std::int32_t>&) const { return false; }
  virtual nlohmann::json kv_pages() const = 0;
  virtual std::int32_t step_pages(std::int32_t, std::int32_t) const = 0;
  virtual std::int32_t write_pages(std::int32_t, std::int64_t) const = 0;
  virtual void reset(std::int32_t slot) = 0;
  virtual void begin(std::int32_t slot, const runtime::Decode& decode) = 0;
  virtual nlohmann::json finish(std::int32_t slot) = 0;
  virtual nlohmann::json stats(std::int32_t slot) const = 0;
  virtual nlohmann::json cache_transfers() const { return nullptr; }
  virtual StepOutput step(const std::vector<StepInput>& inputs, std::int32_t drafts,
                          std::int32_t second) = 0;
  virtual void launch(const std::vector<StepInput>&, std::int32_t, std::int32_t) {
    throw std::runtime_error("backend does not support launched passes");
  }
  virtual StepOutput collect() {
    throw std::runtime_error("backend does not support launched passes");
  }
  virtual void set_mask(std::int32_t, std::span<const std::uint32_t>) {
    throw std::invalid_argument("structured output is not supported by this engine");
  }
  virtual void set_cut(std::int32_t, std::int64_t) {
    throw std::invalid_argument("structured output is not supported by this engine");
  }
  virtual void want_logprobs(std::int32_t, bool) {
    throw std::invalid_argument("logprobs are not supported by this engine");
  }
  virtual void set_penalties(std::int32_t slot, std::span<const float> values,
                             const std::vector<std::int64_t>& context_ids) = 0;
  virtual void set_bias(std::int32_t, std::vector<std::int64_t>, std::vector<float>, std::int32_t,
                        std::vector<std::int64_t>) {
    throw std::invalid_argument("logit_bias and min_tokens are not supported by this engine");
  }
};

}  // namespace vorn::engine

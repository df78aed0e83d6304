#pragma once
// The records that cross the slot interface between the scheduler and a model backend: one
// input of a step, the step's result, and the decode settings of a request. Plain values: they
// own their vectors and refer to nothing else.

#include <cstdint>
#include <vector>

#include "engine/runtime/sampling.hpp"

namespace vorn::runtime {

// Per-request decode settings handed to a slot's `begin`.
struct Decode {
  std::int64_t token = 0;   // drawn after the prompt; decoding feeds it first
  std::int64_t length = 0;  // the slot's next position (positions it already holds)
  std::int32_t limit = 0;   // most tokens the request may generate, that first one included
  std::vector<std::int64_t> stop_ids;
  std::vector<std::int64_t> context;  // the ids decoding continues, for drafting backends
  Sampling sampling;
  float draft_threshold = 0.0F;
  std::int32_t drafter = 0;
};

}  // namespace vorn::runtime

namespace vorn::engine {

// One input of a slot step.
struct StepInput {
  std::int32_t slot = 0;
  std::vector<std::int64_t> tokens;          // the prompt slice; empty for a decode step
  std::vector<std::int64_t> positions;       // one block of tokens.size() per position axis
  runtime::Sampling sampling;                // used when a token is drawn after the slice
  std::vector<std::int64_t> prompt_targets;  // wanted id per token, -1 none; empty when none
  bool sample = false;                       // draw a token after the slice
  bool prefill_waiting = false;              // decode-step hint: another request is prefilling
};

// One produced token's log-probability with its best alternatives.
struct TokenProbability {
  float logprob = 0.0F;
  std::vector<std::int64_t> ids;
  std::vector<float> logprobs;
  std::int32_t rank = 0;  // 0 when unknown
};

// The result of a slot step, one entry per input in each list.
struct StepOutput {
  std::vector<std::int64_t> tokens;                // token drawn after a prompt slice
  std::vector<std::vector<std::int64_t>> emitted;  // tokens a decode step produced
  std::vector<std::uint8_t> done;                  // 1 when the request finished in this step
  std::vector<std::vector<TokenProbability>> logprobs;         // empty when not asked
  std::vector<std::vector<TokenProbability>> prompt_logprobs;  // empty when not asked
};

}  // namespace vorn::engine

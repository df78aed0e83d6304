#pragma once
// The records that cross the slot interface between the scheduler and a model backend: one
// input of a step, the step's result, and the decode settings of a request.

#include <cstdint>
#include <vector>

#include "runtime/sampling.hpp"

namespace vorn::runtime {

// Per-request decode settings handed to a slot's `begin`.
struct Decode {
  std::int64_t token = 0;     // drawn after the prompt; decoding feeds it first
  std::int64_t position = 0;  // the position that token takes (the slot's length)
  std::int32_t limit = 0;     // most tokens the request may generate, that first one included
  std::vector<std::int64_t> stops;
  Sampling sampling;
};

}  // namespace vorn::runtime

namespace vorn::engine {

// One input of a slot step.
struct StepInput {
  std::int32_t slot = 0;
  std::vector<std::int64_t> ids;              // the prompt slice; empty for a decode step
  std::vector<std::int64_t> positions;        // one block of ids.size() per position axis
  runtime::Sampling sampling;                 // used when a token is drawn after the slice
  std::vector<std::int32_t> prompt_logprobs;  // asked-for prompt logprobs; empty when none
  bool sample = false;                        // draw a token after the slice
};

// The result of a slot step, one entry per input in each list.
struct StepOutput {
  std::vector<std::int64_t> tokens;              // token drawn after a prompt slice, else 0
  std::vector<std::vector<std::int64_t>> lists;  // a decode step appends its token here
  std::vector<std::uint8_t> done;                // 1 when the request finished in this step
  std::vector<std::vector<float>> logprobs;      // token probabilities; empty when not asked
};

}  // namespace vorn::engine

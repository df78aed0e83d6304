#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/runtime/nucleus.hpp"
#include "engine/runtime/sampling.hpp"

namespace vorn::engine::dense {

// Draws the next token from one row of logits: greedy at temperature 0, else from the at most 64
// best logits after top-k, min-p and top-p, with the random word of Philox-4x32-10 at `counter`
// under the key `sampling.seed`. Every decision after the fixed-point conversion of the scaled
// logits is integer arithmetic, so the same logits, settings and counter give the same token on
// every machine. Throws std::invalid_argument on an empty row.
// The candidates a draw chooses from, best first, after top-k and min-p, with their cumulative
// fixed-point weights. An empty `cdf` means the draw has no choice: `indices` then holds the one
// token it returns (greedy, or a row whose best logit cannot be weighed).
struct Weighed {
  std::vector<std::int32_t> indices;
  std::vector<sampling::U128> cdf;
};
Weighed weigh(std::span<const float> logits, const runtime::Sampling& sampling);

std::int32_t sample(std::span<const float> logits, const runtime::Sampling& sampling,
                    std::int64_t counter);

}  // namespace vorn::engine::dense

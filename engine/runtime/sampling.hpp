#pragma once

#include <cstdint>

namespace vorn::runtime {

// How the next token is drawn. The field names are also the keys of a token request's
// "sampling" object.
struct Sampling {
  float temperature = 0.0f;  // 0 draws greedily
  float top_p = 1.0f;        // nucleus mass, in (0, 1]
  std::int32_t top_k = 0;    // candidates kept, 1..64 when sampling
  std::uint64_t seed = 0;    // generator key
  std::int32_t offset = 0;   // base of the generator counter, at least 0
  float min_p = 0.0f;        // in [0, 1]; 0 turns the filter off
};

// Throws std::invalid_argument when the settings cannot be sampled with.
void check_sampling(const Sampling& sampling);

}  // namespace vorn::runtime

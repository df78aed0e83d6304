#include "engine/runtime/sampling.hpp"

#include <cmath>
#include <stdexcept>

namespace vorn::runtime {

void check_sampling(const Sampling& s) {
  const bool valid = std::isfinite(s.temperature) && s.temperature >= 0.0f &&
                     std::isfinite(s.top_p) && s.top_p > 0.0f && s.top_p <= 1.0f && s.top_k >= 0 &&
                     s.offset >= 0 && s.min_p >= 0.0f && s.min_p <= 1.0f;
  if (!valid) throw std::invalid_argument("Executor: invalid sampling settings");
  if (s.temperature > 0.0f && (s.top_k < 1 || s.top_k > 64)) {
    throw std::invalid_argument("Executor: sampling takes top_k 1..64");
  }
}

}  // namespace vorn::runtime

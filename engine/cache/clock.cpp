#include "engine/cache/clock.hpp"

#include <chrono>

namespace vorn::engine {

double cache_time() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) /
         1e9;
}

}  // namespace vorn::engine

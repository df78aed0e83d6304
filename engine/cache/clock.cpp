#include "engine/cache/clock.hpp"

#include <chrono>

#include "engine/worker/memory.hpp"

namespace vorn::engine {

double cache_time() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) /
         1e9;
}

std::optional<std::uint64_t> cache_available_memory() {
  const auto memory = worker_memory();
  if (!memory) return std::nullopt;
  return memory->available;
}

}  // namespace vorn::engine

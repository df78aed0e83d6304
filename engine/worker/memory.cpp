#include "engine/worker/memory.hpp"

#include "engine/worker/platform/meminfo.hpp"

namespace vorn::engine {

std::optional<WorkerMemory> worker_memory() {
  const auto figures = platform::meminfo("/proc/meminfo");
  if (!figures) return std::nullopt;
  return WorkerMemory{figures->total, figures->available};
}

}  // namespace vorn::engine

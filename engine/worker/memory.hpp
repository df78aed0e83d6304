#pragma once
// Host memory figures, for the prefix cache's allocation ahead.

#include <cstdint>
#include <optional>

namespace vorn::engine {

struct WorkerMemory {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes the host can give without swapping
};

// Nothing when the host cannot say.
std::optional<WorkerMemory> worker_memory();

}  // namespace vorn::engine

#include "engine/runtime/platform/cores.hpp"

#include <thread>

namespace vorn::runtime {

std::int32_t crew_size(std::int32_t threads, const std::filesystem::path& root) {
  if (threads > 0) return threads;
  if (auto cores = performance_cores(root); cores && *cores > 0) return *cores;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 1 ? static_cast<std::int32_t>(hardware) : 1;
}

}  // namespace vorn::runtime

#include "engine/runtime/platform/cores.hpp"

#include <algorithm>

#include "engine/runtime/crew.hpp"

namespace vorn::runtime {

std::int32_t crew_size(std::int32_t threads) {
  return crew_size(threads, platform::process_cpus(), "/");
}

std::int32_t crew_size(std::int32_t threads, std::span<const std::int32_t> allowed,
                       const std::filesystem::path& root) {
  if (threads > 0) return threads;
  // A crew takes at most Crew::kMostRanks ranks, however many CPUs the machine shows.
  return std::min(platform::default_team_size(allowed, root), Crew::kMostRanks);
}

}  // namespace vorn::runtime

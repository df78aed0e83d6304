#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/platform/cores.hpp"

namespace vorn::runtime {

// The performance-core counter and the CPU-list reader live in common/platform.
using platform::parse_cpu_list;
using platform::performance_cores;

// Threads of a CPU backend's crew: `threads` when above 0; otherwise the CPUs this process may
// use, counted as platform::default_team_size counts them (performance cores within the affinity
// mask, at most the cgroup's CPU quota), and at most Crew::kMostRanks.
std::int32_t crew_size(std::int32_t threads);
// The same rule for a process allowed `allowed` CPUs on a machine whose sysfs and cgroup files
// lie under `root`.
std::int32_t crew_size(std::int32_t threads, std::span<const std::int32_t> allowed,
                       const std::filesystem::path& root);

}  // namespace vorn::runtime

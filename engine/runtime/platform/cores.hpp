#pragma once

#include <cstdint>
#include <filesystem>

#include "common/platform/cores.hpp"

namespace vorn::runtime {

// The performance-core counter and the CPU-list reader live in common/platform.
using platform::parse_cpu_list;
using platform::performance_cores;

// Threads of a CPU backend's crew: `threads` when above 0; otherwise the performance-core count
// when known and above 0; otherwise std::thread::hardware_concurrency() when above 1, else 1.
std::int32_t crew_size(std::int32_t threads, const std::filesystem::path& root = "/");

}  // namespace vorn::runtime

#pragma once
// How many performance cores the machine has: the one counter behind every program's
// default thread count. Read from the CPU topology in sysfs; nothing here throws.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

namespace vorn::platform {

// The number of performance cores, as the host reports it: physical cores, that is distinct
// (package, core) pairs of the online CPUs. On hybrid processors only the fast kind counts
// (Intel's "cpu_core" list; on Arm the CPUs of the highest cpu_capacity). Read from the CPU
// topology in sysfs under `root` (tests pass a fixture tree); empty when it cannot be read.
std::optional<std::int32_t> performance_cores(const std::filesystem::path& root = "/");

// Parses a kernel CPU list such as "0-3,8,10-11"; empty on malformed text.
std::optional<std::set<std::int32_t>> parse_cpu_list(std::string_view text);

}  // namespace vorn::platform

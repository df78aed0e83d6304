#pragma once
// How many performance cores the machine has, and how many of them this process may use:
// the counters behind every program's default thread count. Read from the CPU topology in
// sysfs, the affinity mask and the cgroup's CPU quota; nothing here throws.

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

// The CPUs this process may use: those of its affinity mask, fewer when the CPU quota of
// its cgroup or of a parent (cgroup v2 `cpu.max`) grants less time than that, rounded up.
// At least 1.
std::int32_t usable_cores();

// The quota part alone: the smallest `cpu.max` on the way from the process's cgroup (from
// `proc/self/cgroup` under `root`) up to the mount (`sys/fs/cgroup` under `root`), in whole
// CPUs rounded up; empty when there is no limit or it cannot be read.
std::optional<std::int32_t> cgroup_cpu_limit(const std::filesystem::path& root = "/");

// One `cpu.max` text ("QUOTA PERIOD", or "max PERIOD" for no limit) in whole CPUs, rounded
// up; empty for no limit or malformed text.
std::optional<std::int32_t> cpus_of_cpu_max(std::string_view text);

// Parses a kernel CPU list such as "0-3,8,10-11"; empty on malformed text.
std::optional<std::set<std::int32_t>> parse_cpu_list(std::string_view text);

}  // namespace vorn::platform

#pragma once
// Host memory as Linux reports it in /proc/meminfo.

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::engine::platform {

struct Meminfo {
  std::uint64_t total = 0;      // MemTotal, bytes
  std::uint64_t available = 0;  // MemAvailable, bytes
};

// Both figures from a meminfo file, or nothing when it cannot be read or lacks one of them.
std::optional<Meminfo> meminfo(const std::string& path);

}  // namespace vorn::engine::platform

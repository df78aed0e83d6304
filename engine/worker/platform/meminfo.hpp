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

// Whether memory advised for transparent huge pages gets them: the mode the kernel's setting file
// (/sys/kernel/mm/transparent_hugepage/enabled, e.g. "always [madvise] never") has selected is
// "always" or "madvise". False when the file cannot be read or selects "never".
bool huge_pages_on_advice(const std::string& path = "/sys/kernel/mm/transparent_hugepage/enabled");

}  // namespace vorn::engine::platform

#include "transcriber/asr/platform/cores.hpp"

#include <fstream>
#include <set>
#include <string>
#include <utility>

#include <sched.h>

namespace vorn::asr::platform {
namespace {

bool read_int(const std::string& path, int& value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> value);
}

}  // namespace

int performance_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  std::set<std::pair<int, int>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    int package = 0, core = 0;
    if (!read_int(base + "physical_package_id", package) || !read_int(base + "core_id", core)) {
      return 0;
    }
    cores.emplace(package, core);
  }
  return static_cast<int>(cores.size());
}

}  // namespace vorn::asr::platform

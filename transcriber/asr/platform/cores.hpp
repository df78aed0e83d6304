#pragma once
// How many threads the recogniser runs by default.

namespace vorn::asr::platform {

// The performance cores among the CPUs this process may use (its affinity mask), at most its
// cgroup's CPU quota; common/platform's default team size. At least 1.
int default_threads();

}  // namespace vorn::asr::platform

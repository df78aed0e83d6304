#pragma once
// How many performance cores the machine has, for the recogniser's default thread count.

namespace vorn::asr::platform {

// The number of physical performance cores, or 0 when the system does not say. On Linux
// every core counts as a performance core: the distinct (package, core) pairs of the
// online CPUs in sysfs.
int performance_cores();

}  // namespace vorn::asr::platform

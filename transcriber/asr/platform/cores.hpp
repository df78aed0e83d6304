#pragma once
// How many performance cores the machine has, for the recogniser's default thread count.

namespace vorn::asr::platform {

// The number of physical performance cores (common/platform's counter), or 0 when the
// system does not say.
int performance_cores();

}  // namespace vorn::asr::platform

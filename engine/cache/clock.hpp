// The prefix cache's clock and memory probe, which the worker hands to the scheduler.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn::engine {

// Seconds of the monotonic clock.
double cache_time();

// Bytes of host memory available now (the worker's memory figure), or nothing when the host
// cannot say.
std::optional<std::uint64_t> cache_available_memory();

}  // namespace vorn::engine

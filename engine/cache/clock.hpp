// The prefix cache's clock, which the worker hands to the scheduler.
#pragma once

namespace vorn::engine {

// Seconds of the monotonic clock.
double cache_time();

}  // namespace vorn::engine

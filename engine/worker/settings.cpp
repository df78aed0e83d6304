#include "engine/worker/settings.hpp"

#include "engine/cache/clock.hpp"
#include "engine/scheduler/phases.hpp"

namespace vorn::engine::worker {

SchedulerConfig scheduler_settings(std::int32_t capacity, std::int32_t max_output,
                                   std::int32_t chunk) {
  SchedulerConfig config;
  config.capacity = capacity;
  config.max_output = max_output;
  config.slice = chunk;
  config.clock = cache_time;
  config.wall_clock = wall_time_ms;
  config.available_memory = cache_available_memory;
  return config;
}

}  // namespace vorn::engine::worker

// The scheduler settings of the worker: everything fixed but the three sizes that come from
// the model's options. No prefix cache, no drafts, no routing. (The wait of an idle tick for
// prompts still being prepared is the session's own.)
#pragma once

#include <cstdint>

#include "engine/scheduler/config.hpp"

namespace vorn::engine::worker {

SchedulerConfig scheduler_settings(std::int32_t capacity, std::int32_t max_output,
                                   std::int32_t chunk);

}  // namespace vorn::engine::worker

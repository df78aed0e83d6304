// The `worker` command: assembles the worker (signal flags, progress record, placement, line
// transport, dense model with its slots and cache, text library, executor slots, scheduler
// settings and model callbacks, session), reports "loaded" on standard error and runs the
// loop with "ready" as its first output.
//
// Failures: everything before the loop throws out (main reports it with status 2); a fatal
// failure afterwards ends the process with status 70.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/dense/slots.hpp"
#include "engine/json/json.hpp"
#include "engine/scheduler/config.hpp"
#include "engine/textio/text.hpp"
#include "engine/worker/progress.hpp"
#include "engine/worker/prompt.hpp"

namespace vorn::engine {

// Builds the model's slot backend; the test-only faults program passes one that fails on cue.
using SlotFactory = std::function<std::unique_ptr<dense::Slots>(
    runtime::Executor&, Progress&, std::int64_t capacity, std::int32_t chunk)>;

int worker_stdio();
int worker_stdio(const SlotFactory& make_slots);

}  // namespace vorn::engine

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

namespace vorn::engine {

// Builds the model's slot backend; the test-only faults program passes one that fails on cue.
using SlotFactory = std::function<std::unique_ptr<dense::Slots>(
    runtime::Executor&, Progress&, std::int64_t capacity, std::int32_t chunk)>;

int worker_stdio();
int worker_stdio(const SlotFactory& make_slots);

namespace worker {

// What prompt preparation knows of the model's vocabulary.
struct PromptFacts {
  std::int64_t vocab_size = 0;
  std::optional<std::int64_t> turn_opener;  // "<|im_start|>"
  std::optional<std::int64_t> think;        // "<think>"
  std::optional<std::int64_t> think_end;    // "</think>"
  bool reasoning() const { return think && think_end; }
};

PromptFacts prompt_facts(const Text& text, const Json& metadata);

// The metadata's stop ids, then "<|im_end|>" and "<|endoftext|>" when the vocabulary has
// them and they are not listed yet.
std::vector<std::int64_t> stop_ids(const Text& text, const Json& metadata);

// The prompt of a request: its "promptIds", or its messages rendered through the chat
// template. Throws std::invalid_argument for refused prompts.
PreparedPrompt prepare_prompt(const Text& text, const PromptFacts& facts, Json request);

}  // namespace worker
}  // namespace vorn::engine

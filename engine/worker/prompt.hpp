// What the worker makes of a request's prompt with the text library: the vocabulary facts it
// needs, the stop ids, and the prompt ids of a request (given ids checked against the
// vocabulary, or messages rendered through the chat template). No model is involved, so both
// preparation threads and the main thread share one `Text`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/scheduler/config.hpp"
#include "engine/textio/text.hpp"

namespace vorn::engine {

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
// template, with its positions, the last turn opener and whether it ends inside an open
// reasoning block. Throws std::invalid_argument for refused prompts.
PreparedPrompt prepare_prompt(const Text& text, const PromptFacts& facts, const Json& request);

}  // namespace worker
}  // namespace vorn::engine

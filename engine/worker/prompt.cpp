#include "engine/worker/prompt.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/api/requests/text_messages.hpp"
#include "engine/entry/exact_integer.hpp"

namespace vorn::engine::worker {

PromptFacts prompt_facts(const Text& text, const Json& metadata) {
  PromptFacts facts;
  facts.vocab_size = metadata.at("vocab_size").get<std::int64_t>();
  facts.turn_opener = text.token_id("<|im_start|>");
  facts.think = text.token_id("<think>");
  facts.think_end = text.token_id("</think>");
  return facts;
}

std::vector<std::int64_t> stop_ids(const Text& text, const Json& metadata) {
  auto ids = metadata.at("stop_ids").get<std::vector<std::int64_t>>();
  for (const char* token : {"<|im_end|>", "<|endoftext|>"}) {
    const auto id = text.token_id(token);
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

PreparedPrompt prepare_prompt(const Text& text, const PromptFacts& facts, const Json& request) {
  PreparedPrompt prompt;
  const auto given = request.find("promptIds");
  if (given != request.end() && !given->is_null()) {
    if (!given->is_array() || given->empty()) {
      throw std::invalid_argument("prompt ids must be a non-empty list of the tokenizer's ids");
    }
    prompt.ids.reserve(given->size());
    for (const auto& item : *given) {
      const auto id = exact_integer<std::int64_t>(item);
      if (id < 0 || id >= facts.vocab_size) throw std::invalid_argument("prompt id outside vocabulary");
      prompt.ids.push_back(id);
    }
  } else {
    const auto tools = request.find("tools");
    if (tools != request.end() && truthy(*tools)) {
      throw std::invalid_argument("this model does not take tools");
    }
    // The template works on a copy of the chat request.
    Json chat = request;
    const auto messages = chat.find("messages");
    chat["messages"] = hybrid::text_messages(messages != chat.end() ? *messages : Json());
    chat.erase("effort");
    if (!facts.reasoning()) chat.erase("thinking");
    prompt.ids = text.prepare(chat).at("ids").get<std::vector<std::int64_t>>();
  }
  prompt.positions.resize(prompt.ids.size());
  for (std::size_t i = 0; i < prompt.ids.size(); ++i) {
    prompt.positions[i] = static_cast<std::int64_t>(i);
  }
  if (facts.turn_opener) {
    for (std::size_t i = prompt.ids.size(); i-- > 0;) {
      if (prompt.ids[i] == *facts.turn_opener) {
        prompt.turn_at = i;
        break;
      }
    }
  }
  if (facts.reasoning()) {
    // The last reasoning marker decides: an opener not closed after it leaves the block open.
    for (std::size_t i = prompt.ids.size(); i-- > 0;) {
      if (prompt.ids[i] == *facts.think_end) break;
      if (prompt.ids[i] == *facts.think) {
        prompt.open_reasoning = true;
        break;
      }
    }
  }
  prompt.wants_turn = true;
  return prompt;
}

}  // namespace vorn::engine::worker

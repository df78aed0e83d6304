// The request plan: what a chat or text-completion body becomes before anything reaches the
// worker. It holds one worker request (the body of a "generate" envelope) per choice, plus
// the few facts the reply side needs that no worker request carries. A plan is built whole
// by the plan builders (a failed build leaves nothing to send), then moved into the
// request's generation state; afterwards only `owner` changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

struct Plan {
  // Position of a Responses request's API key among the server's keys; 0 otherwise.
  std::uint64_t owner = 0;
  // True for a text-completion plan, false for a chat plan.
  bool completion = false;
  // A stop string that ends the output stays in the text.
  bool include_stop_str_in_output = false;
  // "parallel_tool_calls" was false: keep at most one parsed tool call per choice.
  bool no_parallel_tool_calls = false;
  // The worker requests, one per choice, in choice order.
  std::vector<Json> requests;
  // The request's stop strings; they never go to the worker.
  std::vector<std::string> stop;
  // The tools the model was given; an empty array when none (or tool choice "none").
  Json tools = Json::array();
  // Per choice: the echoed prompt text the answer starts with, or null.
  std::vector<Json> echoes;
  // Per choice: which prompt of the request the choice answers (0 in a chat plan).
  std::vector<std::uint64_t> prompt_index;
  // Per choice: the answer is the echoed prompt alone; no worker request is sent.
  std::vector<bool> echo_only;
  // Per choice: the worker makes one token only so the prompt's log-probabilities come
  // back; that token is not part of the answer.
  std::vector<bool> prompt_logprobs_only;
  // Text completions: token count of each prompt, by prompt index.
  std::map<std::uint64_t, std::uint64_t> prompt_tokens;
};

}  // namespace vorn::engine::api

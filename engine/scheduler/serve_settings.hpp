// A request's serving settings: the worker's defaults, the request's own options laid over
// them (`request_overrides`), and the typed record the executor slots apply to a slot
// (`serve_settings`). Every check throws std::invalid_argument with its own text, or the
// exact-integer reader's or the JSON library's error; nothing is returned half-built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/runtime/sampling.hpp"

namespace vorn::engine {

struct Penalties {
  float presence = 0.0F;
  float frequency = 0.0F;
  float repetition = 1.0F;
};

struct ServeSettings {
  runtime::Sampling sampling;  // greedy: temperature 0, top-p 1
  std::vector<std::int64_t> stop_token_ids;
  std::int32_t mtp = 0;
  std::int32_t drafter = 0;  // 0 "mtp", 1 "dflash2", 2 "auto"
  std::int32_t min_tokens = 0;
  float draft_threshold = 0.0F;
  std::optional<Penalties> penalties;
  std::vector<std::int64_t> bias_tokens;
  std::vector<float> bias_values;
  std::optional<std::int32_t> logprobs;
  std::optional<std::int32_t> prompt_logprobs;
  Json grammar;                      // null: no grammar
  std::vector<std::int64_t> output;  // tokens already produced that a grammar must follow
};

// `native_top_k`: the backend's candidate count, 0 for none.
ServeSettings serve_settings(const Json& settings, std::int32_t native_top_k);

// The (settings, report) pair after the request's options were laid over them.
std::pair<Json, Json> request_overrides(Json settings, Json report, const Json& request,
                                        const std::function<std::uint64_t()>& seed_source);

// The request's reasoning switch; unset for requests given as token ids.
std::optional<bool> request_thinking(const Json& request);

// Tokens the request may produce: "maxTokens" capped by `cap`, else what the context leaves.
std::int32_t output_limit(const Json& request, std::int32_t cap, std::optional<std::int32_t> used,
                          std::optional<std::int32_t> context);

// Whether the object has the member with a value other than null.
bool present(const Json& object, const char* key);
// Whether the request asks for its prompt's log-probabilities.
bool wants_prompt_logprobs(const Json& request);

}  // namespace vorn::engine

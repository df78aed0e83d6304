// The option stages of the plan builders: the length, sampling and stop fields
// (`decoding`), the fields the decoding slots act on and structured output
// (`device_options`). Each writes members of one worker request in a fixed order and throws
// api::Error 400 on the first bad field, value checks before support checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/requests/settings.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::api {

// "maxTokens" from `length` (null: none), then "sampling" (temperature, top_p, top_k,
// seed), "ignoreEos", "returnTokenIds", "stopTokenIds"; appends "stop" to `stop`.
// `vocabulary` 0 or less means unknown.
void decoding(const Json& body, Json& request, const Json& length, std::vector<std::string>& stop,
              std::int64_t vocabulary);

// "logprobs", "promptLogprobs", "penalties", "thinkingBudget", "logitBias", "minTokens" and
// "sampling"."min_p", checked against the settings' feature map; then the grammar request
// of "response_format".
void device_options(const Json& body, Json& request, bool completion, std::int32_t vocabulary,
                    bool grammar, const RequestSettings& settings);

// The grammar request of "response_format" (null or "text": none), placed beside a
// tool-call grammar request when there is one.
void response_format(const Json& body, Json& request, bool grammar,
                     const RequestSettings& settings);

// Proves that a JSON schema converts into a grammar the worker can enforce; throws the
// grammar library's exception otherwise.
void check_schema(const Json& schema);

}  // namespace vorn::engine::api

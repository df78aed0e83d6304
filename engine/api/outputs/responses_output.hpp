// The output format of the OpenAI Responses dialect: one response object for a non-streamed
// request; for a stream, numbered named events from "response.created" through output items
// that open, grow and close (reasoning, message, function call) to "response.completed",
// "response.incomplete" or "response.failed". A finished response goes to the response
// store with the conversation it concluded, unless storing is off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/outputs/output_format.hpp"
#include "engine/api/outputs/response_store.hpp"
#include "engine/api/requests/plan.hpp"
#include "engine/api/requests/settings.hpp"

namespace vorn::engine::api {

// What the format needs of the model's tokenizer: its special tokens, and the number of
// token ids of a text encoded without special tokens.
struct TokenCounting {
  std::vector<std::string> special;
  std::function<std::size_t(std::string_view)> count;
};

// The history is the conversation this request ends (null when there is none); `tokens`
// may be null. `ids` makes item ids; `created` (Unix seconds) defaults to the clock's now.
// The plan's owner number decides whose response is stored.
std::unique_ptr<OutputFormat> responses_output(const RequestSettings& settings, const Plan& plan, const Json& body,
                                               Json history, ResponseStore& store,
                                               const TokenCounting* tokens, Identifiers ids,
                                               std::optional<std::int64_t> created = std::nullopt);

}  // namespace vorn::engine::api

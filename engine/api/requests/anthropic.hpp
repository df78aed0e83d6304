// The Anthropic Messages dialect on the request side: a Messages body checked and rewritten
// into a chat-completions body, which the chat plan then reads like any posted chat body.
#pragma once

#include "engine/api/requests/origins.hpp"
#include "engine/api/requests/settings.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::api {

// Checks a Messages body (an object) and returns the chat body: the conversation as chat
// messages, the copied sampling and length fields, tools, tool choice, effort and thinking.
// Only `settings.family` and `settings.features` are read. Refusals are api::Error 400
// "invalid_request_error"; the field readers' own exceptions pass through. With `origins`,
// records where each chat field came from (see Origins).
Json anthropic_body(const Json& body, const RequestSettings& settings, Origins* origins = nullptr);

}  // namespace vorn::engine::api

// The OpenAI Responses dialect on the request side: a Responses body checked and rewritten
// into a chat-completions body, together with the conversation's history (the chat messages
// a finished response is stored with, so a later request can continue from it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine/api/requests/origins.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::api {

// The stored history of an earlier response of the same caller, or nothing when the caller
// has no response of that id.
using PreviousHistory = std::function<std::optional<Json>(const std::string& id)>;

// Returns (chat body, history). The chat body's messages are the history without the
// reasoning of earlier turns, after a system message made from `instructions`; the history
// keeps all reasoning and never holds the instructions. Refusals are api::Error ("invalid_
// request_error", 400, or 404 for an unknown previous response).
// With `origins`, records where each chat field came from (see Origins).
std::pair<Json, Json> responses_body(const Json& body, const PreviousHistory& previous, Origins* origins = nullptr);

// The input stage alone: `input` (null when absent) appended to `history` as chat messages.
// With `origins`, records where each appended message came from, its chat index being its
// history index plus `base`.
void append_input(const Json& input, Json& history, Origins* origins = nullptr, std::size_t base = 0);

// A copy of the history in which assistant messages before the last user message have lost
// their reasoning.
Json rendering_copy(const Json& history);

}  // namespace vorn::engine::api

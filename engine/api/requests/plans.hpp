// The plan builders: a chat-completion body or a text-completion body becomes a request
// plan with one "generate" worker request per choice. Everything they learn about the
// running worker comes from its ready record (images, videos, grammar, promptIds, topK,
// options), everything about the server from its settings. A refused field throws
// api::Error; the first failing check, in a fixed order, is the one reported.
#pragma once

#include <functional>

#include "engine/api/requests/plan.hpp"
#include "engine/api/requests/settings.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine {
class Text;
}

namespace vorn::engine::api {

// The server's tokenizer, made on first use; its own failure reaches the client unchanged.
using TextAccess = std::function<const Text&()>;

// Whether the request's "model" (null when absent) names the served model or an alias.
bool known_model(const RequestSettings& settings, const Json& model);

Plan chat_plan(const Json& body, const RequestSettings& settings, const Json& ready,
               const Identifiers& ids);

// Prompts are tokenized here (or taken as token ids) and each gets its own worker request
// with an empty conversation; prompts x n choices, at most 64.
Plan completion_plan(const Json& body, const RequestSettings& settings, const Json& ready,
                     const TextAccess& text, const Identifiers& ids);

}  // namespace vorn::engine::api

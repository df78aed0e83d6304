// Reduction of a chat conversation to text-only messages, for a worker whose model reads
// text only. Runs in the worker, on the thread that prepares prompts.
#pragma once

#include "engine/json/json.hpp"

namespace vorn::engine::hybrid {

// The messages with string contents: media parts of earlier turns become "[image omitted]",
// text parts are joined with line feeds, members other than "role" and "content" go, and
// assistant turns (and their "reasoning_content") are trimmed.
// Throws std::invalid_argument "messages must be nonempty" and "image in the latest user
// turn"; a message or part of an unexpected JSON kind makes the JSON library throw.
Json text_messages(Json messages);

}  // namespace vorn::engine::hybrid

// The output format of the OpenAI chat-completions and completions routes: "chat.completion"
// bodies and "chat.completion.chunk" events for a chat plan, "text_completion" bodies and
// events for a text-completion plan. Events have no names; the stream ends with
// "data: [DONE]".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/api/outputs/output_format.hpp"
#include "engine/api/requests/plan.hpp"
#include "engine/api/requests/settings.hpp"

namespace vorn::engine::api {

// The settings are copied; the plan must outlive the format. `created` (Unix seconds)
// defaults to the system clock's now.
std::unique_ptr<OutputFormat> chat_output(const RequestSettings& settings, const Plan& plan, const Json& body,
                                          std::optional<std::int64_t> created = std::nullopt);

}  // namespace vorn::engine::api

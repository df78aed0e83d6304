// The output format of the Anthropic Messages dialect: one message object for a non-streamed
// request; for a stream, named events from "message_start" through numbered content blocks
// (thinking, text, tool use) to "message_delta" and "message_stop". Errors are written as
// the Anthropic error object.
#pragma once

#include <memory>

#include "engine/api/outputs/output_format.hpp"
#include "engine/api/requests/plan.hpp"
#include "engine/api/requests/settings.hpp"

namespace vorn::engine::api {

// The message id is "msg_" and the plan's first request id; `ids` makes the signatures that
// end thinking blocks. The body is not read.
std::unique_ptr<OutputFormat> messages_output(const RequestSettings& settings, const Plan& plan,
                                              const Json& body, Identifiers ids);

}  // namespace vorn::engine::api

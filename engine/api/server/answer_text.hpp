// The server's answer filter and tool-call parser: the structured-output module's content
// filter and tool-call parser behind the interface that choices use.
#pragma once

#include "engine/api/outputs/answer_filter.hpp"

namespace vorn::engine::api {

// One shared instance; the filters it makes borrow the plan, which outlives its choices.
const ToolText& grammar_tool_text();

}  // namespace vorn::engine::api

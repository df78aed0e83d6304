// The template engine's truth test applied to a value of a chat request.
#pragma once

#include "engine/text/jsonvalue/json.hpp"

namespace vorn::text::model {

// False when the value is missing or cannot become a template value; else Jinja's truth
// (false, 0, null, empty strings, arrays and objects are false).
bool truthy(const json::Value* value);

}  // namespace vorn::text::model

// The message a client sees when a chat template fails to render.
#pragma once

#include <string>

#include "engine/text/template/error.hpp"

namespace vorn::text::model {

// "the chat template refused the messages: ..." for a template's own refusal
// (raise_exception), else "the chat template could not render the messages: KIND: DETAIL".
std::string template_error(const templates::Error& error);

}  // namespace vorn::text::model

// The chat template the library carries for DeepSeek models whose folder has none.
#pragma once

#include <string_view>

namespace vorn::text::model {

std::string_view deepseek_template();

}  // namespace vorn::text::model

// The environment in which a model's chat template is compiled and rendered: block trimming
// and left-stripping, no trailing newline, a budget of ten million steps per rendering,
// Python-style methods, the tojson filter and raise_exception.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/text/template/environment.hpp"

namespace vorn::text::templates {

inline constexpr std::string_view kChatTemplateName = "chat";
inline constexpr std::uint64_t kChatFuel = 10'000'000;

// Compiles the source as the template "chat"; throws Error when it does not compile.
std::unique_ptr<Environment> environment(std::string_view source);

}  // namespace vorn::text::templates

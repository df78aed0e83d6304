#pragma once
// Where the running program's file is, as the host reports it.

#include <optional>
#include <string>

namespace vorn::engine::platform {

// The path of the running executable, uncanonicalised; empty when the host cannot say.
std::optional<std::string> executable_path();

}  // namespace vorn::engine::platform

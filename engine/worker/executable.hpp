#pragma once

#include <filesystem>

namespace vorn::engine {

// The canonical path of the running executable (links resolved). Throws std::runtime_error
// "cannot locate engine executable" when the system cannot say; the canonical step fails with
// the standard file-system error.
std::filesystem::path worker_executable();

}  // namespace vorn::engine

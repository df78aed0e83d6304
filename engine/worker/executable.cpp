#include "engine/worker/executable.hpp"

#include <stdexcept>

#include "engine/worker/platform/executable_path.hpp"

namespace vorn::engine {

std::filesystem::path worker_executable() {
  const auto path = platform::executable_path();
  if (!path || path->empty()) throw std::runtime_error("cannot locate engine executable");
  return std::filesystem::canonical(*path);
}

}  // namespace vorn::engine

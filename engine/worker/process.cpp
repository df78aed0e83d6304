#include "engine/worker/process.hpp"

#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace vorn::engine {

void worker_parent() {}

std::map<std::string, std::string> worker_environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (name.size() < 5) continue;
    const bool ours = name.starts_with("INFERENCE_") || name.starts_with("VORN_") ||
                      name.starts_with("RO41_") || name == "CUDA_VISIBLE_DEVICES";
    if (!ours) continue;
    const std::string_view value = text.substr(eq + 1);
    out[std::string(name)] = std::string(value);
  }
  return out;
}

}  // namespace vorn::engine

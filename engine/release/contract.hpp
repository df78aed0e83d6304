// Which environment variables a signed model must bind for the provider that runs it, and the
// binding of a manifest's signed worker environment to concrete settings.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json.hpp"

namespace vorn::engine::release {

using Environment = std::map<std::string, std::string>;

// The value of `name` in `env`, or nothing when it is not set.
std::optional<std::string> lookup(const Environment& env, const std::string& name);

// {"required", "optional", "if_asset", "when", "one_of"} for a model adapter and backend.
Json provider_contract(std::string_view adapter, std::string_view backend);

// The bound environment of a manifest payload: variable name to value (text, or a path inside
// `folder`, the canonical model folder), after the contract and the process environment
// `process` have been checked against it.
Environment model_environment(const std::filesystem::path& folder, const Json& payload,
                              const Json& contract, const Environment& process);

}  // namespace vorn::engine::release

// An installed release folder against its signed release document, and the host against the
// document's compatibility profile.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "engine/json/json.hpp"
#include "engine/release/document.hpp"

namespace vorn::engine::release {

// Verifies release.json, engine.json and the inventory of `folder`; returns the signed
// release document.
Json verify_runtime(const std::filesystem::path& folder, const TrustedKeys& keys);

// {"status": "host_compatible"} or {"status": code, "reason": text}. `model` switches the GPU
// rules on (the command will run a model).
Json compatible(const Json& profile, const Json& host, bool model);

// A version string of one to four numeric components, missing ones counting as 0.
std::array<std::uint32_t, 4> read_version(const Json& value);

}  // namespace vorn::engine::release

// The signed model manifest (.vorn-manifest.json) of a model folder.
#pragma once

#include <filesystem>

#include "engine/json/json.hpp"
#include "engine/release/document.hpp"

namespace vorn::engine::release {

inline constexpr const char* kModelManifest = ".vorn-manifest.json";

// The verified payload of the folder's manifest (schema "vorn.bundle", version 1, kind "model").
Json model_metadata(const std::filesystem::path& folder, const TrustedKeys& keys);

// Checks the folder against `expected` (a payload model_metadata returned earlier), reading the
// manifest again before and after the file check so that a replaced manifest is noticed.
void verify_model(const std::filesystem::path& folder, const Json& expected,
                  const TrustedKeys& keys);

}  // namespace vorn::engine::release

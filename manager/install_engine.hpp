#pragma once
// Installing an engine bundle (a gzip-compressed tar archive from the site) as the folder
// HOME/engines/{bundle}: skipped when its ready marker holds the bundle's SHA-256; otherwise
// downloaded with its checksum, unpacked into a hidden staging folder under strict rules,
// moved into place, marked ready and recorded in state.json. The marker goes before the old
// folder and comes back only after the new one is in place and on disk, so a replacement cut
// short is never taken for a ready engine. The old folder is set aside (".{bundle}.old")
// and removed only once the new one is marked; an unpack that fails (a full disk, a short
// write) leaves it untouched, and a later step that fails puts it back with its marker.

#include "engine/release/document.hpp"
#include "manager/catalog.hpp"
#include "manager/failure.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorn::ai::install {

using EngineKeys = engine::release::TrustedKeys;

// An unpacked engine folder against its signed release.json with `keys`: nothing to check
// with no key, else "its release does not verify: {reason}".
Status verify_engine(const std::filesystem::path& folder, const EngineKeys& keys);

// `keys`: the release keys the program trusts (none: releases are not checked).
// `stop_if_in_use` runs with the bundle name once the new engine is unpacked and checked,
// before an existing engine folder is replaced.
Status install_engine(const std::filesystem::path& home, const std::string& origin,
                      const std::vector<std::string>& gated, const std::string& name,
                      const catalog::Engine& engine, uint64_t workers, const EngineKeys& keys,
                      const std::function<void(const std::string& bundle)>& stop_if_in_use);

}  // namespace vorn::ai::install

// `vorn-engine release verify|doctor [ROOT] | release trust`.
#pragma once

#include <filesystem>
#include <iosfwd>

#include "engine/release/document.hpp"

namespace vorn::engine::release {

// Runs the release command; returns the exit status. Failures are exceptions.
int command(int argc, const char* const* argv, const std::filesystem::path& executable);
int command(int argc, const char* const* argv, const std::filesystem::path& executable,
            const TrustedKeys& keys, std::ostream& out);

}  // namespace vorn::engine::release

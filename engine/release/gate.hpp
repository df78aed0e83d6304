// The release gate: before any command but `release` and `cuda-probe`, a release.json beside
// the executable must verify, name this executable, admit this host and, for commands that run
// a model, admit the model.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "engine/release/document.hpp"

namespace vorn::engine::release {

// The word the gate admits the command line under: the command word; "help" for `serve`
// whose own options reach --help; "connect" for a process that connects to a router.
std::string_view admission_mode(int argc, const char* const* argv,
                                const std::map<std::string, std::string>& environment);

// Whether the admission mode runs a model ("connect" included: nothing in this engine serves
// a router, so connecting is admitted like serving).
bool gpu_command(std::string_view mode);

// Returns when the process may run; throws otherwise. Uses the compiled-in trusted keys.
void admit(const std::filesystem::path& executable, std::string_view mode);
void admit(const std::filesystem::path& executable, std::string_view mode, const TrustedKeys& keys);

}  // namespace vorn::engine::release

#pragma once
// The engine's self-check: its own host check ("release doctor") run in its folder, and a
// refusal turned into one plain sentence from the doctor's status line and the engine's
// signed release description (GPU count, compute capabilities, CPU features, glibc, macOS or
// driver versions).

#include "manager/failure.hpp"
#include "manager/json_util.hpp"

#include <filesystem>
#include <string>

namespace vorn::ai::install {

// "it needs macOS {required} or newer, this Mac has {seen}".
std::string macos_need_text(const json::Ordered& observed, const std::string& required);
// "it needs NVIDIA driver {required} or newer, this machine has {seen}".
std::string driver_need_text(const json::Ordered& observed, const std::string& required);

// Runs `executable` with "release doctor" in `folder`, LD_LIBRARY_PATH set to
// `library_path`: nothing when it succeeds, else "the engine does not run on this machine: …".
Status check_engine_at(const std::filesystem::path& folder, const std::filesystem::path& executable,
                       const std::string& library_path);

}  // namespace vorn::ai::install

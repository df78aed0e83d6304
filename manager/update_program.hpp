#pragma once
// The first half of `vorn-ai update`: the program itself. The site's release manifest is
// taken only with a valid Ed25519 signature by the release key built into this program
// ("{manifest URL}.sig", hexadecimal) — before anything it names is fetched or run. A newer
// release is downloaded into a fresh file beside the program, checked (size, SHA-256, its own
// "--version") and renamed over the program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::ai::update {

inline constexpr std::string_view kManifestPath = "cli/vorn-ai/latest.json";

#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr std::string_view kPlatform = "darwin-arm64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kPlatform = "linux-x86_64";
#endif

// The release key (64 hex digits) built into this program, if any.
std::optional<std::string> release_key();
// Replaces the built-in key: for the test build only.
void use_release_key(std::string hex);

// Runs the first half against `origin` for the program file `program` (its canonical form is
// replaced). Prints its lines; a failure is printed as "✗ vorn-ai: {}" on standard error.
// Gives the program flag: 1 when it failed, else 0. A build without a release key prints one
// line saying program updates are not configured, fetches nothing and gives 0.
int update_program(const std::string& origin, bool check, const std::filesystem::path& program);

}  // namespace vorn::ai::update

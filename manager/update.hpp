#pragma once
// The running program's own file and the order of release versions.

#include "manager/failure.hpp"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::ai::update {

inline constexpr const char* kVersion = "0.5.14";

// A release version: MAJOR.MINOR.PATCH with an optional "-" and dot-separated pre-release
// identifiers (numbers or texts of ASCII letters, digits and "-").
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  bool release = true;
  std::vector<std::variant<uint64_t, std::string>> pre;
};

std::optional<Version> parse_version(std::string_view text);
// Release order: numbers, then a release after its pre-releases, then the identifiers
// (a number before a text; a shorter list that is a prefix first).
std::strong_ordering compare(const Version& a, const Version& b);

// The running executable; a path the system marks " (deleted)" gives the file that replaced
// it when one exists.
Result<std::filesystem::path> current_exe();

Failure replace_error(const std::filesystem::path& path, const std::string& error);

}  // namespace vorn::ai::update

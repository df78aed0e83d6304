// Release and model folders are checked against the signed list of their files: every listed
// file exists as an ordinary file with the listed size and SHA-256, nothing unlisted is there,
// and every name is portable (printable ASCII, no reserved device names, no case aliases, no
// links).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "engine/json/json.hpp"

namespace vorn::engine {

// SHA-256 of a file as 64 lowercase hexadecimal characters; std::runtime_error
// "cannot hash file: PATH" when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

namespace release {

// The path unchanged when it is a portable relative path; with `dot` the single "." as well.
std::filesystem::path relative(std::string_view path, bool dot);

// Returns when `path` (not followed when it is a link) is a directory (`directory` set) or a
// regular file with one link.
void ordinary(const std::filesystem::path& path, bool directory);

// Checks `folder` against `inventory`; `excluded` names may lie in the folder unlisted and must
// not be listed. Returns the listed paths as written.
std::set<std::string> verify_files(const std::filesystem::path& folder, const Json& inventory,
                                   const std::set<std::string>& excluded);

}  // namespace release
}  // namespace vorn::engine

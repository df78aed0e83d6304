// The draft-vocab command: a new token ranking from a base ranking and a promotion list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace vorn::engine {

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256(std::span<const std::uint8_t> bytes);

// Moves the list's promoted ids into the top of BASE's ranking and its demoted ids out, checks
// both digests the list carries, and replaces OUT atomically. Returns the summary line.
std::string apply_draft_vocab(const std::filesystem::path& base, const std::filesystem::path& list,
                              const std::filesystem::path& out);

}  // namespace vorn::engine

#pragma once
// Byte encodings and the system's random source.

#include "manager/failure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::crypto {

// RFC 4648 URL-safe alphabet, no "=" padding: 24 bytes give 32 characters.
std::string base64url(std::string_view bytes);
// The bytes of unpadded base64url text; nothing for another character ("=" included), a
// length of 4n+1, or set bits left over after the last whole byte.
std::optional<std::string> from_base64url(std::string_view text);

// `n` bytes from the system's random source, or a Failure when it gives none.
Result<std::string> random_bytes(size_t n);

}  // namespace vorn::ai::crypto

#pragma once
// Byte encodings and the system's random source.

#include "common/crypto/crypto.hpp"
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

// SHA-256 over bytes given in pieces; hex() gives the lowercase hex digest (once).
class Sha256 {
 public:
  void update(const void* data, size_t size);
  std::string hex();

 private:
  vorn::crypto::Sha256 hash_;
};

std::string sha256_hex(std::string_view bytes);
// The SHA-256 of `length` bytes of the regular file at `path` from `offset` (fewer when the
// file ends first), read in 1 MiB blocks; nothing when it cannot be opened or read.
std::optional<std::string> file_range_sha256(const std::string& path, uint64_t offset,
                                             uint64_t length);

// `n` bytes from the system's random source, or a Failure when it gives none.
Result<std::string> random_bytes(size_t n);

}  // namespace vorn::ai::crypto

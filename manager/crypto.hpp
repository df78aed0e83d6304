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
// The digest text of everything fed to `hash` (which is spent).
std::string hex_digest(Sha256&& hash);

// The bytes of a hexadecimal text (either letter case, high digit first); nothing for an odd
// length or any pair that is not two hex digits. The empty text gives no bytes.
std::optional<std::string> from_hex(std::string_view text);

// Ed25519 check of `signature` over `message`: false for a key that is not 32 bytes, a
// signature that is not 64 bytes, and every signature that does not verify.
bool verify_signature(std::string_view public_key, std::string_view message, std::string_view signature);

// 32 bytes from the system's random source. The program stops, saying so, when the source fails:
// nothing may go on with bytes that are not random.
std::string random32();
// The SHA-256 of `length` bytes of the regular file at `path` from `offset` (fewer when the
// file ends first), read in 1 MiB blocks; nothing when it cannot be opened or read.
std::optional<std::string> file_range_sha256(const std::string& path, uint64_t offset,
                                             uint64_t length);
// The same over a file already open for reading.
std::optional<std::string> fd_range_sha256(int fd, uint64_t offset, uint64_t length);

// `n` bytes from the system's random source, or a Failure when it gives none.
Result<std::string> random_bytes(size_t n);

}  // namespace vorn::ai::crypto

// Constants shared between the digest and signature functions of vorn_text.h and the tools
// that produce what they check.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::text::digest {

// Put in front of every signed message, so that a signature made for this system can never
// be replayed as a signature over some other protocol's bytes. The signing tool uses the same
// 15 bytes.
inline constexpr std::string_view signature_domain = "vorn-signed-v1:";
static_assert(signature_domain.size() == 15);

inline constexpr std::size_t sha256_size = 32;
inline constexpr std::size_t cache_digest_max = 64;
inline constexpr std::size_t signature_size = 64;
inline constexpr std::size_t public_key_size = 32;
// Files are hashed through one buffer of this size, whatever their length.
inline constexpr std::size_t file_chunk = 1 << 20;

}  // namespace vorn::text::digest

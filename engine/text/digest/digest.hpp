// Constants shared between the digest and signature functions of vorn_text.h and the tools
// that produce what they check.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::text::digest {

// Put in front of every signed message, so that a signature made for this system can never
// be replayed as a signature over some other protocol's bytes. The signing tool uses the same
// 15 bytes.
inline constexpr std::string_view kSignatureDomain = "vorn-signed-v1:";
static_assert(kSignatureDomain.size() == 15);

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kCacheDigestMax = 64;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPublicKeySize = 32;
// Files are hashed through one buffer of this size, whatever their length.
inline constexpr std::size_t kFileChunk = 1 << 20;

}  // namespace vorn::text::digest

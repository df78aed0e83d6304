#pragma once
// The cryptographic primitives every program shares, over libsodium: SHA-256, HMAC-SHA-256 and
// HKDF-SHA-256, Ed25519 from a seed with strict verification, X25519, ChaCha20-Poly1305 (IETF,
// detached tag), constant-time comparison and the system's random source.
//
// Keys are never made by libsodium's own generator: every seed or scalar comes from
// `random_fill`, so a failing random source is seen by the caller and nothing is made from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::crypto {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kX25519Size = 32;
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kHkdfMaxLength = 255 * kSha256Size;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
using Ed25519Seed = std::array<std::uint8_t, kEd25519SeedSize>;
using Ed25519Public = std::array<std::uint8_t, kEd25519PublicSize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;
using X25519Key = std::array<std::uint8_t, kX25519Size>;
using AeadKey = std::array<std::uint8_t, kAeadKeySize>;
using AeadNonce = std::array<std::uint8_t, kAeadNonceSize>;
using AeadTag = std::array<std::uint8_t, kAeadTagSize>;

// The bytes of a text, for the functions below.
inline Bytes bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills `out` from the kernel's random source (getrandom, blocking until it is seeded).
// Returns 0, or the errno of the failure; on failure the bytes written so far are wiped.
int random_fill(std::span<std::uint8_t> out);

// SHA-256 of bytes given in pieces.
class Sha256 {
 public:
  Sha256();
  void update(Bytes data);
  void update(std::string_view data) { update(bytes_of(data)); }
  // The digest of everything fed; the computation is spent afterwards.
  Sha256Digest finish();

 private:
  alignas(16) std::array<std::uint8_t, 128> state_{};
};

Sha256Digest sha256(Bytes data);
// Lowercase hexadecimal, two digits per byte, high nibble first.
std::string hex(Bytes data);

// HMAC-SHA-256 (RFC 2104) with a key of any length.
Sha256Digest hmac_sha256(Bytes key, Bytes message);
// HKDF-SHA-256 (RFC 5869): extract, then expand to `out` (at most 8160 bytes; more throws
// std::invalid_argument).
Sha256Digest hkdf_extract(Bytes salt, Bytes input_key);
void hkdf_expand(const Sha256Digest& pseudo_random_key, Bytes info, std::span<std::uint8_t> out);
void hkdf(Bytes salt, Bytes input_key, Bytes info, std::span<std::uint8_t> out);

// An Ed25519 key pair made from its 32-byte seed (RFC 8032). The secret half is wiped when
// the object goes away.
class Ed25519Key {
 public:
  explicit Ed25519Key(const Ed25519Seed& seed);
  ~Ed25519Key();
  Ed25519Key(const Ed25519Key& other);
  Ed25519Key& operator=(const Ed25519Key& other);

  const Ed25519Public& public_key() const { return public_; }
  Ed25519Seed seed() const;
  Ed25519Signature sign(Bytes message) const;

 private:
  std::array<std::uint8_t, 64> secret_{};
  Ed25519Public public_{};
};

// Strict verification: a key that is not 32 bytes, a signature that is not 64 bytes, a
// non-canonical S or key encoding, or a small-order key or R all give false.
bool ed25519_verify(Bytes public_key, Bytes message, Bytes signature);

// X25519 (RFC 7748). `x25519` gives nothing when the shared result is all zero (a peer's
// small-order point), so no session key is ever made from it.
X25519Key x25519_base(const X25519Key& scalar);
std::optional<X25519Key> x25519(const X25519Key& scalar, const X25519Key& peer_point);

// ChaCha20-Poly1305 in its IETF form (RFC 8439), tag kept apart. `aead_seal` writes the
// ciphertext (as long as the plaintext) to `out`; `aead_open` writes the plaintext and gives
// false, with `out` wiped, when the tag does not match.
AeadTag aead_seal(const AeadKey& key, const AeadNonce& nonce, Bytes associated, Bytes plaintext,
                  std::span<std::uint8_t> out);
bool aead_open(const AeadKey& key, const AeadNonce& nonce, Bytes associated, Bytes ciphertext,
               const AeadTag& tag, std::span<std::uint8_t> out);

// Equality in time that depends only on the lengths.
bool equal(Bytes a, Bytes b);
// Overwrites memory so that the compiler cannot drop the write.
void wipe(std::span<std::uint8_t> data);

}  // namespace vorn::crypto

#include "common/crypto/crypto.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

namespace vorn::crypto {
namespace {

static_assert(sizeof(crypto_hash_sha256_state) <= 128);
static_assert(alignof(crypto_hash_sha256_state) <= 16);
static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_PUBLICKEYBYTES == kEd25519PublicSize);
static_assert(crypto_sign_SEEDBYTES == kEd25519SeedSize && crypto_sign_BYTES == kEd25519SignatureSize);
static_assert(crypto_scalarmult_BYTES == kX25519Size);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kAeadKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kAeadNonceSize);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kAeadTagSize);

// libsodium picks its fastest code paths here; it needs no random source for what we use.
void ready() {
  static const bool kReady = sodium_init() >= 0;
  if (!kReady) throw std::runtime_error("crypto: libsodium could not start");
}

crypto_hash_sha256_state* as_state(std::array<std::uint8_t, 128>& storage) {
  return reinterpret_cast<crypto_hash_sha256_state*>(storage.data());
}

const std::uint8_t* or_empty(Bytes data) {
  static const std::uint8_t kEmpty = 0;
  return data.empty() ? &kEmpty : data.data();
}

}  // namespace

int random_fill(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom gives at most 32 MiB per call and may stop early on a signal.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      wipe(out);
      return error;
    }
    if (n == 0) {
      wipe(out);
      return EIO;
    }
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

Sha256::Sha256() {
  ready();
  new (state_.data()) crypto_hash_sha256_state;
  crypto_hash_sha256_init(as_state(state_));
}

void Sha256::update(Bytes data) {
  if (!data.empty()) crypto_hash_sha256_update(as_state(state_), data.data(), data.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(as_state(state_), out.data());
  return out;
}

Sha256Digest sha256(Bytes data) {
  ready();
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), or_empty(data), data.size());
  return out;
}

std::string hex(Bytes data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Sha256Digest hmac_sha256(Bytes key, Bytes message) {
  ready();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, or_empty(key), key.size());
  if (!message.empty()) crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  Sha256Digest out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

Sha256Digest hkdf_extract(Bytes salt, Bytes input_key) {
  // An absent salt is a string of HashLen zeros; HMAC pads a shorter key with zeros anyway,
  // so the empty key gives the same result.
  return hmac_sha256(salt, input_key);
}

void hkdf_expand(const Sha256Digest& pseudo_random_key, Bytes info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxLength) throw std::invalid_argument("crypto: HKDF output above 8160 bytes");
  ready();
  Sha256Digest block{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, pseudo_random_key.data(), pseudo_random_key.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    if (!info.empty()) crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    sodium_memzero(&state, sizeof state);
    const std::size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  wipe(block);
}

void hkdf(Bytes salt, Bytes input_key, Bytes info, std::span<std::uint8_t> out) {
  Sha256Digest prk = hkdf_extract(salt, input_key);
  hkdf_expand(prk, info, out);
  wipe(prk);
}

Ed25519Key::Ed25519Key(const Ed25519Seed& seed) {
  ready();
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

Ed25519Key::~Ed25519Key() { wipe(secret_); }

Ed25519Key::Ed25519Key(const Ed25519Key& other) = default;
Ed25519Key& Ed25519Key::operator=(const Ed25519Key& other) = default;

Ed25519Seed Ed25519Key::seed() const {
  Ed25519Seed out{};
  crypto_sign_ed25519_sk_to_seed(out.data(), secret_.data());
  return out;
}

Ed25519Signature Ed25519Key::sign(Bytes message) const {
  Ed25519Signature out{};
  crypto_sign_detached(out.data(), nullptr, or_empty(message), message.size(), secret_.data());
  return out;
}

bool ed25519_verify(Bytes public_key, Bytes message, Bytes signature) {
  if (public_key.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  ready();
  // libsodium's detached verification refuses a non-canonical S, non-canonical or small-order
  // keys and small-order R, and checks the equation without the cofactor.
  return crypto_sign_verify_detached(signature.data(), or_empty(message), message.size(),
                                     public_key.data()) == 0;
}

X25519Key x25519_base(const X25519Key& scalar) {
  ready();
  X25519Key out{};
  if (crypto_scalarmult_base(out.data(), scalar.data()) != 0) {
    throw std::runtime_error("crypto: X25519 base point product is zero");
  }
  return out;
}

std::optional<X25519Key> x25519(const X25519Key& scalar, const X25519Key& peer_point) {
  ready();
  X25519Key out{};
  // libsodium refuses (and we pass on) an all-zero shared value.
  if (crypto_scalarmult(out.data(), scalar.data(), peer_point.data()) != 0) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

AeadTag aead_seal(const AeadKey& key, const AeadNonce& nonce, Bytes associated, Bytes plaintext,
                  std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size()) throw std::invalid_argument("crypto: sealed size differs");
  ready();
  AeadTag tag{};
  unsigned long long tag_size = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      out.empty() ? tag.data() : out.data(), tag.data(), &tag_size, or_empty(plaintext),
      plaintext.size(), or_empty(associated), associated.size(), nullptr, nonce.data(), key.data());
  return tag;
}

bool aead_open(const AeadKey& key, const AeadNonce& nonce, Bytes associated, Bytes ciphertext,
               const AeadTag& tag, std::span<std::uint8_t> out) {
  if (out.size() != ciphertext.size()) throw std::invalid_argument("crypto: opened size differs");
  ready();
  std::uint8_t scratch = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
      out.empty() ? &scratch : out.data(), nullptr, or_empty(ciphertext), ciphertext.size(),
      tag.data(), or_empty(associated), associated.size(), nonce.data(), key.data());
  if (rc != 0) {
    wipe(out);
    return false;
  }
  return true;
}

bool equal(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> data) {
  if (!data.empty()) sodium_memzero(data.data(), data.size());
}

}  // namespace vorn::crypto

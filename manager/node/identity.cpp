#include "manager/node/identity.hpp"

#include "manager/home.hpp"

#include <cstdlib>
#include <cstring>

namespace vorn::ai::node {
namespace {

namespace crypto = vorn::crypto;

// SEQUENCE(81) { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING(32) seed },
// [1] BIT STRING(33) { 0 unused bits, public key } }.
constexpr unsigned char kHead[16] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                     0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr unsigned char kPublicTag[3] = {0x81, 0x21, 0x00};
constexpr size_t kSeedAt = 16;
constexpr size_t kPublicTagAt = 48;
constexpr size_t kPublicAt = 51;

std::string as_text(crypto::Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string key_document(const NodeKey& key) {
  std::string out(reinterpret_cast<const char*>(kHead), sizeof kHead);
  auto seed = key.seed();
  out += as_text(seed);
  crypto::wipe(seed);
  out.append(reinterpret_cast<const char*>(kPublicTag), sizeof kPublicTag);
  out += as_text(key.public_bytes());
  return out;
}

std::optional<NodeKey> parse_key_document(std::string_view bytes) {
  if (bytes.size() != kKeyFileSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kHead, sizeof kHead) != 0) return std::nullopt;
  if (std::memcmp(bytes.data() + kPublicTagAt, kPublicTag, sizeof kPublicTag) != 0) {
    return std::nullopt;
  }
  crypto::Ed25519Seed seed{};
  std::memcpy(seed.data(), bytes.data() + kSeedAt, seed.size());
  NodeKey key(seed);
  crypto::wipe(seed);
  if (!crypto::equal(key.public_bytes(), crypto::bytes_of(bytes.substr(kPublicAt)))) {
    return std::nullopt;
  }
  return key;
}

std::optional<NodeKey> read_key(const std::filesystem::path& home) {
  auto bytes = home::read_home_file(home / "node-key");
  if (!bytes) return std::nullopt;
  auto key = parse_key_document(*bytes);
  crypto::wipe({reinterpret_cast<std::uint8_t*>(bytes->data()), bytes->size()});
  return key;
}

Result<NodeKey> load_or_make_key(const std::filesystem::path& home) {
  if (auto key = read_key(home)) return *key;
  crypto::Ed25519Seed seed{};
  if (crypto::random_fill(seed) != 0) return Failure::from_io("cannot make the node's key");
  const NodeKey made(seed);
  crypto::wipe(seed);
  std::string document = key_document(made);
  const Status written = home::write_atomic(home / "node-key", document, 0600);
  crypto::wipe({reinterpret_cast<std::uint8_t*>(document.data()), document.size()});
  if (!written) return written.failure();
  if (auto key = read_key(home)) return *key;
  return Failure::from_io("cannot read the node's key back");
}

std::string public_key(const NodeKey& key) { return as_text(key.public_bytes()); }

std::string sign(const NodeKey& key, std::string_view message) {
  return as_text(key.sign_bytes(crypto::bytes_of(message)));
}

std::string node_id(std::string_view public_key) {
  const std::string digest = crypto::hex(crypto::sha256(crypto::bytes_of(public_key)));
  return digest.substr(0, 4) + "-" + digest.substr(4, 4) + "-" + digest.substr(8, 4);
}

std::string own_id(const NodeKey& key) { return node_id(public_key(key)); }

std::string settings_text(const NodeSettings& settings) {
  return std::string("{\n  \"enabled\": ") + (settings.enabled ? "true" : "false") +
         ",\n  \"port\": " + std::to_string(settings.port) +
         ",\n  \"public\": " + (settings.is_public ? "true" : "false") + "\n}";
}

Status save_settings(const std::filesystem::path& home, const NodeSettings& settings) {
  return home::write_atomic(home / "node.json", settings_text(settings), 0644);
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

uint16_t discovery_port_or(uint16_t fallback) {
  const char* raw = std::getenv("VORN_NODE_PORT");
  if (raw == nullptr) return fallback;
  return parse_port(raw).value_or(fallback);
}

uint16_t discovery_port() { return discovery_port_or(kDefaultPort); }

}  // namespace vorn::ai::node

#pragma once
// The node's identity and settings: its Ed25519 key in HOME/node-key, the short node id made
// from the public key, HOME/node.json written back, and the discovery port.
//
// The id has only 48 bits, so two keys with one id can be ground out; it is for showing and
// typing. Every decision about who a peer is compares the full public key.

#include "common/crypto/crypto.hpp"
#include "manager/failure.hpp"
#include "manager/node.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::ai::node {

inline constexpr uint16_t kDefaultPort = 47390;
inline constexpr size_t kKeyFileSize = 83;

class NodeKey {
 public:
  explicit NodeKey(const vorn::crypto::Ed25519Seed& seed) : key_(seed) {}
  const vorn::crypto::Ed25519Public& public_bytes() const { return key_.public_key(); }
  vorn::crypto::Ed25519Signature sign_bytes(vorn::crypto::Bytes message) const {
    return key_.sign(message);
  }
  vorn::crypto::Ed25519Seed seed() const { return key_.seed(); }

 private:
  vorn::crypto::Ed25519Key key_;
};

// The 83-byte PKCS#8 version 2 document (RFC 5958, RFC 8410) of a key, with its public key.
std::string key_document(const NodeKey& key);
// A key from such a document: exactly 83 bytes of that layout, whose public key is the one
// its seed gives. Anything else is nothing.
std::optional<NodeKey> parse_key_document(std::string_view bytes);

// HOME/node-key, or nothing when it is missing, unreadable or not a valid document.
std::optional<NodeKey> read_key(const std::filesystem::path& home);
// The key on disk, made (mode 0600) when there is none or it is damaged; the key returned
// is always the one read back from the file.
Result<NodeKey> load_or_make_key(const std::filesystem::path& home);

std::string public_key(const NodeKey& key);
// The 64-byte signature of the message.
std::string sign(const NodeKey& key, std::string_view message);
// "hhhh-hhhh-hhhh": the first 12 hex digits of the SHA-256 of the public key.
std::string node_id(std::string_view public_key);
std::string own_id(const NodeKey& key);

// HOME/node.json with "enabled", "port" and "public" in that order, 2-space indented, no
// final line feed, mode 0644.
std::string settings_text(const NodeSettings& settings);
Status save_settings(const std::filesystem::path& home, const NodeSettings& settings);

// A port written as decimal digits with at most one leading "+", 1 to 65535; nothing else.
std::optional<uint16_t> parse_port(std::string_view text);

// VORN_NODE_PORT when it is a decimal 1-65535 (digits, one optional leading "+"), else the
// fallback.
uint16_t discovery_port_or(uint16_t fallback);
uint16_t discovery_port();

}  // namespace vorn::ai::node

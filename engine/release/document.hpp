// Signed documents: a JSON envelope {"payload": hex, "signature": hex} whose payload bytes
// are JSON text signed with Ed25519 by one of the engine's trusted keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json.hpp"

namespace vorn::engine::release {

// Key id to lowercase hexadecimal Ed25519 public key, walked in ascending key id order.
using TrustedKeys = std::map<std::string, std::string>;

// The table compiled into this program (see trusted_keys.hpp for how it is chosen).
const TrustedKeys& trusted_keys();

// Largest signed file the engine reads.
inline constexpr std::uintmax_t kManifestLimit = 268435456;

// Reads a file of at most kManifestLimit bytes as JSON.
Json read(const std::filesystem::path& path);

// Lowercase hexadecimal to bytes.
std::vector<std::uint8_t> unhex(std::string_view text);

// The signed document of an envelope, when one trusted key verifies the payload bytes and the
// document's key_id (when it names one) is that key's id. The payload is parsed only after
// its signature has been verified.
Json signed_value(const Json& envelope, const TrustedKeys& keys);

}  // namespace vorn::engine::release

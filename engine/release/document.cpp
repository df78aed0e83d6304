#include "engine/release/document.hpp"

#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/files/read.hpp"
#include "engine/text/vorn_text.h"

namespace vorn::engine::release {
namespace {

constexpr const char* kMalformedHex = "signature: malformed hexadecimal encoding";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool names_other_key(const Json& document, const std::string& key_id) {
  if (!document.is_object()) return false;
  const auto it = document.find("key_id");
  return it != document.end() && *it != Json(key_id);
}

}  // namespace

Json read(const std::filesystem::path& path) {
  if (std::filesystem::file_size(path) > kManifestLimit) {
    throw std::invalid_argument("manifest exceeds size limit");
  }
  // The size was checked before opening; a file that grows in between is still cut off at the
  // limit, and one swapped for a FIFO or a device is refused rather than read.
  std::string text;
  try {
    text = files::read_regular(path, kManifestLimit);
  } catch (const files::ReadError& e) {
    if (e.reason == files::ReadError::Reason::TooLarge) {
      throw std::invalid_argument("manifest exceeds size limit");
    }
    throw std::invalid_argument("cannot open manifest: " + path.string());
  }
  return parse_json(text);
}

std::vector<std::uint8_t> unhex(std::string_view text) {
  if (text.size() % 2 != 0) throw std::invalid_argument(kMalformedHex);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument(kMalformedHex);
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

Json signed_value(const Json& envelope, const TrustedKeys& keys) {
  if (!envelope.is_object() || envelope.size() != 2 || !envelope.contains("payload") ||
      !envelope.contains("signature")) {
    throw std::invalid_argument("signature: malformed envelope");
  }
  const auto payload = unhex(envelope.at("payload").get_ref<const std::string&>());
  const auto signature = unhex(envelope.at("signature").get_ref<const std::string&>());
  if (signature.size() != 64) throw std::invalid_argument("signature: invalid length");

  // Nothing of the payload is interpreted before a trusted key has vouched for its bytes:
  // the parser never sees text an attacker wrote unless it is signed.
  std::optional<Json> document;
  for (const auto& [key_id, key_hex] : keys) {
    const auto key = unhex(key_hex);
    if (key.size() != 32) continue;
    if (vorn_verify_signature(payload.data(), payload.size(), signature.data(), key.data()) != 1) {
      continue;
    }
    if (!document) {
      document = parse_json(
          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    }
    if (names_other_key(*document, key_id)) continue;
    return *document;
  }
  throw std::invalid_argument("signature: untrusted signed document");
}

}  // namespace vorn::engine::release

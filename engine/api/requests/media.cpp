#include "engine/api/requests/media.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace vorn::engine::media {
namespace {

// 0..63 for a data character, -1 otherwise.
constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kDecode = decode_table();

std::invalid_argument not_base64() { return std::invalid_argument("media data is not base64"); }

}  // namespace

std::vector<std::uint8_t> base64(std::string_view text) {
  if (text.size() % 4 == 1) throw not_base64();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending = 0;
  int padding = 0;
  for (const char c : text) {
    if (c == '=') {
      if (++padding > 2) throw not_base64();
      continue;
    }
    const std::int8_t value = kDecode[static_cast<unsigned char>(c)];
    if (value < 0 || padding > 0) throw not_base64();
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> pending));
      bits &= (1U << pending) - 1;
    }
  }
  if (pending == 6) throw not_base64();
  if (padding != pending / 2) throw not_base64();
  if (text.size() % 4 != 0 && padding != 0) throw not_base64();
  return bytes;
}

std::vector<std::uint8_t> image_data_url(std::string_view url) {
  if (!url.starts_with("data:")) {
    throw std::invalid_argument("images come as base64 data:image/... URLs (no http or file URLs)");
  }
  const auto comma = url.find(',');
  const std::string_view header = url.substr(0, comma);
  if (comma == std::string_view::npos || header.size() < 11 || !header.starts_with("data:image/") ||
      !header.ends_with(";base64")) {
    throw std::invalid_argument("an image data URL must read data:image/<type>;base64,<data>");
  }
  const std::string_view data = url.substr(comma + 1);
  if (data.size() >= kMaxImageBase64) throw std::invalid_argument("an image over 20 MiB");
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base64(data);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("an image data URL that is not valid base64");
  }
  if (bytes.empty()) throw std::invalid_argument("an empty image");
  if (bytes.size() > kMaxImageBytes) throw std::invalid_argument("an image over 20 MiB");
  return bytes;
}

bool known_image(const std::vector<std::uint8_t>& bytes) {
  const auto starts = [&](std::size_t at, std::string_view signature) {
    if (bytes.size() < at + signature.size()) return false;
    for (std::size_t i = 0; i < signature.size(); ++i) {
      if (bytes[at + i] != static_cast<std::uint8_t>(signature[i])) return false;
    }
    return true;
  };
  return starts(0, "\xFF\xD8\xFF") || starts(0, "\x89PNG\r\n\x1A\n") ||
         (bytes.size() >= 12 && starts(0, "RIFF") && starts(8, "WEBP"));
}

}  // namespace vorn::engine::media

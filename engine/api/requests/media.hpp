// Inline media of chat requests: strict base64 and image data URLs. Images are decoded only
// to check them; the request keeps the URL as sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::engine::media {

// Decoded image bytes are at most this many (20 MiB).
inline constexpr std::size_t kMaxImageBytes = 20971520;
// A base64 text this long or longer is refused before decoding.
inline constexpr std::size_t kMaxImageBase64 = 27962031;

// Standard RFC 4648 base64 with "=" padding: no white space, no URL-safe letters, padding
// only where the data needs it (the unused low bits of the last character are not checked).
// Throws std::invalid_argument "media data is not base64".
std::vector<std::uint8_t> base64(std::string_view text);

// The bytes of a "data:image/<type>;base64,<data>" URL. Throws std::invalid_argument with
// "images come as base64 data:image/... URLs (no http or file URLs)", "an image data URL
// must read data:image/<type>;base64,<data>", "an image over 20 MiB", "an image data URL
// that is not valid base64" or "an empty image". The image type is not checked here.
std::vector<std::uint8_t> image_data_url(std::string_view url);

// Whether the bytes begin with the signature of JPEG, PNG or WEBP.
bool known_image(const std::vector<std::uint8_t>& bytes);

}  // namespace vorn::engine::media

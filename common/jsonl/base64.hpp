#pragma once
// Base64 of RFC 4648 with the standard alphabet ("+", "/"). Decoding is strict: the
// unused bits of the last symbol must be zero, and the padding is either required to be
// exact or refused altogether. Failures carry the texts the peers know: "Invalid symbol
// 61, offset 2.", "Invalid input length: 5", "Invalid last symbol 82, offset 1.",
// "Invalid padding".

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorn::jsonl {

std::string base64_encode(std::string_view bytes);  // with "=" padding

enum class Padding { Required, None };

struct Base64Error {
  std::string text;
};

std::variant<std::string, Base64Error> base64_decode(std::string_view text, Padding padding);

}  // namespace vorn::jsonl

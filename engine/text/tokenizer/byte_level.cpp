#include "engine/text/tokenizer/byte_level.hpp"

#include <array>

#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer::byte_level {
namespace {

struct Alphabet {
  std::array<char32_t, 256> chars{};
  std::array<std::string, 256> utf8{};
  std::array<int, 512> bytes{};  // every character of the alphabet is below U+0200
  Alphabet() {
    bytes.fill(-1);
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable =
          (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      chars[b] = printable ? static_cast<char32_t>(b) : next++;
      utf8[b] = utf8::encode(chars[b]);
      bytes[chars[b]] = b;
    }
  }
};

const Alphabet& alphabet() {
  static const Alphabet kA;
  return kA;
}

}  // namespace

std::string_view char_of(std::uint8_t byte) {
  return alphabet().utf8[byte];
}

void encode_into(std::string_view text, std::string& out) {
  const Alphabet& a = alphabet();
  out.clear();
  out.reserve(text.size() * 2);
  for (const char c : text) out += a.utf8[static_cast<unsigned char>(c)];
}

std::string encode(std::string_view text) {
  std::string out;
  encode_into(text, out);
  return out;
}

int byte_of(char32_t c) {
  return c < 512 ? alphabet().bytes[c] : -1;
}

}  // namespace vorn::text::tokenizer::byte_level

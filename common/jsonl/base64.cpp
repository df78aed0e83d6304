#include "common/jsonl/base64.hpp"

#include <array>
#include <cstdint>

namespace vorn::jsonl {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

Base64Error invalid_byte(std::size_t offset, unsigned char b) {
  return {"Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + "."};
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::variant<std::string, Base64Error> base64_decode(std::string_view text, Padding padding) {
  const std::size_t rem = text.size() % 4;
  // A lone trailing byte that cannot be part of the data or its padding is named first.
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last != '=' && kTable[last] == kInvalid) return invalid_byte(text.size() - 1, last);
  }
  // Every quad but the last (which may hold padding) must be plain symbols.
  std::size_t body = text.size() - rem;
  if (rem == 0 && body >= 4) body -= 4;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (kTable[b] == kInvalid) return invalid_byte(i + k, b);
      v = v << 6 | kTable[b];
    }
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  // The last, possibly short or padded, quad.
  std::uint8_t morsels[4] = {};
  std::size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = body; k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    const std::size_t at = k - body;
    if (b == '=') {
      if (at < 2) return invalid_byte(k, b);
      if (pads == 0) first_pad = at;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_byte(body + first_pad, '=');
    last_symbol = b;
    if (kTable[b] == kInvalid) return invalid_byte(k, b);
    morsels[count++] = kTable[b];
  }
  if (!text.empty() && count < 2) {
    return Base64Error{"Invalid input length: " + std::to_string(body + count)};
  }
  if (padding == Padding::Required && (pads + count) % 4 != 0)
    return Base64Error{"Invalid padding"};
  if (padding == Padding::None && pads > 0) return Base64Error{"Invalid padding"};
  const std::size_t append = count * 6 / 8;
  const std::uint32_t num = std::uint32_t{morsels[0]} << 26 | std::uint32_t{morsels[1]} << 20 |
                            std::uint32_t{morsels[2]} << 14 | std::uint32_t{morsels[3]} << 8;
  const std::uint32_t mask = append >= 4 ? 0 : ~std::uint32_t{0} >> (append * 8);
  if (count > 0 && (num & mask) != 0) {
    return Base64Error{"Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                       std::to_string(body + count - 1) + "."};
  }
  for (std::size_t k = 0; k < append; ++k) out += static_cast<char>((num >> (24 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace vorn::jsonl

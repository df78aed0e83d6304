#include "engine/text/tokenizer/precompiled.hpp"

#include <utf8proc.h>

#include <cstring>

#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer {
namespace {

using json_field::fail;

// Fields of a double-array unit.
bool has_leaf(std::uint32_t unit) {
  return (unit >> 8) & 1;
}
std::uint32_t value(std::uint32_t unit) {
  return unit & ((1u << 31) - 1);
}
std::uint32_t label(std::uint32_t unit) {
  return unit & ((1u << 31) | 0xFF);
}
std::uint32_t offset(std::uint32_t unit) {
  return (unit >> 10) << ((unit & (1u << 9)) >> 6);
}

}  // namespace

std::string decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      fail("precompiled_charsmap is not base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) out += static_cast<char>((bits >> 4) & 0xFF);
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

Precompiled::Precompiled(std::string_view charsmap) {
  if (charsmap.size() < 4) fail("precompiled_charsmap is too short");
  std::uint32_t trie_size = 0;
  std::memcpy(&trie_size, charsmap.data(), 4);  // little-endian, as this machine
  if (trie_size % 4 != 0 || trie_size > charsmap.size() - 4)
    fail("precompiled_charsmap is malformed");
  units_.resize(trie_size / 4);
  std::memcpy(units_.data(), charsmap.data() + 4, trie_size);
  pool_.assign(charsmap.substr(4 + trie_size));
  if (units_.empty()) fail("precompiled_charsmap has an empty table");
}

std::optional<std::string_view> Precompiled::transform(std::string_view chunk) const {
  std::size_t pos = offset(units_[0]);
  for (const char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    pos ^= c;
    if (pos >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[pos];
    if (label(unit) != c) return std::nullopt;
    pos ^= offset(unit);
    if (pos >= units_.size()) return std::nullopt;
    if (has_leaf(unit)) {
      // The first (shortest) entry that matches decides, as SentencePiece's table does.
      const std::size_t start = value(units_[pos]);
      if (start > pool_.size()) return std::nullopt;
      std::size_t end = start;
      while (end < pool_.size() && pool_[end] != '\0') ++end;
      return std::string_view(pool_).substr(start, end - start);
    }
  }
  return std::nullopt;
}

void Precompiled::normalize(std::string& text) const {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  utf8proc_int32_t state = 0;
  while (pos < text.size()) {
    // One extended grapheme cluster.
    const std::size_t start = pos;
    char32_t prev = utf8::next(text, pos);
    while (pos < text.size()) {
      std::size_t p = pos;
      const char32_t c = utf8::next(text, p);
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                           static_cast<utf8proc_int32_t>(c), &state))
        break;
      prev = c;
      pos = p;
    }
    const std::string_view grapheme = std::string_view(text).substr(start, pos - start);
    if (grapheme.size() < 6) {
      if (const auto norm = transform(grapheme)) {
        out.append(*norm);
        continue;
      }
    }
    std::size_t q = 0;
    while (q < grapheme.size()) {
      const std::size_t s = q;
      utf8::next(grapheme, q);
      const std::string_view ch = grapheme.substr(s, q - s);
      if (const auto norm = transform(ch))
        out.append(*norm);
      else
        out.append(ch);
    }
  }
  text = std::move(out);
}

}  // namespace vorn::text::tokenizer

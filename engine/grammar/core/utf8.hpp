#pragma once
// UTF-8 steps of the grammar library: whole characters, and the byte-by-byte decoding
// that the matcher runs while a character class waits for the rest of a character.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/text/utf8/utf8.hpp"

namespace vorn::grammar {

// Appends the UTF-8 form of a code point (the text library's encoder).
inline void append_utf8(std::string& out, std::uint32_t cp) { text::utf8::append(out, cp); }

// A character being decoded: the code point bits so far, the bytes still to come and the
// character's length in bytes. `need` 0 means no character is open.
struct Utf8Partial {
  std::uint32_t bits = 0;
  std::uint32_t need = 0;
  std::uint32_t len = 0;
};

// The smallest and largest code point that an open character can still become; the
// bounds exclude overlong forms and code points above U+10FFFF.
inline void utf8_bounds(const Utf8Partial& p, std::uint32_t& lo, std::uint32_t& hi) {
  static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  std::uint32_t shift = 6 * p.need;
  lo = p.bits << shift;
  hi = lo | ((1u << shift) - 1);
  if (lo < kMin[p.len]) lo = kMin[p.len];
  if (hi > 0x10FFFF) hi = 0x10FFFF;
}

// Feeds one byte. Returns false for a byte that cannot continue valid UTF-8 (overlong
// forms, surrogates and code points above U+10FFFF are refused as early as possible).
inline bool utf8_step(Utf8Partial& p, unsigned char b) {
  if (p.need == 0) {
    if (b < 0x80) {
      p = {b, 0, 1};
      return true;
    }
    if ((b & 0xE0) == 0xC0) {
      p = {b & 0x1Fu, 1, 2};
    } else if ((b & 0xF0) == 0xE0) {
      p = {b & 0x0Fu, 2, 3};
    } else if ((b & 0xF8) == 0xF0) {
      p = {b & 0x07u, 3, 4};
    } else {
      return false;
    }
  } else {
    if ((b & 0xC0) != 0x80) return false;
    p.bits = (p.bits << 6) | (b & 0x3Fu);
    --p.need;
  }
  std::uint32_t lo = 0, hi = 0;
  utf8_bounds(p, lo, hi);
  if (lo > hi) return false;
  if (lo >= 0xD800 && hi <= 0xDFFF) return false;
  return true;
}

// An open character packed into an item's sub-state, as the parser keeps it; 0 when none
// is open.
inline std::int32_t pack_partial(const Utf8Partial& p) {
  if (p.need == 0) return 0;
  return static_cast<std::int32_t>(1u | (p.bits << 1) | (p.need << 24) | (p.len << 27));
}

inline Utf8Partial unpack_partial(std::int32_t v) {
  if (v == 0) return {};
  auto u = static_cast<std::uint32_t>(v);
  return {(u >> 1) & 0x7FFFFF, (u >> 24) & 7, (u >> 27) & 7};
}

// Decodes one character at the start of `s`: its length, or 0 when it is not valid UTF-8.
inline std::size_t decode_utf8(std::string_view s, std::uint32_t& cp) {
  Utf8Partial p;
  for (std::size_t i = 0; i < s.size() && i < 4; ++i) {
    if (!utf8_step(p, static_cast<unsigned char>(s[i]))) return 0;
    if (p.need == 0) {
      cp = p.bits;
      return i + 1;
    }
  }
  return 0;
}

}  // namespace vorn::grammar

#include "common/jsonl/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::jsonl {
namespace {

// Length of the valid character at `i`, or the error: error_len 0 when the bytes end
// inside the character.
struct Step {
  bool ok;
  std::size_t len;
};

Step utf8_step(std::string_view v, std::size_t i) {
  const auto at = [&](std::size_t k) -> int {
    return k < v.size() ? static_cast<unsigned char>(v[k]) : -1;
  };
  const int first = at(i);
  if (first < 0x80) return {true, 1};
  int width = 0;
  int lo = 0x80, hi = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  for (int k = 1; k < width; ++k) {
    const int b = at(i + k);
    if (b < 0) return {false, 0};
    const int l = k == 1 ? lo : 0x80;
    const int h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {false, static_cast<std::size_t>(k)};
  }
  return {true, static_cast<std::size_t>(width)};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::uint32_t decode_at(std::string_view v, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(v[i + k]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Characters a debug string shows as \u{..}: controls, format characters, separators and
// combining marks (an approximation of the printable tables of the peers' library).
bool needs_unicode_escape(std::uint32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  if (c < 0x7F) return false;
  if (c <= 0x9F || c == 0xAD) return true;
  if (c >= 0x300 && c <= 0x36F) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
    return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF)) return true;
  if (c >= 0xF0000) return true;
  if ((c & 0xFFFE) == 0xFFFE) return true;
  return false;
}

// Digits and decimal exponent of the shortest round-trip form: v = 0.D1D2... x 10^kk.
struct Shortest {
  std::string digits;
  int kk;  // 10^(kk-1) <= |v| < 10^kk
  bool negative;
};

Shortest shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Shortest out{};
  if (!s.empty() && s[0] == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.digits.push_back(c);
  out.kk = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  return out;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step s = utf8_step(bytes, i);
    if (!s.ok) return Utf8Error{i, s.len};
    i += s.len;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& e) {
  if (e.error_len > 0)
    return "invalid utf-8 sequence of " + std::to_string(e.error_len) + " bytes from index " +
           std::to_string(e.valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step s = utf8_step(bytes, i);
    if (s.ok) {
      out.append(bytes.substr(i, s.len));
      i += s.len;
    } else {
      out.append(kReplacement);
      i += s.len == 0 ? bytes.size() - i : s.len;
    }
  }
  return out;
}

std::string Utf8Stream::decode(std::string_view chunk) {
  std::string joined;
  std::string_view v = chunk;
  if (pending_len_ > 0) {
    joined.assign(pending_, pending_len_);
    joined.append(chunk);
    v = joined;
    pending_len_ = 0;
  }
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    const Step s = utf8_step(v, i);
    if (s.ok) {
      out.append(v.substr(i, s.len));
      i += s.len;
    } else if (s.len == 0) {
      pending_len_ = v.size() - i;  // at most 3: a 4-byte character lacks one at least
      std::memcpy(pending_, v.data() + i, pending_len_);
      break;
    } else {
      out.append(kReplacement);
      i += s.len;
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  char buf[16];
  while (i < s.size()) {
    const Step st = utf8_step(s, i);
    if (!st.ok) {
      const std::size_t n = st.len == 0 ? s.size() - i : st.len;
      for (std::size_t k = 0; k < n; ++k) {
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i + k]));
        out += buf;
      }
      i += n;
      continue;
    }
    const std::uint32_t c = decode_at(s, i, st.len);
    switch (c) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (needs_unicode_escape(c)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.append(s.substr(i, st.len));
        }
    }
    i += st.len;
  }
  out += '"';
  return out;
}

std::string float_json(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const Shortest d = shortest(v);
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.kk;
  const int k = kk - length;
  std::string out = d.negative ? "-" : "";
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string float_plain(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const Shortest d = shortest(v);
  const int length = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  if (d.kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.kk), '0');
    out += d.digits;
  } else if (d.kk >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.kk - length), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.kk));
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  const auto white = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

namespace {
bool unicode_white(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

std::string_view trim_unicode(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    const Step st = utf8_step(s, 0);
    if (!st.ok || !unicode_white(decode_at(s, 0, st.len))) break;
    s.remove_prefix(st.len);
  }
  for (;;) {
    if (s.empty()) return s;
    // Walk back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const Step st = utf8_step(s, start);
    if (!st.ok || start + st.len != s.size() || !unicode_white(decode_at(s, start, st.len))) break;
    s.remove_suffix(st.len);
  }
  return s;
}

std::string_view int_error_text(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
    case IntErrorKind::NegOverflow:
      return "number too small to fit in target type";
    case IntErrorKind::Zero:
      return "number would be zero for non-zero type";
  }
  return "";
}

}  // namespace vorn::jsonl

#include "manager/text.hpp"

#include "common/jsonl/text.hpp"

#include <cstdlib>
#include <limits>

namespace vorn::ai::text {
namespace {

// Decodes one UTF-8 character at `i`; false for an invalid sequence.
bool decode(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// UTF-8 checks, the lossy form and Unicode trimming are common/jsonl's; the manager adds
// its rule for text that is not UTF-8 (only ASCII spaces are trimmed).
bool valid_utf8(std::string_view s) {
  return jsonl::is_utf8(s);
}

std::string lossy_utf8(std::string_view s) {
  return jsonl::lossy_utf8(s);
}

std::string trim(std::string_view s) {
  if (!valid_utf8(s)) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(' ');
    return std::string(s.substr(b, e - b + 1));
  }
  return std::string(jsonl::trim_unicode(s));
}

bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    if (!decode(s, i, cp, len)) {
      ++i;
      continue;
    }
    if (is_white(cp)) return true;
    i += len;
  }
  return false;
}

std::string quoted(std::string_view raw) {
  const std::string s = valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    // `s` is UTF-8 by now; a byte that still failed to decode would be shown as U+FFFD.
    char32_t cp = 0xFFFD;
    size_t len = 1;
    decode(s, i, cp, len);
    i += len;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned d = (cp >> shift) & 0xF;
        if (d == 0 && !started && shift > 0) continue;
        started = true;
        out += kHex[d];
      }
      out += '}';
      continue;
    }
    append_utf8(out, cp);
  }
  out += '"';
  return out;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string pad_left(const std::string& s, size_t width) {
  const size_t n = code_points(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string pad_right(const std::string& s, size_t width) {
  const size_t n = code_points(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

namespace {

// What text from outside may not carry to a terminal or a log: C0 controls, DEL, C1
// controls, and the bidirectional marks, embeddings, overrides and isolates (U+200E, U+200F,
// U+061C, U+202A to U+202E, U+2066 to U+2069), which would reorder what follows them. The
// set the menu replaces, so the console and the menu show the same.
bool is_hidden_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || cp == 0x061C ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string replaced_controls(std::string_view raw, bool keep_line_feeds) {
  const std::string s = valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0xFFFD;
    size_t len = 1;
    decode(s, i, cp, len);
    if (cp == '\n' && keep_line_feeds) {
      out += '\n';
    } else if (cp == '\t') {
      out += ' ';
    } else if (is_hidden_control(cp)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string printable(std::string_view s) {
  return replaced_controls(s, false);
}

std::string printable_lines(std::string_view s) {
  return replaced_controls(s, true);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint32_t> parse_count(std::string_view s) {
  auto v = parse_unsigned(s, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  auto v = parse_unsigned(s, limit);
  if (!v) return std::nullopt;
  if (negative)
    return *v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                     : -static_cast<int64_t>(*v);
  return static_cast<int64_t>(*v);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string or_join(const std::vector<std::string>& items) {
  if (items.size() < 2) return items.empty() ? std::string() : items.front();
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return join(head, ", ") + " or " + items.back();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_not_blank(const char* name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace vorn::ai::text

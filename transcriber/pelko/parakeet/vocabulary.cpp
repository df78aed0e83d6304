#include "transcriber/pelko/parakeet/vocabulary.hpp"

#include <utf8proc.h>

#include <stdexcept>

#include "engine/json/json.hpp"

namespace vorn::parakeet::vocabulary {
namespace {

constexpr std::string_view kMark = "\u2581";

bool white_space(char32_t c) {
  // The White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Code points of valid UTF-8; an invalid byte counts as one U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      c = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(c));
    p += n;
    left -= n;
  }
  return out;
}

std::string trim(std::string_view s) {
  // Leading and trailing white space, taken off character by character.
  std::size_t a = 0;
  std::size_t b = s.size();
  while (a < b) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + a),
                                    static_cast<utf8proc_ssize_t>(b - a), &c);
    if (n <= 0 || !white_space(static_cast<char32_t>(c))) break;
    a += static_cast<std::size_t>(n);
  }
  while (b > a) {
    std::size_t start = b - 1;
    while (start > a && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start),
                                    static_cast<utf8proc_ssize_t>(b - start), &c);
    if (n != static_cast<utf8proc_ssize_t>(b - start) || !white_space(static_cast<char32_t>(c))) {
      break;
    }
    b = start;
  }
  return std::string(s.substr(a, b - a));
}

std::string replace_marks(std::string_view piece, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = piece.find(kMark, from);
    if (at == std::string_view::npos) break;
    out.append(piece.substr(from, at - from));
    out.append(with);
    from = at + kMark.size();
  }
  out.append(piece.substr(from));
  return out;
}

}  // namespace

bool punctuation_like(char32_t c) {
  if (white_space(c)) return false;
  switch (c) {
    case U'$':
    case U'<':
    case U'>':
    case U'|':
    case U'\u00A3':
    case U'\u20AC':
      return false;
    default:
      break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    // Spacing vowel signs and similar marks of the scripts that write them: alphabetic.
    case UTF8PROC_CATEGORY_MC:
      return false;
    default:
      return true;
  }
}

bundle::Result<Vocabulary> Vocabulary::parse(std::string_view json) {
  auto fail = [](const std::string& m) { return bundle::Error::format("vocabulary: " + m); };
  engine::Json doc;
  try {
    doc = engine::parse_json(json);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_array()) {
    return fail(std::string("an array of strings and nulls expected, not ") + doc.type_name());
  }
  std::vector<std::optional<std::string>> pieces;
  pieces.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& v = doc[i];
    if (v.is_null()) {
      pieces.emplace_back();
    } else if (v.is_string()) {
      pieces.emplace_back(v.get<std::string>());
    } else {
      return fail("element " + std::to_string(i) + " is " + v.type_name() +
                  ", not a string or null");
    }
  }
  return Vocabulary(std::move(pieces));
}

const std::string* Vocabulary::piece(std::uint32_t id) const {
  if (id >= pieces_.size() || !pieces_[id]) return nullptr;
  return &*pieces_[id];
}

std::string Vocabulary::decode(std::span<const std::uint32_t> ids) const {
  std::string out;
  bool first = true;
  for (const std::uint32_t id : ids) {
    const std::string* p = piece(id);
    if (!p) continue;
    out += replace_marks(*p, first ? "" : " ");
    first = false;
  }
  return out;
}

std::vector<Timed> Vocabulary::words(std::span<const decoder::Step> steps) const {
  std::vector<Timed> words;
  std::vector<std::uint32_t> open;
  double start = 0.0;
  double end = 0.0;
  auto close = [&] {
    std::string text = trim(decode(open));
    if (!text.empty()) words.push_back({std::move(text), start, end});
    open.clear();
  };
  std::uint32_t b = 0;
  for (const decoder::Step& s : steps) {
    const std::uint32_t c = b + s.duration;
    if (const std::string* p = piece(s.token)) {
      if (p->size() > 2 && p->starts_with(kMark)) close();
      const std::uint32_t one[1] = {s.token};
      const std::string alone = decode(one);
      const std::string t = trim(alone);
      bool punctuation = !t.empty();
      for (const char32_t ch : code_points(t)) punctuation = punctuation && punctuation_like(ch);
      if (punctuation) {
        if (!open.empty()) {
          open.push_back(s.token);
          end = c * kFrameSeconds;
        } else if (!words.empty()) {
          words.back().text += alone;
          words.back().end = c * kFrameSeconds;
        }
      } else {
        if (open.empty()) start = b * kFrameSeconds;
        open.push_back(s.token);
        end = c * kFrameSeconds;
      }
    }
    b = c;
  }
  close();
  return words;
}

}  // namespace vorn::parakeet::vocabulary

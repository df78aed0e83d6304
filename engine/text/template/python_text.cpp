#include "engine/text/template/python_text.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "engine/text/template/value.hpp"

namespace vorn::text::templates::python {
namespace {

using templates::check_text_size;

using CodePoints = std::vector<std::uint32_t>;

utf8proc_category_t category(std::uint32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool is_cased_lower(std::uint32_t cp) {
  return category(cp) == UTF8PROC_CATEGORY_LL;
}
bool is_cased_upper(std::uint32_t cp) {
  return category(cp) == UTF8PROC_CATEGORY_LU || category(cp) == UTF8PROC_CATEGORY_LT;
}
bool is_cased(std::uint32_t cp) {
  const auto c = category(cp);
  return c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LT;
}
bool is_letter(std::uint32_t cp) {
  const auto c = category(cp);
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}
bool is_decimal(std::uint32_t cp) {
  return category(cp) == UTF8PROC_CATEGORY_ND;
}
bool is_numeric_char(std::uint32_t cp) {
  const auto c = category(cp);
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

std::uint32_t to_lower(std::uint32_t cp) {
  return static_cast<std::uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}
std::uint32_t to_upper(std::uint32_t cp) {
  return static_cast<std::uint32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}
std::uint32_t to_title(std::uint32_t cp) {
  return static_cast<std::uint32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(cp)));
}

template <typename F>
bool all_of(std::string_view text, F&& f) {
  const CodePoints cps = decode(text);
  if (cps.empty()) return false;
  for (std::uint32_t cp : cps) {
    if (!f(cp)) return false;
  }
  return true;
}

bool line_break(std::uint32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D ||
         cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

CodePoints decode(std::string_view text) {
  CodePoints out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                       static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (used <= 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(static_cast<std::uint32_t>(cp));
      i += static_cast<std::size_t>(used);
    }
  }
  return out;
}

std::string encode(const CodePoints& code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (std::uint32_t cp : code_points) {
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The full case mappings (SpecialCasing) that differ from the one-character mappings and
// that Python applies: sharp s, the Latin ligatures and dotted capital I.
const char* special_upper(std::uint32_t cp) {
  switch (cp) {
    case 0xDF:
      return "SS";
    case 0xFB00:
      return "FF";
    case 0xFB01:
      return "FI";
    case 0xFB02:
      return "FL";
    case 0xFB03:
      return "FFI";
    case 0xFB04:
      return "FFL";
    case 0xFB05:
    case 0xFB06:
      return "ST";
    case 0x149:
      return "\xCA\xBCN";
    default:
      return nullptr;
  }
}

std::string lower(std::string_view text) {
  std::string out;
  for (std::uint32_t cp : decode(text)) {
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    out += encode({to_lower(cp)});
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out;
  for (std::uint32_t cp : decode(text)) {
    if (const char* special = special_upper(cp)) {
      out += special;
      continue;
    }
    out += encode({to_upper(cp)});
  }
  return out;
}

std::string title(std::string_view text) {
  CodePoints cps = decode(text);
  bool previous_cased = false;
  for (auto& cp : cps) {
    const bool cased = is_cased(cp);
    cp = previous_cased ? to_lower(cp) : to_title(cp);
    previous_cased = cased;
  }
  return encode(cps);
}

std::string capitalize(std::string_view text) {
  CodePoints cps = decode(text);
  for (std::size_t i = 0; i < cps.size(); ++i)
    cps[i] = i == 0 ? to_title(cps[i]) : to_lower(cps[i]);
  return encode(cps);
}

std::string strip(std::string_view text, const std::optional<std::string>& chars, bool left,
                  bool right) {
  const CodePoints cps = decode(text);
  const CodePoints set = chars ? decode(*chars) : CodePoints{};
  auto strippable = [&](std::uint32_t cp) {
    if (!chars) return is_space(cp);
    for (std::uint32_t c : set) {
      if (c == cp) return true;
    }
    return false;
  };
  std::size_t begin = 0;
  std::size_t end = cps.size();
  if (left) {
    while (begin < end && strippable(cps[begin])) ++begin;
  }
  if (right) {
    while (end > begin && strippable(cps[end - 1])) --end;
  }
  return encode(CodePoints(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                           cps.begin() + static_cast<std::ptrdiff_t>(end)));
}

std::vector<std::string> split(std::string_view text, const std::optional<std::string>& separator,
                               long long max_split) {
  std::vector<std::string> parts;
  if (separator) {
    std::size_t start = 0;
    while (max_split < 0 || static_cast<long long>(parts.size()) < max_split) {
      const std::size_t at = text.find(*separator, start);
      if (at == std::string_view::npos) break;
      parts.emplace_back(text.substr(start, at - start));
      start = at + separator->size();
    }
    parts.emplace_back(text.substr(start));
    return parts;
  }
  const CodePoints cps = decode(text);
  std::size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && is_space(cps[i])) ++i;
    if (i >= cps.size()) break;
    if (max_split >= 0 && static_cast<long long>(parts.size()) >= max_split) {
      // The rest keeps its trailing whitespace, as Python's split does.
      parts.push_back(encode(CodePoints(cps.begin() + static_cast<std::ptrdiff_t>(i), cps.end())));
      break;
    }
    std::size_t j = i;
    while (j < cps.size() && !is_space(cps[j])) ++j;
    parts.push_back(encode(CodePoints(cps.begin() + static_cast<std::ptrdiff_t>(i),
                                      cps.begin() + static_cast<std::ptrdiff_t>(j))));
    i = j;
  }
  return parts;
}

std::vector<std::string> rsplit(std::string_view text, const std::optional<std::string>& separator,
                                long long max_split) {
  std::vector<std::string> parts;
  if (separator) {
    std::size_t end = text.size();
    while (max_split < 0 || static_cast<long long>(parts.size()) < max_split) {
      if (end < separator->size()) break;
      const std::size_t at = text.rfind(*separator, end - separator->size());
      if (at == std::string_view::npos) break;
      parts.emplace_back(text.substr(at + separator->size(), end - at - separator->size()));
      end = at;
    }
    parts.emplace_back(text.substr(0, end));
  } else {
    const CodePoints cps = decode(text);
    std::size_t j = cps.size();
    while (j > 0) {
      while (j > 0 && is_space(cps[j - 1])) --j;
      if (j == 0) break;
      if (max_split >= 0 && static_cast<long long>(parts.size()) >= max_split) {
        // The rest keeps its leading whitespace, as Python's rsplit does.
        parts.push_back(encode(CodePoints(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(j))));
        break;
      }
      std::size_t i = j;
      while (i > 0 && !is_space(cps[i - 1])) --i;
      parts.push_back(encode(CodePoints(cps.begin() + static_cast<std::ptrdiff_t>(i),
                                        cps.begin() + static_cast<std::ptrdiff_t>(j))));
      j = i;
    }
  }
  std::reverse(parts.begin(), parts.end());
  return parts;
}

std::vector<std::string> splitlines(std::string_view text, bool keep_ends) {
  const CodePoints cps = decode(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < cps.size()) {
    if (!line_break(cps[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    if (cps[i] == '\r' && end < cps.size() && cps[end] == '\n') ++end;
    const std::size_t content_end = keep_ends ? end : i;
    lines.push_back(encode(CodePoints(cps.begin() + static_cast<std::ptrdiff_t>(start),
                                      cps.begin() + static_cast<std::ptrdiff_t>(content_end))));
    start = i = end;
  }
  if (start < cps.size()) {
    lines.push_back(
        encode(CodePoints(cps.begin() + static_cast<std::ptrdiff_t>(start), cps.end())));
  }
  return lines;
}

std::string replace(std::string_view text, std::string_view old, std::string_view replacement,
                    long long count) {
  if (old.empty()) {
    // Python inserts the replacement around every character.
    const CodePoints cps = decode(text);
    std::string out;
    long long done = 0;
    for (std::size_t i = 0; i <= cps.size(); ++i) {
      if (count < 0 || done < count) {
        out += replacement;
        ++done;
        check_text_size(out.size());
      }
      if (i < cps.size()) out += encode({cps[i]});
    }
    return out;
  }
  std::string out;
  std::size_t start = 0;
  long long done = 0;
  while (count < 0 || done < count) {
    const std::size_t at = text.find(old, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(replacement);
    check_text_size(out.size());
    start = at + old.size();
    ++done;
  }
  out.append(text.substr(start));
  return out;
}

bool is_alpha(std::string_view text) {
  return all_of(text, is_letter);
}
bool is_alnum(std::string_view text) {
  return all_of(text, [](std::uint32_t cp) { return is_letter(cp) || is_numeric_char(cp); });
}
bool is_digit(std::string_view text) {
  return all_of(text, is_decimal);
}
bool is_numeric(std::string_view text) {
  return all_of(text, is_numeric_char);
}
bool is_space_text(std::string_view text) {
  return all_of(text, is_space);
}
bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_lower(std::string_view text) {
  bool cased = false;
  for (std::uint32_t cp : decode(text)) {
    if (is_cased_upper(cp)) return false;
    if (is_cased_lower(cp)) cased = true;
  }
  return cased;
}

bool is_upper(std::string_view text) {
  bool cased = false;
  for (std::uint32_t cp : decode(text)) {
    if (is_cased_lower(cp)) return false;
    if (is_cased_upper(cp)) cased = true;
  }
  return cased;
}

}  // namespace vorn::text::templates::python

#include "transcriber/service/transcript.hpp"

#include <utf8proc.h>
#include <algorithm>
#include <array>
#include <string_view>

#include "common/jsonl/text.hpp"

namespace vorn::transcriber::transcript {
namespace {

constexpr std::array<std::string_view, 152> kFunctionWords = {
    "a",      "an",    "the",   "and",   "or",     "but",     "nor",     "so",     "yet",
    "if",     "then",  "than",  "that",  "this",   "these",   "those",   "at",     "in",
    "on",     "of",    "to",    "for",   "from",   "by",      "with",    "about",  "into",
    "onto",   "over",  "under", "after", "before", "between", "through", "during", "without",
    "within", "as",    "is",    "are",   "was",    "were",    "be",      "been",   "it",
    "its",    "it's",  "we",    "you",   "he",     "she",     "they",    "them",   "us",
    "me",     "my",    "your",  "our",   "their",  "his",     "her",     "not",    "no",
    "yes",    "do",    "does",  "did",   "will",   "would",   "can",     "could",  "should",
    "also",   "too",   "just",  "um",    "uh",     "er",      "erm",     "hmm",    "like",
    "well",   "okay",  "ok",    "oh",    "и",      "а",       "но",      "или",    "в",
    "во",     "на",    "с",     "со",    "к",      "ко",      "по",      "о",      "об",
    "от",     "до",    "из",    "за",    "под",    "над",     "при",     "для",    "без",
    "через",  "что",   "как",   "это",   "то",     "так",     "же",      "ли",     "не",
    "ни",     "да",    "нет",   "он",    "она",    "оно",     "они",     "мы",     "вы",
    "ты",     "я",     "его",   "её",    "ее",     "их",      "мне",     "нам",    "вам",
    "ну",     "вот",   "э",     "эм",    "ээ",     "мм",      "типа",    "короче", "если",
    "чтобы",  "когда", "потом", "тоже",  "также",  "уже",     "ещё",     "еще"};

// Unicode Alphabetic or Numeric, approximated by the letter and number categories and
// the combining marks that letters carry.
bool word_char(utf8proc_int32_t c) {
  if (c == 0x27 || c == 0x2019) return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
      return true;
    default:
      return false;
  }
}

void put(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool ends_sentence(std::string_view text) {
  // Trailing white space only; the start does not matter here.
  const std::string_view t = jsonl::trim_unicode(text);
  if (t.empty()) return false;
  const char c = t.back();
  return c == '.' || c == '?' || c == '!' || t.ends_with("\u2026");
}

std::string lowered_lead(std::string_view piece) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(piece.data());
  const auto size = static_cast<utf8proc_ssize_t>(piece.size());
  utf8proc_ssize_t at = 0;
  std::string lower;
  bool first_upper = false;
  while (at < size) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p + at, size - at, &c);
    if (n <= 0 || !word_char(c)) break;
    if (at == 0) first_upper = utf8proc_isupper(c);
    put(lower, utf8proc_tolower(c));
    at += n;
  }
  if (at == 0) return std::string(piece);
  if (std::find(kFunctionWords.begin(), kFunctionWords.end(), lower) == kFunctionWords.end() ||
      !first_upper) {
    return std::string(piece);
  }
  return lower + std::string(piece.substr(static_cast<std::size_t>(at)));
}

}  // namespace

std::string join(const std::vector<std::string>& committed,
                 const std::vector<std::string>& provisional) {
  std::string out;
  bool any = false;
  auto add = [&](const std::string& text) {
    const std::string_view piece = jsonl::trim_unicode(text);
    if (piece.empty()) return;
    if (!any) {
      out = piece;
      any = true;
      return;
    }
    const bool sentence = ends_sentence(out);
    out += ' ';
    out += sentence ? std::string(piece) : lowered_lead(piece);
  };
  for (const auto& t : committed) add(t);
  for (const auto& t : provisional) add(t);
  return out;
}

}  // namespace vorn::transcriber::transcript

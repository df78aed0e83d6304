#include "transcriber/service/vocabulary.hpp"

#include <utf8proc.h>

#include "common/jsonl/decoder.hpp"
#include "transcriber/service/error.hpp"

namespace vorn::transcriber::asr {
namespace {

constexpr std::string_view kMark = "\u2581";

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

bool has_letter_or_digit(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) return false;
    switch (utf8proc_category(c)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
        return true;
      default:
        break;
    }
    p += n;
    left -= n;
  }
  return false;
}

}  // namespace

Vocabulary Vocabulary::parse(std::string_view json) {
  Vocabulary v;
  try {
    jsonl::Decoder d(json);
    d.array("a sequence", [&] {
      if (d.null()) {
        v.pieces_.emplace_back();
      } else {
        v.pieces_.emplace_back(d.string());
      }
    });
    d.end();
  } catch (const std::exception& e) {
    throw fail(std::string("vocabulary: ") + e.what());
  }
  return v;
}

std::string Vocabulary::decode(std::span<const std::uint32_t> ids) const {
  std::string out;
  bool first = true;
  for (const auto id : ids) {
    if (id >= pieces_.size() || !pieces_[id]) continue;
    out += replace_marks(*pieces_[id], first ? "" : " ");
    first = false;
  }
  return out;
}

std::vector<Word> Vocabulary::words(std::span<const Step> steps) const {
  std::vector<Word> out;
  std::uint64_t frame = 0;
  for (const auto& s : steps) {
    const std::uint64_t at = frame;
    frame += s.duration;
    if (s.token >= pieces_.size() || !pieces_[s.token]) continue;
    const std::string& piece = *pieces_[s.token];
    const double start = static_cast<double>(at) * kFrameSeconds;
    const double end = static_cast<double>(at + s.duration) * kFrameSeconds;
    const bool starts_word = piece.starts_with(kMark);
    const std::string text = replace_marks(piece, "");
    // Punctuation, and a continuation piece, belong to the word before them.
    if (!out.empty() && (!starts_word || !has_letter_or_digit(text))) {
      out.back().text += text;
      out.back().end = end;
      continue;
    }
    out.push_back({text, start, end});
  }
  return out;
}

}  // namespace vorn::transcriber::asr

// Pre-tokenizers: Split, ByteLevel, Metaspace, Whitespace, WhitespaceSplit, Digits,
// Punctuation, BertPreTokenizer, CharDelimiterSplit and Sequence.

#include <algorithm>
#include <optional>

#include "engine/text/tokenizer/byte_level.hpp"
#include "engine/text/tokenizer/components.hpp"
#include "engine/text/tokenizer/pattern.hpp"
#include "engine/text/tokenizer/unicode.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer {
namespace {

using json_field::bool_or;
using json_field::fail;

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior behavior_of(const nlohmann::json& j, Behavior fallback) {
  const std::string name = json_field::string_or(j, "behavior", "");
  if (name.empty()) return fallback;
  if (name == "Removed") return Behavior::Removed;
  if (name == "Isolated") return Behavior::Isolated;
  if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::MergedWithNext;
  if (name == "Contiguous") return Behavior::Contiguous;
  fail("unknown split behavior \"" + name + "\"");
}

// Applies a split behaviour to the matched and unmatched spans of a piece and hands
// every non-empty result to `next`.
void emit(std::string_view piece, bool at_origin, std::vector<Span>& spans, Behavior behavior,
          PieceSink next) {
  std::vector<Span> out;
  out.reserve(spans.size());
  switch (behavior) {
    case Behavior::Isolated:
      out = spans;
      for (Span& s : out) s.matched = false;
      break;
    case Behavior::Removed:
      out = spans;
      break;
    case Behavior::Contiguous: {
      bool previous = false;
      for (const Span& s : spans) {
        if (s.matched == previous && !out.empty())
          out.back().end = s.end;
        else
          out.push_back({s.begin, s.end, false});
        previous = s.matched;
      }
      break;
    }
    case Behavior::MergedWithPrevious: {
      bool previous = false;
      for (const Span& s : spans) {
        if (s.matched && !previous && !out.empty())
          out.back().end = s.end;
        else
          out.push_back({s.begin, s.end, false});
        previous = s.matched;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool previous = false;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->matched && !previous && !out.empty())
          out.back().begin = it->begin;
        else
          out.push_back({it->begin, it->end, false});
        previous = it->matched;
      }
      std::reverse(out.begin(), out.end());
      break;
    }
  }
  for (const Span& s : out) {
    if (s.matched || s.end == s.begin) continue;
    next(piece.substr(s.begin, s.end - s.begin), at_origin && s.begin == 0);
  }
}

// Spans where every character for which `pred` holds is a match of its own.
template <class Pred>
void char_spans(std::string_view text, Pred pred, std::vector<Span>& out) {
  out.clear();
  std::size_t last = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::next(text, pos);
    if (!pred(c)) continue;
    if (last < start) out.push_back({last, start, false});
    out.push_back({start, pos, true});
    last = pos;
  }
  if (last < text.size() || text.empty()) out.push_back({last, text.size(), false});
}

class Split final : public PreTokenizer {
 public:
  Split(Pattern pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void split(std::string_view piece, bool at_origin, PieceSink next) const override {
    std::vector<Span> spans;
    pattern_.spans(piece, spans);
    if (invert_)
      for (Span& s : spans) s.matched = !s.matched;
    emit(piece, at_origin, spans, behavior_, next);
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex) : add_prefix_space_(add_prefix_space) {
    if (use_regex)
      regex_.emplace(
          R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  }
  void split(std::string_view piece, bool at_origin, PieceSink next) const override {
    std::string prefixed;
    if (add_prefix_space_ && (piece.empty() || piece.front() != ' ')) {
      prefixed.reserve(piece.size() + 1);
      prefixed += ' ';
      prefixed.append(piece);
      piece = prefixed;
    }
    std::string mapped;
    const auto map_and_pass = [&](std::string_view part, bool origin) {
      byte_level::encode_into(part, mapped);
      next(mapped, origin);
    };
    if (!regex_) {
      map_and_pass(piece, at_origin);
      return;
    }
    std::size_t prev = 0;
    regex_->for_each_match(piece, [&](std::size_t s, std::size_t e) {
      if (s > prev) map_and_pass(piece.substr(prev, s - prev), at_origin && prev == 0);
      if (e > s) map_and_pass(piece.substr(s, e - s), at_origin && s == 0);
      prev = e;
    });
    if (prev < piece.size()) map_and_pass(piece.substr(prev), at_origin && prev == 0);
  }

 private:
  bool add_prefix_space_;
  std::optional<Regex> regex_;
};

enum class Prepend { Always, Never, First };

Prepend prepend_scheme_of(const nlohmann::json& j) {
  Prepend scheme = Prepend::Always;
  const std::string name = json_field::string_or(j, "prepend_scheme", "");
  if (name == "first")
    scheme = Prepend::First;
  else if (name == "never")
    scheme = Prepend::Never;
  else if (name == "always" || name.empty())
    scheme = Prepend::Always;
  else
    fail("unknown prepend_scheme \"" + name + "\"");
  if (j.contains("add_prefix_space") && j["add_prefix_space"].is_boolean() &&
      !j["add_prefix_space"].get<bool>()) {
    // The scheme defaults to "always", so a lone add_prefix_space false contradicts it.
    if (scheme != Prepend::Never)
      fail("Metaspace add_prefix_space false does not match prepend_scheme \"" +
           (name.empty() ? std::string("always") : name) + "\"");
  }
  return scheme;
}

char32_t replacement_of(const nlohmann::json& j) {
  const std::string r = json_field::string_or(j, "replacement", "\xE2\x96\x81");
  if (r.empty() || utf8::count(r) != 1) fail("Metaspace replacement must be one character");
  std::size_t p = 0;
  return utf8::next(r, p);
}

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, Prepend scheme, bool split)
      : replacement_(utf8::encode(replacement)), scheme_(scheme), split_(split) {}
  void split(std::string_view piece, bool at_origin, PieceSink next) const override {
    std::string text;
    text.reserve(piece.size() + replacement_.size() * 4);
    for (const char c : piece) {
      if (c == ' ')
        text += replacement_;
      else
        text += c;
    }
    const bool starts = text.compare(0, replacement_.size(), replacement_) == 0;
    if (!starts && (scheme_ == Prepend::Always || (scheme_ == Prepend::First && at_origin)))
      text.insert(0, replacement_);
    if (!split_) {
      if (!text.empty()) next(text, at_origin);
      return;
    }
    std::vector<Span> spans;
    std::size_t last = 0, pos = 0;
    while ((pos = text.find(replacement_, pos)) != std::string::npos) {
      if (last < pos) spans.push_back({last, pos, false});
      spans.push_back({pos, pos + replacement_.size(), true});
      pos += replacement_.size();
      last = pos;
    }
    if (last < text.size() || text.empty()) spans.push_back({last, text.size(), false});
    emit(text, at_origin, spans, Behavior::MergedWithNext, next);
  }

 private:
  std::string replacement_;
  Prepend scheme_;
  bool split_;
};

class Whitespace final : public PreTokenizer {
 public:
  void split(std::string_view piece, bool at_origin, PieceSink next) const override {
    // Runs of word characters and runs of other non-space characters; spaces go.
    std::size_t pos = 0;
    while (pos < piece.size()) {
      const std::size_t start = pos;
      const char32_t c = utf8::next(piece, pos);
      if (unicode::is_whitespace(c)) continue;
      const bool word = unicode::is_word(c);
      std::size_t end = pos;
      while (end < piece.size()) {
        std::size_t p = end;
        const char32_t d = utf8::next(piece, p);
        if (unicode::is_word(d) != word || (!word && unicode::is_whitespace(d))) break;
        end = p;
      }
      next(piece.substr(start, end - start), at_origin && start == 0);
      pos = end;
    }
  }
};

class CharPredicateSplit final : public PreTokenizer {
 public:
  enum class Kind { Whitespace, Numeric, Punctuation, Delimiter };
  CharPredicateSplit(Kind kind, Behavior behavior, char32_t delimiter = 0)
      : kind_(kind), behavior_(behavior), delimiter_(delimiter) {}
  void split(std::string_view piece, bool at_origin, PieceSink next) const override {
    std::vector<Span> spans;
    switch (kind_) {
      case Kind::Whitespace:
        char_spans(piece, unicode::is_whitespace, spans);
        break;
      case Kind::Numeric:
        char_spans(piece, unicode::is_numeric, spans);
        break;
      case Kind::Punctuation:
        char_spans(piece, unicode::is_punctuation, spans);
        break;
      case Kind::Delimiter:
        char_spans(
            piece, [this](char32_t c) { return c == delimiter_; }, spans);
        break;
    }
    emit(piece, at_origin, spans, behavior_, next);
  }

 private:
  Kind kind_;
  Behavior behavior_;
  char32_t delimiter_;
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  void split(std::string_view piece, bool at_origin, PieceSink next) const override {
    run(0, piece, at_origin, next);
  }

 private:
  void run(std::size_t i, std::string_view piece, bool at_origin, PieceSink next) const {
    if (i == steps_.size()) {
      next(piece, at_origin);
      return;
    }
    steps_[i]->split(piece, at_origin, [&](std::string_view p, bool o) { run(i + 1, p, o, next); });
  }
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& j) {
  if (j.is_null()) return nullptr;
  const std::string& type = json_field::type_of(j, "pre_tokenizer");
  using Kind = CharPredicateSplit::Kind;
  if (type == "Split") {
    if (!j.contains("pattern")) fail("Split needs a \"pattern\"");
    return std::make_unique<Split>(Pattern::from_json(j["pattern"]),
                                   behavior_of(j, Behavior::Removed), bool_or(j, "invert", false));
  }
  if (type == "ByteLevel")
    return std::make_unique<ByteLevel>(bool_or(j, "add_prefix_space", true),
                                       bool_or(j, "use_regex", true));
  if (type == "Metaspace")
    return std::make_unique<Metaspace>(replacement_of(j), prepend_scheme_of(j),
                                       bool_or(j, "split", true));
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit")
    return std::make_unique<CharPredicateSplit>(Kind::Whitespace, Behavior::Removed);
  if (type == "Digits")
    return std::make_unique<CharPredicateSplit>(
        Kind::Numeric,
        bool_or(j, "individual_digits", false) ? Behavior::Isolated : Behavior::Contiguous);
  if (type == "Punctuation")
    return std::make_unique<CharPredicateSplit>(Kind::Punctuation,
                                                behavior_of(j, Behavior::Isolated));
  if (type == "CharDelimiterSplit") {
    const std::string d = json_field::string_or(j, "delimiter", "");
    if (utf8::count(d) != 1) fail("CharDelimiterSplit needs a one-character \"delimiter\"");
    std::size_t p = 0;
    return std::make_unique<CharPredicateSplit>(Kind::Delimiter, Behavior::Removed,
                                                utf8::next(d, p));
  }
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    steps.push_back(std::make_unique<CharPredicateSplit>(Kind::Whitespace, Behavior::Removed));
    steps.push_back(std::make_unique<CharPredicateSplit>(Kind::Punctuation, Behavior::Isolated));
    return std::make_unique<Sequence>(std::move(steps));
  }
  if (type == "Sequence") {
    const auto it = j.find("pretokenizers");
    if (it == j.end() || !it->is_array()) fail("Sequence pre-tokenizer needs \"pretokenizers\"");
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    for (const auto& step : *it)
      if (auto p = make_pre_tokenizer(step)) steps.push_back(std::move(p));
    return std::make_unique<Sequence>(std::move(steps));
  }
  fail("unknown pre-tokenizer type \"" + type + "\"");
}

}  // namespace vorn::text::tokenizer

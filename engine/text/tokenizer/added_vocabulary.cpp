#include "engine/text/tokenizer/added_vocabulary.hpp"

#include <algorithm>

#include "engine/text/tokenizer/components.hpp"
#include "engine/text/tokenizer/unicode.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer {
namespace {

char32_t last_char(std::string_view s) {
  std::size_t p = s.size() - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return utf8::next(s, p);
}

bool ends_with_word(std::string_view s) {
  return !s.empty() && unicode::is_word(last_char(s));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t p = 0;
  return unicode::is_word(utf8::next(s, p));
}

// Start of the run of whitespace that ends `s`.
std::size_t trailing_space_start(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t p = end - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    std::size_t q = p;
    if (!unicode::is_whitespace(utf8::next(s, q))) break;
    end = p;
  }
  return end;
}

// Length of the run of whitespace that starts `s`.
std::size_t leading_space_length(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t p = pos;
    if (!unicode::is_whitespace(utf8::next(s, p))) break;
    pos = p;
  }
  return pos;
}

}  // namespace

void TokenMatcher::add(std::string_view pattern, std::size_t index) {
  if (pattern.empty()) return;
  std::uint32_t node = 0;
  for (const char ch : pattern) {
    const auto c = static_cast<unsigned char>(ch);
    auto it = nodes_[node].next.find(c);
    if (it == nodes_[node].next.end()) {
      nodes_.emplace_back();
      it = nodes_[node].next.emplace(c, static_cast<std::uint32_t>(nodes_.size() - 1)).first;
    }
    node = it->second;
  }
  // The first pattern added for a string keeps it.
  if (nodes_[node].index == static_cast<std::size_t>(-1)) nodes_[node].index = index;
  first_byte_[static_cast<unsigned char>(pattern[0])] = true;
}

std::pair<std::size_t, std::size_t> TokenMatcher::longest_at(std::string_view text,
                                                             std::size_t pos) const {
  if (!first_byte_[static_cast<unsigned char>(text[pos])]) return {0, 0};
  std::pair<std::size_t, std::size_t> best{0, 0};
  std::uint32_t node = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const auto it = nodes_[node].next.find(static_cast<unsigned char>(text[i]));
    if (it == nodes_[node].next.end()) break;
    node = it->second;
    if (nodes_[node].index != static_cast<std::size_t>(-1))
      best = {i + 1 - pos, nodes_[node].index};
  }
  return best;
}

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer)
    : tokens_(std::move(tokens)) {
  std::vector<std::pair<std::string, std::uint32_t>> contents, shown;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const AddedToken& t = tokens_[i];
    contents.emplace_back(t.content, t.id);
    if (t.special) special_.insert(t.content);
    if (!t.normalized) {
      shown.emplace_back(t.content, t.id);
      raw_.add(t.content, raw_index_.size());
      raw_index_.push_back(i);
      continue;
    }
    std::string pattern = t.content;
    if (normalizer) normalizer->normalize(pattern);
    shown.emplace_back(pattern, t.id);
    normalized_.add(pattern, normalized_index_.size());
    normalized_index_.push_back(i);
  }
  by_content_ = Vocabulary(std::move(contents));
  shown_ = Vocabulary(std::move(shown));
}

void AddedVocabulary::split(std::string_view text, bool normalized,
                            std::vector<Segment>& out) const {
  out.clear();
  const TokenMatcher& matcher = normalized ? normalized_ : raw_;
  const std::vector<std::size_t>& index = normalized ? normalized_index_ : raw_index_;
  std::size_t start_offset = 0;
  if (!matcher.empty()) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto [len, which] = matcher.longest_at(text, pos);
      if (len == 0) {
        ++pos;
        continue;
      }
      std::size_t start = pos, stop = pos + len;
      pos = stop;  // a refused match still consumes its text
      const AddedToken& t = tokens_[index[which]];
      if (t.single_word) {
        const bool space_before = start == 0 || !ends_with_word(text.substr(0, start));
        const bool space_after = stop == text.size() || !starts_with_word(text.substr(stop));
        if (!space_before || !space_after) continue;
      }
      if (t.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), start_offset);
      // The search goes on from the end of the match itself, not of the stripped space.
      if (t.rstrip) stop += leading_space_length(text.substr(stop));
      if (start_offset < start) out.push_back({start_offset, start, false, 0});
      out.push_back({start, stop, true, t.id});
      start_offset = stop;
    }
  }
  if (start_offset < text.size()) out.push_back({start_offset, text.size(), false, 0});
}

}  // namespace vorn::text::tokenizer

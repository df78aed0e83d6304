#include "engine/text/tokenizer/pattern.hpp"

#include <stdexcept>

namespace vorn::text::tokenizer {

Pattern Pattern::from_json(const nlohmann::json& j) {
  if (j.is_object()) {
    if (auto it = j.find("String"); it != j.end() && it->is_string())
      return from_literal(it->get<std::string>());
    if (auto it = j.find("Regex"); it != j.end() && it->is_string()) {
      Pattern p;
      p.regex_.emplace(it->get<std::string>());
      return p;
    }
  }
  throw std::invalid_argument("tokenizer: a pattern must be {\"String\": ...} or {\"Regex\": ...}");
}

Pattern Pattern::from_literal(std::string literal) {
  Pattern p;
  // An empty literal is an empty regex, whose empty matches split nothing off.
  if (literal.empty()) p.regex_.emplace("");
  p.literal_ = std::move(literal);
  return p;
}

void Pattern::spans(std::string_view text, std::vector<Span>& out) const {
  out.clear();
  if (text.empty()) {
    out.push_back({0, 0, false});
    return;
  }
  std::size_t prev = 0;
  const auto add = [&](std::size_t s, std::size_t e) {
    if (prev != s) out.push_back({prev, s, false});
    out.push_back({s, e, true});
    prev = e;
  };
  if (regex_) {
    regex_->for_each_match(text, add);
  } else {
    std::size_t pos = 0;
    while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
      add(pos, pos + literal_.size());
      pos += literal_.size();
    }
  }
  if (prev != text.size()) out.push_back({prev, text.size(), false});
}

std::string Pattern::replace(std::string_view text, std::string_view content) const {
  std::vector<Span> parts;
  spans(text, parts);
  std::string out;
  out.reserve(text.size());
  for (const Span& s : parts) {
    if (s.matched)
      out += content;
    else
      out.append(text.substr(s.begin, s.end - s.begin));
  }
  return out;
}

}  // namespace vorn::text::tokenizer

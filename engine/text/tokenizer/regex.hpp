#pragma once
// Oniguruma patterns as the tokenizer.json form writes them (Ruby syntax, UTF-8).
// A compiled Regex is only read while searching, so one instance serves many threads.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::text::tokenizer {

class Regex {
 public:
  // Throws std::invalid_argument with Oniguruma's message for a bad pattern.
  explicit Regex(std::string_view pattern);
  // A pattern that matches `literal` exactly.
  static Regex literal(std::string_view literal);

  // Calls `on_match(start, end)` for every non-overlapping match, left to right; an
  // empty match directly after the previous match is skipped.
  template <class F>
  void for_each_match(std::string_view text, F&& on_match) const {
    std::size_t pos = 0;
    std::size_t last_end = static_cast<std::size_t>(-1);
    while (pos <= text.size()) {
      std::pair<std::size_t, std::size_t> m;
      if (!search(text, pos, m)) return;
      if (m.first == m.second && m.second == last_end) {
        if (pos >= text.size()) return;
        pos += step(text, pos);
        continue;
      }
      on_match(m.first, m.second);
      last_end = m.second;
      pos = m.second == m.first ? m.second + (m.second < text.size() ? step(text, m.second) : 1)
                                : m.second;
    }
  }

  std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  bool search(std::string_view text, std::size_t from,
              std::pair<std::size_t, std::size_t>& match) const;
  static std::size_t step(std::string_view text, std::size_t pos);

  std::string pattern_;
  std::shared_ptr<const Impl> impl_;
};

// Escapes every character that is special in a pattern.
std::string escape_pattern(std::string_view literal);

}  // namespace vorn::text::tokenizer

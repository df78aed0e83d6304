#include "engine/grammar/core/regex.hpp"

#include <string>
#include <vector>

#include "engine/grammar/core/utf8.hpp"

namespace vorn::grammar {
namespace {

const std::vector<CharRange> kDigit{{'0', '9'}};
const std::vector<CharRange> kWord{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const std::vector<CharRange> kSpace{{'\t', '\r'}, {' ', ' '}};

class RegexReader {
 public:
  RegexReader(GrammarBuilder& b, std::string_view text) : b_(b), text_(text) {}

  std::int32_t read() {
    if (peek() == '^') ++pos_;
    auto e = read_choice(0);
    if (pos_ < text_.size()) {
      if (peek() == ')') error("unbalanced parenthesis");
      error("unexpected character");
    }
    return e;
  }

 private:
  [[noreturn]] void error(const std::string& what) const {
    fail_check("regex at offset " + std::to_string(pos_) + ": " + what);
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  std::int32_t read_choice(int depth) {
    if (depth > 256) error("nesting too deep");
    std::vector<std::int32_t> alts{read_sequence(depth)};
    while (peek() == '|' && !at_end()) {
      ++pos_;
      alts.push_back(read_sequence(depth));
    }
    return alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts));
  }

  std::int32_t read_sequence(int depth) {
    std::vector<std::int32_t> items;
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (peek() == '$' && pos_ + 1 == text_.size()) {
        ++pos_;
        break;
      }
      auto atom = read_atom(depth);
      items.push_back(read_quantifiers(atom));
    }
    if (items.empty()) return b_.AddEmpty();
    return items.size() == 1 ? items[0] : b_.AddSequence(std::move(items));
  }

  bool read_count(std::int32_t& v) {
    if (peek() < '0' || peek() > '9') return false;
    std::int64_t n = 0;
    while (peek() >= '0' && peek() <= '9') {
      n = n * 10 + (peek() - '0');
      if (n > kMaxRepeatCount) error("repetition count above " + std::to_string(kMaxRepeatCount));
      ++pos_;
    }
    v = static_cast<std::int32_t>(n);
    return true;
  }

  // "{m}", "{m,}", "{m,n}" at pos_; false (pos_ unchanged) when the brace is a literal.
  bool read_braces(std::int32_t& lo, std::int32_t& hi) {
    auto save = pos_;
    ++pos_;
    if (!read_count(lo)) {
      pos_ = save;
      return false;
    }
    hi = lo;
    if (peek() == ',') {
      ++pos_;
      if (!read_count(hi)) hi = -1;
    }
    if (peek() != '}') {
      pos_ = save;
      return false;
    }
    ++pos_;
    return true;
  }

  std::int32_t read_quantifiers(std::int32_t atom) {
    bool quantified = false;
    for (;;) {
      char c = peek();
      std::int32_t lo = 0, hi = -1;
      if (c == '*') {
        ++pos_;
      } else if (c == '+') {
        ++pos_;
        lo = 1;
      } else if (c == '?') {
        ++pos_;
        hi = 1;
      } else if (c == '{') {
        if (!read_braces(lo, hi)) return atom;
        if (hi != -1 && hi < lo) error("repetition maximum below its minimum");
      } else {
        return atom;
      }
      if (quantified) error("multiple repeat");
      quantified = true;
      if (peek() == '?') {
        ++pos_;  // lazy: the same language
      } else if (peek() == '+') {
        error("possessive quantifiers are not supported");
      }
      atom = b_.AddRepeat(atom, lo, hi);
    }
  }

  std::uint32_t read_hex(int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      char c = peek();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) error("expected a hexadecimal digit");
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    if (v > kMaxCodePoint) error("code point above U+10FFFF");
    return v;
  }

  // An escape after "\": either one code point (set `cp`) or a class (set `ranges`).
  bool read_escape(std::uint32_t& cp, std::vector<CharRange>& ranges, bool in_class) {
    if (at_end()) error("a pattern may not end with a backslash");
    char c = peek();
    ++pos_;
    switch (c) {
      case 'd': ranges = kDigit; return false;
      case 'D': ranges = normalize_ranges(kDigit, true); return false;
      case 'w': ranges = kWord; return false;
      case 'W': ranges = normalize_ranges(kWord, true); return false;
      case 's': ranges = kSpace; return false;
      case 'S': ranges = normalize_ranges(kSpace, true); return false;
      case 'n': cp = '\n'; return true;
      case 't': cp = '\t'; return true;
      case 'r': cp = '\r'; return true;
      case 'f': cp = '\f'; return true;
      case 'v': cp = '\v'; return true;
      case '0': cp = 0; return true;
      case 'x': cp = read_hex(2); return true;
      case 'u': cp = read_hex(4); return true;
      case 'U': cp = read_hex(8); return true;
      case 'b':
        if (in_class) {
          cp = '\b';
          return true;
        }
        error("word boundaries are not supported");
      case 'B': case 'A': case 'Z': case 'z': case 'G':
        error("anchors inside a pattern are not supported");
      case 'k': error("back-references are not supported");
      default:
        if (c >= '1' && c <= '9') error("back-references are not supported");
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
          error(std::string("unknown escape \\") + c);
        }
        --pos_;
        cp = read_char();
        return true;
    }
  }

  std::uint32_t read_char() {
    std::uint32_t cp = 0;
    auto n = decode_utf8(text_.substr(pos_), cp);
    if (n == 0) error("invalid UTF-8");
    pos_ += n;
    return cp;
  }

  std::int32_t read_class() {
    ++pos_;  // [
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++pos_;
    }
    std::vector<CharRange> ranges;
    bool first = true;
    for (;;) {
      if (at_end()) error("unterminated character set");
      if (peek() == ']' && !first) break;
      first = false;
      std::uint32_t lo = 0;
      std::vector<CharRange> set;
      bool single = true;
      if (peek() == '\\') {
        ++pos_;
        single = read_escape(lo, set, true);
      } else {
        lo = read_char();
      }
      if (!single) {
        ranges.insert(ranges.end(), set.begin(), set.end());
        continue;
      }
      std::uint32_t hi = lo;
      if (peek() == '-' && peek(1) != ']' && pos_ + 1 < text_.size()) {
        ++pos_;
        if (peek() == '\\') {
          ++pos_;
          if (!read_escape(hi, set, true)) error("bad character range");
        } else {
          hi = read_char();
        }
        if (hi < lo) error("bad character range");
      }
      ranges.push_back({lo, hi});
    }
    ++pos_;
    return b_.AddCharClass(std::move(ranges), negated);
  }

  std::int32_t read_group(int depth) {
    ++pos_;  // (
    if (peek() == '?') {
      char k = peek(1);
      if (k == ':') {
        pos_ += 2;
      } else if (k == 'P' && peek(2) == '<') {
        pos_ += 3;
        skip_group_name();
      } else if (k == '<' && peek(2) != '=' && peek(2) != '!') {
        pos_ += 2;
        skip_group_name();
      } else if (k == '=' || k == '!' || k == '<') {
        error("look-ahead and look-behind are not supported");
      } else if (k == 'P' && peek(2) == '=') {
        error("back-references are not supported");
      } else {
        error("inline flags and extensions are not supported");
      }
    }
    auto e = read_choice(depth + 1);
    if (peek() != ')' || at_end()) error("missing ), unterminated subpattern");
    ++pos_;
    return e;
  }

  void skip_group_name() {
    while (!at_end() && peek() != '>') ++pos_;
    if (at_end()) error("unterminated group name");
    ++pos_;
  }

  std::int32_t read_atom(int depth) {
    char c = peek();
    switch (c) {
      case '(': return read_group(depth);
      case '[': return read_class();
      case '.': ++pos_; return b_.AddCharClass({{'\n', '\n'}}, true);
      case '*': case '+': case '?': error("nothing to repeat");
      case '^': error("anchors inside a pattern are not supported");
      case '$': error("anchors inside a pattern are not supported");
      case '{': {
        std::int32_t lo = 0, hi = 0;
        auto save = pos_;
        if (read_braces(lo, hi)) {
          pos_ = save;
          error("nothing to repeat");
        }
        ++pos_;
        return b_.AddByteString("{");
      }
      case '\\': {
        ++pos_;
        std::uint32_t cp = 0;
        std::vector<CharRange> set;
        if (!read_escape(cp, set, false)) return b_.AddCharClass(std::move(set));
        std::string s;
        append_utf8(s, cp);
        return b_.AddByteString(std::move(s));
      }
      default: {
        auto cp = read_char();
        std::string s;
        append_utf8(s, cp);
        return b_.AddByteString(std::move(s));
      }
    }
  }

  GrammarBuilder& b_;
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::int32_t regex_to_expr(GrammarBuilder& builder, std::string_view regex) {
  return RegexReader(builder, regex).read();
}

Grammar Grammar::FromRegex(std::string_view regex) {
  GrammarBuilder b;
  auto root = b.ReserveRule("root");
  b.SetRuleBody(root, regex_to_expr(b, regex));
  return b.Build(root);
}

}  // namespace vorn::grammar

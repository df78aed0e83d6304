// EBNF reader. Syntax:
//   rule     ::= NAME "::=" choice          (a rule ends where the next "NAME ::=" begins)
//   choice   ::= sequence ("|" sequence)*
//   sequence ::= postfix*
//   postfix  ::= atom ("*" | "+" | "?" | "{m}" | "{m,}" | "{m,n}")*
//   atom     ::= "string" | [class] | NAME | "(" choice ")"
//              | TagDispatch(("trigger", NAME), ..., loop=true|false, excludes=("x", ...),
//                            min=N, max=N)  (characters of free text, without triggers)
//              | MemberSet((choice, ...), required=(index, ...), separator=choice, other=choice)
//                (members in any order, each at most once; "other" is optional and may repeat)
// Strings are bytes: \n \t \r \\ \" \' \xHH (one byte), \uHHHH and \UHHHHHHHH (UTF-8 of the
// code point); other bytes stand for themselves. Classes are code points, "^" first negates,
// "a-b" is a range, with the same escapes (\xHH is a code point there) and \] \- \^.
// "#" starts a comment to the end of the line. Rules may be used before they are defined.

#include <cstdlib>
#include <unordered_map>

#include "engine/grammar/core/grammar.hpp"
#include "engine/grammar/core/utf8.hpp"

namespace vorn::grammar {
namespace {

class EbnfReader {
 public:
  explicit EbnfReader(std::string_view text) : text_(text) {}

  Grammar read(std::string_view root_name) {
    skip_space();
    if (at_end()) error("no rules");
    while (!at_end()) read_rule();
    for (const auto& [name, defined] : defined_) {
      if (!defined) fail_check("ebnf: rule " + name + " is used but not defined");
    }
    auto root = b_.FindRule(root_name);
    if (root < 0 || !defined_[std::string(root_name)]) {
      fail_check("ebnf: the root rule " + std::string(root_name) + " is not defined");
    }
    return b_.Build(root);
  }

 private:
  [[noreturn]] void error(const std::string& what) const {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    fail_check("ebnf line " + std::to_string(line) + " column " + std::to_string(col) + ": " +
               what);
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (c == '#') {
        while (!at_end() && peek() != '\n') ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  static bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  }

  std::string read_name() {
    if (!name_start(peek())) error("expected a rule name");
    auto begin = pos_;
    while (!at_end() && name_char(peek())) ++pos_;
    return std::string(text_.substr(begin, pos_ - begin));
  }

  // Whether a rule head "NAME ::=" starts here.
  bool at_rule_head() const {
    std::size_t p = pos_;
    if (p >= text_.size() || !name_start(text_[p])) return false;
    while (p < text_.size() && name_char(text_[p])) ++p;
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' ||
                                text_[p] == '\r')) {
      ++p;
    }
    return text_.substr(p, 3) == "::=";
  }

  std::int32_t rule_id(const std::string& name) {
    auto id = b_.FindRule(name);
    if (id >= 0) return id;
    defined_.emplace(name, false);
    return b_.ReserveRule(name);
  }

  void read_rule() {
    auto name = read_name();
    skip_space();
    if (text_.substr(pos_, 3) != "::=") error("expected ::= after " + name);
    pos_ += 3;
    auto id = rule_id(name);
    if (defined_[name]) error("rule " + name + " is defined twice");
    defined_[name] = true;
    b_.SetRuleBody(id, read_choice(0));
    skip_space();
  }

  std::int32_t read_choice(int depth) {
    if (depth > kMaxNesting) error("nesting too deep");
    std::vector<std::int32_t> alts{read_sequence(depth)};
    skip_space();
    while (peek() == '|') {
      ++pos_;
      alts.push_back(read_sequence(depth));
      skip_space();
    }
    return alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts));
  }

  std::int32_t read_sequence(int depth) {
    std::vector<std::int32_t> items;
    for (;;) {
      skip_space();
      char c = peek();
      if (at_end() || c == '|' || c == ')' || (c == ',' && in_arguments_ > 0) || at_rule_head()) break;
      items.push_back(read_postfix(depth));
    }
    if (items.empty()) return b_.AddEmpty();
    return items.size() == 1 ? items[0] : b_.AddSequence(std::move(items));
  }

  std::int32_t read_number() {
    if (peek() < '0' || peek() > '9') error("expected a number");
    std::int64_t v = 0;
    while (peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      if (v > kMaxRepeatCount) error("repetition count above " + std::to_string(kMaxRepeatCount));
      ++pos_;
    }
    return static_cast<std::int32_t>(v);
  }

  std::int32_t read_postfix(int depth) {
    auto e = read_atom(depth);
    for (;;) {
      char c = peek();
      if (c == '*') {
        ++pos_;
        e = b_.AddRepeat(e, 0, -1);
      } else if (c == '+') {
        ++pos_;
        e = b_.AddRepeat(e, 1, -1);
      } else if (c == '?') {
        ++pos_;
        e = b_.AddRepeat(e, 0, 1);
      } else if (c == '{') {
        ++pos_;
        skip_space();
        auto lo = read_number();
        std::int32_t hi = lo;
        skip_space();
        if (peek() == ',') {
          ++pos_;
          skip_space();
          hi = peek() == '}' ? -1 : read_number();
          skip_space();
        }
        if (peek() != '}') error("expected }");
        ++pos_;
        if (hi != -1 && hi < lo) error("repetition maximum below its minimum");
        e = b_.AddRepeat(e, lo, hi);
      } else {
        return e;
      }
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
    return v;
  }

  // One escape after the backslash; `is_byte` is set for \xHH.
  std::uint32_t read_escape(bool& is_byte) {
    is_byte = false;
    char c = peek();
    ++pos_;
    switch (c) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case '0': return 0;
      case 'x': is_byte = true; return read_hex(2);
      case 'u': return read_hex(4);
      case 'U': {
        auto v = read_hex(8);
        if (v > kMaxCodePoint) error("code point above U+10FFFF");
        return v;
      }
      case '\\': case '"': case '\'': case ']': case '[': case '-': case '^':
        return static_cast<unsigned char>(c);
      default: --pos_; error("unknown escape");
    }
  }

  std::int32_t read_string() {
    ++pos_;  // opening quote
    std::string bytes;
    for (;;) {
      if (at_end()) error("unterminated string");
      char c = peek();
      if (c == '"') break;
      ++pos_;
      if (c != '\\') {
        bytes += c;
        continue;
      }
      bool is_byte = false;
      auto v = read_escape(is_byte);
      if (is_byte) {
        bytes += static_cast<char>(v);
      } else {
        append_utf8(bytes, v);
      }
    }
    ++pos_;
    return b_.AddByteString(std::move(bytes));
  }

  std::uint32_t read_class_char() {
    if (peek() == '\\') {
      ++pos_;
      bool is_byte = false;
      return read_escape(is_byte);
    }
    std::uint32_t cp = 0;
    auto n = decode_utf8(text_.substr(pos_), cp);
    if (n == 0) error("invalid UTF-8 in a character class");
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
    for (;;) {
      if (at_end()) error("unterminated character class");
      if (peek() == ']') break;
      auto lo = read_class_char();
      auto hi = lo;
      if (peek() == '-' && peek(1) != ']') {
        ++pos_;
        hi = read_class_char();
        if (hi < lo) error("character range out of order");
      }
      ranges.push_back({lo, hi});
    }
    ++pos_;
    return b_.AddCharClass(std::move(ranges), negated);
  }

  std::string read_string_text() {
    skip_space();
    if (peek() != '"') error("expected a string");
    auto e = read_string();
    return b_.GetExpr(e).bytes;
  }

  void expect(char c) {
    skip_space();
    if (peek() != c) error(std::string("expected ") + c);
    ++pos_;
  }

  std::int32_t read_tag_dispatch() {
    expect('(');
    std::vector<std::pair<std::string, std::int32_t>> triggers;
    bool loop = true;
    std::vector<std::string> excludes;
    std::int32_t min_chars = 0, max_chars = -1;
    for (;;) {
      skip_space();
      if (peek() == ')') {
        ++pos_;
        break;
      }
      if (peek() == '(') {
        ++pos_;
        auto trigger = read_string_text();
        expect(',');
        skip_space();
        auto rule = rule_id(read_name());
        expect(')');
        triggers.emplace_back(std::move(trigger), rule);
      } else {
        auto key = read_name();
        expect('=');
        skip_space();
        if (key == "loop" || key == "loop_after_dispatch") {
          auto word = read_name();
          if (word != "true" && word != "false") error("expected true or false");
          loop = word == "true";
        } else if (key == "excludes" || key == "excluded_str") {
          expect('(');
          skip_space();
          while (peek() != ')') {
            excludes.push_back(read_string_text());
            skip_space();
            if (peek() == ',') ++pos_;
            skip_space();
          }
          ++pos_;
        } else if (key == "min" || key == "max") {
          auto& slot = key == "min" ? min_chars : max_chars;
          slot = read_number();
        } else {
          error("unknown TagDispatch argument " + key);
        }
      }
      skip_space();
      if (peek() == ',') ++pos_;
    }
    return b_.AddTagDispatch(std::move(triggers), loop, std::move(excludes), min_chars, max_chars);
  }

  std::int32_t read_member_set(int depth) {
    ++in_arguments_;
    expect('(');
    skip_space();
    expect('(');
    std::vector<std::int32_t> members;
    for (;;) {
      skip_space();
      if (peek() == ')') {
        ++pos_;
        break;
      }
      members.push_back(read_choice(depth + 1));
      skip_space();
      if (peek() == ',') ++pos_;
    }
    std::vector<bool> required(members.size(), false);
    std::int32_t separator = -1, other = -1;
    for (;;) {
      skip_space();
      if (peek() == ',') ++pos_;
      skip_space();
      if (peek() == ')') {
        ++pos_;
        break;
      }
      auto key = read_name();
      expect('=');
      skip_space();
      if (key == "required") {
        expect('(');
        for (;;) {
          skip_space();
          if (peek() == ')') {
            ++pos_;
            break;
          }
          auto i = static_cast<std::size_t>(read_number());
          if (i >= members.size()) error("required member " + std::to_string(i) + " does not exist");
          required[i] = true;
          skip_space();
          if (peek() == ',') ++pos_;
        }
      } else if (key == "separator") {
        separator = read_choice(depth + 1);
      } else if (key == "other") {
        other = read_choice(depth + 1);
      } else {
        error("unknown MemberSet argument " + key);
      }
    }
    --in_arguments_;
    if (separator < 0) error("a MemberSet needs a separator");
    return b_.AddMemberSet(std::move(members), std::move(required), separator, other);
  }

  std::int32_t read_atom(int depth) {
    skip_space();
    char c = peek();
    if (c == '"') return read_string();
    if (c == '[') return read_class();
    if (c == '(') {
      ++pos_;
      auto e = read_choice(depth + 1);
      expect(')');
      return e;
    }
    if (name_start(c)) {
      auto name = read_name();
      if (name == "TagDispatch" && peek() == '(') return read_tag_dispatch();
      if (name == "MemberSet" && peek() == '(') return read_member_set(depth);
      return b_.AddRuleRef(rule_id(name));
    }
    error("unexpected character");
  }

  static constexpr int kMaxNesting = 256;
  std::string_view text_;
  std::size_t pos_ = 0;
  int in_arguments_ = 0;  // inside MemberSet arguments a comma ends a sequence
  GrammarBuilder b_;
  std::unordered_map<std::string, bool> defined_;
};

}  // namespace

Grammar Grammar::FromEBNF(std::string_view text, std::string_view root_rule) {
  return EbnfReader(text).read(root_rule);
}

}  // namespace vorn::grammar

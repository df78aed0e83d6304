#include "engine/text/template/lexer.hpp"

#include <array>
#include <cstdint>

#include "engine/text/template/error.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::templates {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) {
  return is_name_start(c) || is_digit(c);
}

// Template newlines become "\n", and one final newline is dropped unless kept.
std::string normalize_newlines(std::string_view source, bool keep_trailing_newline) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out.push_back(source[i]);
    }
  }
  if (!keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Lexer {
 public:
  Lexer(std::string source, const Syntax& syntax) : src_(std::move(source)), syntax_(syntax) {}

  std::vector<Token> run() {
    bool line_starting = true;
    while (pos_ < src_.size()) {
      const std::size_t tag = find_tag(pos_);
      std::string text = src_.substr(pos_, tag - pos_);
      if (tag == src_.size()) {
        emit_data(std::move(text));
        pos_ = tag;
        break;
      }
      const char kind = src_[tag + 1];  // '{', '%' or '#'
      const char modifier = tag + 2 < src_.size() ? src_[tag + 2] : '\0';
      if (modifier == '-') {
        while (!text.empty() && is_space(text.back())) text.pop_back();
      } else if (modifier != '+' && syntax_.lstrip_blocks && kind != '{') {
        const std::size_t line_start =
            text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        if ((line_start > 0 || line_starting) && line_start < text.size() &&
            only_blanks(text, line_start)) {
          text.resize(line_start);
        }
      }
      count_lines(pos_, tag);
      emit_data(std::move(text));
      pos_ = tag + 2 + ((modifier == '-' || modifier == '+') ? 1 : 0);
      if (kind == '#') {
        line_starting = comment();
      } else if (kind == '%' && raw_block()) {
        line_starting = ends_line();
      } else {
        line_starting = tag_tokens(kind == '{');
      }
    }
    tokens_.push_back({TokenType::End, "", line_});
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void fail(const std::string& detail) const {
    throw Error(ErrorKind::SyntaxError, detail + " (line " + std::to_string(line_) + ")");
  }

  static bool only_blanks(const std::string& text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
      if (!is_space(text[i]) || text[i] == '\n') return false;
    }
    return true;
  }

  std::size_t find_tag(std::size_t from) const {
    for (std::size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#'))
        return i;
    }
    return src_.size();
  }

  void count_lines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < src_.size(); ++i) {
      if (src_[i] == '\n') ++line_;
    }
  }

  void emit_data(std::string text) {
    if (!text.empty()) tokens_.push_back({TokenType::Data, std::move(text), line_});
  }

  bool ends_line() const { return pos_ > 0 && src_[pos_ - 1] == '\n'; }

  // After a closing delimiter: "-" eats all whitespace, block trimming one newline.
  void after_close(bool minus, bool plus, bool trims) {
    if (minus) {
      const std::size_t start = pos_;
      while (pos_ < src_.size() && is_space(src_[pos_])) ++pos_;
      count_lines(start, pos_);
    } else if (trims && !plus && syntax_.trim_blocks && pos_ < src_.size() && src_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
  }

  bool comment() {
    const std::size_t end = src_.find("#}", pos_);
    if (end == std::string::npos) fail("unexpected end of comment");
    const bool minus = end > pos_ && src_[end - 1] == '-';
    const bool plus = end > pos_ && src_[end - 1] == '+';
    count_lines(pos_, end);
    pos_ = end + 2;
    after_close(minus, plus, true);
    return ends_line();
  }

  // {% raw %}...{% endraw %}: the text between is data, untouched.
  bool raw_block() {
    std::size_t i = pos_;
    while (i < src_.size() && is_space(src_[i])) ++i;
    if (src_.compare(i, 3, "raw") != 0 || (i + 3 < src_.size() && is_name_char(src_[i + 3])))
      return false;
    i += 3;
    while (i < src_.size() && is_space(src_[i])) ++i;
    const bool minus_open = i < src_.size() && src_[i] == '-';
    const bool plus_open = i < src_.size() && src_[i] == '+';
    if (minus_open || plus_open) ++i;
    if (src_.compare(i, 2, "%}") != 0) fail("expected end of raw tag");
    count_lines(pos_, i + 2);
    pos_ = i + 2;
    // Block trimming does not apply to the opening raw tag, only "-" does.
    after_close(minus_open, plus_open, false);
    // Find the matching {% endraw %}.
    for (std::size_t at = src_.find("{%", pos_); at != std::string::npos;
         at = src_.find("{%", at + 2)) {
      std::size_t j = at + 2;
      const bool minus_end = j < src_.size() && src_[j] == '-';
      if (minus_end || (j < src_.size() && src_[j] == '+')) ++j;
      while (j < src_.size() && is_space(src_[j])) ++j;
      if (src_.compare(j, 6, "endraw") != 0) continue;
      j += 6;
      while (j < src_.size() && is_space(src_[j])) ++j;
      const bool minus_close = j < src_.size() && src_[j] == '-';
      const bool plus_close = j < src_.size() && src_[j] == '+';
      if (minus_close || plus_close) ++j;
      if (src_.compare(j, 2, "%}") != 0) continue;
      std::string text = src_.substr(pos_, at - pos_);
      if (minus_end) {
        while (!text.empty() && is_space(text.back())) text.pop_back();
      }
      emit_data(std::move(text));
      count_lines(pos_, j + 2);
      pos_ = j + 2;
      after_close(minus_close, plus_close, true);
      return true;
    }
    fail("unexpected end of raw block");
  }

  // Tokens inside {{ }} or {% %} up to the closing delimiter.
  bool tag_tokens(bool variable) {
    tokens_.push_back({variable ? TokenType::VariableBegin : TokenType::BlockBegin, "", line_});
    const char close = variable ? '}' : '%';
    int depth = 0;  // open brackets, so that "}}" inside a dict literal is not the end
    for (;;) {
      while (pos_ < src_.size() && is_space(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size())
        fail(variable ? "unexpected end of variable block" : "unexpected end of block");
      const char c = src_[pos_];
      const bool minus = c == '-' && src_.compare(pos_ + 1, 2, std::string{close, '}'}) == 0;
      const bool plus = c == '+' && src_.compare(pos_ + 1, 2, std::string{close, '}'}) == 0;
      if (depth == 0 && (minus || plus || src_.compare(pos_, 2, std::string{close, '}'}) == 0)) {
        pos_ += (minus || plus) ? 3 : 2;
        tokens_.push_back({variable ? TokenType::VariableEnd : TokenType::BlockEnd, "", line_});
        after_close(minus, plus, !variable);
        return ends_line();
      }
      if (is_name_start(c)) {
        const std::size_t start = pos_;
        while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
        tokens_.push_back({TokenType::Name, src_.substr(start, pos_ - start), line_});
      } else if (is_digit(c)) {
        number();
      } else if (c == '"' || c == '\'') {
        string(c);
      } else {
        op(depth);
      }
    }
  }

  void number() {
    const std::size_t start = pos_;
    bool is_float = false;
    while (pos_ < src_.size() && (is_digit(src_[pos_]) || src_[pos_] == '_')) ++pos_;
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
      is_float = true;
      ++pos_;
      while (pos_ < src_.size() && (is_digit(src_[pos_]) || src_[pos_] == '_')) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      std::size_t j = pos_ + 1;
      if (j < src_.size() && (src_[j] == '+' || src_[j] == '-')) ++j;
      if (j < src_.size() && is_digit(src_[j])) {
        is_float = true;
        pos_ = j;
        while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
      }
    }
    std::string text;
    for (std::size_t i = start; i < pos_; ++i) {
      if (src_[i] != '_') text.push_back(src_[i]);
    }
    tokens_.push_back({is_float ? TokenType::Float : TokenType::Integer, std::move(text), line_});
  }

  std::uint32_t hex_escape(int digits) {
    std::uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
      if (pos_ >= src_.size()) throw Error(ErrorKind::BadEscape, "truncated escape");
      const char c = src_[pos_++];
      std::uint32_t d = 0;
      if (is_digit(c))
        d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        throw Error(ErrorKind::BadEscape, "invalid hexadecimal escape");
      value = value * 16 + d;
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      throw Error(ErrorKind::BadEscape, "escape is not a character");
    }
    return value;
  }

  void string(char quote) {
    const int line = line_;
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= src_.size()) fail("unexpected end of string");
      const char c = src_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= src_.size()) fail("unexpected end of string");
      const char e = src_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case 'a':
          out.push_back('\a');
          break;
        case '0':
          out.push_back('\0');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '\'':
          out.push_back('\'');
          break;
        case '"':
          out.push_back('"');
          break;
        case '\n':
          ++line_;
          break;  // line continuation
        case 'x':
          utf8::append(out, hex_escape(2));
          break;
        case 'u':
          utf8::append(out, hex_escape(4));
          break;
        case 'U':
          utf8::append(out, hex_escape(8));
          break;
        default:
          // Python keeps an unknown escape as it stands.
          out.push_back('\\');
          out.push_back(e);
      }
    }
    tokens_.push_back({TokenType::String, std::move(out), line});
  }

  void op(int& depth) {
    static const std::array<std::string_view, 8> kTwo = {
        "//", "**", "==", "!=", "<=", ">=", "{{", "}}"};
    for (std::string_view candidate : kTwo) {
      if (candidate == "{{" || candidate == "}}") continue;
      if (src_.compare(pos_, 2, candidate) == 0) {
        tokens_.push_back({TokenType::Operator, std::string(candidate), line_});
        pos_ += 2;
        return;
      }
    }
    const char c = src_[pos_];
    static const std::string_view kSingles = "+-*/%~()[]{},.:|=<>";
    if (kSingles.find(c) == std::string_view::npos)
      fail(std::string("unexpected character '") + c + "'");
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    tokens_.push_back({TokenType::Operator, std::string(1, c), line_});
    ++pos_;
  }

  std::string src_;
  const Syntax& syntax_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, const Syntax& syntax) {
  return Lexer(normalize_newlines(source, syntax.keep_trailing_newline), syntax).run();
}

}  // namespace vorn::text::templates

// Splits Jinja template source into tokens, applying the whitespace rules: "-" on a tag
// strips the whitespace beside it, block trimming drops the newline after a statement or
// comment tag, and left-stripping drops the indentation before one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::text::templates {

struct Syntax {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
};

enum class TokenType {
  Data,           // literal template text
  VariableBegin,  // {{
  VariableEnd,    // }}
  BlockBegin,     // {%
  BlockEnd,       // %}
  Name,
  String,
  Integer,
  Float,
  Operator,
  End,
};

struct Token {
  TokenType type;
  std::string text;  // data, name, operator, decoded string or number literal
  int line;
};

// Throws Error (syntax error, or bad string escape) for malformed source.
std::vector<Token> tokenize(std::string_view source, const Syntax& syntax);

}  // namespace vorn::text::templates

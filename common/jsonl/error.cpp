#include "common/jsonl/error.hpp"

#include <initializer_list>

#include "common/jsonl/decoder.hpp"

namespace vorn::jsonl {
namespace {

std::string one_of(std::initializer_list<std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(*names.begin()) + "`";
  if (names.size() == 2)
    return "`" + std::string(*names.begin()) + "` or `" + std::string(*(names.begin() + 1)) + "`";
  out = "one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) out += ", ";
    first = false;
    out += "`" + std::string(n) + "`";
  }
  return out;
}

}  // namespace

std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::Custom:
      return "";
    case ErrorCode::EofWhileParsingList:
      return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject:
      return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString:
      return "EOF while parsing a string";
    case ErrorCode::EofWhileParsingValue:
      return "EOF while parsing a value";
    case ErrorCode::ExpectedColon:
      return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case ErrorCode::ExpectedSomeIdent:
      return "expected ident";
    case ErrorCode::ExpectedSomeValue:
      return "expected value";
    case ErrorCode::ExpectedDoubleQuote:
      return "expected `\"`";
    case ErrorCode::InvalidEscape:
      return "invalid escape";
    case ErrorCode::InvalidNumber:
      return "invalid number";
    case ErrorCode::NumberOutOfRange:
      return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeAString:
      return "key must be a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma:
      return "trailing comma";
    case ErrorCode::TrailingCharacters:
      return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "";
}

JsonError::JsonError(ErrorCode code, std::string text, std::size_t line, std::size_t column)
    : std::runtime_error(text + " at line " + std::to_string(line) + " column " +
                         std::to_string(column)),
      code_(code),
      text_(std::move(text)),
      line_(line),
      column_(column) {}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}
std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}
std::string unknown_variant(std::string_view variant,
                            std::initializer_list<std::string_view> expected) {
  if (expected.size() == 0)
    return "unknown variant `" + std::string(variant) + "`, there are no variants";
  return "unknown variant `" + std::string(variant) + "`, expected " + one_of(expected);
}
std::string unknown_field(std::string_view field,
                          std::initializer_list<std::string_view> expected) {
  if (expected.size() == 0)
    return "unknown field `" + std::string(field) + "`, there are no fields";
  return "unknown field `" + std::string(field) + "`, expected " + one_of(expected);
}

}  // namespace vorn::jsonl

#pragma once
// Errors of the JSON-lines toolkit, worded as the peers of these programs expect them:
// the texts and positions of the JSON reader that the protocol's clients were written
// against ("expected value at line 1 column 3", "missing field `op`").

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::jsonl {

enum class ErrorCode {
  Custom,  // a message of the typed decoder (missing field, invalid type, ...)
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// The fixed text of a syntax error code ("EOF while parsing a list", ...).
std::string_view error_code_text(ErrorCode code);

// A failure to read a JSON text. `what()` is the whole message: the text, then
// " at line L column C" (line counted from 1, column = bytes of the line before and
// including the position; 0 at the start of a line).
class JsonError : public std::runtime_error {
 public:
  JsonError(ErrorCode code, std::string text, std::size_t line, std::size_t column);

  ErrorCode code() const { return code_; }
  const std::string& text() const { return text_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  ErrorCode code_;
  std::string text_;
  std::size_t line_;
  std::size_t column_;
};

}  // namespace vorn::jsonl

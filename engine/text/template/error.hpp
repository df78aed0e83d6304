// Errors of the template engine: a kind, whose text is part of every message, and usually a
// detail text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::text::templates {

enum class ErrorKind {
  NotPrimitive,
  NotKeyType,
  InvalidOperation,
  SyntaxError,
  TemplateNotFound,
  TooManyArguments,
  MissingArgument,
  UnknownFilter,
  UnknownTest,
  UnknownFunction,
  UnknownMethod,
  BadEscape,
  UndefinedError,
  BadSerialization,
  CannotDeserialize,
  BadInclude,
  EvalBlock,
  CannotUnpack,
  WriteFailure,
  OutOfFuel,
  InvalidDelimiter,
  UnknownBlock,
};

// "invalid operation", "undefined value", "engine ran out of fuel", ...
std::string_view kind_text(ErrorKind kind);

class Error : public std::exception {
 public:
  explicit Error(ErrorKind kind, std::string detail = {});

  ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  bool has_detail() const { return !detail_.empty(); }
  // The kind's text, then ": " and the detail when there is one.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ErrorKind kind_;
  std::string detail_;
  std::string message_;
};

}  // namespace vorn::text::templates

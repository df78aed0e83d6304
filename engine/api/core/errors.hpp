// The error a refused or failed API request carries from the place it fails to the place
// that writes the HTTP reply. It holds the reply's status and the fields of the OpenAI error
// object; `body` renders that object and `anthropic_error` renders the same error in the
// Anthropic form, whose type the status alone decides.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

class Error : public std::runtime_error {
 public:
  // A message and a field name alone make a 400 "invalid_request_error" without a code.
  explicit Error(const std::string& message, std::string param = {}, std::string code = {},
                 std::int32_t status = 400, std::string type = "invalid_request_error");

  // {"error": {"message", "type", "param", "code"}}; an empty param or code is null, an
  // empty type stays an empty string. The status is not part of the body.
  Json body() const;

  // The whole message: what() stops at a NUL byte, which a message built from a request's
  // text may hold.
  std::string message;
  std::string param;
  std::string code;
  std::string type;
  std::int32_t status;
};

// {"type": "error", "error": {"type": <by status>, "message"}}: 400 invalid_request_error,
// 401 authentication_error, 403 permission_error, 404 not_found_error, 413
// request_too_large, 429 rate_limit_error, 503 overloaded_error, any other api_error.
Json anthropic_error(const Error& error);

}  // namespace vorn::engine::api

#include "engine/api/core/errors.hpp"

#include <map>
#include <utility>

namespace vorn::engine::api {

Error::Error(const std::string& message, std::string param, std::string code,
             std::int32_t status, std::string type)
    : std::runtime_error(message),
      message(message),
      param(std::move(param)),
      code(std::move(code)),
      type(std::move(type)),
      status(status) {}

Json Error::body() const {
  Json error = Json::object();
  error["message"] = message;
  error["type"] = type;
  error["param"] = param.empty() ? Json(nullptr) : Json(param);
  error["code"] = code.empty() ? Json(nullptr) : Json(code);
  Json body = Json::object();
  body["error"] = std::move(error);
  return body;
}

Json anthropic_error(const Error& error) {
  // Built once on first use (thread-safe static initialisation), then only read.
  static const std::map<std::int32_t, std::string> kTypes = {
      {400, "invalid_request_error"}, {401, "authentication_error"}, {403, "permission_error"},
      {404, "not_found_error"},       {413, "request_too_large"},    {429, "rate_limit_error"},
      {503, "overloaded_error"},
  };
  const auto found = kTypes.find(error.status);
  Json inner = Json::object();
  inner["type"] = found == kTypes.end() ? std::string("api_error") : found->second;
  inner["message"] = error.message;
  Json body = Json::object();
  body["type"] = "error";
  body["error"] = std::move(inner);
  return body;
}

}  // namespace vorn::engine::api

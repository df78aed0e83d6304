// Test helper: the api::Error a call throws, as (status, type, param, code, message).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "engine/api/core/errors.hpp"

namespace vorn::engine::api::testing {

using Refusal = std::tuple<int, std::string, std::string, std::string, std::string>;

inline Refusal invalid(const std::string& param, const std::string& message) {
  return {400, "invalid_request_error", param, "", message};
}

template <typename F>
std::optional<Refusal> refusal(F&& call) {
  try {
    call();
  } catch (const Error& error) {
    return Refusal{error.status, error.type, error.param, error.code, error.what()};
  }
  return std::nullopt;
}

}  // namespace vorn::engine::api::testing

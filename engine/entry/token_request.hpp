// The validated input of the one-shot token commands (run-ids, generate).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/runtime/sampling.hpp"

namespace vorn::engine {

struct TokenRequest {
  std::string model;
  std::string quantized;
  std::string kv = "fp8";
  std::vector<std::int64_t> prompt_ids;
  std::vector<std::int64_t> stop_ids;
  std::vector<std::int32_t> devices;
  std::int32_t capacity = 131328;
  std::int32_t chunk = 2048;
  std::int32_t max_tokens = 16;
  std::int32_t drafts = 0;
  bool bf12 = false;
  runtime::Sampling sampling;
};

// Token and device id lists: the value must be an array of exact signed 64-bit integers.
std::vector<long long> integers(const nlohmann::json& value);

// The member `key` of an object as an exact int, else the fallback.
int option(const nlohmann::json& value, std::string_view key, int fallback);

// The member `key` of an object as a float; it must be a JSON number.
float number(const nlohmann::json& value, std::string_view key, float fallback);

// Reads and checks a token request. `fallback_top_k` is the top-k used when sampling is on and
// the request names none (0 keeps the record's 0). Every check runs on the sampling record the
// slot will actually start with, so a request fails here, before any model is loaded, rather
// than when decoding begins.
TokenRequest token_request(const nlohmann::json& request, int fallback_top_k);

// The sampling a run decodes with: an unset top-k becomes 64 when the temperature samples.
runtime::Sampling effective_sampling(const runtime::Sampling& sampling);

}  // namespace vorn::engine

#include "engine/entry/token_request.hpp"

#include <stdexcept>

#include "engine/entry/exact_integer.hpp"

namespace vorn::engine {
namespace {

constexpr int kSamplingTopK = 64;

void check_counts(const TokenRequest& r) {
  if (r.model.empty() || r.prompt_ids.empty()) {
    throw std::invalid_argument("model and nonempty prompt_ids are required");
  }
  const auto n = static_cast<long long>(r.prompt_ids.size());
  const bool fits = r.capacity >= 1 && r.chunk >= 1 && r.chunk <= r.capacity && r.max_tokens >= 1 &&
                    n < r.capacity && r.max_tokens <= r.capacity - n;
  if (!fits) {
    throw std::invalid_argument(
        "prompt and max_tokens must fit capacity; chunk must be positive and fit capacity");
  }
  if (static_cast<unsigned>(r.drafts) > 15u) {
    throw std::invalid_argument("drafts must be between 0 and 15");
  }
  if (r.stop_ids.size() > 8) throw std::invalid_argument("at most 8 stop_ids are supported");
  for (auto id : r.prompt_ids) {
    if (id < 0) throw std::invalid_argument("negative prompt token");
  }
  for (auto id : r.stop_ids) {
    if (id < 0) throw std::invalid_argument("negative stop token");
  }
}

}  // namespace

std::vector<long long> integers(const nlohmann::json& value) {
  if (!value.is_array()) throw std::invalid_argument("token and device ids must be arrays");
  std::vector<long long> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(exact_integer<long long>(item));
  return out;
}

int option(const nlohmann::json& value, std::string_view key, int fallback) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(key);
  if (it == value.end()) return fallback;
  return exact_integer<int>(*it);
}

float number(const nlohmann::json& value, std::string_view key, float fallback) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(key);
  if (it == value.end()) return fallback;
  if (!it->is_number()) throw std::invalid_argument("sampling values must be numbers");
  return it->template get<float>();
}

runtime::Sampling effective_sampling(const runtime::Sampling& sampling) {
  runtime::Sampling out = sampling;
  if (out.top_k == 0 && out.temperature > 0.0f) out.top_k = kSamplingTopK;
  return out;
}

TokenRequest token_request(const nlohmann::json& request, int fallback_top_k) {
  TokenRequest r;
  r.model = request.at("model").get<std::string>();
  r.quantized = request.value("quantized", std::string());
  r.kv = request.value("kv", std::string("fp8"));
  for (auto id : integers(request.at("prompt_ids"))) r.prompt_ids.push_back(id);
  const auto empty_array = nlohmann::json::array();
  const auto stops = request.find("stop_ids");
  for (auto id : integers(stops == request.end() ? empty_array : *stops)) r.stop_ids.push_back(id);
  const auto devices = request.find("devices");
  const auto& device_list = devices == request.end() ? empty_array : *devices;
  if (!device_list.is_array()) throw std::invalid_argument("token and device ids must be arrays");
  for (const auto& d : device_list) r.devices.push_back(exact_integer<int>(d));
  r.capacity = option(request, "capacity", 131328);
  r.chunk = option(request, "chunk", 2048);
  r.max_tokens = option(request, "max_tokens", 16);
  r.drafts = option(request, "drafts", 0);
  r.bf12 = request.value("bf12", false);

  const auto found = request.find("sampling");
  const auto empty_object = nlohmann::json::object();
  const auto& sampling = found == request.end() ? empty_object : *found;
  if (!sampling.is_object()) throw std::invalid_argument("sampling must be an object");
  auto& s = r.sampling;
  s.temperature = number(sampling, "temperature", 0.0f);
  s.top_p = number(sampling, "top_p", 1.0f);
  s.min_p = number(sampling, "min_p", 0.0f);
  s.top_k = option(sampling, "top_k", 0);
  s.offset = option(sampling, "offset", 0);
  if (s.temperature > 0.0f && s.top_k == 0) s.top_k = fallback_top_k;
  const auto seed = sampling.find("seed");
  if (seed != sampling.end()) s.seed = exact_integer<unsigned long long>(*seed);
  if (fallback_top_k == 0 && s.top_k < 0) throw std::invalid_argument("negative top_k");
  // The slot starts decoding with the effective record (an unset top-k samples with 64), so
  // that is the record to check: a top-k of 65 must fail now, not after the model has loaded.
  runtime::check_sampling(effective_sampling(s));
  check_counts(r);
  return r;
}

}  // namespace vorn::engine

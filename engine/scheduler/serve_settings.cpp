#include "engine/scheduler/serve_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/entry/exact_integer.hpp"
#include "engine/scheduler/errors.hpp"

namespace vorn::engine {
namespace {

[[noreturn]] void refuse(const char* message) {
  throw std::invalid_argument(message);
}

// An exact int32 member, 0 when the value is no object or lacks the key.
std::int32_t count(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  return exact_integer<std::int32_t>(*it);
}

float number(const Json& value) {
  if (!value.is_number()) refuse("sampling values must be numbers");
  const double wide = value.get<double>();
  const auto narrow = static_cast<float>(wide);
  if (!std::isfinite(wide) || !std::isfinite(narrow)) refuse("sampling values must be finite");
  return narrow;
}

std::vector<std::int64_t> ids(const Json& value) {
  if (!value.is_array()) refuse("token ids must be an array");
  std::vector<std::int64_t> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    const auto id = exact_integer<std::int64_t>(item);
    if (id < 0) refuse("negative token id");
    out.push_back(id);
  }
  return out;
}

void read_sampling(const Json& settings, std::int32_t native_top_k, runtime::Sampling& s) {
  s.offset = count(settings, "offset");
  if (present(settings, "temperature")) {
    const float temperature = number(settings.at("temperature"));
    if (temperature > 0.0F) {
      s.temperature = temperature;
      if (settings.contains("top_p")) s.top_p = number(settings.at("top_p"));
      if (settings.contains("min_p")) s.min_p = number(settings.at("min_p"));
      s.top_k = count(settings, "top_k");
      if (s.top_k == 0 && native_top_k != 0) s.top_k = native_top_k;
      if (settings.contains("seed")) s.seed = exact_integer<std::uint64_t>(settings.at("seed"));
    }
  }
  if (native_top_k != 0) {
    runtime::check_sampling(s);
    return;
  }
  runtime::Sampling probe = s;
  probe.top_k = 64;
  runtime::check_sampling(probe);
  if (s.top_k < 0) refuse("negative top_k");
}

}  // namespace

ServeSettings serve_settings(const Json& settings, std::int32_t native_top_k) {
  if (!settings.is_object()) refuse("serving settings must be an object");
  ServeSettings out;
  read_sampling(settings, native_top_k, out.sampling);
  out.stop_token_ids = settings.contains("stop_token_ids") ? ids(settings.at("stop_token_ids"))
                                                           : std::vector<std::int64_t>{};
  out.mtp = count(settings, "mtp");
  out.min_tokens = count(settings, "min_tokens");
  if (settings.contains("draft_threshold"))
    out.draft_threshold = number(settings.at("draft_threshold"));
  if (out.mtp < 0 || out.mtp > 15 || out.min_tokens < 0 || out.draft_threshold < 0.0F ||
      out.draft_threshold > 1.0F) {
    refuse("invalid drafts, min_tokens or draft threshold");
  }
  const std::string drafter = settings.value("drafter", std::string("mtp"));
  if (drafter == "mtp") {
    out.drafter = 0;
  } else if (drafter == "dflash2") {
    out.drafter = 1;
  } else if (drafter == "auto") {
    out.drafter = 2;
  } else {
    refuse("unknown drafter");
  }
  if (present(settings, "penalties")) {
    const Json& p = settings.at("penalties");
    if (!p.is_array() || p.size() != 3) refuse("penalties require presence, frequency, repetition");
    out.penalties = Penalties{number(p[0]), number(p[1]), number(p[2])};
  }
  if (present(settings, "logit_bias")) {
    const Json& bias = settings.at("logit_bias");
    if (!bias.is_array()) refuse("logit_bias must be pairs");
    for (const auto& pair : bias) {
      if (!pair.is_array() || pair.size() != 2) refuse("logit_bias must be pairs");
      const auto token = exact_integer<std::int64_t>(pair[0]);
      if (token < 0) refuse("negative bias token");
      out.bias_tokens.push_back(token);
      out.bias_values.push_back(number(pair[1]));
    }
  }
  for (const char* key : {"logprobs", "prompt_logprobs"}) {
    if (!present(settings, key)) continue;
    const std::int32_t n = count(settings, key);
    if (n < 0 || n > 64) refuse("logprobs exceed native candidates");
    (std::string(key) == "logprobs" ? out.logprobs : out.prompt_logprobs) = n;
  }
  out.grammar = settings.contains("grammar") ? settings.at("grammar") : Json();
  if (settings.contains("output")) out.output = ids(settings.at("output"));
  return out;
}

namespace {

// Adds the integers of a stop list to the set: an array's elements, an object's values,
// any other value itself, null nothing.
void collect_stops(const Json& value, std::set<std::int64_t>& out) {
  if (value.is_null()) return;
  auto one = [&out](const Json& item) {
    if (!item.is_number_integer()) throw std::invalid_argument(kInexactInteger);
    out.insert(exact_integer<std::int64_t>(item));
  };
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) one(item);
  } else {
    one(value);
  }
}

}  // namespace

std::pair<Json, Json> request_overrides(Json settings, Json report, const Json& request,
                                        const std::function<std::uint64_t()>& seed_source) {
  const Json none;
  const Json& sampling =
      request.is_object() && request.contains("sampling") ? request.at("sampling") : none;
  if (truthy(sampling)) {
    if (sampling.is_object()) {
      for (const char* key : {"temperature", "top_p", "top_k", "min_p"}) {
        if (present(sampling, key)) settings[key] = sampling.at(key);
      }
    }
    const Json temperature = settings.is_object() && settings.contains("temperature")
                                 ? settings.at("temperature")
                                 : Json();
    if (truthy(temperature)) {
      std::uint64_t seed = 0;
      const Json given = sampling.value("seed", Json());  // refuses a non-object sampling
      if (!given.is_null()) {
        seed = exact_integer<std::uint64_t>(given);
      } else if (present(settings, "seed")) {
        seed = exact_integer<std::uint64_t>(settings.at("seed"));
      } else {
        seed = seed_source();
      }
      settings["seed"] = seed;
      report["seed"] = std::to_string(seed);
    } else {
      if (settings.is_object()) settings.erase("seed");
      if (report.is_object()) report.erase("seed");
    }
  }
  if (request.is_object() && truthy(request.value("ignoreEos", Json()))) {
    settings["stop_token_ids"] = Json::array();
  }
  if (request.is_object() && truthy(request.value("stopTokenIds", Json()))) {
    std::set<std::int64_t> stops;
    collect_stops(settings.value("stop_token_ids", Json()), stops);
    collect_stops(request.at("stopTokenIds"), stops);
    settings["stop_token_ids"] = Json(std::vector<std::int64_t>(stops.begin(), stops.end()));
  }
  if (request.is_object()) {
    if (present(request, "logprobs")) {
      settings["logprobs"] = exact_integer<std::int32_t>(request.at("logprobs"));
    }
    if (wants_prompt_logprobs(request)) {
      settings["prompt_logprobs"] = exact_integer<std::int32_t>(request.at("promptLogprobs"));
    }
    if (present(request, "penalties")) settings["penalties"] = request.at("penalties");
    if (truthy(request.value("logitBias", Json())))
      settings["logit_bias"] = request.at("logitBias");
    if (truthy(request.value("minTokens", Json()))) {
      settings["min_tokens"] = exact_integer<std::int32_t>(request.at("minTokens"));
    }
    if (present(request, "grammar")) {
      Json grammar = request.at("grammar");
      const auto thinking = request_thinking(request);
      grammar["thinking"] = thinking.has_value() && *thinking;
      settings["grammar"] = std::move(grammar);
    }
  }
  return {std::move(settings), std::move(report)};
}

std::optional<bool> request_thinking(const Json& request) {
  if (present(request, "promptIds")) return std::nullopt;
  const Json& thinking = request.at("thinking");
  if (thinking.is_null()) return std::nullopt;
  return truthy(thinking);
}

std::int32_t output_limit(const Json& request, std::int32_t cap, std::optional<std::int32_t> used,
                          std::optional<std::int32_t> context) {
  if (present(request, "maxTokens")) {
    std::int32_t max_tokens = 0;
    try {
      max_tokens = exact_integer<std::int32_t>(request.at("maxTokens"));
    } catch (const std::invalid_argument& e) {
      throw RequestInputError(std::string("maxTokens: ") + e.what(), "max_tokens");
    }
    if (max_tokens < 1) throw RequestInputError("maxTokens must be at least 1", "max_tokens");
    return std::min(max_tokens, cap);
  }
  if (used && context && *context > *used) return std::min(*context - *used, cap);
  return cap;
}

bool present(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && !object.at(key).is_null();
}

bool wants_prompt_logprobs(const Json& request) { return present(request, "promptLogprobs"); }

}  // namespace vorn::engine

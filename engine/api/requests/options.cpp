#include "engine/api/requests/options.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "engine/api/core/errors.hpp"
#include "engine/api/core/fields.hpp"
#include "engine/entry/exact_integer.hpp"
#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/grammar.hpp"

namespace vorn::engine::api {
namespace {

constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
constexpr double kSamplingLimit = 3.4e38;
constexpr std::size_t kMaxLogitBias = 1024;

// Worker request members that need a feature of the worker, with the feature key and the
// request field named in the refusal.
struct FeatureRow {
  std::string_view member, feature, field;
};
constexpr std::array<FeatureRow, 4> kFeatureTable = {{
    {"logprobs", "logprobs", "logprobs"},
    {"promptLogprobs", "prompt_logprobs", "prompt_logprobs"},
    {"thinkingBudget", "thinking_budget", "thinking_token_budget"},
    {"logitBias", "bias", "logit_bias"},
}};

bool feature(const RequestSettings& settings, std::string_view key) {
  const Json* value = member(settings.features, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

double sampling_number(const Json& value, const std::string& name) {
  if (is_big_integer(value)) throw Error(name + " must be a finite number", name);
  if (!value.is_number()) throw Error(name + " must be a number", name);
  const double number = value.get<double>();
  if (!std::isfinite(number) || std::fabs(number) > kSamplingLimit) {
    throw Error(name + " must be a finite number", name);
  }
  return number;
}

// The optional numbers of the device options: no 3.4e38 limit, every non-number refused.
double optional_number(const Json& body, const std::string& name, double fallback) {
  const Json& value = field(body, name);
  if (value.is_null()) return fallback;
  if (value.is_number() && std::isfinite(value.get<double>())) return value.get<double>();
  throw Error(name + " must be a finite number", name);
}

void length_limit(const Json& length, Json& request) {
  if (length.is_null()) return;
  std::int64_t value = 0;
  try {
    value = exact_integer<std::int64_t>(length);
  } catch (const std::invalid_argument&) {
    value = 0;
  }
  if (value <= 0) throw Error("max_tokens must be a positive integer", "max_tokens");
  if (value > kMaxInt32) {
    throw Error("max_tokens is too large: " + std::to_string(value), "max_tokens");
  }
  request["maxTokens"] = value;
}

void sampling(const Json& body, Json& request) {
  Json out = Json::object();
  if (const Json& value = field(body, "temperature"); !value.is_null()) {
    if (sampling_number(value, "temperature") < 0) {
      throw Error("temperature must be non-negative", "temperature");
    }
    out["temperature"] = value;
  }
  if (const Json& value = field(body, "top_p"); !value.is_null()) {
    const double top_p = sampling_number(value, "top_p");
    if (top_p <= 0 || top_p > 1) throw Error("top_p must be in (0, 1]", "top_p");
    out["top_p"] = value;
  }
  if (!field(body, "top_k").is_null()) {
    const std::int64_t top_k = integer(body, "top_k", 0, -1, kMaxInt32);
    out["top_k"] = top_k < 0 ? 0 : top_k;
  }
  if (const Json& value = field(body, "seed"); !value.is_null()) {
    if (is_big_integer(value)) throw Error("seed is outside the supported range", "seed");
    if (!value.is_number_integer()) throw Error("seed must be an integer", "seed");
    // A negative seed keeps its two's-complement bits.
    out["seed"] = value.is_number_unsigned() ? value.get<std::uint64_t>()
                                             : static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (!out.empty()) request["sampling"] = std::move(out);
}

void stop_token_ids(const Json& body, Json& request, std::int64_t vocabulary) {
  const Json& value = field(body, "stop_token_ids");
  if (!truthy(value)) return;
  const Error refused("stop_token_ids must be a list of token ids", "stop_token_ids");
  if (!value.is_array()) throw refused;
  for (const auto& id : value) {
    if (!id.is_number_integer()) throw refused;
    if (!id.is_number_unsigned() && id.get<std::int64_t>() < 0) throw refused;
    const bool outside = id.is_number_unsigned()
                             ? id.get<std::uint64_t>() >= static_cast<std::uint64_t>(vocabulary)
                             : id.get<std::int64_t>() >= vocabulary;
    if (vocabulary > 0 && outside) {
      throw Error("stop_token_ids: token id " + dump_json(id) + " is out of vocabulary",
                  "stop_token_ids");
    }
  }
  request["stopTokenIds"] = value;
}

void stop_strings(const Json& body, std::vector<std::string>& stop) {
  Json value = field(body, "stop");
  if (value.is_string()) value = Json::array({value});
  if (!truthy(value)) return;
  const Error refused("stop must be a string or a list of strings", "stop");
  if (!value.is_array()) throw refused;
  for (const auto& text : value) {
    if (!text.is_string()) throw refused;
    stop.push_back(text.get<std::string>());
  }
}

// Token log-probabilities: a switch with an alternatives count in chat, a count in text
// completions.
void token_logprobs(const Json& body, Json& request, bool completion) {
  if (completion) {
    const Json& value = field(body, "logprobs");
    if (value.is_null()) return;
    if (!value.is_number_integer()) throw Error("logprobs must be an integer 0..20", "logprobs");
    request["logprobs"] = integer(body, "logprobs", 0, 0, 20);
    return;
  }
  const Json& top = field(body, "top_logprobs");
  if (!top.is_null()) integer(body, "top_logprobs", 0, 0, 20);
  if (truthy(field(body, "logprobs"))) {
    request["logprobs"] = top.is_null() ? Json(0) : top;
  } else if (truthy(top)) {
    throw Error("top_logprobs needs logprobs=true", "top_logprobs");
  }
}

void prompt_logprobs(const Json& body, Json& request, bool completion) {
  if (!field(body, "prompt_logprobs").is_null()) {
    const std::int64_t count = integer(body, "prompt_logprobs", 0, 0, 20);
    if (count >= 1 && truthy(field(body, "stream"))) {
      throw Error("`prompt_logprobs` are not available when `stream=True`.", "prompt_logprobs");
    }
    request["promptLogprobs"] = count;
    return;
  }
  if (completion && truthy(field(body, "echo")) && !field(body, "logprobs").is_null()) {
    request["promptLogprobs"] = request["logprobs"];
  }
}

struct Penalties {
  double presence, frequency, repetition;
};

Penalties penalties(const Json& body, Json& request, const RequestSettings& settings) {
  const Penalties p{optional_number(body, "presence_penalty", 0),
                    optional_number(body, "frequency_penalty", 0),
                    optional_number(body, "repetition_penalty", 1)};
  if (std::fabs(p.presence) > 2) {
    throw Error("presence_penalty must be in -2..2", "presence_penalty");
  }
  if (std::fabs(p.frequency) > 2) {
    throw Error("frequency_penalty must be in -2..2", "frequency_penalty");
  }
  if (p.repetition <= 0 || p.repetition > 2) {
    throw Error("repetition_penalty must be in (0, 2]", "repetition_penalty");
  }
  if (p.presence == 0 && p.frequency == 0 && p.repetition == 1) {
    const bool given = !field(body, "presence_penalty").is_null() ||
                       !field(body, "frequency_penalty").is_null() ||
                       !field(body, "repetition_penalty").is_null();
    if (feature(settings, "penalties") && given) request["penalties"] = Json::array({0.0, 0.0, 1.0});
  } else {
    request["penalties"] = Json::array({p.presence, p.frequency, p.repetition});
  }
  return p;
}

// A logit-bias key as a token id: base 10, leading blanks and a sign allowed, only blanks
// after the digits; negative if it is none.
std::int64_t bias_key(const std::string& key) {
  errno = 0;
  char* end = nullptr;
  const long long id = std::strtoll(key.c_str(), &end, 10);
  if (end == key.c_str() || errno == ERANGE) return -1;
  // strtoll skips leading blanks itself; a lone sign or blanks leave `end` at the start. The
  // rest runs to the key's end, past any NUL byte in it.
  const std::string_view rest(end, static_cast<std::size_t>(key.data() + key.size() - end));
  if (rest.find_first_not_of(" \t\n\r") != std::string_view::npos) return -1;
  if (end > key.c_str() && !(end[-1] >= '0' && end[-1] <= '9')) return -1;
  return id;
}

void logit_bias(const Json& body, Json& request, std::int32_t vocabulary) {
  const Json& value = field(body, "logit_bias");
  if (!truthy(value)) return;
  if (!value.is_object() || value.size() > kMaxLogitBias) {
    throw Error("logit_bias takes at most 1024 token ids", "logit_bias");
  }
  std::map<std::int64_t, double> biases;
  for (const auto& [key, bias] : value.items()) {
    const std::int64_t id = bias_key(key);
    if (id < 0 || id >= vocabulary) {
      throw Error("logit_bias key is not a token id of this model", "logit_bias");
    }
    if (!bias.is_number() || !std::isfinite(bias.get<double>()) || bias.get<double>() < -100 ||
        bias.get<double>() > 100) {
      throw Error("logit_bias values must be numbers in -100..100", "logit_bias");
    }
    biases[id] = bias.get<double>();
  }
  Json pairs = Json::array();
  for (const auto& [id, bias] : biases) pairs.push_back(Json::array({id, bias}));
  request["logitBias"] = std::move(pairs);
}

void min_tokens(const Json& body, Json& request) {
  if (field(body, "min_tokens").is_null()) return;
  const std::int64_t value = integer(body, "min_tokens", 0, 0, kMaxInt32);
  const Json& limit = field(request, "maxTokens");
  if (!limit.is_null() && limit.get<std::int64_t>() < value) {
    throw Error("min_tokens must not exceed max_tokens", "min_tokens");
  }
  if (value != 0) request["minTokens"] = value;
}

double min_p(const Json& body, Json& request) {
  const double value = optional_number(body, "min_p", 0);
  if (value < 0 || value > 1) throw Error("min_p must be a number in [0, 1]", "min_p");
  if (value != 0) request["sampling"]["min_p"] = value;
  return value;
}

void support_checks(const Json& request, const Penalties& p, double min_p_value,
                    const RequestSettings& settings) {
  for (const FeatureRow& row : kFeatureTable) {
    if (has(request, row.member) && !feature(settings, row.feature)) {
      const std::string name(row.field);
      throw Error(name + " is not supported by this engine", name);
    }
  }
  if (has(request, "penalties") && !feature(settings, "penalties")) {
    const char* param = p.presence != 0    ? "presence_penalty"
                        : p.frequency != 0 ? "frequency_penalty"
                                           : "repetition_penalty";
    throw Error("penalties are not supported by this engine", param);
  }
  if (min_p_value != 0 && !feature(settings, "min_p")) {
    throw Error("min_p is not supported by this engine", "min_p");
  }
  if (has(request, "minTokens") && !feature(settings, "bias")) {
    const bool ignore_eos = field(request, "ignoreEos") == true;
    if (!ignore_eos || truthy(field(request, "stopTokenIds"))) {
      throw Error("min_tokens needs a supported engine or ignore_eos without stop_token_ids",
                  "min_tokens");
    }
  }
}

std::string answer_instruction(const Json& answer) {
  std::string text = "When you answer without calling a function, the answer is a JSON object and nothing else";
  if (answer["type"] == "json_schema") {
    return text + ", valid against this JSON schema:\n" + dump_json(answer["schema"]);
  }
  return text + ".";
}

void add_instruction(Json& request, const std::string& instruction) {
  Json& list = request["messages"];
  if (!list.empty() && list[0].is_object() && list[0].value("role", Json()) == "system" &&
      list[0].value("content", Json()).is_string()) {
    Json& content = list[0]["content"];
    const std::string old = content.get<std::string>();
    content = old.empty() ? instruction : old + "\n\n" + instruction;
    return;
  }
  list.insert(list.begin(), Json{{"role", "system"}, {"content", instruction}});
}

}  // namespace

void check_schema(const Json& schema) {
  // The integer-literal precision check of the grammar library joins here. The conversion
  // runs on an HTTP thread: it gets the worker's compile time cap, so a schema that would
  // take longer is refused here with the cap's message.
  const grammar::CompileBudget budget(grammar::CompileLimits{}.max_compile_time, {},
                                      grammar::CompileLimits{}.max_compile_work);
  (void)grammar::Grammar::FromJSONSchema(dump_json(schema), true, std::nullopt, std::nullopt, true,
                                         std::nullopt);
}

void decoding(const Json& body, Json& request, const Json& length, std::vector<std::string>& stop,
              std::int64_t vocabulary) {
  length_limit(length, request);
  sampling(body, request);
  if (flag(body, "ignore_eos", false, "")) request["ignoreEos"] = true;
  if (flag(body, "return_token_ids", false, "")) request["returnTokenIds"] = true;
  stop_token_ids(body, request, vocabulary);
  stop_strings(body, stop);
}

void device_options(const Json& body, Json& request, bool completion, std::int32_t vocabulary,
                    bool grammar, const RequestSettings& settings) {
  token_logprobs(body, request, completion);
  prompt_logprobs(body, request, completion);
  const Penalties p = penalties(body, request, settings);
  if (!field(body, "thinking_token_budget").is_null()) {
    request["thinkingBudget"] = integer(body, "thinking_token_budget", 0, 0, kMaxInt32);
  }
  logit_bias(body, request, vocabulary);
  min_tokens(body, request);
  const double min_p_value = min_p(body, request);
  support_checks(request, p, min_p_value, settings);
  response_format(body, request, grammar, settings);
}

void response_format(const Json& body, Json& request, bool grammar,
                     const RequestSettings& settings) {
  const Json& format = field(body, "response_format");
  if (format.is_null()) return;
  const Json type = format.is_object() ? field(format, "type") : Json(nullptr);
  if (type != "text" && type != "json_object" && type != "json_schema") {
    throw Error("response_format type must be text, json_object or json_schema", "response_format");
  }
  if (type == "text") return;
  if (!grammar) {
    throw Error("structured output (response_format) is not supported by this worker",
                "response_format");
  }
  Json answer = Json::object();
  answer["type"] = type;
  if (type == "json_schema") {
    const Json& wrapper = field(format, "json_schema");
    const Json& schema = field(wrapper, "schema");
    if (!wrapper.is_object() || !(schema.is_object() || schema.is_boolean())) {
      throw Error("response_format json_schema needs json_schema.schema, a JSON schema object",
                  "response_format");
    }
    try {
      check_schema(schema);
    } catch (const std::exception& error) {
      throw Error("response_format json_schema: " + settings.public_message(error.what()),
                  "response_format");
    }
    answer["schema"] = schema;
  }
  if (has(request, "grammar")) {
    if (request["grammar"]["tool_choice"] != "auto") {
      throw Error(
          "response_format cannot constrain an answer that tool_choice required or a named "
          "function makes a call",
          "response_format");
    }
    add_instruction(request, answer_instruction(answer));
    request["grammar"]["answer"] = std::move(answer);
  } else if (has(request, "tools") && settings.tool_call_parser == "qwen3_coder") {
    add_instruction(request, answer_instruction(answer));
    Json tool_calls = Json::object();
    tool_calls["type"] = "tool_calls";
    tool_calls["tools"] = request["tools"];
    tool_calls["tool_choice"] = "auto";
    tool_calls["parallel_tool_calls"] = field(body, "parallel_tool_calls") != false;
    tool_calls["answer"] = std::move(answer);
    request["grammar"] = std::move(tool_calls);
  } else {
    request["grammar"] = std::move(answer);
  }
}

}  // namespace vorn::engine::api

#include "engine/api/requests/plans.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/api/core/errors.hpp"
#include "engine/api/core/fields.hpp"
#include "engine/api/requests/messages.hpp"
#include "engine/api/requests/options.hpp"
#include "engine/entry/exact_integer.hpp"
#include "engine/textio/text.hpp"

namespace vorn::engine::api {
namespace {

constexpr std::int64_t kMaxChoices = 64;

bool ready_flag(const Json& ready, std::string_view name) { return field(ready, name) == true; }

template <typename T>
T ready_integer(const Json& ready, std::string_view name) {
  const Json& value = field(ready, name);
  return value.is_null() ? T{0} : exact_integer<T>(value);
}

Error unsupported(const std::string& name, std::string_view by) {
  return Error(name + " is not supported by this " + std::string(by), name);
}

// Fields this server refuses outright, the boolean fields, the streaming options and the
// model name; returns the number of choices.
std::int64_t choices(const Json& body, const RequestSettings& settings) {
  for (const std::string name : {"prediction", "audio", "web_search_options", "moderation"}) {
    if (!field(body, name).is_null()) throw unsupported(name, "engine");
  }
  for (const std::string name : {"verbosity", "guided_json", "guided_regex", "guided_choice",
                                 "guided_grammar", "structured_outputs", "truncate_prompt_tokens",
                                 "suffix", "functions"}) {
    if (truthy(field(body, name))) throw unsupported(name, "engine");
  }
  if (field(body, "add_generation_prompt") == false || truthy(field(body, "continue_final_message"))) {
    throw Error("the worker renders messages with the generation prompt only", "continue_final_message");
  }
  for (const std::string name : {"chat_template", "documents", "return_tokens_as_token_ids"}) {
    if (truthy(field(body, name))) throw unsupported(name, "server");
  }
  const Json& function_call = field(body, "function_call");
  if (!function_call.is_null() && function_call != "none" && function_call != "auto") {
    throw Error("the deprecated function_call is not supported (send tools and tool_choice instead)",
                "function_call");
  }
  for (const char* name : {"stream", "echo", "include_stop_str_in_output", "add_special_tokens",
                           "parallel_tool_calls", "store", "skip_special_tokens",
                           "spaces_between_special_tokens", "add_generation_prompt",
                           "continue_final_message"}) {
    flag(body, name, false, "");
  }
  if (const Json& options = field(body, "stream_options"); !options.is_null()) {
    if (!options.is_object()) throw Error("stream_options must be an object", "stream_options");
    flag(options, "include_usage", false, "stream_options.include_usage");
    flag(options, "continuous_usage_stats", false, "stream_options.continuous_usage_stats");
    if (!truthy(field(body, "stream"))) {
      throw Error("Stream options can only be defined when `stream=True`.", "stream_options");
    }
  }
  if (const Json& modalities = field(body, "modalities"); !modalities.is_null()) {
    const bool text_only =
        modalities.is_array() && std::all_of(modalities.begin(), modalities.end(),
                                             [](const Json& m) { return m == "text"; });
    if (!text_only) {
      throw Error(R"(only text output (modalities ["text"]) is supported)", "modalities");
    }
  }
  for (const std::string name : {"skip_special_tokens", "spaces_between_special_tokens"}) {
    if (field(body, name) == false) throw Error(name + "=false is not supported", name);
  }
  const std::int64_t n = integer(body, "n", 1, 1, kMaxChoices);
  if (integer(body, "best_of", n, 1, std::numeric_limits<std::int64_t>::max()) != n) {
    throw Error("only best_of = n is supported", "best_of");
  }
  if (!known_model(settings, field(body, "model"))) {
    throw Error("The requested model does not exist.", "model", "model_not_found", 404);
  }
  return n;
}

// Worker request members that need the worker's consent, with the field named in the error.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kWorkerOptions = {{
    {"effort", "reasoning_effort"},
    {"ignoreEos", "ignore_eos"},
    {"sampling", "temperature"},
    {"stopTokenIds", "stop_token_ids"},
    {"tools", "tools"},
}};

void worker_options(const Json& request, const Json& ready) {
  static const Json kDefault = {"maxTokens", "sampling", "ignoreEos", "effort", "tools"};
  const Json* listed = member(ready, "options");
  const Json& options = listed == nullptr ? kDefault : *listed;
  for (const auto& row : kWorkerOptions) {
    const std::string_view name = row.first;
    const std::string_view shown = row.second;
    if (field(request, name).is_null()) continue;
    const bool accepted = options.is_array() && std::any_of(options.begin(), options.end(),
                                                            [&](const Json& o) { return o == name; });
    if (!accepted) throw unsupported(std::string(shown), "worker");
  }
}

// A tool's or a tool choice's "function", when given, is an object whose "name", when given,
// is a text.
void check_function(const Json& holder, const std::string& path) {
  const Json* function = member(holder, "function");
  if (function == nullptr || function->is_null()) return;
  if (!function->is_object()) throw Error(path + ".function must be an object", path + ".function");
  const Json* name = member(*function, "name");
  if (name != nullptr && !name->is_string()) {
    throw Error(path + ".function.name must be a string", path + ".function.name");
  }
}

// The tools the model sees, the tool-call grammar request and the no-parallel flag.
void tool_option(const Json& body, Json& request, Plan& plan, const RequestSettings& settings,
                 bool grammar) {
  const Json* given_tools = member(body, "tools");
  Json tools = given_tools == nullptr ? Json::array() : *given_tools;
  const Json* given_choice = member(body, "tool_choice");
  Json choice = given_choice == nullptr ? Json("auto") : *given_choice;
  if (truthy(tools)) {
    const auto function_tool = [](const Json& tool) {
      return tool.is_object() && tool.value("type", Json("function")) == "function";
    };
    if (!tools.is_array() || !std::all_of(tools.begin(), tools.end(), function_tool)) {
      throw Error("tools must be a list of function tools", "tools");
    }
    for (std::size_t i = 0; i < tools.size(); ++i) {
      check_function(tools[i], "tools[" + std::to_string(i) + "]");
    }
    // A name given twice could not be told apart in a call: the grammar would take either
    // tool's arguments and the call would be read back against the first one.
    std::unordered_set<std::string> seen;
    for (const auto& tool : tools) {
      const Json name = tool.value("function", Json::object()).value("name", Json());
      if (name.is_string() && !seen.insert(name.get<std::string>()).second) {
        throw Error("tools must have distinct names: " + dump_json(name) + " appears more than once", "tools");
      }
    }
    if (choice.is_object()) check_function(choice, "tool_choice");
    if (choice.is_object() && choice.value("type", Json()) == "allowed_tools") {
      const Json allowed = choice.value("allowed_tools", Json::object());
      if (!allowed.is_object()) throw Error("tool_choice.allowed_tools must be an object", "tool_choice.allowed_tools");
      if (allowed.value("mode", Json()) != "auto") {
        throw Error("tool_choice allowed_tools: only mode auto is supported", "tool_choice");
      }
      std::vector<std::string> names;
      for (const auto& entry : allowed.value("tools", Json::array())) {
        if (!entry.is_object()) continue;
        const Json function = entry.value("function", Json::object());
        const Json name = has(entry, "name") ? entry["name"]
                          : function.is_object() ? function.value("name", Json())
                                                 : Json();
        if (name.is_string()) names.push_back(name.get<std::string>());
      }
      Json kept = Json::array();
      for (const auto& tool : tools) {
        const Json name = tool.value("function", Json::object()).value("name", Json(""));
        if (name.is_string() && std::find(names.begin(), names.end(), name.get<std::string>()) != names.end()) {
          kept.push_back(tool);
        }
      }
      if (kept.empty()) {
        throw Error("tool_choice allowed_tools lists none of the request's tools", "tool_choice");
      }
      tools = std::move(kept);
      choice = "auto";
    }
    const bool strict = std::any_of(tools.begin(), tools.end(), [](const Json& tool) {
      return tool.value("function", Json::object()).value("strict", Json()) == true;
    });
    const bool required = choice == "required" || choice.is_object();
    const bool qwen3_coder = settings.tool_call_parser == "qwen3_coder";
    if (required && !(grammar && qwen3_coder)) {
      throw Error("tool_choice needs structured output and --tool-call-parser qwen3_coder",
                  "tool_choice");
    }
    if (!choice.is_null() && choice != "none" && grammar && (required || strict) && qwen3_coder) {
      if (choice.is_object()) {
        const Json name = choice.value("function", Json::object()).value("name", Json());
        const bool named = choice.value("type", Json()) == "function" &&
                           std::any_of(tools.begin(), tools.end(), [&](const Json& tool) {
                             return tool.value("function", Json::object()).value("name", Json()) == name;
                           });
        if (!named) throw Error("tool_choice must name a function among the tools", "tool_choice");
      }
      Json request_grammar = Json::object();
      request_grammar["type"] = "tool_calls";
      request_grammar["tools"] = tools;
      request_grammar["tool_choice"] = required ? choice : Json("auto");
      request_grammar["parallel_tool_calls"] = field(body, "parallel_tool_calls") != false;
      request["grammar"] = std::move(request_grammar);
    }
    if (choice != "none") {
      request["tools"] = tools;
      plan.tools = tools;
    }
  } else if (!choice.is_null() && choice != "auto" && choice != "none") {
    throw Error("When using `tool_choice`, `tools` must be set.", "tool_choice");
  }
  plan.no_parallel_tool_calls = field(body, "parallel_tool_calls") == false;
}

// Appends `count` copies of the worker request, each with its own id and, past the first,
// its seed raised by the choice index.
void fan_out(Plan& plan, const Json& request, std::int64_t count, std::uint64_t prompt,
             const Json& echo, bool echo_only, bool prompt_logprobs_only, const Identifiers& ids) {
  for (std::int64_t i = 0; i < count; ++i) {
    Json copy = request;
    copy["id"] = ids("");
    if (i > 0 && copy.contains("sampling") && !field(copy["sampling"], "seed").is_null()) {
      Json& seed = copy["sampling"]["seed"];
      const auto base = exact_integer<std::uint64_t>(seed);
      const auto step = static_cast<std::uint64_t>(i);
      if (base > std::numeric_limits<std::uint64_t>::max() - step) {
        throw Error("seed plus choice index exceeds the native range", "seed");
      }
      seed = base + step;
    }
    plan.requests.push_back(std::move(copy));
    plan.echoes.push_back(echo);
    plan.prompt_index.push_back(prompt);
    plan.echo_only.push_back(echo_only);
    plan.prompt_logprobs_only.push_back(prompt_logprobs_only);
  }
}

// Brings every choice's top_k within what the worker samples from.
void top_k(Plan& plan, const Json& ready) {
  const auto cap = ready_integer<std::int64_t>(ready, "topK");
  if (cap == 0) return;
  for (auto& request : plan.requests) {
    if (!request.is_object() || !field(request, "sampling").is_object()) continue;
    Json& sampling = request["sampling"];
    if (!has(sampling, "top_k")) continue;
    const Json& temperature = field(sampling, "temperature");
    if (temperature.is_number() && temperature.get<double>() == 0) continue;
    const auto value = exact_integer<std::int32_t>(sampling["top_k"]);
    if (value >= 1 && value > cap) {
      throw Error("top_k is not supported by this engine: it samples from at most " +
                      std::to_string(cap) + " candidates",
                  "top_k");
    }
    if (value == 0) sampling["top_k"] = cap;
  }
}

void reasoning(const Json& body, const Json& kwargs, Json& request, const RequestSettings& settings) {
  if (const Json* switch_value = member(body, "thinking")) {
    const Json type = switch_value->is_object() ? field(*switch_value, "type") : Json(nullptr);
    if (type != "enabled" && type != "disabled") {
      throw Error("thinking.type must be enabled or disabled", "thinking");
    }
    request["thinking"] = type == "enabled";
  }
  Json chosen = settings.default_reasoning_effort;
  if (const Json* inner = member(kwargs, "reasoning_effort")) {
    chosen = *inner;
  } else if (const Json* outer = member(body, "reasoning_effort")) {
    chosen = *outer;
  }
  if (chosen.is_string()) {
    if (lower_ascii(chosen.get<std::string>()) == "none") {
      request["thinking"] = false;
      chosen = nullptr;
    }
  }
  request["effort"] = chosen.is_null() ? Json(nullptr) : effort(chosen, settings.family);
}

// The prompts of a completion body: text prompts as strings, token-id prompts as arrays.
std::vector<Json> prompts(const Json& body) {
  const Json& prompt = field(body, "prompt");
  const auto all = [&](auto test) { return std::all_of(prompt.begin(), prompt.end(), test); };
  if (prompt.is_string()) return {prompt};
  if (prompt.is_array() && !prompt.empty()) {
    if (all([](const Json& e) { return e.is_number_integer(); })) return {prompt};
    if (all([](const Json& e) { return e.is_string(); }) || all([](const Json& e) { return e.is_array(); })) {
      return {prompt.begin(), prompt.end()};
    }
  }
  throw Error("prompt must be a text, a list of texts, a list of token ids or a list of such lists",
              "prompt");
}

std::vector<std::int64_t> token_ids(const Json& prompt) {
  const Error refused("a token-id prompt must be a non-empty list of token ids", "prompt");
  if (prompt.empty()) throw refused;
  std::vector<std::int64_t> ids;
  ids.reserve(prompt.size());
  for (const auto& id : prompt) {
    if (!id.is_number_integer() || (!id.is_number_unsigned() && id.get<std::int64_t>() < 0)) {
      throw refused;
    }
    ids.push_back(exact_integer<std::int64_t>(id));
  }
  return ids;
}

}  // namespace

bool known_model(const RequestSettings& settings, const Json& model) {
  if (model.is_null()) return true;
  if (!model.is_string()) return false;
  const auto& name = model.get_ref<const std::string&>();
  return name == settings.served_name ||
         std::find(settings.aliases.begin(), settings.aliases.end(), name) != settings.aliases.end();
}

Plan chat_plan(const Json& body, const RequestSettings& settings, const Json& ready,
               const Identifiers& ids) {
  const std::int64_t n = choices(body, settings);
  Plan plan;
  Json kwargs = field(body, "chat_template_kwargs");
  if (kwargs.is_null()) kwargs = Json::object();
  if (!kwargs.is_object()) {
    throw Error("chat_template_kwargs must be an object", "chat_template_kwargs");
  }
  const bool thinking = flag(kwargs, "enable_thinking", settings.thinking_default,
                             "chat_template_kwargs.enable_thinking");
  flag(body, "logprobs", false, "");
  Json request = Json::object();
  request["type"] = "generate";
  request["id"] = ids("");
  request["messages"] =
      messages(field(body, "messages"), ready_flag(ready, "images"), ready_flag(ready, "videos"));
  request["thinking"] = thinking;
  reasoning(body, kwargs, request, settings);
  const bool grammar = ready_flag(ready, "grammar");
  tool_option(body, request, plan, settings, grammar);
  const Json length = has(body, "max_completion_tokens") ? field(body, "max_completion_tokens")
                                                         : field(body, "max_tokens");
  decoding(body, request, length, plan.stop, ready_integer<std::int64_t>(ready, "promptIds"));
  device_options(body, request, false, ready_integer<std::int32_t>(ready, "promptIds"), grammar,
                 settings);
  worker_options(request, ready);
  if (has(request, "thinkingBudget")) {
    const auto budget = request["thinkingBudget"].get<std::int64_t>();
    if (budget >= 2) {
      request["thinkingBudget"] = budget - 1;
    } else {
      request["thinking"] = false;
      request.erase("thinkingBudget");
    }
  }
  plan.include_stop_str_in_output = truthy(field(body, "include_stop_str_in_output"));
  fan_out(plan, request, n, 0, nullptr, false, false, ids);
  top_k(plan, ready);
  return plan;
}

Plan completion_plan(const Json& body, const RequestSettings& settings, const Json& ready,
                     const TextAccess& text, const Identifiers& ids) {
  const auto vocabulary = ready_integer<std::int32_t>(ready, "promptIds");
  if (vocabulary == 0) {
    throw Error("/v1/completions needs a worker that takes token-id prompts", "prompt");
  }
  const std::int64_t n = choices(body, settings);
  Plan plan;
  plan.completion = true;
  const std::vector<Json> list = prompts(body);
  if (static_cast<std::int64_t>(list.size()) * n > kMaxChoices) {
    throw Error("prompts x n exceed 64 choices per request", "n");
  }
  const bool echo = truthy(field(body, "echo"));
  const Json length = has(body, "max_tokens") ? field(body, "max_tokens") : Json(16);
  const bool echo_only = echo && length.is_number() && length.get<double>() == 0;
  const bool grammar = ready_flag(ready, "grammar");
  const Json* special = member(body, "add_special_tokens");
  const bool add_special = special == nullptr || truthy(*special);
  for (std::size_t k = 0; k < list.size(); ++k) {
    const Json& prompt = list[k];
    std::vector<std::int64_t> prompt_ids;
    Json echo_text = nullptr;
    if (prompt.is_array()) {
      prompt_ids = token_ids(prompt);
      if (echo) echo_text = text().decode(prompt_ids, true);
    } else {
      const auto& prompt_text = prompt.get_ref<const std::string&>();
      if (prompt_text.empty()) throw Error("a text prompt must not be empty", "prompt");
      prompt_ids = text().encode(prompt_text, add_special);
      if (echo) echo_text = prompt;
    }
    if (prompt_ids.empty()) throw Error("the prompt has no tokens", "prompt");
    if (*std::max_element(prompt_ids.begin(), prompt_ids.end()) >= vocabulary) {
      throw Error("Token id is out of vocabulary", "prompt");
    }
    const auto count = static_cast<std::int64_t>(prompt_ids.size());
    if (count >= settings.capacity) {
      throw Error("This model's maximum context length is " + std::to_string(settings.capacity) +
                      " tokens. However, your prompt resulted in " + std::to_string(count) +
                      " tokens. Please reduce the length of the prompt.",
                  "prompt", "context_length_exceeded");
    }
    Json request = Json::object();
    request["type"] = "generate";
    request["id"] = ids("");
    request["messages"] = Json::array();
    request["thinking"] = false;
    request["promptIds"] = prompt_ids;
    decoding(body, request, echo_only ? Json(nullptr) : length, plan.stop,
             ready_integer<std::int64_t>(ready, "promptIds"));
    device_options(body, request, true, vocabulary, grammar, settings);
    worker_options(request, ready);
    if (has(request, "thinkingBudget")) {
      const auto budget = request["thinkingBudget"].get<std::int64_t>();
      request["thinkingBudget"] = budget >= 2 ? budget - 1 : 0;
    }
    const bool logprobs_only = echo_only && has(request, "promptLogprobs");
    if (logprobs_only) request["maxTokens"] = 1;
    plan.prompt_tokens[k] = static_cast<std::uint64_t>(count);
    fan_out(plan, request, n, k, echo_text, echo_only && !logprobs_only, logprobs_only, ids);
  }
  plan.include_stop_str_in_output = truthy(field(body, "include_stop_str_in_output"));
  top_k(plan, ready);
  return plan;
}

}  // namespace vorn::engine::api

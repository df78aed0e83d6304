#include "engine/api/requests/anthropic.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/api/core/errors.hpp"
#include "engine/api/core/fields.hpp"
#include "engine/api/requests/origins.hpp"
#include "engine/entry/exact_integer.hpp"

namespace vorn::engine::api {
namespace {

constexpr std::string_view kBillingHeader = "x-anthropic-billing-header";

// A string unchanged, null as the empty string, anything else as its compact JSON text.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return dump_json(value);
}

// A content value as a list of block objects: a string is one text block.
Json blocks(const Json& value, const std::string& name) {
  if (value.is_string()) return Json::array({Json{{"type", "text"}, {"text", value}}});
  bool objects = value.is_array();
  if (objects) {
    for (const auto& element : value) objects = objects && element.is_object();
  }
  if (!objects) throw Error(name + " must be a string or a list of content blocks", name);
  return value;
}

// A system value as one text: text blocks only, billing-header blocks dropped.
std::string system_text(const Json& value, const std::string& name) {
  if (value.is_string()) return value.get<std::string>();
  std::string result;
  for (const auto& block : blocks(value, name)) {
    if (!is(field(block, "type"), "text")) {
      throw Error(name + ": blocks are not supported here (text only)", name);
    }
    std::string text = text_of(field(block, "text"));
    if (text.starts_with(kBillingHeader)) continue;
    result += text;
  }
  return result;
}

// The text of a tool result's content: texts joined by line feeds, images refused.
std::string tool_result_text(const Json& content, const std::string& path) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return {};
  const std::string name = path + ".tool_result";
  std::string result;
  bool first = true;
  for (const auto& element : blocks(content, name)) {
    const Json& type = field(element, "type");
    if (is(type, "image")) {
      throw Error(name + ": images in tool results are not supported (images go in a user turn)",
                  name);
    }
    if (!is(type, "text")) continue;
    if (!first) result += '\n';
    first = false;
    result += text_of(field(element, "text"));
  }
  return result;
}

// One user or assistant turn: its tool results go out at once, the rest when it ends.
std::string indexed(std::string_view name, std::size_t index) {
  return std::string(name) + "[" + std::to_string(index) + "]";
}

void convert_turn(const Json& message, const std::string& path, bool user, bool last,
                  Json& chat, Origins& origins) {
  const std::string content_name = path + ".content";
  Json parts = Json::array();
  Json calls = Json::array();
  std::string text;
  std::string reasoning;
  // Where this turn's parts and calls came from: their blocks, by index.
  std::vector<std::pair<std::string, std::string>> places;
  const Json content_blocks = blocks(field(message, "content"), content_name);
  for (std::size_t j = 0; j < content_blocks.size(); ++j) {
    const Json& block = content_blocks[j];
    const std::string block_path = indexed(content_name, j);
    const Json& type = field(block, "type");
    if (is(type, "text")) {
      std::string s = text_of(field(block, "text"));
      if (s.empty()) continue;
      places.emplace_back(indexed(".content", parts.size()), block_path);
      parts.push_back(Json{{"type", "text"}, {"text", s}});
      text += s;
    } else if (is(type, "tool_result") && user) {
      Json tool = Json::object();
      tool["role"] = "tool";
      tool["tool_call_id"] = field(block, "tool_use_id");
      tool["content"] = tool_result_text(field(block, "content"), path);
      origins.add(indexed("messages", chat.size()), block_path);
      origins.add(indexed("messages", chat.size()) + ".tool_call_id", block_path + ".tool_use_id");
      chat.push_back(std::move(tool));
    } else if (is(type, "thinking") && !user) {
      reasoning += text_of(field(block, "thinking"));
    } else if (is(type, "redacted_thinking") && !user) {
      continue;
    } else if (is(type, "tool_use") && !user) {
      const Json* input = member(block, "input");
      if (input != nullptr && !input->is_object()) {
        throw Error(path + ": tool_use input must be an object", content_name);
      }
      const Json* name = member(block, "name");
      Json function = Json::object();
      function["name"] = name != nullptr ? *name : Json("");
      function["arguments"] = input != nullptr ? dump_json(*input) : std::string("{}");
      Json call = Json::object();
      call["id"] = field(block, "id");
      call["type"] = "function";
      call["function"] = std::move(function);
      const std::string call_path = indexed(".tool_calls", calls.size());
      places.emplace_back(call_path, block_path);
      places.emplace_back(call_path + ".function", block_path);
      places.emplace_back(call_path + ".function.name", block_path + ".name");
      places.emplace_back(call_path + ".function.arguments", block_path + ".input");
      calls.push_back(std::move(call));
    } else if (is(type, "image") && user) {
      const Json& source = field(block, "source");
      if (!source.is_object() || !is(field(source, "type"), "base64")) {
        throw Error(path +
                        ": image blocks come as base64 sources (url and file sources are not "
                        "supported)",
                    content_name);
      }
      std::string url = "data:" + text_of(field(source, "media_type")) + ";base64," +
                        text_of(field(source, "data"));
      places.emplace_back(indexed(".content", parts.size()), block_path);
      parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}});
    } else {
      throw Error(path + ": content block is not supported", content_name);
    }
  }
  const auto place = [&] {
    const std::string at = indexed("messages", chat.size());
    origins.add(at, path);
    for (const auto& [chat_path, client_path] : places) origins.add(at + chat_path, client_path);
  };
  if (user) {
    if (parts.empty()) return;
    place();
    Json turn = Json::object();
    turn["role"] = "user";
    if (parts.size() == 1 && is(parts[0]["type"], "text")) {
      turn["content"] = parts[0]["text"];
    } else {
      turn["content"] = std::move(parts);
    }
    chat.push_back(std::move(turn));
    return;
  }
  if (last) {
    if (!text.empty() || !reasoning.empty() || !calls.empty()) {
      throw Error(path +
                      ": prefilling the assistant's answer is not supported (the final turn "
                      "must be a user turn)",
                  path);
    }
    return;
  }
  place();
  Json turn = Json::object();
  turn["role"] = "assistant";
  turn["content"] = std::move(text);
  if (!reasoning.empty()) turn["reasoning_content"] = std::move(reasoning);
  if (!calls.empty()) turn["tool_calls"] = std::move(calls);
  chat.push_back(std::move(turn));
}

// The system prompt and the messages as chat messages.
Json conversation(const Json& body, Origins& origins) {
  Json chat = Json::array();
  const Json& system = field(body, "system");
  if (truthy(system)) {
    std::string text = system_text(system, "system");
    if (!text.empty()) {
      origins.add(indexed("messages", chat.size()), "system");
      chat.push_back(Json{{"role", "system"}, {"content", std::move(text)}});
    }
  }
  const Json& messages = field(body, "messages");
  if (!messages.is_array() || messages.empty()) {
    throw Error("messages must be a non-empty list", "messages");
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& message = messages[i];
    const std::string path = "messages[" + std::to_string(i) + "]";
    const Json& role = field(message, "role");
    if (is(role, "system")) {
      std::string text = system_text(field(message, "content"), path + ".content");
      if (!text.empty()) {
        origins.add(indexed("messages", chat.size()), path);
        chat.push_back(Json{{"role", "system"}, {"content", std::move(text)}});
      }
    } else if (is(role, "user") || is(role, "assistant")) {
      convert_turn(message, path, is(role, "user"), i + 1 == messages.size(), chat, origins);
    } else {
      throw Error(path + ": role is not supported (user or assistant)", path + ".role");
    }
  }
  return chat;
}

Json chat_tools(const Json& tools, Origins& origins) {
  Json result = Json::array();
  const Json listed = entries(tools);
  for (std::size_t j = 0; j < listed.size(); ++j) {
    const Json& entry = listed[j];
    const std::string client = indexed("tools", j);
    const std::string at = indexed("tools", result.size());
    origins.add(at, client);
    origins.add(at + ".function", client);
    origins.add(at + ".function.parameters", client + ".input_schema");
    const Json& schema = field(entry, "input_schema");
    if (!entry.is_object() || !schema.is_object()) {
      throw Error("only custom tools with an input_schema are supported", "tools");
    }
    Json parameters = schema;
    if (!has(parameters, "type")) parameters["type"] = "object";
    Json function = Json::object();
    function["name"] = field(entry, "name");
    function["description"] = field(entry, "description");
    function["parameters"] = std::move(parameters);
    result.push_back(Json{{"type", "function"}, {"function", std::move(function)}});
  }
  return result;
}

void convert_tool_choice(const Json& choice, Json& chat, Origins& origins) {
  origins.add("tool_choice.function", "tool_choice");
  origins.add("parallel_tool_calls", "tool_choice.disable_parallel_tool_use");
  if (choice.is_null()) return;
  if (!choice.is_object()) throw Error("tool_choice must be an object", "tool_choice");
  const Json* type_member = member(choice, "type");
  const Json type = type_member != nullptr ? *type_member : Json("auto");
  if (is(type, "auto") || is(type, "none")) {
    chat["tool_choice"] = type;
  } else if (is(type, "any")) {
    chat["tool_choice"] = "required";
  } else if (is(type, "tool")) {
    Json function = Json::object();
    function["name"] = field(choice, "name");
    chat["tool_choice"] = Json{{"type", "function"}, {"function", std::move(function)}};
  } else {
    throw Error("tool_choice is not supported", "tool_choice");
  }
  if (truthy(field(choice, "disable_parallel_tool_use"))) chat["parallel_tool_calls"] = false;
}

}  // namespace

Json anthropic_body(const Json& body, const RequestSettings& settings, Origins* origins) {
  Origins unused;
  Origins& places = origins != nullptr ? *origins : unused;
  for (const char* key : {"container", "mcp_servers", "context_management"}) {
    if (truthy(field(body, key))) throw Error(std::string(key) + " is not supported by this server", key);
  }
  places.add("stop", "stop_sequences");
  places.add("reasoning_effort", "output_config.effort");
  places.add("thinking_token_budget", "thinking.budget_tokens");
  Json messages = conversation(body, places);

  Json chat = Json::object();
  chat["model"] = field(body, "model");
  chat["messages"] = std::move(messages);
  chat["stream"] = flag(body, "stream", false, "");
  for (const char* key : {"max_tokens", "temperature", "top_p", "top_k"}) {
    const Json& value = field(body, key);
    if (!value.is_null()) chat[key] = value;
  }
  if (const Json& stop = field(body, "stop_sequences"); truthy(stop)) chat["stop"] = stop;

  if (Json tools = chat_tools(field(body, "tools"), places); !tools.empty()) chat["tools"] = std::move(tools);
  convert_tool_choice(field(body, "tool_choice"), chat, places);

  const Json* config_member = member(body, "output_config");
  const Json config =
      config_member != nullptr && !config_member->is_null() ? *config_member : Json::object();
  if (!config.is_object()) throw Error("output_config must be an object", "output_config");
  if (truthy(field(config, "format"))) {
    throw Error("structured output (output_config.format) is not supported by this engine yet",
                "output_config.format");
  }
  if (truthy(field(body, "output_format"))) {
    throw Error("structured output (output_format) is not supported by this engine yet",
                "output_format");
  }

  Json options = Json::object();
  if (const Json& effort = field(config, "effort"); !effort.is_null()) {
    std::string e = lower_ascii(text_of(effort));
    if (e == "max" && family_group(settings.family) == FamilyGroup::Other) e = "xhigh";
    chat["reasoning_effort"] = std::move(e);
    options["enable_thinking"] = true;
  }

  if (const Json& thinking = field(body, "thinking"); !thinking.is_null()) {
    const Json& type = field(thinking, "type");
    if (is(type, "enabled")) {
      const std::int64_t budget = integer(thinking, "budget_tokens", -1, 1024,
                                          std::numeric_limits<std::int64_t>::max());
      if (const Json& limit = field(body, "max_tokens"); limit.is_number_integer()) {
        if (budget >= exact_integer<std::int64_t>(limit)) {
          throw Error("thinking.budget_tokens must be less than max_tokens",
                      "thinking.budget_tokens");
        }
      }
      options["enable_thinking"] = true;
      // Without a budget of its own the request leaves the length of thinking to the model.
      const Json* budgets = member(settings.features, "thinking_budget");
      if (budgets != nullptr && budgets->get<bool>() && budget >= 0) {
        chat["thinking_token_budget"] = budget;
      }
    } else if (is(type, "disabled")) {
      options["enable_thinking"] = false;
    } else if (!is(type, "adaptive")) {
      throw Error("thinking type is not supported (enabled, adaptive or disabled)", "thinking");
    }
  }
  if (!options.empty()) chat["chat_template_kwargs"] = std::move(options);
  return chat;
}

}  // namespace vorn::engine::api

#include "engine/api/requests/responses.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "engine/api/core/errors.hpp"
#include "engine/api/core/fields.hpp"
#include "engine/api/requests/origins.hpp"

namespace vorn::engine::api {
namespace {

// A member read as text: the empty string when absent or null; "<path>.<key> must be a
// string" for any other value.
std::string name_text(const Json& object, std::string_view key, const std::string& path) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return {};
  const std::string shown = path + "." + std::string(key);
  if (!value->is_string()) throw Error(shown + " must be a string", shown);
  return value->get<std::string>();
}

std::string indexed(std::string_view name, std::size_t index) {
  return std::string(name) + "[" + std::to_string(index) + "]";
}

// Where the chat messages being appended come from: the chat index of a history entry is its
// index plus `base` (the messages put before the history).
struct Placing {
  Origins* origins = nullptr;
  std::size_t base = 0;
  void add(std::size_t entry, const std::string& chat, const std::string& client) const {
    if (origins != nullptr) origins->add(indexed("messages", base + entry) + chat, client);
  }
  // A call at `position` of the tool calls of entry `entry`, from the function_call item at `path`.
  void call(std::size_t entry, std::size_t position, const std::string& path) const {
    const std::string at = indexed(".tool_calls", position);
    add(entry, at, path);
    add(entry, at + ".id", path + ".call_id");
    add(entry, at + ".function", path);
    add(entry, at + ".function.name", path + ".name");
    add(entry, at + ".function.arguments", path + ".arguments");
  }
};

const Json& or_empty_object(const Json& value) {
  static const Json kEmpty = Json::object();
  return value.is_null() ? kEmpty : value;
}

// Message content in chat form: a string unchanged; a list of parts as parts for the user
// and as one joined text for every other role.
Json content(const Json& value, std::string_view role, const std::string& path) {
  if (value.is_string()) return value;
  if (!value.is_array()) throw Error(path + ".content must be a string or a list of parts", path);
  const bool user = role == "user";
  Json parts = Json::array();
  std::string joined;
  for (const auto& part : value) {
    const Json& kind = field(part, "type");
    if (is(kind, "input_text") || is(kind, "output_text") || is(kind, "text") || is(kind, "refusal")) {
      const Json& piece = field(part, is(kind, "refusal") ? "refusal" : "text");
      std::string text = piece.is_null() ? std::string() : piece.is_string() ? piece.get<std::string>() : dump_json(piece);
      joined += text;
      parts.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    } else if (is(kind, "input_image") && user) {
      const Json& url = field(part, "image_url");
      if (url.is_null()) {
        throw Error(path + ": input_image needs image_url (a base64 data: URL); file_id is not supported", path);
      }
      parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}});
    } else {
      throw Error(path + ": content part is not supported", path);
    }
  }
  if (user) return parts;
  return joined;
}

Json* trailing_assistant(Json& history) {
  if (history.empty()) return nullptr;
  Json& last = history.back();
  return is(last.at("role"), "assistant") ? &last : nullptr;
}

Json list_or_empty(const Json& value) { return value.is_array() ? value : Json::array(); }

void append_item(const Json& item, const std::string& path, Json& history, const Placing& placing) {
  if (!item.is_object()) throw Error(path + " must be an object", path);
  const Json* kind_member = member(item, "type");
  const Json kind = kind_member != nullptr ? *kind_member : Json("message");
  Json* trailing = trailing_assistant(history);
  if (is(kind, "message")) {
    const Json& role = field(item, "role");
    if (!is(role, "user") && !is(role, "system") && !is(role, "developer") && !is(role, "assistant")) {
      throw Error(path + ": role is not supported", path + ".role");
    }
    Json converted = content(field(item, "content"), role.get_ref<const std::string&>(), path);
    if (is(role, "assistant") && trailing != nullptr && !truthy(field(*trailing, "content"))) {
      placing.add(history.size() - 1, ".content", path + ".content");
      (*trailing)["content"] = std::move(converted);
      return;
    }
    placing.add(history.size(), "", path);
    Json message = Json::object();
    message["role"] = role;
    message["content"] = std::move(converted);
    history.push_back(std::move(message));
  } else if (is(kind, "reasoning")) {
    Json collected = Json::array();
    for (const auto& part : list_or_empty(field(item, "content"))) {
      if (part.is_object() && is(field(part, "type"), "reasoning_text")) collected.push_back(part);
    }
    if (collected.empty()) {
      for (const auto& part : list_or_empty(field(item, "summary"))) {
        if (part.is_object()) collected.push_back(part);
      }
    }
    Json text = "";
    if (!collected.empty()) {
      const Json* given = member(collected[0], "text");
      if (given != nullptr) text = *given;
    }
    if (trailing != nullptr && !has(*trailing, "reasoning_content")) {
      placing.add(history.size() - 1, ".reasoning_content", path);
      (*trailing)["reasoning_content"] = std::move(text);
      return;
    }
    placing.add(history.size(), "", path);
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = "";
    message["reasoning_content"] = std::move(text);
    history.push_back(std::move(message));
  } else if (is(kind, "function_call")) {
    if (!truthy(field(item, "name"))) throw Error(path + ": a function_call needs a name", path);
    std::string name = name_text(item, "name", path);
    if (truthy(field(item, "namespace"))) name = name_text(item, "namespace", path) + "__" + name;
    const Json* arguments = member(item, "arguments");
    Json function = Json::object();
    function["name"] = std::move(name);
    function["arguments"] = arguments != nullptr ? *arguments : Json("{}");
    Json call = Json::object();
    call["id"] = field(item, "call_id");
    call["type"] = "function";
    call["function"] = std::move(function);
    if (trailing != nullptr) {
      if (!has(*trailing, "tool_calls")) (*trailing)["tool_calls"] = Json::array();
      placing.call(history.size() - 1, (*trailing)["tool_calls"].size(), path);
      (*trailing)["tool_calls"].push_back(std::move(call));
      return;
    }
    placing.add(history.size(), "", path);
    placing.call(history.size(), 0, path);
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = "";
    message["tool_calls"] = Json::array({std::move(call)});
    history.push_back(std::move(message));
  } else if (is(kind, "function_call_output")) {
    const Json& output = field(item, "output");
    placing.add(history.size(), "", path);
    placing.add(history.size(), ".content", path + ".output");
    placing.add(history.size(), ".tool_call_id", path + ".call_id");
    Json message = Json::object();
    message["role"] = "tool";
    message["tool_call_id"] = field(item, "call_id");
    message["content"] = output.is_string() ? output : content(output, "tool", path);
    history.push_back(std::move(message));
  } else {
    throw Error(path + ": input item type is not supported", path);
  }
}

// Records that chat tool `at` came from the client's tool at `client`.
void place_tool(Origins& origins, std::size_t at, const std::string& client) {
  const std::string chat = indexed("tools", at);
  origins.add(chat, client);
  origins.add(chat + ".function", client);
}

Json chat_tools(const Json& tools, Origins& origins) {
  Json result = Json::array();
  const Json listed = entries(tools);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Json& entry = listed[i];
    const std::string path = indexed("tools", i);
    if (!entry.is_object()) throw Error("send function tools", "tools");
    const Json& type = field(entry, "type");
    if (is(type, "function")) {
      place_tool(origins, result.size(), path);
      Json function = Json::object();
      for (const char* key : {"name", "description", "parameters"}) {
        const Json& value = field(entry, key);
        if (!value.is_null()) function[key] = value;
      }
      result.push_back(Json{{"type", "function"}, {"function", std::move(function)}});
    } else if (is(type, "namespace")) {
      const std::string prefix = name_text(entry, "name", path);
      const Json definitions = entries(field(entry, "tools"));
      for (std::size_t j = 0; j < definitions.size(); ++j) {
        const Json& definition = definitions[j];
        const std::string definition_path = path + indexed(".tools", j);
        if (!is(field(definition, "type"), "function")) {
          throw Error("no hosted or custom tools run on this server", "tools");
        }
        place_tool(origins, result.size(), definition_path);
        Json function = Json::object();
        function["name"] = prefix + "__" + name_text(definition, "name", definition_path);
        for (const char* key : {"description", "parameters"}) {
          const Json& value = field(definition, key);
          if (!value.is_null()) function[key] = value;
        }
        result.push_back(Json{{"type", "function"}, {"function", std::move(function)}});
      }
    } else {
      throw Error("no hosted or custom tools run on this server (send function tools)", "tools");
    }
  }
  return result;
}

// Fields this server does not serve, refused before anything else is read.
void refuse_unsupported(const Json& body) {
  for (const char* key : {"background", "conversation", "prompt", "previous_input", "context_management"}) {
    if (truthy(field(body, key))) throw Error(std::string(key) + " is not supported by this server", key);
  }
  if (!field(body, "moderation").is_null()) {
    throw Error("moderation is not supported by this server", "moderation");
  }
  flag(body, "store", true, "");
  flag(body, "background", false, "");
  integer(body, "max_tool_calls", 0, 0, std::numeric_limits<std::int64_t>::max());
  if (const Json& truncation = field(body, "truncation"); !truncation.is_null() && !is(truncation, "disabled")) {
    throw Error("truncation 'auto' is not supported (the conversation is never cut)", "truncation");
  }
}

// Whether "include" asks for the answer's log-probabilities; any entry but those two is refused.
bool wants_logprobs(const Json& include) {
  if (!include.is_null() && !include.is_array()) throw Error("include must be a list of strings", "include");
  bool logprobs = false;
  if (include.is_array()) {
    for (const auto& entry : include) {
      if (is(entry, "message.output_text.logprobs")) {
        logprobs = true;
      } else if (!is(entry, "reasoning.encrypted_content")) {
        throw Error("include entry is not supported", "include");
      }
    }
  }
  return logprobs;
}

// The "text.format" object (empty when absent), its type and the verbosity checked.
const Json& text_format(const Json& body) {
  const Json& text = or_empty_object(field(body, "text"));
  if (!text.is_object()) throw Error("text must be an object", "text");
  const Json& format = or_empty_object(field(text, "format"));
  if (!format.is_object()) throw Error("text.format must be an object", "text.format");
  const Json* type_member = member(format, "type");
  const Json format_type = type_member != nullptr ? *type_member : Json("text");
  if (!is(format_type, "text") && !is(format_type, "json_object") && !is(format_type, "json_schema")) {
    throw Error("text.format type must be text, json_object or json_schema", "text.format");
  }
  if (const Json& verbosity = field(text, "verbosity"); !verbosity.is_null() && !is(verbosity, "medium")) {
    throw Error("verbosity is not supported by this engine (only medium)", "text.verbosity");
  }
  return format;
}

// The stored conversation "previous_response_id" names; empty without one.
Json previous_history(const Json& body, const PreviousHistory& previous) {
  Json history = Json::array();
  if (const Json& id = field(body, "previous_response_id"); !id.is_null()) {
    if (!id.is_string()) throw Error("previous_response_id must be a string", "previous_response_id");
    const std::string& name = id.get_ref<const std::string&>();
    std::optional<Json> stored = previous ? previous(name) : std::nullopt;
    if (!stored) {
      throw Error("Previous response with id '" + name + "' not found.", "previous_response_id", "", 404);
    }
    history = std::move(*stored);
  }
  return history;
}

// "tool_choice" in the chat form: a named function becomes a chat function choice.
void convert_tool_choice(const Json& choice, bool any_tools, Json& chat) {
  if (choice.is_null()) return;
  if (choice.is_object()) {
    if (!is(field(choice, "type"), "function")) throw Error("tool_choice is not supported", "tool_choice");
    Json function = Json::object();
    function["name"] = field(choice, "name");
    chat["tool_choice"] = Json{{"type", "function"}, {"function", std::move(function)}};
  } else {
    chat["tool_choice"] = choice;
  }
  if (!any_tools && !is(choice, "auto") && !is(choice, "none")) {
    throw Error("tool_choice without tools", "tool_choice");
  }
}

// A json_object or json_schema text format as the chat's response_format.
void convert_output_format(const Json& format, const Json& format_type, Json& chat) {
  if (is(format_type, "json_object")) {
    chat["response_format"] = Json{{"type", "json_object"}};
  } else if (is(format_type, "json_schema")) {
    Json schema = Json::object();
    for (const char* key : {"name", "schema", "strict", "description"}) {
      const Json& value = field(format, key);
      if (!value.is_null()) schema[key] = value;
    }
    chat["response_format"] = Json{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
  }
}

// The reasoning effort as the chat's reasoning_effort and thinking switch.
void convert_reasoning(const Json& reasoning_member, Json& chat) {
  // The answer echoes it and reads its effort: anything but an object is refused here, before
  // any generation.
  if (!reasoning_member.is_null() && !reasoning_member.is_object()) {
    throw Error("reasoning must be an object", "reasoning");
  }
  if (const Json& reasoning = reasoning_member; reasoning.is_object()) {
    if (const Json& effort = field(reasoning, "effort"); !effort.is_null()) {
      if (field(chat, "chat_template_kwargs").is_null()) chat["chat_template_kwargs"] = Json::object();
      Json& options = chat["chat_template_kwargs"];
      if (!options.is_object()) {
        throw Error("chat_template_kwargs must be an object", "chat_template_kwargs");
      }
      if (!has(options, "enable_thinking")) {
        options["enable_thinking"] = !is(effort, "none");
      }
      if (!is(effort, "none")) chat["reasoning_effort"] = effort;
    }
  }
}

}  // namespace

void append_input(const Json& input, Json& history, Origins* origins, std::size_t base) {
  const Placing placing{origins, base};
  Json items;
  if (input.is_string()) {
    items = Json::array({Json{{"type", "message"}, {"role", "user"}, {"content", input}}});
  } else if (input.is_array() && (!input.empty() || !history.empty())) {
    items = input;
  } else {
    throw Error("input must be a text or a non-empty list of items", "input");
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    append_item(items[i], indexed("input", i), history, placing);
  }
}

Json rendering_copy(const Json& history) {
  Json copy = history;
  std::size_t last_user = 0;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (is(field(copy[i], "role"), "user")) last_user = i;
  }
  for (std::size_t i = 0; i < last_user; ++i) {
    if (is(field(copy[i], "role"), "assistant") && copy[i].is_object()) copy[i].erase("reasoning_content");
  }
  return copy;
}

std::pair<Json, Json> responses_body(const Json& body, const PreviousHistory& previous, Origins* origins) {
  Origins unused;
  Origins& places = origins != nullptr ? *origins : unused;
  places.add("messages", "input");
  places.add("max_tokens", "max_output_tokens");
  places.add("logprobs", "include");
  places.add("response_format", "text.format");
  places.add("response_format.json_schema", "text.format");
  places.add("reasoning_effort", "reasoning.effort");
  places.add("tool_choice.function", "tool_choice");
  refuse_unsupported(body);

  const bool logprobs = wants_logprobs(field(body, "include"));

  const Json& format = text_format(body);
  const Json* type_member = member(format, "type");
  const Json format_type = type_member != nullptr ? *type_member : Json("text");

  Json history = previous_history(body, previous);
  // The instructions come first among the chat messages, then the history.
  const std::size_t base = truthy(field(body, "instructions")) ? 1 : 0;
  if (base == 1) places.add("messages[0]", "instructions");
  for (std::size_t i = 0; i < history.size(); ++i) places.add(indexed("messages", base + i), "previous_response_id");
  append_input(field(body, "input"), history, &places, base);

  Json chat = Json::object();
  chat["model"] = field(body, "model");
  chat["messages"] = rendering_copy(history);
  chat["stream"] = flag(body, "stream", false, "");
  if (const Json& instructions = field(body, "instructions"); truthy(instructions)) {
    if (!instructions.is_string()) throw Error("instructions must be a text", "instructions");
    chat["messages"].insert(chat["messages"].begin(), Json{{"role", "system"}, {"content", instructions}});
  }

  Json tools = chat_tools(field(body, "tools"), places);
  const bool any_tools = !tools.empty();
  if (any_tools) chat["tools"] = std::move(tools);
  convert_tool_choice(field(body, "tool_choice"), any_tools, chat);

  for (const char* key : {"temperature", "top_p", "top_k", "seed", "parallel_tool_calls", "chat_template_kwargs",
                          "stop", "ignore_eos", "presence_penalty", "frequency_penalty", "repetition_penalty",
                          "logit_bias", "min_p", "min_tokens", "user", "metadata", "service_tier",
                          "prompt_cache_key", "safety_identifier"}) {
    const Json& value = field(body, key);
    if (!value.is_null()) chat[key] = value;
  }
  if (const Json& limit = field(body, "max_output_tokens"); !limit.is_null()) chat["max_tokens"] = limit;

  convert_output_format(format, format_type, chat);
  if (logprobs) {
    chat["logprobs"] = true;
    const Json* top = member(body, "top_logprobs");
    chat["top_logprobs"] = top != nullptr ? *top : Json(0);
  }

  convert_reasoning(field(body, "reasoning"), chat);
  return {std::move(chat), std::move(history)};
}

}  // namespace vorn::engine::api

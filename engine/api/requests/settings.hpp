// What request parsing and the chat output read of the server: the few settings they need,
// and the maker of request ids. The server fills both from its own settings and hub in one
// place, so these Parts stay free of the HTTP side.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

struct RequestSettings {
  // The model name the API answers to, and further names it answers to.
  std::string served_name = "vorn";
  std::vector<std::string> aliases;
  // Model family, as the worker reports it ("qwen3_5", "glm53", "deepseek_v4", ...).
  std::string family;
  // Whether reasoning is on when a request does not say.
  bool thinking_default = true;
  // The effort used when a request names none: null, or a JSON string.
  Json default_reasoning_effort = nullptr;
  // Context length in tokens.
  std::int64_t capacity = 131328;
  // Empty, "qwen3_coder", "deepseek_v4" or "glm47".
  std::string tool_call_parser;
  // Empty, "qwen3" or "deepseek".
  std::string reasoning_parser;
  // Where reasoning text goes in chat output: "both", "reasoning" or "reasoning_content".
  std::string reasoning_field = "both";
  // The worker's feature set: an object of booleans; an absent key is false.
  Json features = Json::object();
  // Makes an error text fit for API clients (the server's public form of messages).
  std::function<std::string(std::string_view)> public_message = [](std::string_view text) {
    return std::string(text);
  };
};

// Makes a fresh request id: a prefix followed by 32 hexadecimal digits.
using Identifiers = std::function<std::string(std::string_view prefix)>;

}  // namespace vorn::engine::api

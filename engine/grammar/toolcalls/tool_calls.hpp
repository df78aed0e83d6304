// Tool calls out of generated text, in the markup of the model family that the server's
// --tool-call-parser names: "qwen3_coder" (also every unknown name), "glm47" or
// "deepseek_v4". The result keeps the text that stays visible and the calls in the OpenAI
// chat form ({"id", "type": "function", "function": {"name", "arguments"}}, arguments as
// compact JSON text). Only calls of functions the request offers are kept.
//
// Malformed or unfinished markup never throws: it stays text, is dropped, or (Qwen3-Coder)
// ends the parse with `incomplete` set, as each style decides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

struct ToolCalls {
  std::string content;
  Json calls = Json::array();
  bool incomplete = false;
};

// The server's identifier source: the prefix followed by 32 lowercase hexadecimal digits
// (a random half, then a process-wide sequence number). Call ids are "call_" and the first
// 24 digits of an identifier with an empty prefix.
using Identifier = std::function<std::string(std::string_view prefix)>;

ToolCalls tool_calls(const std::string& text, const Json& tools, const std::string& parser,
                     const Identifier& identifier);

// The number of runs of three or more backticks; odd means the text ends inside a fence.
std::uint64_t fence_runs(std::string_view text);

// Whether the "<tool_call>" at `at` opens a call of an offered function: 1 yes, 0 no, -1
// not decidable before more text arrives.
int qwen_call_opens(std::string_view text, std::uint64_t at, const Json& tools);

}  // namespace vorn::engine::api

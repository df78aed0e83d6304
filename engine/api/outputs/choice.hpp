// One choice of one request: it receives the worker's text for one worker request, splits
// reasoning from the answer, passes answer text through the stop and tool-call filter,
// gathers log-probabilities and hands them out in the chat or legacy completion shape, and
// at the end decides the finish reason and pulls tool calls out of the held-back text.
// Entries without "token", "logprob" or "top_logprobs" make the JSON library throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/outputs/answer_filter.hpp"
#include "engine/api/requests/plan.hpp"
#include "engine/api/requests/settings.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::api {

class Choice {
 public:
  // The plan, the settings and the tool text must outlive the choice.
  Choice(std::size_t index, const Plan& plan, const RequestSettings& settings, const ToolText& tool_text);

  // {"content": echo + text}, or {} when that is empty; the echo goes out once.
  Json text_delta(std::string text);
  // The delta object of one worker delta: "reasoning_content", "reasoning", "content".
  Json emit(std::string_view reasoning_text, std::string_view answer_text, bool final);
  // Records the token entries of one worker delta whose texts were these.
  void add_logprobs(const Json& entries, std::string_view reasoning_text, std::string_view answer_text);
  // Records the prompt entries; an echoed completion's log-probabilities start with them.
  void add_prompt_logprobs(const Json& entries);
  // The "logprobs" value of a chunk or choice: `entries`, or else the pending entries (taken).
  // Null when the request asked for none, or when `null_when_empty` and there are none.
  Json take_logprobs(bool null_when_empty, const Json* entries = nullptr);
  // Flushes held-back text, decides the finish reason, parses tool calls; the last delta.
  Json close();
  // The "content" of the answer message.
  Json text() const;
  // The assistant message of a non-streamed chat answer.
  Json message() const;

  const Plan& plan;
  const RequestSettings& config;
  bool split_reasoning = false;
  bool parse_tools = false;
  bool think_closed = false;
  bool trim_newlines = false;
  Json echo;
  Json pending_logprobs = Json::array();
  std::uint64_t text_offset = 0;
  std::size_t index;
  Json request;
  std::unique_ptr<AnswerFilter> filter;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::string finish_reason;
  std::string stop_reason;
  std::string content;
  std::string reasoning;
  Json tool_calls = Json::array();
  Json prompt_entries;
  Json token_ids;
  Json logprobs = Json::array();
  Json content_logprobs = Json::array();
  Json fresh_content_logprobs = Json::array();
  std::optional<double> first_ready_ms;

 private:
  const ToolText* tool_text_;
};

// The "prompt_logprobs" value: per entry null (no logprob) or an object keyed by token ids
// in decimal, logprobs raised to at least -9999.
Json prompt_logprobs(const Json& entries);

}  // namespace vorn::engine::api

#include "engine/api/outputs/choice.hpp"

#include <algorithm>
#include <utility>

#include "engine/api/core/fields.hpp"
#include "engine/api/requests/unicode.hpp"

namespace vorn::engine::api {
namespace {

constexpr double kLowestLogprob = -9999;

// UTF-8 code points: bytes that are not continuation bytes.
std::uint64_t characters(std::string_view text) {
  return static_cast<std::uint64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool empty_container(const Json& value) { return (value.is_array() || value.is_object()) && value.empty(); }

// Reasoning goes to "reasoning_content" unless the field is "reasoning", and to "reasoning"
// unless it is "reasoning_content".
void put_reasoning(Json& out, const std::string& field, const Json& value) {
  if (field != "reasoning") out["reasoning_content"] = value;
  if (field != "reasoning_content") out["reasoning"] = value;
}

std::string ascii_strip(const std::string& text) {
  constexpr const char* kBlanks = "\t\n\v\f\r ";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

Choice::Choice(std::size_t index, const Plan& plan, const RequestSettings& settings, const ToolText& tool_text)
    : plan(plan), config(settings), index(index), tool_text_(&tool_text) {
  request = plan.requests.at(index);
  const bool thinking = truthy(field(request, "thinking"));
  split_reasoning = !plan.completion && !settings.reasoning_parser.empty();
  parse_tools = !plan.completion && !plan.tools.is_null() && !empty_container(plan.tools) &&
                !settings.tool_call_parser.empty();
  think_closed = !thinking;
  trim_newlines = split_reasoning && thinking;
  echo = plan.echoes.at(index);
  filter = tool_text.filter(plan, parse_tools, settings.tool_call_parser,
                            !truthy(field(request, "minTokens")));
}

Json Choice::text_delta(std::string text) {
  if (!echo.is_null()) {
    text = echo.get<std::string>() + text;
    echo = nullptr;
  }
  Json delta = Json::object();
  if (!text.empty()) {
    content += text;
    delta["content"] = std::move(text);
  }
  return delta;
}

Json Choice::emit(std::string_view reasoning_text, std::string_view answer_text, bool final) {
  if (plan.completion) {
    std::string both(reasoning_text);
    both += answer_text;
    return text_delta(filter->feed(both, final));
  }
  Json result = Json::object();
  std::string pending;
  if (split_reasoning) {
    if (!reasoning_text.empty()) {
      reasoning += reasoning_text;
      put_reasoning(result, config.reasoning_field, std::string(reasoning_text));
    }
    std::string answer(answer_text);
    if (trim_newlines && !answer.empty()) {
      const auto first = answer.find_first_not_of('\n');
      if (first == std::string::npos) {
        answer.clear();
      } else {
        answer.erase(0, first);
        trim_newlines = false;
      }
    }
    pending = filter->feed(answer, final);
  } else {
    pending = reasoning_text;
    if (!answer_text.empty() && !think_closed && !filter->stopped()) {
      pending += "</think>";
      think_closed = true;
    }
    pending += filter->feed(answer_text, final);
  }
  Json answer = text_delta(std::move(pending));
  for (auto& [key, value] : answer.items()) result[key] = std::move(value);
  return result;
}

void Choice::add_logprobs(const Json& entries, std::string_view reasoning_text, std::string_view answer_text) {
  for (const auto& entry : entries) {
    logprobs.push_back(entry);
    pending_logprobs.push_back(entry);
  }
  std::size_t first = entries.size();  // answer-token entries are entries[first..]
  if (!split_reasoning || (reasoning_text.empty() && !answer_text.empty())) {
    first = 0;
  } else if (!reasoning_text.empty()) {
    // The answer gets the trailing tokens whose characters stay below the answer's.
    const std::uint64_t wanted = characters(answer_text);
    std::uint64_t covered = 0;
    while (first > 0 && covered < wanted) {
      covered += characters(entries[first - 1].at("token").get_ref<const std::string&>());
      --first;
    }
  }
  for (std::size_t i = first; i < entries.size(); ++i) {
    content_logprobs.push_back(entries[i]);
    fresh_content_logprobs.push_back(entries[i]);
  }
}

Json Choice::take_logprobs(bool null_when_empty, const Json* entries) {
  Json taken;
  if (entries != nullptr) {
    taken = *entries;
  } else {
    taken = std::move(pending_logprobs);
    pending_logprobs = Json::array();
  }
  if (!request.is_object() || member(request, "logprobs") == nullptr) return nullptr;
  if (null_when_empty && taken.empty()) return nullptr;
  if (!plan.completion) return Json{{"content", std::move(taken)}};
  Json tokens = Json::array();
  Json token_logprobs = Json::array();
  Json top = Json::array();
  Json offsets = Json::array();
  for (const auto& entry : taken) {
    const auto& token = entry.at("token").get_ref<const std::string&>();
    tokens.push_back(token);
    token_logprobs.push_back(entry.at("logprob"));
    const Json& alternatives = entry.at("top_logprobs");
    if (alternatives.is_null()) {
      top.push_back(nullptr);
    } else {
      Json map = Json::object();
      for (const auto& alternative : alternatives) {
        map[alternative.at("token").get<std::string>()] = alternative.at("logprob");
      }
      top.push_back(std::move(map));
    }
    offsets.push_back(text_offset);
    text_offset += characters(token);
  }
  Json out = Json::object();
  out["tokens"] = std::move(tokens);
  out["token_logprobs"] = std::move(token_logprobs);
  out["top_logprobs"] = std::move(top);
  out["text_offset"] = std::move(offsets);
  return out;
}

void Choice::add_prompt_logprobs(const Json& entries) {
  prompt_entries = entries;
  if (!plan.completion || plan.echoes.at(index).is_null() || member(request, "logprobs") == nullptr) return;
  Json converted = Json::array();
  for (const auto& entry : entries) {
    Json top = nullptr;
    if (!entry.at("top_logprobs").is_null()) {
      top = Json::array({Json{{"token", entry.at("token")}, {"logprob", entry.at("logprob")}}});
      for (const auto& alternative : entry.at("top_logprobs")) top.push_back(alternative);
    }
    converted.push_back(Json{{"token", entry.at("token")}, {"logprob", entry.at("logprob")}, {"top_logprobs", top}});
  }
  logprobs.insert(logprobs.begin(), converted.begin(), converted.end());
  pending_logprobs.insert(pending_logprobs.begin(), converted.begin(), converted.end());
}

Json Choice::close() {
  Json result = emit("", "", true);
  if (finish_reason.empty()) {
    const Json& limit = field(request, "maxTokens");
    if (stop_reason == "length" || truthy(field(request, "ignoreEos"))) {
      finish_reason = "length";
    } else if (stop_reason.empty() && !limit.is_null()) {
      finish_reason = completion_tokens >= limit.get<std::uint64_t>() ? "length" : "stop";
    } else {
      finish_reason = "stop";
    }
  }
  const auto captured = filter->captured();
  if (!parse_tools || !captured) return result;
  FoundCalls found = tool_text_->tool_calls(*captured, plan.tools, config.tool_call_parser);
  tool_calls = std::move(found.calls);
  if (plan.no_parallel_tool_calls && tool_calls.size() > 1) tool_calls.erase(tool_calls.begin() + 1, tool_calls.end());
  const bool calls = !tool_calls.empty();
  if (calls && finish_reason != "length") finish_reason = "tool_calls";
  if ((calls || found.flag) && unicode::rstrip(found.text).empty()) return result;
  if (!found.text.empty()) {
    content += found.text;
    const Json* shown = member(result, "content");
    result["content"] = (shown == nullptr ? std::string() : shown->get<std::string>()) + found.text;
  }
  return result;
}

Json Choice::text() const {
  if (!tool_calls.is_null() && !empty_container(tool_calls)) {
    std::string stripped = ascii_strip(content);
    return stripped.empty() ? Json(nullptr) : Json(std::move(stripped));
  }
  return content;
}

Json Choice::message() const {
  Json out = Json::object();
  out["role"] = "assistant";
  out["content"] = text();
  if (split_reasoning) {
    put_reasoning(out, config.reasoning_field, reasoning.empty() ? Json(nullptr) : Json(reasoning));
  }
  if (!tool_calls.is_null() && !empty_container(tool_calls)) out["tool_calls"] = tool_calls;
  return out;
}

Json prompt_logprobs(const Json& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) {
    if (entry.at("logprob").is_null()) {
      out.push_back(nullptr);
      continue;
    }
    Json tokens = Json::object();
    tokens[std::to_string(entry.at("id").get<std::int64_t>())] =
        Json{{"logprob", std::max(entry.at("logprob").get<double>(), kLowestLogprob)},
             {"rank", field(entry, "rank")},
             {"decoded_token", entry.at("token")}};
    const Json& alternatives = entry.at("top_logprobs");
    if (alternatives.is_array()) {
      std::int64_t rank = 0;
      for (const auto& alternative : alternatives) {
        ++rank;
        const std::string id = std::to_string(alternative.at("id").get<std::int64_t>());
        if (tokens.contains(id)) continue;
        tokens[id] = Json{{"logprob", std::max(alternative.at("logprob").get<double>(), kLowestLogprob)},
                          {"rank", rank},
                          {"decoded_token", alternative.at("token")}};
      }
    }
    out.push_back(std::move(tokens));
  }
  return out;
}

}  // namespace vorn::engine::api

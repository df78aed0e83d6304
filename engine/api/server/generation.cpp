#include "engine/api/server/generation.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "engine/api/outputs/chat_output.hpp"
#include "engine/api/outputs/messages_output.hpp"
#include "engine/api/core/fields.hpp"
#include "engine/api/server/answer_text.hpp"
#include "engine/api/server/stats.hpp"
#include "engine/textio/text.hpp"

namespace vorn::engine::api {
namespace {

// A worker event the reply side could not take: the request fails as a server fault.
Error unreadable_event() {
  return Error("inference failed: the worker's reply could not be read", "", "", 500, "server_error");
}

// A count the worker reports; one that is not a count in range is ignored (the statistics warn).
void read_count(const Json& object, std::string_view name, std::uint64_t& target) {
  const Json* value = member(object, name);
  if (value == nullptr || value->is_null()) return;
  if (const auto count = worker_count(*value)) target = *count;
}

std::string text_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool empty_delta(const Json& delta) { return delta.is_null() || ((delta.is_object() || delta.is_array()) && delta.empty()); }

// The decimal sum of two JSON integers (signed or unsigned 64-bit), without overflow.
std::string integer_sum(const Json& a, const Json& b) {
  const auto wide = [](const Json& value) -> __int128 {
    if (value.is_number_unsigned()) return static_cast<__int128>(value.get<std::uint64_t>());
    return static_cast<__int128>(value.get<std::int64_t>());
  };
  __int128 sum = wide(a) + wide(b);
  const bool negative = sum < 0;
  unsigned __int128 left = negative ? static_cast<unsigned __int128>(-sum) : static_cast<unsigned __int128>(sum);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(left % 10)));
    left /= 10;
  } while (left != 0);
  return negative ? "-" + digits : digits;
}

std::string context_message(const Json& event, const Config& settings, bool completion) {
  const std::string label = completion ? "prompt" : "messages";
  const Json* given = member(event, "capacity");
  const std::string capacity = given != nullptr ? dump_json(*given) : std::to_string(settings.capacity);
  std::string text = "This model's maximum context length is " + capacity + " tokens. However, ";
  const Json& input = field(event, "inputTokens");
  const Json& output = field(event, "maxTokens");
  // The counts come from another process: each is written as it came, and their sum exactly,
  // whatever their size.
  if (input.is_number_integer() && output.is_number_integer()) {
    text += "you requested " + integer_sum(input, output) + " tokens (" + dump_json(input) + " in the " + label +
            ", " + dump_json(output) + " in the completion). Please reduce the length of the " + label +
            " or completion.";
  } else if (input.is_number_integer()) {
    text += "your " + label + " resulted in " + dump_json(input) +
            " tokens. Please reduce the length of the " + label + ".";
  } else {
    text += "the prompt or messages and max_tokens of this request exceed it.";
  }
  return text;
}

std::optional<std::int64_t> fixed_clock() {
  if (fixed_identity()) return 0;
  return std::nullopt;
}

}  // namespace

RequestSettings request_settings(const Config& config) {
  RequestSettings out;
  out.served_name = config.served_name;
  out.aliases = config.aliases;
  out.family = config.family;
  out.thinking_default = config.thinking_default;
  out.default_reasoning_effort = config.default_reasoning_effort;
  out.capacity = config.capacity;
  out.tool_call_parser = config.tool_call_parser;
  out.reasoning_parser = config.reasoning_parser;
  out.reasoning_field = config.reasoning_field;
  out.features = config.features.is_object() ? config.features : Json::object();
  out.public_message = [](std::string_view text) { return public_message(text); };
  return out;
}

Generation::Generation(Hub& hub, Config settings, Plan plan, const Json& body, Shape shape, Json context,
                       ResponseStore& store, const Text* text, bool metrics, const std::string& session)
    : hub_(hub), settings_(std::move(settings)), plan_(std::move(plan)), metrics_(metrics) {
  stream_ = truthy(field(body, "stream"));
  if (session.size() > 512) {
    throw Error("X-VORN-Session must not exceed 512 characters", "X-VORN-Session");
  }
  if (shape != Shape::Chat) settings_.reasoning_field = "both";
  request_ = request_settings(settings_);
  const ToolText& tool_text = grammar_tool_text();
  std::vector<Json> submissions;
  choices_.reserve(plan_.requests.size());
  for (std::size_t i = 0; i < plan_.requests.size(); ++i) {
    Json& request = plan_.requests[i];
    if (!session.empty()) request["sessionId"] = session;
    choices_.emplace_back(i, plan_, request_, tool_text);
    stops_active_.push_back(!truthy(field(request, "minTokens")));
    ids_[request.at("id").get<std::string>()] = i;
    if (!plan_.echo_only.at(i)) submissions.push_back(request);
  }
  pending_ = submissions.size();
  const Identifiers ids = [](std::string_view prefix) { return identifier(prefix); };
  switch (shape) {
    case Shape::Chat: format_ = chat_output(request_, plan_, body, fixed_clock()); break;
    case Shape::Responses:
      if (text != nullptr) {
        counting_ = TokenCounting{text->special_tokens(),
                                  [text](std::string_view piece) { return text->encode(piece, false).size(); }};
      }
      format_ = responses_output(request_, plan_, body, std::move(context), store,
                                 counting_ ? &*counting_ : nullptr, ids, fixed_clock());
      break;
    case Shape::Messages: format_ = messages_output(request_, plan_, body, ids); break;
  }
  channel_ = hub_.submit(submissions);
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    if (!plan_.echo_only.at(i)) continue;
    Choice& choice = choices_[i];
    opening();
    const Json delta = choice.emit("", "", false);
    if (stream_ && !empty_delta(delta)) append(format_->delta(choice, delta));
    choice.finish_reason = "length";
    if (stream_) append(format_->closing(choice));
  }
  if (pending_ == 0) finish();
}

Generation::~Generation() {
  if (!finished_) disconnect();
}

void Generation::opening() {
  if (opened_) return;
  opened_ = true;
  if (stream_) append(format_->opening(choices_));
}

void Generation::append(const Events& events) {
  if (!stream_) return;
  for (const auto& event : events) output_.push_back(event_text(event));
}

void Generation::finish() {
  if (finished_) return;
  finished_ = true;
  if (!error_) {
    opening();
    if (stream_) append(format_->ending(choices_, usage()));
  } else if (stream_ && opened_) {
    append(format_->failure(*error_));
  }
  if (stream_ && opened_) {
    std::string done = format_->done();
    if (!done.empty()) output_.push_back(std::move(done));
  }
}

// Holds the error, stops the worker requests without counting them as cancelled, and ends
// the reply; a format that cannot write its failure events still ends the stream.
void Generation::fail(Error error) {
  error_ = std::move(error);
  if (channel_) hub_.cancel(channel_, false);
  pending_ = 0;
  try {
    finish();
  } catch (const std::exception&) {
    finished_ = true;
  }
}

bool Generation::take(int most) {
  bool taken = false;
  for (int i = 0; i < most && !finished_; ++i) {
    std::optional<Json> next;
    try {
      next = channel_->poll();
    } catch (const Error& failure) {
      fail(failure);
      return true;
    } catch (const std::exception&) {
      // An event that arrived as text and cannot be read.
      fail(unreadable_event());
      return true;
    }
    if (!next) break;
    taken = true;
    try {
      event(*next);
    } catch (const std::exception&) {
      fail(unreadable_event());
    }
  }
  return taken;
}

void Generation::time_out() {
  if (!finished_) fail(worker_timeout_error());
}

void Generation::listen(std::shared_ptr<const Hub::Channel::Listener> listener) {
  if (channel_) channel_->listen(std::move(listener));
}

void Generation::advance(const std::function<bool()>& gone) {
  if (finished_) return;
  const auto deadline = deadline_after(settings_.event_timeout);
  for (;;) {
    if (gone && gone()) {
      disconnect();
      return;
    }
    Json next;
    try {
      next = channel_->next(wait_ms);
    } catch (const Error& failure) {
      if (failure.code == "worker_timeout" && std::chrono::steady_clock::now() < deadline) continue;
      fail(failure);
      return;
    } catch (const std::exception&) {
      fail(unreadable_event());
      return;
    }
    try {
      event(next);
    } catch (const std::exception&) {
      fail(unreadable_event());
    }
    return;
  }
}

void Generation::event(const Json& event) {
  const Json* id = member(event, "id");
  if (id == nullptr || !id->is_string()) return;
  const auto found = ids_.find(id->get<std::string>());
  if (found == ids_.end()) return;
  Choice& choice = choices_[found->second];
  const std::string type = text_member(event, "type");
  if (type == "prepared") {
    choice.prompt_tokens = 0;
    choice.cached_tokens = 0;
    read_count(event, "inputTokens", choice.prompt_tokens);
    read_count(event, "cachedTokens", choice.cached_tokens);
  } else if (type == "delta") {
    delta(choice, event);
  } else if (type == "done") {
    done(choice, event);
  } else if (type == "error") {
    failed(choice, event);
    return;
  }
  if (pending_ == 0) finish();
}

void Generation::delta(Choice& choice, const Json& event) {
  read_count(event, "outputTokens", choice.completion_tokens);
  read_count(event, "thinkingTokens", choice.reasoning_tokens);
  read_count(event, "inputTokens", choice.prompt_tokens);
  const Json& prompt_entries = field(event, "promptLogprobs");
  if (!prompt_entries.is_null()) choice.add_prompt_logprobs(prompt_entries);
  const std::string reasoning = text_member(event, "thinking");
  const std::string text = text_member(event, "text");
  const Json& entries = field(event, "logprobs");
  if (!reasoning.empty() || !text.empty() || truthy(entries) || has(event, "readyMs") ||
      has(event, "promptLogprobs")) {
    opening();
  }
  const Json& minimum = field(choice.request, "minTokens");
  if (!stops_active_[choice.index] && !minimum.is_null() &&
      choice.completion_tokens > minimum.get<std::uint64_t>()) {
    choice.filter->activate_stops();
    stops_active_[choice.index] = true;
  }
  const Json& ready_ms = field(event, "readyMs");
  if (stream_ && metrics_ && !ready_ms.is_null()) {
    const double ready = ready_ms.get<double>();
    if (!choice.first_ready_ms) choice.first_ready_ms = ready;
    const double decode = ready - *choice.first_ready_ms;
    Json progress = Json::object();
    progress["inputTokens"] = choice.prompt_tokens;
    progress["outputTokens"] = choice.completion_tokens;
    progress["thinkingTokens"] = choice.reasoning_tokens;
    progress["decodeMs"] = decode;
    if (choice.completion_tokens >= 2 && decode > 0) {
      progress["tokensPerSecond"] = (static_cast<double>(choice.completion_tokens) * 1000 - 1000) / decode;
    } else {
      progress["tokensPerSecond"] = nullptr;
    }
    if (choices_.size() > 1) progress["index"] = choice.index;
    append(format_->progress(choice, progress));
  }
  Json out;
  if (!plan_.prompt_logprobs_only.at(choice.index)) {
    if (truthy(entries)) choice.add_logprobs(entries, reasoning, text);
    out = choice.emit(reasoning, text, false);
  } else {
    out = choice.emit("", "", false);
  }
  if (stream_ && !empty_delta(out)) {
    opening();
    append(format_->delta(choice, out));
  }
  if (choice.filter->stopped() && choice.finish_reason.empty()) {
    choice.finish_reason = "stop";
    hub_.cancel(choice.request.at("id").get<std::string>());
  }
}

void Generation::done(Choice& choice, const Json& event) {
  if (has(event, "tokenIds")) choice.token_ids = event.at("tokenIds");
  if (pending_ > 0) --pending_;
  choice.stop_reason = text_member(event, "stopReason");
  const Json& numbers = field(event, "metrics");
  if (numbers.is_object()) {
    read_count(numbers, "inputTokens", choice.prompt_tokens);
    read_count(numbers, "outputTokens", choice.completion_tokens);
    read_count(numbers, "cachedTokens", choice.cached_tokens);
    read_count(numbers, "thinkingTokens", choice.reasoning_tokens);
  }
  if (plan_.prompt_logprobs_only.at(choice.index)) {
    choice.completion_tokens = 0;
    choice.finish_reason = "length";
  }
  opening();
  const Json last = choice.close();
  if (stream_) {
    if (!empty_delta(last)) append(format_->delta(choice, last));
    append(format_->closing(choice));
  }
}

void Generation::failed(Choice& /*choice*/, const Json& event) {
  const std::string code = has(event, "error") && field(event, "error").is_string()
                               ? field(event, "error").get<std::string>()
                               : std::string("inference_failed");
  const std::string label = plan_.completion ? "prompt" : "messages";
  if (text_member(event, "kind") == "request") {
    const Json& param = field(event, "param");
    const Json& detail = field(event, "detail");
    const std::string shown = detail.is_null() ? code : detail.is_string() ? detail.get<std::string>() : dump_json(detail);
    fail(Error("the request could not be prepared: " + shown, param.is_string() ? param.get<std::string>() : label));
  } else if (code == "context_too_large") {
    fail(Error(context_message(event, settings_, plan_.completion), label, "context_length_exceeded"));
  } else if (code == "router_queue_full") {
    fail(Error("the inference pool queue is full", "", "", 503, "server_error"));
  } else {
    fail(Error("inference failed: " + code, "", "", 500, "server_error"));
  }
}

std::string Generation::chunk() {
  if (output_.empty()) return {};
  std::string text = std::move(output_.front());
  output_.pop_front();
  return text;
}

Json Generation::error_body() const { return error_ ? format_->error(*error_) : Json(nullptr); }

Json Generation::answer() {
  if (error_) return error_body();
  try {
    return format_->answer(choices_, usage());
  } catch (const std::exception&) {
    error_ = unreadable_event();
    return error_body();
  }
}

void Generation::disconnect() {
  if (disconnected_) return;
  disconnected_ = true;
  if (channel_) hub_.cancel(channel_, true);
  pending_ = 0;
  finished_ = true;
  output_.clear();
}

Json Generation::usage() const {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t cached = 0;
  std::uint64_t reasoning = 0;
  std::map<std::uint64_t, bool> seen;
  for (const auto& choice : choices_) {
    const std::uint64_t index = plan_.prompt_index.at(choice.index);
    if (!seen[index]) {
      seen[index] = true;
      if (choice.prompt_tokens != 0) {
        prompt += choice.prompt_tokens;
      } else {
        const auto counted = plan_.prompt_tokens.find(index);
        if (counted != plan_.prompt_tokens.end()) prompt += counted->second;
      }
      cached += choice.cached_tokens;
    }
    completion += choice.completion_tokens;
    reasoning += choice.reasoning_tokens;
  }
  Json out = Json::object();
  out["prompt_tokens"] = prompt;
  out["completion_tokens"] = completion;
  out["total_tokens"] = prompt + completion;
  out["prompt_tokens_details"] = Json{{"cached_tokens", cached}};
  out["completion_tokens_details"] = Json{{"reasoning_tokens", reasoning}};
  return out;
}

}  // namespace vorn::engine::api

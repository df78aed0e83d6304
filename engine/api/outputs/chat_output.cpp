#include "engine/api/outputs/chat_output.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "engine/api/core/fields.hpp"

namespace vorn::engine::api {
namespace {

class ChatOutput final : public OutputFormat {
 public:
  ChatOutput(const RequestSettings& settings, const Plan& plan, const Json& body, std::int64_t created)
      : settings_(settings), plan_(plan), created_(created) {
    id_ = std::string(plan.completion ? "cmpl-" : "chatcmpl-") + plan.requests.at(0).at("id").get<std::string>();
    const Json* given = member(body, "stream_options");
    const Json options = given == nullptr || given->is_null() ? Json::object() : *given;
    const Json* usage = member(options, "include_usage");
    const Json* continuous = member(options, "continuous_usage_stats");
    include_usage_ = usage != nullptr && truthy(*usage);
    continuous_usage_stats_ = continuous != nullptr && truthy(*continuous);
  }

  Events opening(std::vector<Choice>& choices) override {
    Events events;
    if (plan_.completion) return events;
    for (auto& choice : choices) {
      events.emplace_back("", chunk(choice, Json{{"role", "assistant"}, {"content", ""}}, nullptr, nullptr));
    }
    return events;
  }

  Events delta(Choice& choice, const Json& delta) override {
    return {{"", chunk(choice, delta, nullptr, choice.take_logprobs(true))}};
  }

  Events closing(Choice& choice) override {
    Events events;
    if (choice.tool_calls.is_array()) {
      for (std::size_t k = 0; k < choice.tool_calls.size(); ++k) {
        Json call = choice.tool_calls[k];
        call["index"] = k;
        events.emplace_back("", chunk(choice, Json{{"tool_calls", Json::array({std::move(call)})}}, nullptr, nullptr));
      }
    }
    Json last = chunk(choice, Json::object(), Json(choice.finish_reason), choice.take_logprobs(true));
    if (!choice.token_ids.is_null()) last["choices"][0]["token_ids"] = choice.token_ids;
    events.emplace_back("", std::move(last));
    return events;
  }

  Events ending(std::vector<Choice>& /*choices*/, const Json& usage) override {
    if (!include_usage_) return {};
    Json out = head(plan_.completion ? "text_completion" : "chat.completion.chunk");
    out["choices"] = Json::array();
    out["usage"] = usage;
    return {{"", std::move(out)}};
  }

  Json answer(std::vector<Choice>& choices, const Json& usage) override {
    Json out = head(plan_.completion ? "text_completion" : "chat.completion");
    Json list = Json::array();
    for (auto& choice : choices) {
      Json item = Json::object();
      item["index"] = choice.index;
      item["finish_reason"] = choice.finish_reason;
      item["logprobs"] = choice.take_logprobs(false, &choice.logprobs);
      if (plan_.completion) {
        item["text"] = choice.text();
        item["stop_reason"] = nullptr;
        if (!choice.prompt_entries.is_null()) item["prompt_logprobs"] = prompt_logprobs(choice.prompt_entries);
      } else {
        item["message"] = choice.message();
      }
      if (!choice.token_ids.is_null()) item["token_ids"] = choice.token_ids;
      list.push_back(std::move(item));
    }
    out["choices"] = std::move(list);
    out["usage"] = usage;
    if (!plan_.completion && !choices.empty() && !choices.front().prompt_entries.is_null()) {
      out["prompt_logprobs"] = prompt_logprobs(choices.front().prompt_entries);
    }
    return out;
  }

  Events progress(Choice& choice, const Json& metrics) override {
    Json out = chunk(choice, Json::object(), nullptr, nullptr);
    out["choices"] = Json::array();
    out["vorn_metrics"] = metrics;
    return {{"", std::move(out)}};
  }

  std::string done() const override { return "data: [DONE]\n\n"; }

 private:
  Json head(const char* object) const {
    Json out = Json::object();
    out["id"] = id_;
    out["object"] = object;
    out["created"] = created_;
    out["model"] = settings_.served_name;
    return out;
  }

  Json chunk(const Choice& choice, const Json& delta, Json finish_reason, Json logprobs) const {
    Json out = head(plan_.completion ? "text_completion" : "chat.completion.chunk");
    Json item = Json::object();
    item["index"] = choice.index;
    if (plan_.completion) {
      const Json* text = member(delta, "content");
      item["text"] = text == nullptr ? Json("") : *text;
      item["logprobs"] = std::move(logprobs);
      item["finish_reason"] = std::move(finish_reason);
      item["stop_reason"] = nullptr;
    } else {
      item["delta"] = delta;
      item["logprobs"] = std::move(logprobs);
      item["finish_reason"] = std::move(finish_reason);
    }
    out["choices"] = Json::array({std::move(item)});
    if (continuous_usage_stats_) {
      out["usage"] = Json{{"prompt_tokens", choice.prompt_tokens},
                          {"completion_tokens", choice.completion_tokens},
                          {"total_tokens", choice.prompt_tokens + choice.completion_tokens}};
    }
    return out;
  }

  RequestSettings settings_;
  const Plan& plan_;
  std::string id_;
  std::int64_t created_;
  bool include_usage_ = false;
  bool continuous_usage_stats_ = false;
};

}  // namespace

std::unique_ptr<OutputFormat> chat_output(const RequestSettings& settings, const Plan& plan, const Json& body,
                                          std::optional<std::int64_t> created) {
  const std::int64_t now =
      created ? *created
              : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return std::make_unique<ChatOutput>(settings, plan, body, now);
}

}  // namespace vorn::engine::api

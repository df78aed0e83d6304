#include "engine/api/outputs/responses_output.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "engine/api/core/fields.hpp"

namespace vorn::engine::api {
namespace {

// The body's member unchanged (null included), or `fallback` when absent.
Json body_member(const Json& body, std::string_view key, Json fallback) {
  const Json* value = member(body, key);
  return value != nullptr ? *value : std::move(fallback);
}

// "<|x|>" or "<｜x｜>" (U+FF5C on both sides): the shapes of special tokens.
bool looks_special(const std::string& token) {
  constexpr std::string_view kBar = "\xEF\xBD\x9C";
  if (token.size() < 2) return false;
  const bool opens = token.starts_with("<|") || (token.size() >= 4 && token.starts_with("<") &&
                                                 token.compare(1, kBar.size(), kBar) == 0);
  const bool closes = token.ends_with("|>") || (token.size() >= 4 && token.ends_with(">") &&
                                                token.compare(token.size() - 1 - kBar.size(), kBar.size(), kBar) == 0);
  return opens && closes;
}

// Levels of arrays and objects in `value` (0 for a scalar).
std::size_t nesting(const Json& value) {
  if (!value.is_array() && !value.is_object()) return 0;
  std::size_t deepest = 0;
  for (const auto& element : value) deepest = std::max(deepest, nesting(element));
  return deepest + 1;
}

Json reasoning_item(const std::string& id, const Json& text) {
  Json item = Json::object();
  item["id"] = id;
  item["type"] = "reasoning";
  item["summary"] = Json::array();
  item["content"] = Json::array({Json{{"type", "reasoning_text"}, {"text", text}}});
  item["encrypted_content"] = nullptr;
  item["status"] = "completed";
  return item;
}

Json output_part(const Json& text, Json logprobs) {
  Json part = Json::object();
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = Json::array();
  part["logprobs"] = std::move(logprobs);
  return part;
}

Json message_item(const std::string& id, const Json& text, Json logprobs) {
  Json item = Json::object();
  item["id"] = id;
  item["type"] = "message";
  item["role"] = "assistant";
  item["status"] = "completed";
  item["content"] = Json::array({output_part(text, std::move(logprobs))});
  return item;
}

Json call_item(const Json& call) {
  const std::string id = call.at("id").get<std::string>();
  Json item = Json::object();
  item["id"] = "fc_" + id.substr(5);
  item["type"] = "function_call";
  item["call_id"] = call.at("id");
  item["name"] = call.at("function").at("name");
  item["arguments"] = call.at("function").at("arguments");
  item["status"] = "completed";
  return item;
}

class ResponsesOutput final : public OutputFormat {
 public:
  ResponsesOutput(const RequestSettings& settings, const Plan& plan, const Json& body, Json history,
                  ResponseStore& store, const TokenCounting* tokens, Identifiers ids, std::int64_t created)
      : model_(settings.served_name),
        history_(std::move(history)),
        store_(store),
        owner_(plan.owner),
        tokens_(tokens),
        ids_(std::move(ids)),
        id_("resp_" + plan.requests.at(0).at("id").get<std::string>()),
        created_at_(created) {
    echo(body);
    const Json* asked = member(body, "store");
    store_response_ = store_.capacity() != 0 && !(asked != nullptr && asked->is_boolean() && !asked->get<bool>());
    const Json& include = field(body, "include");
    if (include.is_array()) {
      for (const auto& entry : include) want_logprobs_ = want_logprobs_ || is(entry, "message.output_text.logprobs");
    }
    if (tokens_ != nullptr) special_.insert(tokens_->special.begin(), tokens_->special.end());
  }

  Events opening(std::vector<Choice>& /*choices*/) override {
    Json r = response("in_progress", Json::array(), nullptr, nullptr);
    Events events;
    events.push_back(event("response.created", wrapped(r)));
    events.push_back(event("response.in_progress", wrapped(std::move(r))));
    return events;
  }

  Events delta(Choice& choice, const Json& delta) override {
    Events events;
    if (const Json& reasoning = field(delta, "reasoning_content"); truthy(reasoning)) {
      fill(events, true, reasoning.get<std::string>(), Json::array());
    }
    if (const Json& content = field(delta, "content"); truthy(content)) {
      Json taken = std::exchange(choice.fresh_content_logprobs, Json::array());
      fill(events, false, content.get<std::string>(), text_items(taken));
    }
    return events;
  }

  Events closing(Choice& choice) override {
    Events events;
    close_item(events);
    if (!choice.tool_calls.is_array()) return events;
    for (const auto& call : choice.tool_calls) {
      const std::size_t n = output_.size();
      Json c = call_item(call);
      Json a = c;
      a["arguments"] = "";
      a["status"] = "in_progress";
      events.push_back(event("response.output_item.added", Json{{"output_index", n}, {"item", std::move(a)}}));
      events.push_back(event("response.function_call_arguments.delta",
                             Json{{"item_id", c["id"]}, {"output_index", n}, {"delta", c["arguments"]}}));
      events.push_back(event("response.function_call_arguments.done",
                             Json{{"item_id", c["id"]}, {"output_index", n}, {"name", c["name"]}, {"arguments", c["arguments"]}}));
      events.push_back(event("response.output_item.done", Json{{"output_index", n}, {"item", c}}));
      output_.push_back(std::move(c));
    }
    return events;
  }

  Events ending(std::vector<Choice>& choices, const Json& usage) override {
    Json r = finished(choices.at(0), output_, usage);
    const char* name = is(r["status"], "incomplete") ? "response.incomplete" : "response.completed";
    Events events;
    events.push_back(event(name, wrapped(std::move(r))));
    return events;
  }

  Json answer(std::vector<Choice>& choices, const Json& usage) override {
    const Choice& choice = choices.at(0);
    Json items = Json::array();
    if (!choice.reasoning.empty()) items.push_back(reasoning_item(ids_("rs_"), choice.reasoning));
    if (Json text = choice.text(); !text.is_null()) {
      items.push_back(message_item(ids_("msg_"), text, text_items(choice.content_logprobs)));
    }
    if (choice.tool_calls.is_array()) {
      for (const auto& call : choice.tool_calls) items.push_back(call_item(call));
    }
    return finished(choice, items, usage);
  }

  Events failure(const Error& error) override {
    Json r = response("failed", output_, nullptr, nullptr);
    r["error"] = Json{{"code", error.code.empty() ? std::string("server_error") : error.code}, {"message", error.message}};
    Events events;
    Json payload = Json::object();
    payload["code"] = error.code.empty() ? Json(nullptr) : Json(error.code);
    payload["message"] = error.message;
    payload["param"] = error.param.empty() ? Json(nullptr) : Json(error.param);
    events.push_back(event("error", std::move(payload)));
    events.push_back(event("response.failed", wrapped(std::move(r))));
    return events;
  }

 private:
  struct OpenItem {
    bool reasoning = false;
    std::size_t index = 0;
    std::string id;
    std::string text;
    Json logprobs = Json::array();
  };

  std::pair<std::string, Json> event(const char* name, Json payload) {
    Json out = Json::object();
    out["type"] = name;
    out["sequence_number"] = sequence_++;
    for (auto& member : payload.items()) out[member.key()] = std::move(member.value());
    return {name, std::move(out)};
  }

  static Json wrapped(Json response) {
    Json payload = Json::object();
    payload["response"] = std::move(response);
    return payload;
  }

  // The request's members that every response object repeats, taken from the body once.
  void echo(const Json& body) {
    echo_ = Json::object();
    echo_["instructions"] = body_member(body, "instructions", nullptr);
    echo_["max_output_tokens"] = body_member(body, "max_output_tokens", nullptr);
    echo_["max_tool_calls"] = body_member(body, "max_tool_calls", nullptr);
    echo_["parallel_tool_calls"] = body_member(body, "parallel_tool_calls", true);
    echo_["previous_response_id"] = body_member(body, "previous_response_id", nullptr);
    // The request conversion refuses a reasoning member that is not an object.
    const Json& asked = field(body, "reasoning");
    const bool given = asked.is_object();
    echo_["reasoning"] = Json{{"effort", given && asked.contains("effort") ? asked.at("effort") : Json(nullptr)},
                              {"summary", given && asked.contains("summary") ? asked.at("summary") : Json(nullptr)}};
    echo_["service_tier"] = body_member(body, "service_tier", "auto");
    echo_["temperature"] = body_member(body, "temperature", nullptr);
    const Json& format = field(field(body, "text"), "format");
    echo_["text"] = Json{{"format", truthy(format) ? format : Json{{"type", "text"}}}, {"verbosity", "medium"}};
    echo_["tool_choice"] = body_member(body, "tool_choice", "auto");
    echo_["tools"] = body_member(body, "tools", Json::array());
    echo_["top_logprobs"] = body_member(body, "top_logprobs", 0);
    echo_["top_p"] = body_member(body, "top_p", nullptr);
    echo_["user"] = body_member(body, "user", nullptr);
    echo_["metadata"] = body_member(body, "metadata", Json::object());
    // Each event holds the response object, which holds these: a member nested so deep that
    // an event could not be written is refused now, before the stream opens.
    for (const auto& [key, value] : echo_.items()) {
      if (nesting(value) + 2 <= kJsonMaxDepth) continue;
      const std::string name = key == "text" ? "text.format" : key;
      throw Error(name + " is nested too deeply to be repeated in the response (at most " +
                      std::to_string(kJsonMaxDepth - 2 - (key == "text" || key == "reasoning" ? 1 : 0)) +
                      " levels)",
                  name);
    }
  }

  Json response(const char* status, const Json& output, Json usage, Json incomplete) const {
    Json r = Json::object();
    r["id"] = id_;
    r["object"] = "response";
    r["created_at"] = created_at_;
    r["status"] = status;
    r["background"] = false;
    r["error"] = nullptr;
    r["incomplete_details"] = std::move(incomplete);
    for (const char* key : {"instructions", "max_output_tokens", "max_tool_calls"}) r[key] = echo_.at(key);
    r["model"] = model_;
    r["output"] = output;
    for (const char* key : {"parallel_tool_calls", "previous_response_id", "reasoning", "service_tier"}) {
      r[key] = echo_.at(key);
    }
    r["store"] = store_response_;
    for (const char* key : {"temperature", "text", "tool_choice", "tools", "top_logprobs", "top_p"}) {
      r[key] = echo_.at(key);
    }
    r["truncation"] = "disabled";
    r["usage"] = std::move(usage);
    r["user"] = echo_.at("user");
    r["metadata"] = echo_.at("metadata");
    return r;
  }

  // The log-probability entries to show: none unless asked for, never special tokens.
  Json text_items(const Json& entries) const {
    Json out = Json::array();
    if (!want_logprobs_ || !entries.is_array()) return out;
    for (const auto& entry : entries) {
      const Json& token = field(entry, "token");
      const std::string text = token.is_string() ? token.get<std::string>() : std::string();
      if (special_.count(text) != 0 || looks_special(text)) continue;
      out.push_back(entry);
    }
    return out;
  }

  Json finished(const Choice& choice, const Json& items, const Json& usage) {
    const bool incomplete = choice.finish_reason == "length";
    const Json& counted = field(field(usage, "completion_tokens_details"), "reasoning_tokens");
    std::uint64_t reasoning_tokens = counted.is_number_unsigned() || counted.is_number_integer() ? counted.get<std::uint64_t>() : 0;
    if (reasoning_tokens == 0 && !choice.reasoning.empty() && tokens_ != nullptr && tokens_->count) {
      const Json& completion = field(usage, "completion_tokens");
      const std::uint64_t limit = completion.is_number() ? completion.get<std::uint64_t>() : 0;
      reasoning_tokens = std::min<std::uint64_t>(tokens_->count(choice.reasoning) + 1, limit);
    }
    Json counts = Json::object();
    counts["input_tokens"] = field(usage, "prompt_tokens");
    counts["input_tokens_details"] = Json{{"cached_tokens", field(field(usage, "prompt_tokens_details"), "cached_tokens")}};
    counts["output_tokens"] = field(usage, "completion_tokens");
    counts["output_tokens_details"] = Json{{"reasoning_tokens", reasoning_tokens}};
    counts["total_tokens"] = field(usage, "total_tokens");
    Json details = incomplete ? Json{{"reason", "max_output_tokens"}} : Json(nullptr);
    Json r = response(incomplete ? "incomplete" : "completed", items, std::move(counts), std::move(details));
    if (store_response_) {
      Json history = history_.is_null() ? Json::array() : history_;
      Json text = choice.text();
      Json message = Json::object();
      message["role"] = "assistant";
      message["content"] = text.is_null() ? Json("") : std::move(text);
      if (!choice.reasoning.empty()) message["reasoning_content"] = choice.reasoning;
      if (truthy(choice.tool_calls)) message["tool_calls"] = choice.tool_calls;
      history.push_back(std::move(message));
      store_.put(r, std::move(history), owner_);
    }
    return r;
  }

  void fill(Events& events, bool reasoning, const std::string& text, const Json& logprobs) {
    if (!current_ || current_->reasoning != reasoning) {
      close_item(events);
      OpenItem open;
      open.reasoning = reasoning;
      open.index = output_.size();
      open.id = ids_(reasoning ? "rs_" : "msg_");
      Json item = Json::object();
      Json part;
      item["id"] = open.id;
      if (reasoning) {
        item["type"] = "reasoning";
        item["summary"] = Json::array();
        item["content"] = Json::array();
        item["encrypted_content"] = nullptr;
        item["status"] = "in_progress";
        part = Json{{"type", "reasoning_text"}, {"text", ""}};
      } else {
        item["type"] = "message";
        item["role"] = "assistant";
        item["status"] = "in_progress";
        item["content"] = Json::array();
        part = output_part("", Json::array());
      }
      events.push_back(event("response.output_item.added", Json{{"output_index", open.index}, {"item", std::move(item)}}));
      events.push_back(event("response.content_part.added", Json{{"item_id", open.id},
                                                                 {"output_index", open.index},
                                                                 {"content_index", 0},
                                                                 {"part", std::move(part)}}));
      current_ = std::move(open);
    }
    current_->text += text;
    for (const auto& entry : logprobs) current_->logprobs.push_back(entry);
    Json payload = Json{{"item_id", current_->id}, {"output_index", current_->index}, {"content_index", 0}, {"delta", text}};
    if (!reasoning) payload["logprobs"] = logprobs;
    events.push_back(event(reasoning ? "response.reasoning_text.delta" : "response.output_text.delta", payload));
  }

  void close_item(Events& events) {
    if (!current_) return;
    OpenItem open = std::move(*current_);
    current_.reset();
    Json item;
    const Json head = Json{{"item_id", open.id}, {"output_index", open.index}, {"content_index", 0}};
    if (open.reasoning) {
      item = reasoning_item(open.id, open.text);
      Json done = head;
      done["text"] = open.text;
      events.push_back(event("response.reasoning_text.done", done));
      Json part = head;
      part["part"] = Json{{"type", "reasoning_text"}, {"text", open.text}};
      events.push_back(event("response.content_part.done", part));
    } else {
      item = message_item(open.id, open.text, open.logprobs);
      Json done = head;
      done["text"] = open.text;
      done["logprobs"] = open.logprobs;
      events.push_back(event("response.output_text.done", done));
      Json part = head;
      part["part"] = item["content"][0];
      events.push_back(event("response.content_part.done", part));
    }
    output_.push_back(item);
    events.push_back(event("response.output_item.done", Json{{"output_index", open.index}, {"item", std::move(item)}}));
  }

  std::string model_;
  Json echo_;
  Json history_;
  Json output_ = Json::array();
  std::optional<OpenItem> current_;
  ResponseStore& store_;
  std::uint64_t owner_;
  const TokenCounting* tokens_;
  std::set<std::string> special_;
  Identifiers ids_;
  std::string id_;
  std::int64_t created_at_;
  std::uint64_t sequence_ = 0;
  bool store_response_ = false;
  bool want_logprobs_ = false;
};

}  // namespace

std::unique_ptr<OutputFormat> responses_output(const RequestSettings& settings, const Plan& plan, const Json& body,
                                               Json history, ResponseStore& store,
                                               const TokenCounting* tokens, Identifiers ids,
                                               std::optional<std::int64_t> created) {
  const std::int64_t now =
      created ? *created
              : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::make_unique<ResponsesOutput>(settings, plan, body, std::move(history), store, tokens, std::move(ids), now);
}

}  // namespace vorn::engine::api

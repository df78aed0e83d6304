#include "engine/api/outputs/messages_output.hpp"

#include <string>
#include <utility>

#include "engine/api/core/fields.hpp"

namespace vorn::engine::api {
namespace {

Json event_object(const char* type) { return Json{{"type", type}}; }

class MessagesOutput final : public OutputFormat {
 public:
  MessagesOutput(const RequestSettings& settings, const Plan& plan, Identifiers ids)
      : id_("msg_" + plan.requests.at(0).at("id").get<std::string>()),
        model_(settings.served_name),
        ids_(std::move(ids)) {}

  Events opening(std::vector<Choice>& choices) override {
    Json usage = Json::object();
    usage["input_tokens"] = choices.at(0).prompt_tokens;
    usage["output_tokens"] = 0;
    Json start = event_object("message_start");
    start["message"] = message(Json::array(), nullptr, nullptr, std::move(usage));
    return {{"message_start", std::move(start)}};
  }

  Events delta(Choice& /*choice*/, const Json& delta) override {
    Events events;
    for (const char* name : {"reasoning_content", "content"}) {
      const Json* piece = member(delta, name);
      if (piece == nullptr || !truthy(*piece)) continue;
      const bool text = std::string_view(name) == "content";
      const char* kind = text ? "text" : "thinking";
      if (block_ != kind) {
        close_block(events);
        block_ = kind;
        ++index_;
        Json opened = text ? Json{{"type", "text"}, {"text", ""}}
                           : Json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
        events.emplace_back("content_block_start", block_event("content_block_start", std::move(opened)));
      }
      Json change = text ? Json{{"type", "text_delta"}, {"text", *piece}}
                         : Json{{"type", "thinking_delta"}, {"thinking", *piece}};
      events.emplace_back("content_block_delta", delta_event(std::move(change)));
    }
    return events;
  }

  Events closing(Choice& choice) override {
    Events events;
    close_block(events);
    if (!choice.tool_calls.is_array()) return events;
    for (const auto& call : choice.tool_calls) {
      ++index_;
      Json block = tool(call);
      Json input = std::exchange(block["input"], Json::object());
      events.emplace_back("content_block_start", block_event("content_block_start", std::move(block)));
      events.emplace_back("content_block_delta",
                          delta_event(Json{{"type", "input_json_delta"}, {"partial_json", dump_json(input)}}));
      events.emplace_back("content_block_stop", stop_event());
    }
    return events;
  }

  Events ending(std::vector<Choice>& choices, const Json& usage) override {
    auto [reason, sequence] = stop(choices.at(0));
    Json change = Json::object();
    change["stop_reason"] = std::move(reason);
    change["stop_sequence"] = std::move(sequence);
    Json out = event_object("message_delta");
    out["delta"] = std::move(change);
    out["usage"] = counts(usage);
    return {{"message_delta", std::move(out)}, {"message_stop", event_object("message_stop")}};
  }

  Json answer(std::vector<Choice>& choices, const Json& usage) override {
    const Choice& choice = choices.at(0);
    Json content = Json::array();
    if (!choice.reasoning.empty()) {
      content.push_back(Json{{"type", "thinking"}, {"thinking", choice.reasoning}, {"signature", ids_("")}});
    }
    if (Json text = choice.text(); !text.is_null()) content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    if (choice.tool_calls.is_array()) {
      for (const auto& call : choice.tool_calls) content.push_back(tool(call));
    }
    if (content.empty()) content.push_back(Json{{"type", "text"}, {"text", ""}});
    auto [reason, sequence] = stop(choice);
    return message(std::move(content), Json(std::move(reason)), std::move(sequence), counts(usage));
  }

  Json error(const Error& error) const override { return anthropic_error(error); }

  Events failure(const Error& error) override { return {{"error", anthropic_error(error)}}; }

 private:
  Json message(Json content, Json reason, Json sequence, Json usage) const {
    Json out = Json::object();
    out["id"] = id_;
    out["type"] = "message";
    out["role"] = "assistant";
    out["model"] = model_;
    out["content"] = std::move(content);
    out["stop_reason"] = std::move(reason);
    out["stop_sequence"] = std::move(sequence);
    out["usage"] = std::move(usage);
    return out;
  }

  static Json counts(const Json& usage) {
    Json out = Json::object();
    out["input_tokens"] = field(usage, "prompt_tokens");
    out["output_tokens"] = field(usage, "completion_tokens");
    return out;
  }

  Json block_event(const char* type, Json block) const {
    Json out = event_object(type);
    out["index"] = index_;
    out["content_block"] = std::move(block);
    return out;
  }

  Json delta_event(Json change) const {
    Json out = event_object("content_block_delta");
    out["index"] = index_;
    out["delta"] = std::move(change);
    return out;
  }

  Json stop_event() const {
    Json out = event_object("content_block_stop");
    out["index"] = index_;
    return out;
  }

  // Ends the open text or thinking block; a thinking block gets its signature first.
  void close_block(Events& events) {
    if (block_.empty()) return;
    if (block_ == "thinking") {
      events.emplace_back("content_block_delta",
                          delta_event(Json{{"type", "signature_delta"}, {"signature", ids_("")}}));
    }
    block_.clear();
    events.emplace_back("content_block_stop", stop_event());
  }

  // A chat tool call as a tool use block; arguments that do not parse give an empty input.
  static Json tool(const Json& call) {
    Json input;
    try {
      input = parse_json(call.at("function").at("arguments").get<std::string>());
    } catch (const std::exception&) {
      input = Json::object();
    }
    const std::string id = call.at("id").get<std::string>();
    Json out = Json::object();
    out["type"] = "tool_use";
    out["id"] = "toolu_" + (id.size() > 5 ? id.substr(5) : std::string());
    out["name"] = call.at("function").at("name");
    out["input"] = std::move(input);
    return out;
  }

  static std::pair<std::string, Json> stop(const Choice& choice) {
    if (choice.finish_reason == "tool_calls") return {"tool_use", nullptr};
    if (choice.finish_reason == "length") return {"max_tokens", nullptr};
    if (choice.filter) {
      if (auto hit = choice.filter->stop_hit()) return {"stop_sequence", Json(std::move(*hit))};
    }
    return {"end_turn", nullptr};
  }

  std::string id_;
  std::string model_;
  std::string block_;
  std::int32_t index_ = -1;
  Identifiers ids_;
};

}  // namespace

std::unique_ptr<OutputFormat> messages_output(const RequestSettings& settings, const Plan& plan,
                                              const Json& /*body*/, Identifiers ids) {
  return std::make_unique<MessagesOutput>(settings, plan, std::move(ids));
}

}  // namespace vorn::engine::api

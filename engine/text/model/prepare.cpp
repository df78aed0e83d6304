// Chat prompt preparation: the family's text profile checks and rewrites the request, the
// chat template renders it and the tokenizer encodes the result.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/model/template_error.hpp"
#include "engine/text/model/text.hpp"
#include "engine/text/model/truthy.hpp"
#include "engine/text/template/chat.hpp"
#include "engine/text/template/error.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::model {
namespace {

enum class Profile { Glm, Deepseek, Mimo, General };

Profile profile_of(const std::string& family) {
  if (family.starts_with("glm")) return Profile::Glm;
  if (family.starts_with("deepseek")) return Profile::Deepseek;
  if (family == "mimo_v2") return Profile::Mimo;
  return Profile::General;
}

[[noreturn]] void fail(const std::string& message) {
  throw std::invalid_argument(message);
}

bool is_media(std::string_view type) {
  return type == "image" || type == "image_url" || type == "video" || type == "video_url" ||
         type == "audio" || type == "audio_url" || type == "input_audio";
}

const std::string* part_type(const json::Value& part) {
  if (!part.is_object()) return nullptr;
  const json::Value* type = part.as_object().find("type");
  return type && type->is_string() ? &type->as_string() : nullptr;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

bool role_is(const json::Value& message, std::string_view role) {
  const json::Value* r = member(message, "role");
  return r && r->is_string() && r->as_string() == role;
}

const json::Array& non_empty_messages(const json::Value& messages) {
  if (!messages.is_array() || messages.as_array().empty()) fail("messages: a non-empty list");
  return messages.as_array();
}

void require_role(const json::Value& message, std::size_t index,
                  std::initializer_list<std::string_view> roles, std::string_view listed) {
  const json::Value* r = member(message, "role");
  if (r && r->is_string())
    for (const auto role : roles)
      if (r->as_string() == role) return;
  fail("message " + std::to_string(index) + ": role must be one of " + std::string(listed));
}

json::Value rewrite_glm(const json::Value& messages) {
  json::Array out = non_empty_messages(messages);
  std::size_t latest_user = out.size();
  for (std::size_t i = 0; i < out.size(); ++i)
    if (role_is(out[i], "user")) latest_user = i;
  for (std::size_t i = 0; i < out.size(); ++i) {
    json::Value& message = out[i];
    require_role(message, i, {"system", "user", "assistant", "tool"},
                 "system, user, assistant, tool");
    json::Object& fields = message.as_object();
    if (const json::Value* calls = fields.find("tool_calls"); calls && calls->is_array()) {
      for (const json::Value& call : calls->as_array()) {
        const json::Value* function = member(call, "function");
        const json::Value& target = truthy(function) ? *function : call;
        const json::Value* arguments = member(target, "arguments");
        if (!arguments || !arguments->is_object())
          fail("message " + std::to_string(i) + ": tool call arguments must be an object");
      }
    }
    if (!fields.find("content")) fields.set("content", nullptr);
    json::Value* content_slot = nullptr;
    for (auto& [key, value] : fields.members())
      if (key == "content") content_slot = &value;
    json::Value& content = *content_slot;
    if (!content.is_array()) continue;
    for (json::Value& part : content.as_array()) {
      const std::string* type = part_type(part);
      if (!type || !is_media(*type)) continue;
      if (i == latest_user) fail("the latest user message has media; GLM is text-only");
      json::Object text;
      text.set("type", "text");
      text.set("text", "[image omitted]");
      part = std::move(text);
    }
  }
  return out;
}

json::Value rewrite_deepseek(const json::Value& messages) {
  const json::Array& in = non_empty_messages(messages);
  json::Array out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const json::Value& message = in[i];
    require_role(message, i, {"system", "user", "assistant", "tool", "latest_reminder"},
                 "system, user, assistant, tool, latest_reminder");
    json::Object kept;
    bool has_content = false;
    for (const auto& [key, value] : message.as_object().members()) {
      if (key == "content") {
        has_content = true;
        if (!value.is_array()) {
          kept.set(key, value);
          continue;
        }
        json::Array parts;
        for (const json::Value& part : value.as_array()) {
          const std::string* type = part_type(part);
          if (type && (*type == "input_audio" || *type == "video" || *type == "video_url" ||
                       *type == "audio" || *type == "audio_url"))
            fail("message " + std::to_string(i) + ": unsupported media (text and images)");
          if (type && (*type == "text" || *type == "image" || *type == "image_url"))
            parts.push_back(part);
        }
        kept.set(key, std::move(parts));
      } else if (key == "role" || key == "name" || key == "tool_calls" || key == "tool_call_id" ||
                 key == "reasoning_content") {
        kept.set(key, value);
      }
    }
    // A missing content is added as null at the end, where it would have been appended.
    if (!has_content) kept.set("content", nullptr);
    out.push_back(std::move(kept));
  }
  return out;
}

void check_media(const json::Value& messages) {
  if (!messages.is_array()) return;
  for (const json::Value& message : messages.as_array()) {
    const json::Value* content = member(message, "content");
    if (!content || !content->is_array()) continue;
    for (const json::Value& part : content->as_array())
      if (const std::string* type = part_type(part); type && is_media(*type))
        fail("native media preparation is not implemented in this text-only stage");
  }
}

json::Value positions(std::size_t axes, std::size_t count) {
  json::Array axis;
  axis.reserve(count);
  for (std::size_t i = 0; i < count; ++i) axis.push_back(json::Number{std::to_string(i)});
  return json::Array(axes, json::Value(axis));
}

// Keeps a chat's own text from turning into control tokens. The template sees the request's
// strings as they are; the rendering records which characters came from them, and every
// control text (see ControlTexts) inside such a run is encoded as plain text. Runs from the
// content of earlier assistant turns keep the tokens that are not special (reasoning and
// tool-call tags), which templates parse out of earlier turns.
using templates::Origin;

templates::Value traced(const json::Value& v, Origin origin) {
  return json::from_json(v).traced(origin);
}

templates::Value traced_messages(const json::Value& messages) {
  if (!messages.is_array()) return traced(messages, Origin::Outside);
  std::vector<templates::Value> out;
  out.reserve(messages.as_array().size());
  for (const json::Value& message : messages.as_array()) {
    if (!role_is(message, "assistant")) {
      out.push_back(traced(message, Origin::Outside));
      continue;
    }
    templates::Map fields;
    for (const auto& [key, value] : message.as_object().members()) {
      const bool reply = key == "content" || key == "reasoning_content";
      fields.insert(templates::Value(key).traced(Origin::Outside),
                    traced(value, reply ? Origin::Reply : Origin::Outside));
    }
    out.push_back(templates::Value::map(std::move(fields)));
  }
  return templates::Value::list(std::move(out));
}

// The control texts inside outside runs of a rendering, each to be encoded as plain text.
std::vector<tokenizer::Tokenizer::Literal> literal_spans(const templates::Traced& rendered,
                                                         const ControlTexts& controls) {
  std::vector<tokenizer::Tokenizer::Literal> literals;
  const std::string_view text = rendered.text;
  for (const templates::OriginSpan& span : rendered.origins.spans) {
    // A control text counts only when it lies inside the run.
    const std::string_view run = text.substr(0, span.end);
    const bool special_only = span.origin == Origin::Reply;
    std::size_t pos = span.begin;
    while (pos < span.end) {
      const std::size_t n = controls.at(run, pos, special_only);
      if (n == 0) {
        ++pos;
        continue;
      }
      if (!literals.empty() && literals.back().end == pos) {
        literals.back().end = pos + n;
      } else {
        literals.push_back({pos, pos + n});
      }
      pos += n;
    }
  }
  return literals;
}

std::optional<std::string> config_string(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return std::nullopt;
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

json::Value Text::prepare_mode(const json::Value& request) const {
  const json::Value* messages = member(request, "messages");
  if (!messages) fail("messages are required");
  const Profile profile = profile_of(files_.family());
  json::Value rewritten;
  if (profile == Profile::Glm) rewritten = rewrite_glm(*messages);
  if (profile == Profile::Deepseek) rewritten = rewrite_deepseek(*messages);
  const bool rewrites = profile == Profile::Glm || profile == Profile::Deepseek;
  const json::Value& chat = rewrites ? rewritten : *messages;
  check_media(chat);

  // The template's own settings; the request's strings are added with their origins below.
  json::Object context;
  context.set("add_generation_prompt", true);
  for (const char* key : {"bos_token", "eos_token", "pad_token"})
    if (auto v = config_string(files_.tokenizer_config(), key)) context.set(key, std::move(*v));

  const json::Value* effort = member(request, "effort");
  const bool has_effort = effort && !effort->is_null();
  if (has_effort && profile == Profile::Mimo)
    fail("MiMo does not define reasoning_effort; use thinking on/off");
  std::optional<json::Value> outside_effort;
  if (has_effort) outside_effort = *effort;

  const json::Value* tools = member(request, "tools");
  const json::Value* thinking = member(request, "thinking");
  std::optional<json::Value> outside_tools;
  switch (profile) {
    case Profile::Glm:
      context.set("documents", nullptr);
      outside_tools = tools ? *tools : json::Value();
      break;
    case Profile::Deepseek:
      context.set("thinking_mode",
                  thinking && thinking->is_bool() && !thinking->as_bool() ? "chat" : "thinking");
      if (!has_effort) context.set("reasoning_effort", "high");
      outside_tools = tools ? *tools : json::Value();
      context.set("bos_token", "<｜begin▁of▁sentence｜>");
      context.set("eos_token", "<｜end▁of▁sentence｜>");
      break;
    case Profile::Mimo: {
      if (truthy(tools)) fail("MiMo tools are not supported by this text profile");
      if (!messages->is_array()) fail("messages must be an array");
      for (const json::Value& message : messages->as_array())
        if (truthy(member(message, "tool_calls")) || role_is(message, "tool"))
          fail("MiMo tools are not supported by this text profile");
      if (thinking && !thinking->is_null())
        context.set("enable_thinking", thinking->is_bool() && thinking->as_bool());
      if (tools) outside_tools = *tools;
      break;
    }
    case Profile::General:
      context.set("enable_thinking", thinking && thinking->is_bool() && thinking->as_bool());
      if (tools) outside_tools = *tools;
      break;
  }

  templates::Value values;
  try {
    templates::Map map;
    for (const auto& [key, value] : context.members()) {
      map.insert(templates::Value(key), traced(value, Origin::Template));
    }
    map.insert(templates::Value("messages"), traced_messages(chat));
    if (outside_effort) map.insert(templates::Value("reasoning_effort"),
                                   traced(*outside_effort, Origin::Outside));
    if (outside_tools) map.insert(templates::Value("tools"), traced(*outside_tools, Origin::Outside));
    values = templates::Value::map(std::move(map));
  } catch (const templates::Error& e) {
    fail(e.what());
  }
  templates::Traced rendered;
  try {
    rendered = env_->render_traced(templates::kChatTemplateName, values);
  } catch (const templates::Error& e) {
    if (e.kind() == templates::ErrorKind::TemplateNotFound) fail(e.what());
    fail(template_error(e));
  }
  const std::vector<tokenizer::Tokenizer::Literal> literals = literal_spans(rendered, *controls_);
  std::string text = std::move(rendered.text);
  const auto ids = files_.tokenizer().encode(text, false, literals);

  json::Array id_values;
  id_values.reserve(ids.size());
  for (const auto id : ids) id_values.push_back(json::Number{std::to_string(id)});
  json::Object answer;
  answer.set("text", std::move(text));
  answer.set("ids", std::move(id_values));
  answer.set("positions", positions(profile == Profile::Glm || profile == Profile::Deepseek ? 1 : 3,
                                    ids.size()));
  answer.set("grids", json::Array());
  answer.set("slots", json::Array());
  return answer;
}

}  // namespace vorn::text::model

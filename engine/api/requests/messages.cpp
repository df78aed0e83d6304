#include "engine/api/requests/messages.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "engine/api/core/errors.hpp"
#include "engine/api/core/fields.hpp"
#include "engine/api/requests/media.hpp"

namespace vorn::engine::api {
namespace {

constexpr std::array<std::string_view, 6> kRoles = {"system", "developer", "user",
                                                   "assistant", "tool", "latest_reminder"};

struct MediaCount {
  int images = 0;
  int videos = 0;
};

// What a message may hold besides text, for the texts of refusals.
std::string offered(bool images, bool videos) {
  if (videos) return " (text, images and videos only)";
  if (images) return " (text and images only)";
  return " (text only)";
}

// A part's text as the string the template sees: Python's spelling of null and booleans.
std::string part_text(const Json& text) {
  if (text.is_string()) return text.get<std::string>();
  if (text.is_null()) return "None";
  if (text.is_boolean()) return text.get<bool>() ? "True" : "False";
  return dump_json(text);
}

bool is_video_url(const Json& url) {
  if (!url.is_string()) return false;
  const auto& text = url.get_ref<const std::string&>();
  if (text.size() < 11 || !std::string_view(text).starts_with("data:video/")) return false;
  const auto marker = text.find(";base64,");
  return marker != std::string::npos && marker + 8 <= 64;
}

Json media_part(const Json& part, const std::string& kind, const std::string& path,
                const std::string& message_path, const std::string& part_path) {
  Json url = field(part, kind);
  if (url.is_object()) url = field(url, "url");
  if (kind == "video_url") {
    if (!is_video_url(url)) {
      throw Error(message_path + ": media comes as base64 data:video/... URLs", path);
    }
  } else {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = media::image_data_url(url.is_string() ? url.get_ref<const std::string&>() : "");
    } catch (const std::invalid_argument& error) {
      throw Error(part_path + ": " + error.what(), part_path);
    }
    if (!media::known_image(bytes)) {
      throw Error(part_path + ": images must be JPEG, PNG or WEBP", part_path);
    }
  }
  Json inner = Json::object();
  inner["url"] = std::move(url);
  Json normal = Json::object();
  normal["type"] = kind;
  normal[kind] = std::move(inner);
  return normal;
}

Json content(const Json& value, const std::string& role, std::size_t position, bool images,
             bool videos, MediaCount& count) {
  if (value.is_string()) return value;
  if (value.is_null()) return "";
  const std::string message_path = "messages[" + std::to_string(position) + "]";
  const std::string path = message_path + ".content";
  if (!value.is_array()) throw Error(path + " must be a string or a list of parts", path);
  const bool user = role == "user";
  Json parts = Json::array();
  std::string text;
  for (std::size_t j = 0; j < value.size(); ++j) {
    const Json& part = value[j];
    const std::string part_path = path + "[" + std::to_string(j) + "]";
    const Json type = part.is_object() ? field(part, "type") : Json(nullptr);
    const bool refusal = type == "refusal" && role == "assistant";
    if (type == "text" || refusal) {
      const Json* given = member(part, refusal ? "refusal" : "text");
      const std::string piece = part_text(given == nullptr ? Json("") : *given);
      text += piece;
      parts.push_back(Json{{"type", "text"}, {"text", piece}});
      continue;
    }
    const bool media = type == "image_url" || type == "video_url";
    if (media && user) {
      const bool image = type == "image_url";
      if (!(image ? images : videos)) {
        throw Error(message_path + ": this model does not take " + (image ? "images" : "videos") +
                        (images ? " (text and images only)" : " (text only)"),
                    path);
      }
      parts.push_back(media_part(part, type.get<std::string>(), path, message_path, part_path));
      ++(image ? count.images : count.videos);
      continue;
    }
    if (media && (images || videos)) {
      throw Error(message_path + ": images and videos are accepted in user messages only, not in " +
                      role + " messages",
                  path);
    }
    throw Error(message_path + ": unsupported content part" + offered(images, videos), path);
  }
  if (user) return parts;
  return text;
}

bool blank_arguments(const std::string& text) {
  return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

// The history's tool calls in the worker's form; an empty list when none.
Json tool_calls(const Json& calls, const std::string& message_path) {
  Json out = Json::array();
  std::size_t j = 0;
  for (const auto& call : calls) {
    const std::string call_path = message_path + ".tool_calls[" + std::to_string(j++) + "]";
    const Json type = call.is_object() ? call.value("type", Json("function")) : Json(nullptr);
    if (!call.is_object() || type != "function") {
      throw Error(call_path + ": only function tool calls are supported in the history", call_path);
    }
    const Json function = call.value("function", Json::object());
    if (!function.is_object()) throw Error(call_path + ".function must be an object", call_path + ".function");
    if (const Json* name = member(function, "name"); name != nullptr && !name->is_null() && !name->is_string()) {
      throw Error(call_path + ".function.name must be a string", call_path + ".function.name");
    }
    Json arguments = function.value("arguments", Json::object());
    if (arguments.is_string()) {
      const auto& text = arguments.get_ref<const std::string&>();
      if (blank_arguments(text)) {
        arguments = Json::object();
      } else {
        try {
          arguments = parse_json(text);
        } catch (const std::exception&) {
          throw Error(call_path + ": tool call arguments are not JSON", call_path + ".function.arguments");
        }
      }
    }
    Json normal = Json::object();
    normal["type"] = "function";
    normal["function"] = Json{{"name", function.value("name", Json(nullptr))},
                              {"arguments", truthy(arguments) ? arguments : Json::object()}};
    if (const Json* id = member(call, "id")) normal["id"] = *id;
    out.push_back(std::move(normal));
  }
  return out;
}

Json assistant_extras(const Json& message, Json normal, const std::string& message_path) {
  for (const std::string name : {"audio", "function_call"}) {
    const Json* given = member(message, name);
    if (given != nullptr && !given->is_null()) {
      throw Error(message_path + ": assistant " + name + " is not supported",
                  message_path + "." + name);
    }
  }
  const Json* reasoning = member(message, "reasoning_content");
  if (reasoning == nullptr) reasoning = member(message, "reasoning");
  if (reasoning != nullptr && reasoning->is_string()) normal["reasoning_content"] = *reasoning;
  const Json* calls = member(message, "tool_calls");
  if (calls != nullptr && truthy(*calls)) {
    Json list = tool_calls(*calls, message_path);
    if (!list.empty()) normal["tool_calls"] = std::move(list);
  }
  return normal;
}

// Developer messages ask for every system text to be joined into one leading message.
Json merge_system(const Json& list) {
  std::string joined;
  Json rest = Json::array();
  for (const auto& message : list) {
    if (message["role"] != "system") {
      rest.push_back(message);
      continue;
    }
    const auto& text = message["content"].get_ref<const std::string&>();
    if (text.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  if (joined.empty()) return rest;
  Json merged = Json::array();
  merged.push_back(Json{{"role", "system"}, {"content", joined}});
  for (auto& message : rest) merged.push_back(std::move(message));
  return merged;
}

}  // namespace

Json messages(const Json& value, bool images, bool videos) {
  if (!value.is_array() || value.empty()) {
    throw Error("messages must be a non-empty list", "messages");
  }
  MediaCount count;
  bool merge = false;
  Json out = Json::array();
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& message = value[i];
    const std::string message_path = "messages[" + std::to_string(i) + "]";
    const Json* role_value = member(message, "role");
    if (role_value == nullptr || !role_value->is_string()) {
      throw Error(message_path + " needs a role", message_path);
    }
    std::string role = role_value->get<std::string>();
    if (std::find(kRoles.begin(), kRoles.end(), role) == kRoles.end()) {
      throw Error(message_path + ": role is not supported", message_path + ".role");
    }
    if (role == "developer") {
      role = "system";
      merge = true;
    }
    const Json given = field(message, "content");
    if (role != "assistant" && role != "tool") {
      const std::string path = message_path + ".content";
      if (given.is_null()) throw Error("Missing required parameter: '" + path + "'.", path);
      if (given.is_array() && given.empty()) throw Error(path + " must not be an empty list", path);
    }
    Json normal = Json::object();
    normal["role"] = role;
    normal["content"] = content(given, role, i, images, videos, count);
    if (const Json* name = member(message, "name"); name != nullptr && name->is_string()) {
      normal["name"] = *name;
    }
    if (role == "assistant") normal = assistant_extras(message, std::move(normal), message_path);
    if (role == "tool") {
      if (const Json* id = member(message, "tool_call_id")) normal["tool_call_id"] = *id;
    }
    out.push_back(std::move(normal));
  }
  if (count.images > kMaxImages) throw Error("at most 16 images a request", "messages");
  if (count.videos > kMaxVideos) throw Error("at most 4 videos a request", "messages");
  return merge ? merge_system(out) : out;
}

}  // namespace vorn::engine::api

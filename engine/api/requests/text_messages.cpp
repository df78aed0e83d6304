#include "engine/api/requests/text_messages.hpp"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/api/requests/unicode.hpp"

namespace vorn::engine::hybrid {
namespace {

constexpr std::array<std::string_view, 7> kMediaTypes = {
    "image", "image_url", "video", "video_url", "audio", "audio_url", "input_audio"};
constexpr std::string_view kMediaMarker = "[image omitted]";

bool is_media(const Json& type) {
  if (!type.is_string()) return false;
  const auto& name = type.get_ref<const std::string&>();
  for (const auto media : kMediaTypes) {
    if (name == media) return true;
  }
  return false;
}

std::string strip(const Json& text) {
  return unicode::strip(text.get_ref<const std::string&>());
}

Json joined_parts(const Json& parts, bool latest_user_turn) {
  std::string text;
  for (const auto& part : parts) {
    const Json type = part.value("type", Json());
    std::string_view piece;
    if (is_media(type)) {
      if (latest_user_turn) throw std::invalid_argument("image in the latest user turn");
      piece = kMediaMarker;
    } else if (type == "text") {
      const auto member = part.find("text");
      if (member != part.end() && !member->is_null()) {
        piece = member->get_ref<const std::string&>();
      }
    }
    if (piece.empty()) continue;
    if (!text.empty()) text += '\n';
    text += piece;
  }
  return text;
}

}  // namespace

Json text_messages(Json messages) {
  if (!messages.is_array() || messages.empty()) {
    throw std::invalid_argument("messages must be nonempty");
  }
  std::size_t latest_user = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("role", Json()) == "user") latest_user = i;
  }
  Json result = Json::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Json& message = messages[i];
    const auto content_member = message.find("content");
    Json content = content_member == message.end() || content_member->is_null()
                       ? Json("")
                       : std::move(*content_member);
    if (content.is_array()) content = joined_parts(content, i == latest_user);
    const Json role = message.value("role", Json());
    Json reduced = Json::object();
    reduced["role"] = role;
    reduced["content"] = std::move(content);
    if (role == "assistant") {
      reduced["content"] = strip(reduced["content"]);
      const auto reasoning = message.find("reasoning_content");
      // An integer past 64 bits is skipped like an absent value.
      if (reasoning != message.end() && truthy(*reasoning) && !is_big_integer(*reasoning)) {
        reduced["reasoning_content"] = strip(*reasoning);
      }
    }
    result.push_back(std::move(reduced));
  }
  return result;
}

}  // namespace vorn::engine::hybrid

// Chat conversations checked and brought into the one form the worker renders: roles,
// contents, names, reasoning text, tool calls of the history and inline media. Images and
// videos come only inline as base64 data URLs, only in user messages, and only when the
// model takes them; images are decoded here only to check their signature.
#pragma once

#include "engine/json/json.hpp"

namespace vorn::engine::api {

// At most this many image and video parts over all messages of a request.
inline constexpr int kMaxImages = 16;
inline constexpr int kMaxVideos = 4;

// The normalised message list of a request's "messages" (null when absent). Throws
// api::Error 400 with the message path (messages[2].content[0]) as param; values of a JSON
// kind no check names make the JSON library throw.
Json messages(const Json& value, bool images, bool videos);

}  // namespace vorn::engine::api

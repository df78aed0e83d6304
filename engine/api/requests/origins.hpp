// Where the fields of a chat body rewritten from another dialect (Messages, Responses) came
// from in the client's request. The chat plan refuses what it reads under chat names and
// indexes; renamed through the origins, the refusal names the field and index as the client
// sent them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "engine/api/core/errors.hpp"

namespace vorn::engine::api {

class Origins {
 public:
  // The chat path `chat` (a field such as "stop", or a message, tool or call by index such as
  // "messages[2].tool_calls[0]") came from `client`.
  void add(std::string chat, std::string client);
  // `path` with its longest recorded prefix that ends at a '.', a '[' or its end replaced by
  // the client's path; unchanged when none is recorded.
  std::string client_path(std::string_view path) const;
  // The error with its param renamed, and every path in its message that is not quoted.
  Error rename(const Error& error) const;

 private:
  std::map<std::string, std::string, std::less<>> paths_;
};

}  // namespace vorn::engine::api

#include "engine/api/requests/origins.hpp"

#include <utility>

namespace vorn::engine::api {
namespace {

bool word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool word_part(char c) { return word_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']'; }

}  // namespace

void Origins::add(std::string chat, std::string client) { paths_[std::move(chat)] = std::move(client); }

std::string Origins::client_path(std::string_view path) const {
  for (std::size_t cut = path.size();; --cut) {
    if (cut == path.size() || path[cut] == '.' || path[cut] == '[') {
      if (const auto found = paths_.find(path.substr(0, cut)); found != paths_.end()) {
        return found->second + std::string(path.substr(cut));
      }
    }
    if (cut == 0) return std::string(path);
  }
}

Error Origins::rename(const Error& error) const {
  const std::string& text = error.message;
  std::string renamed;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool quoted = i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'' || text[i - 1] == '`');
    if (!word_start(text[i]) || (i > 0 && word_part(text[i - 1])) || quoted) {
      renamed += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && word_part(text[end])) ++end;
    // A sentence's full stop is no part of the path.
    while (end > i && text[end - 1] == '.') --end;
    renamed += client_path(std::string_view(text).substr(i, end - i));
    i = end;
  }
  return Error(renamed, error.param.empty() ? std::string() : client_path(error.param), error.code, error.status,
               error.type);
}

}  // namespace vorn::engine::api

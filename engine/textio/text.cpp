#include "engine/textio/text.hpp"

#include <cstring>
#include <stdexcept>

#include "engine/text/vorn_text.h"

namespace vorn::engine {
namespace {

// Frees a library string however the reader leaves.
struct Answer {
  char* text;
  ~Answer() { vorn_text_free_string(text); }
};

Json result(char* answer) {
  const Answer owned{answer};
  if (!owned.text) throw std::runtime_error("native tokenizer returned no result");
  Json value = parse_json(std::string_view(owned.text, std::strlen(owned.text)));
  if (value.is_object() && value.contains("error"))
    throw std::invalid_argument(value.at("error").get<std::string>());
  return value.at("result");
}

std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::strict);
}

std::string json_ids(const std::vector<std::int64_t>& ids) {
  return Json(ids).dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace

void Text::Close::operator()(vorn_text_handle* handle) const {
  vorn_text_close(handle);
}

Text::Text(const std::filesystem::path& model) {
  const std::string path = model.native();
  char* error = nullptr;
  handle_.reset(vorn_text_open(path.c_str(), &error));
  const Answer owned{error};
  if (handle_) return;
  throw std::runtime_error(owned.text ? owned.text : "native tokenizer could not open model");
}

Json Text::prepare(const Json& request) const {
  return result(vorn_text_prepare(handle_.get(), dump_json(request).c_str()));
}

std::vector<std::int64_t> Text::encode(std::string_view text, bool add_special_tokens) const {
  const std::string sent = json_string(text);
  return result(vorn_text_encode_special(handle_.get(), sent.c_str(), add_special_tokens ? 1 : 0))
      .get<std::vector<std::int64_t>>();
}

std::string Text::decode(const std::vector<std::int64_t>& ids, bool skip_special_tokens) const {
  return result(vorn_text_decode_special(handle_.get(), json_ids(ids).c_str(),
                                         skip_special_tokens ? 1 : 0))
      .get<std::string>();
}

std::optional<std::int64_t> Text::token_id(std::string_view token) const {
  const std::string sent = json_string(token);
  const Json id = result(vorn_text_token_id(handle_.get(), sent.c_str()));
  if (id.is_null()) return std::nullopt;
  return id.get<std::int64_t>();
}

Json Text::token_strings(const std::vector<std::int64_t>& ids) const {
  return result(vorn_text_tokens(handle_.get(), json_ids(ids).c_str()));
}

std::vector<std::string> Text::vocabulary() const {
  return result(vorn_text_vocabulary(handle_.get())).get<std::vector<std::string>>();
}

std::vector<std::string> Text::special_tokens() const {
  return result(vorn_text_special_tokens(handle_.get())).get<std::vector<std::string>>();
}

Json Text::metadata() const {
  return result(vorn_text_metadata(handle_.get()));
}

}  // namespace vorn::engine

// The engine's handle on the text library of one model: every operation is one call of the
// library's C interface, with the request as JSON text and the answer read, freed and turned
// into a value or an exception. Operations only read the handle, so one Text serves several
// threads at once without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json.hpp"

struct vorn_text_handle;

namespace vorn::engine {

class Text {
 public:
  // Throws std::runtime_error with the library's message, or "native tokenizer could not
  // open model" when it gave none.
  explicit Text(const std::filesystem::path& model);

  // The prepared prompt: {"text", "ids", "positions", "grids", "slots"}.
  Json prepare(const Json& request) const;
  std::vector<std::int64_t> encode(std::string_view text, bool add_special_tokens) const;
  std::string decode(const std::vector<std::int64_t>& ids, bool skip_special_tokens) const;
  // Nothing when the text is no single token of the vocabulary.
  std::optional<std::int64_t> token_id(std::string_view token) const;
  // One string per id, null where an id has no token.
  Json token_strings(const std::vector<std::int64_t>& ids) const;
  std::vector<std::string> vocabulary() const;
  std::vector<std::string> special_tokens() const;
  // {"family", "stop_ids", "vocab_size"}.
  Json metadata() const;

  // Every failure of a library call: std::invalid_argument with the library's message for an
  // {"error": ...} answer, std::runtime_error for no answer, the JSON library's exceptions
  // for an answer of the wrong form.

 private:
  struct Close {
    void operator()(vorn_text_handle* handle) const;
  };
  std::unique_ptr<vorn_text_handle, Close> handle_;
};

}  // namespace vorn::engine

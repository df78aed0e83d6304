#pragma once
// The text files of a model folder (tokenizer_config.json, config.json,
// chat_template.jinja, tokenizer.json, generation_config.json) or a lone tokenizer.json:
// the family, the stop ids, the tokenizer configuration, the chosen chat template source
// and the tokenizer, with the lookups the text interface answers. Compiling the chat
// template is the template environment's work; this only finds its source.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/text/tokenizer/tokenizer.hpp"

namespace vorn::text::model {

// Where the chat template comes from, first match wins: the folder's chat_template.jinja,
// the built-in DeepSeek template (families beginning with "deepseek"), or the
// "chat_template" string of tokenizer_config.json.
struct ChatTemplateSource {
  enum class Kind { File, BuiltinDeepseek, TokenizerConfig };
  Kind kind = Kind::File;
  std::string text;  // empty for the built-in template
};

class ModelFiles {
 public:
  // Reads a model folder, or a lone tokenizer.json when `path` is a regular file. Throws
  // std::runtime_error with the first failure's message, in the order the files are read:
  // the system's error text for a missing or unreadable file, the JSON reader's text,
  // "model_type is required", "model has no chat template", "tokenizer has no EOS", and
  // the reader's text for a bad eos_token_id.
  static ModelFiles open(const std::filesystem::path& path);

  const tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }
  // The model_type of config.json ("qwen3_5_text" reads "qwen3_5"); "tokenizer" for a lone file.
  const std::string& family() const { return family_; }
  const std::vector<std::uint32_t>& stop_ids() const { return stop_ids_; }
  // tokenizer_config.json as read; an empty object for a lone tokenizer.json.
  const nlohmann::json& tokenizer_config() const { return tokenizer_config_; }
  // None for a lone tokenizer.json.
  const std::optional<ChatTemplateSource>& chat_template() const { return chat_template_; }

  // {"family": ..., "stop_ids": [...], "vocab_size": n}, members in this order.
  nlohmann::ordered_json metadata() const;
  // The content of every special added token.
  std::vector<std::string> special_tokens() const;
  // The token string of every id below the vocabulary size, "" where an id has none.
  std::vector<std::string> vocabulary() const;
  // The token string of each id (added tokens first), none where an id has no token.
  std::vector<std::optional<std::string>> token_strings(std::span<const std::uint32_t> ids) const;
  std::optional<std::uint32_t> token_id(std::string_view token) const;
  std::vector<std::uint32_t> encode_special(std::string_view text, bool add_special_tokens) const;
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

 private:
  ModelFiles(tokenizer::Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  tokenizer::Tokenizer tokenizer_;
  std::string family_;
  std::vector<std::uint32_t> stop_ids_;
  nlohmann::json tokenizer_config_ = nlohmann::json::object();
  std::optional<ChatTemplateSource> chat_template_;
};

// Reads the eos_token_id member of a generation_config.json value: one unsigned 32-bit
// integer or a list of them. Throws std::runtime_error in the JSON reader's words.
std::vector<std::uint32_t> read_eos_token_ids(const nlohmann::json& generation_config);

}  // namespace vorn::text::model

#include "engine/text/tokenizer/model_files.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "engine/text/tokenizer/text_file.hpp"

namespace vorn::text::model {
namespace {

namespace fs = std::filesystem;

// Configuration files nest only so deep, as untrusted JSON must.
constexpr int kMaxJsonDepth = 512;

nlohmann::json read_json(const fs::path& path) {
  const std::string text = tokenizer::read_text_file(path);
  const auto limit_depth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxJsonDepth) throw std::runtime_error("recursion limit exceeded");
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit_depth);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string describe_value(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

std::uint32_t read_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull)
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer())
    throw std::runtime_error("invalid value: " + describe_value(v) + ", expected u32");
  throw std::runtime_error("invalid type: " + describe_value(v) + ", expected u32");
}

std::string family_of(std::string model_type) {
  if (model_type == "qwen3_5_text") return "qwen3_5";
  return model_type;
}

const char* const kDeepseekEos =
    "<\xEF\xBD\x9C"
    "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";

}  // namespace

std::vector<std::uint32_t> read_eos_token_ids(const nlohmann::json& generation_config) {
  if (!generation_config.is_object())
    throw std::runtime_error("invalid type: " + describe_value(generation_config) +
                             ", expected a map");
  const auto it = generation_config.find("eos_token_id");
  if (it == generation_config.end()) throw std::runtime_error("missing field `eos_token_id`");
  std::vector<std::uint32_t> ids;
  if (it->is_array()) {
    for (const auto& v : *it) ids.push_back(read_u32(v));
    return ids;
  }
  ids.push_back(read_u32(*it));
  return ids;
}

ModelFiles ModelFiles::open(const fs::path& path) {
  if (regular_file(path)) {
    std::string text = tokenizer::read_text_file(path);
    try {
      ModelFiles files(tokenizer::Tokenizer::from_json(text));
      files.family_ = "tokenizer";
      return files;
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(e.what());
    }
  }
  nlohmann::json tokenizer_config = read_json(path / "tokenizer_config.json");
  const nlohmann::json config = read_json(path / "config.json");
  const auto model_type = config.is_object() ? config.find("model_type") : config.end();
  if (!config.is_object() || model_type == config.end() || !model_type->is_string())
    throw std::runtime_error("model_type is required");
  const std::string family = family_of(model_type->get<std::string>());

  ChatTemplateSource chat;
  if (const fs::path file = path / "chat_template.jinja"; regular_file(file)) {
    chat = {ChatTemplateSource::Kind::File, tokenizer::read_text_file(file)};
  } else if (family.starts_with("deepseek")) {
    chat = {ChatTemplateSource::Kind::BuiltinDeepseek, {}};
  } else if (tokenizer_config.is_object() && tokenizer_config.contains("chat_template") &&
             tokenizer_config["chat_template"].is_string()) {
    chat = {ChatTemplateSource::Kind::TokenizerConfig,
            tokenizer_config["chat_template"].get<std::string>()};
  } else {
    throw std::runtime_error("model has no chat template");
  }

  const std::string tokenizer_text = tokenizer::read_text_file(path / "tokenizer.json");
  auto files = [&] {
    try {
      return ModelFiles(tokenizer::Tokenizer::from_json(tokenizer_text));
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(e.what());
    }
  }();
  if (family.starts_with("deepseek")) {
    const auto eos = files.tokenizer_.token_to_id(kDeepseekEos);
    if (!eos) throw std::runtime_error("tokenizer has no EOS");
    files.stop_ids_ = {*eos};
  } else {
    files.stop_ids_ = read_eos_token_ids(read_json(path / "generation_config.json"));
  }
  files.family_ = family;
  files.tokenizer_config_ = std::move(tokenizer_config);
  files.chat_template_ = std::move(chat);
  return files;
}

nlohmann::ordered_json ModelFiles::metadata() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["family"] = family_;
  out["stop_ids"] = stop_ids_;
  out["vocab_size"] = tokenizer_.vocab_size();
  return out;
}

std::vector<std::string> ModelFiles::special_tokens() const {
  std::vector<std::string> out;
  for (const auto& t : tokenizer_.added_tokens())
    if (t.special) out.push_back(t.content);
  return out;
}

std::vector<std::string> ModelFiles::vocabulary() const {
  const std::size_t n = tokenizer_.vocab_size();
  std::vector<std::string> out(n);
  for (std::size_t id = 0; id < n; ++id)
    if (auto token = tokenizer_.id_to_token(static_cast<std::uint32_t>(id)))
      out[id] = std::move(*token);
  return out;
}

std::vector<std::optional<std::string>> ModelFiles::token_strings(
    std::span<const std::uint32_t> ids) const {
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  for (const std::uint32_t id : ids) out.push_back(tokenizer_.id_to_token(id));
  return out;
}

std::optional<std::uint32_t> ModelFiles::token_id(std::string_view token) const {
  return tokenizer_.token_to_id(token);
}

std::vector<std::uint32_t> ModelFiles::encode_special(std::string_view text,
                                                      bool add_special_tokens) const {
  return tokenizer_.encode(text, add_special_tokens);
}

std::string ModelFiles::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  return tokenizer_.decode(ids, skip_special_tokens);
}

}  // namespace vorn::text::model

// The text side of one model: its files (tokenizer, family, stop ids, configuration) and its
// chat template compiled in the chat environment. Immutable once opened, so one Text serves
// any number of threads at once.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/model/control_texts.hpp"
#include "engine/text/template/environment.hpp"
#include "engine/text/tokenizer/model_files.hpp"

namespace vorn::text::model {

class Text {
 public:
  // Throws std::runtime_error (the model files' messages) or templates::Error when the chat
  // template does not compile.
  static Text open(const std::filesystem::path& path);

  const ModelFiles& files() const { return files_; }

  // The prompt for a chat request: {"text", "ids", "positions", "grids", "slots"}. Throws
  // std::invalid_argument with the client's message.
  json::Value prepare_mode(const json::Value& request) const;

 private:
  Text(ModelFiles files, std::unique_ptr<templates::Environment> env, std::string_view source)
      : files_(std::move(files)),
        env_(std::move(env)),
        controls_(std::make_unique<ControlTexts>(files_.tokenizer().added_tokens(), source)) {}

  ModelFiles files_;
  std::unique_ptr<templates::Environment> env_;
  std::unique_ptr<ControlTexts> controls_;
};

}  // namespace vorn::text::model

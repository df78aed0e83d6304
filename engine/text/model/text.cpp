#include "engine/text/model/text.hpp"

#include "engine/text/model/deepseek_template.hpp"
#include "engine/text/template/chat.hpp"

namespace vorn::text::model {

Text Text::open(const std::filesystem::path& path) {
  ModelFiles files = ModelFiles::open(path);
  std::unique_ptr<templates::Environment> env;
  const auto& source = files.chat_template();
  std::string text;
  if (source) {
    text = source->kind == ChatTemplateSource::Kind::BuiltinDeepseek
               ? std::string(deepseek_template())
               : source->text;
    env = templates::environment(text);
  } else {
    env = std::make_unique<templates::Environment>();
  }
  return Text(std::move(files), std::move(env), text);
}

}  // namespace vorn::text::model

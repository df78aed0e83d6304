#include "text/model/text.hpp"

#include "text/model/deepseek_template.hpp"
#include "text/template/chat.hpp"

namespace vorn_text::model {

Text Text::open(const std::filesystem::path& path) {
  ModelFiles files = ModelFiles::open(path);
  std::unique_ptr<templates::Environment> env;
  const auto& source = files.chat_template();
  if (!source) {
    env = std::make_unique<templates::Environment>();
  } else if (source->kind == ChatTemplateSource::Kind::builtin_deepseek) {
    env = templates::environment(deepseek_template());
  } else {
    env = templates::environment(source->text);
  }
  return Text(std::move(files), std::move(env));
}

}  // namespace vorn_text::model

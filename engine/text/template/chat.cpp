#include "engine/text/template/chat.hpp"

#include "engine/text/template/error.hpp"
#include "engine/text/template/methods.hpp"

namespace vorn::text::templates {

std::unique_ptr<Environment> environment(std::string_view source) {
  auto env = std::make_unique<Environment>();
  Syntax syntax;
  syntax.trim_blocks = true;
  syntax.lstrip_blocks = true;
  syntax.keep_trailing_newline = false;
  env->set_syntax(syntax);
  env->set_fuel(kChatFuel);
  env->set_method_handler(python_method);
  // A template refuses a conversation through raise_exception("message").
  env->add_function("raise_exception", [](State&, const Arguments& arguments) -> Value {
    if (arguments.positional.empty() && arguments.keywords.empty()) {
      throw Error(ErrorKind::MissingArgument, "raise_exception takes the message");
    }
    if (arguments.positional.size() + arguments.keywords.size() > 1) {
      throw Error(ErrorKind::TooManyArguments, "raise_exception takes only the message");
    }
    const Value& message =
        arguments.positional.empty() ? arguments.keywords[0].second : arguments.positional[0];
    throw Error(ErrorKind::InvalidOperation, message.render());
  });
  env->add_template(std::string(kChatTemplateName), source);
  return env;
}

}  // namespace vorn::text::templates

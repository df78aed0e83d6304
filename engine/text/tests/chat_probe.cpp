// Renders chat templates for the Python oracle tests.
//   text_chat_probe FILE: input is one JSON context per line; output per context is one JSON
//     string line, the rendered text or "error: " and the client's message.
//   text_chat_probe --many: input lines are {"template": ..., "context": ...}; each template is
//     compiled and rendered alone ("compile error: ..." when it does not compile).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/model/template_error.hpp"
#include "engine/text/template/chat.hpp"
#include "engine/text/template/error.hpp"

namespace {

void write_line(const std::string& text) {
  std::string out;
  vorn::text::json::write_string(out, text);
  std::cout << out << '\n';
}

int many() {
  using namespace vorn::text;
  std::string line;
  while (std::getline(std::cin, line)) {
    const json::Value request = json::parse(line);
    const json::Object& fields = request.as_object();
    std::unique_ptr<templates::Environment> env;
    try {
      env = templates::environment(fields.find("template")->as_string());
    } catch (const templates::Error& e) {
      write_line(std::string("compile error: ") + e.what());
      continue;
    }
    try {
      write_line(
          env->render(templates::kChatTemplateName, json::from_json(*fields.find("context"))));
    } catch (const templates::Error& e) {
      write_line("error: " + model::template_error(e));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::text;
  if (argc == 2 && std::string(argv[1]) == "--many") return many();
  if (argc != 2) return 2;
  std::ifstream file(argv[1], std::ios::binary);
  std::stringstream source;
  source << file.rdbuf();
  std::unique_ptr<templates::Environment> env;
  try {
    env = templates::environment(source.str());
  } catch (const templates::Error& e) {
    std::cout << "compile error: " << e.what() << '\n';
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string text;
    try {
      text = env->render(templates::kChatTemplateName, json::from_json(json::parse(line)));
    } catch (const templates::Error& e) {
      text = "error: " + model::template_error(e);
    } catch (const std::exception& e) {
      text = std::string("error: ") + e.what();
    }
    std::string out;
    json::write_string(out, text);
    std::cout << out << '\n';
  }
  return 0;
}

// Renders a chat template for the Python oracle test. Arguments: the template file. Input:
// one JSON context per line. Output: per context one JSON string line, the rendered text or
// "error: " and the client's message.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "text/json/json.hpp"
#include "text/json/template_values.hpp"
#include "text/model/template_error.hpp"
#include "text/template/chat.hpp"
#include "text/template/error.hpp"

int main(int argc, char** argv) {
  using namespace vorn_text;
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
      text = env->render(templates::chat_template_name, json::from_json(json::parse(line)));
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

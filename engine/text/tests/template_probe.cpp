// Reads one JSON document per line and answers, per document, four lines of JSON strings:
// the value as a template prints it, and its tojson text plain, with sort_keys and with
// ensure_ascii (or "error: ..." when one fails). Used by the Python oracle test.
#include <iostream>
#include <string>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/template/error.hpp"
#include "engine/text/template/tojson.hpp"

namespace {

template <typename F>
void answer(F&& produce) {
  std::string text;
  try {
    text = produce();
  } catch (const std::exception& e) {
    text = std::string("error: ") + e.what();
  }
  std::string line;
  vorn::text::json::write_string(line, text);
  std::cout << line << '\n';
}

}  // namespace

int main() {
  using namespace vorn::text;
  std::string line;
  while (std::getline(std::cin, line)) {
    templates::Value value;
    try {
      value = json::from_json(json::parse(line));
    } catch (const std::exception& e) {
      for (int i = 0; i < 4; ++i)
        answer([&]() -> std::string { throw std::runtime_error(e.what()); });
      continue;
    }
    answer([&] { return value.render(); });
    answer([&] { return templates::tojson_text(value, false, false); });
    answer([&] { return templates::tojson_text(value, false, true); });
    answer([&] { return templates::tojson_text(value, true, false); });
  }
  return 0;
}

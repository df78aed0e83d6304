// Reads one JSON string per line and writes one JSON line per input: {"ok": true, "value":
// the compact JSON text of the value} or {"ok": false}. Mode "integer" reads integer
// literals, "python" Python literals.
#include <iostream>
#include <string>

#include "engine/grammar/toolcalls/values.hpp"

int main(int argc, char** argv) {
  using vorn::engine::Json;
  if (argc != 2) {
    std::cerr << "usage: values_probe integer|python\n";
    return 2;
  }
  const std::string mode = argv[1];
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto input = vorn::engine::parse_json(line).get<std::string>();
    Json out = Json::object();
    try {
      const Json v = mode == "integer" ? vorn::engine::api::values::integer_literal(input)
                                       : vorn::engine::api::values::python_literal(input);
      out["ok"] = true;
      out["value"] = vorn::engine::dump_json(v);
    } catch (const std::exception&) {
      out["ok"] = false;
    }
    std::cout << vorn::engine::dump_json(out) << '\n';
  }
  return std::cout.good() ? 0 : 1;
}

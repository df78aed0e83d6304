// Builds text-completion plans on a real tokenizer: reads one completion body a line and
// writes {"ids": [promptIds of each prompt], "echoes": [...]} or {"error": message}.
//   api_completion_probe TOKENIZER_JSON
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "engine/api/requests/plans.hpp"
#include "engine/textio/text.hpp"

int main(int argc, char** argv) {
  using namespace vorn::engine;
  if (argc != 2) {
    std::fputs("usage: api_completion_probe TOKENIZER_JSON\n", stderr);
    return 2;
  }
  const Text text{std::filesystem::path(argv[1])};
  api::RequestSettings settings;
  settings.capacity = 1 << 30;
  const Json ready = parse_json(R"({"promptIds":1000000,"topK":64})");
  int next = 0;
  const api::Identifiers ids = [&](std::string_view) { return std::to_string(next++); };
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    Json answer = Json::object();
    try {
      const api::Plan plan = api::completion_plan(parse_json(line), settings, ready,
                                                  [&]() -> const Text& { return text; }, ids);
      answer["ids"] = Json::array();
      for (const auto& request : plan.requests) answer["ids"].push_back(request["promptIds"]);
      answer["echoes"] = plan.echoes;
    } catch (const std::exception& error) {
      answer["error"] = error.what();
    }
    out += dump_json(answer) + "\n";
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

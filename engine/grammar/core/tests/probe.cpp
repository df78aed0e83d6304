// Reads JSON lines {"ebnf": text} or {"regex": text} with "strings": [...] and writes, per
// line, {"accepted": [bool, ...]} or {"error": message}: the matcher's verdict for each
// whole string, for the oracle scripts to compare.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"

using namespace vorn::grammar;

int main() {
  TokenizerInfo info({"a"}, VocabType::RAW);
  GrammarCompiler compiler(info, 1, false);
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json out;
    try {
      auto in = nlohmann::json::parse(line);
      Grammar g = in.contains("ebnf") ? Grammar::FromEBNF(in["ebnf"].get<std::string>())
                                      : Grammar::FromRegex(in["regex"].get<std::string>());
      auto compiled = compiler.CompileGrammar(g);
      GrammarMatcher m(compiled);
      out["accepted"] = nlohmann::json::array();
      for (const auto& s : in["strings"]) {
        m.Reset();
        bool ok = m.AcceptString(s.get<std::string>()) && m.CanEnd();
        out["accepted"].push_back(ok);
      }
    } catch (const std::exception& e) {
      out["error"] = e.what();
    }
    std::cout << out.dump() << '\n';
    if (!std::cout) return 1;
  }
  return 0;
}

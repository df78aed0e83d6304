// Reads one integer literal per line and writes "kept" when a "const" holding it passes the
// schema integer check, else "lost".
#include <iostream>
#include <string>

#include "engine/grammar/numbers.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    bool kept = true;
    try {
      vorn::engine::check_grammar_numbers(vorn::engine::parse_json("{\"const\":" + line + "}"));
    } catch (const vorn::engine::GrammarError&) {
      kept = false;
    }
    std::cout << (kept ? "kept" : "lost") << '\n';
  }
  return std::cout.good() ? 0 : 1;
}

// Fills along long inputs of grammars whose parser sets grow with the text (ambiguous or
// recursive EBNF rules, long JSON arrays): accepts the input two bytes at a time (about a
// token), fills the mask every `stride` bytes and prints, per grammar, the longest fill and
// accept, the most parser steps of a fill, the widest parser set and where the input
// stopped (a cap's error, or the time limit of a grammar). Needs VORN_NPM_DIR (the Qwen3
// vocabulary of the npm fixtures).
// Usage: growth_bench [bytes [stride [name]]]; GROWTH_BENCH_NO_CAP=1 lifts the parser step
// cap (what the fills cost without it).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/tests/real_vocab.hpp"

using namespace vorn::grammar;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  const char* name;
  const char* ebnf;    // empty: the schema below
  const char* schema;
  std::string (*text)(std::size_t bytes);
};

std::string repeat(const std::string& unit, std::size_t bytes) {
  std::string s;
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

const Case kCases[] = {
    {"root_root", "root ::= root root | \"-\"", nullptr, [](std::size_t n) { return repeat("-", n); }},
    {"plus", "root ::= root \"+\" root | \"x\"", nullptr, [](std::size_t n) { return repeat("x+", n); }},
    {"nested", "root ::= root root | \"(\" root \")\" | \"\"", nullptr, [](std::size_t n) { return repeat("()", n); }},
    // The same shapes through a second rule, which the compiler does not refuse.
    {"root_tail", "root ::= root tail | \"-\"\ntail ::= root", nullptr, [](std::size_t n) { return repeat("-", n); }},
    {"plus_rule", "root ::= root plus root | \"x\"\nplus ::= \"+\"", nullptr,
     [](std::size_t n) { return repeat("x+", n); }},
    {"nested_pair", "root ::= pair | \"(\" root \")\" | \"\"\npair ::= root root", nullptr,
     [](std::size_t n) { return repeat("()", n); }},
    {"right_rec", "root ::= \"a\" root | \"\"", nullptr, [](std::size_t n) { return repeat("a", n); }},
    {"left_rec", "root ::= root \"a\" | \"\"", nullptr, [](std::size_t n) { return repeat("a", n); }},
    {"right_list", "root ::= \"[\" items \"]\"\nitems ::= \"1\" (\",\" items)?", nullptr,
     [](std::size_t n) { return "[" + repeat("1,", n); }},
    {"right_alts", "root ::= \"[\" items \"]\"\nitems ::= \"1\" | \"1\" \",\" items", nullptr,
     [](std::size_t n) { return "[" + repeat("1,", n); }},
    {"schema_array", "", R"({"type":"array","items":{"type":"integer"}})",
     [](std::size_t n) { return "[" + repeat("12, ", n); }},
    {"schema_objects", "", R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"string"}}}})",
     [](std::size_t n) { return "[" + repeat(R"({"a": "xy"}, )", n); }},
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  std::size_t stride = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  std::string only = argc > 3 ? argv[3] : "";
  auto info = vorn::grammar::testing::qwen3_info();
  if (!info) {
    std::fprintf(stderr, "growth_bench: set VORN_NPM_DIR to the npm fixtures\n");
    return 1;
  }
  CompileLimits limits;
  if (std::getenv("GROWTH_BENCH_NO_CAP") != nullptr) limits.max_fill_steps = 0;
  GrammarCompiler compiler(*info, 8, false, -1, limits);
  std::printf("%-15s %6s %5s %11s %10s %10s %9s  %s\n", "grammar", "bytes", "fills", "max_fill_ms", "accept_ms",
              "fill_steps", "max_items", "stopped");
  for (const auto& c : kCases) {
    if (!only.empty() && only != c.name) continue;
    std::string stop = "end of input";
    std::size_t fed = 0, fills = 0, widest = 0;
    std::uint64_t steps = 0;
    double worst = 0, worst_accept = 0;
    try {
      auto compiled = *c.ebnf != 0 ? compiler.CompileGrammar(Grammar::FromEBNF(c.ebnf))
                                   : compiler.CompileJSONSchema(c.schema, false);
      GrammarMatcher m(compiled);
      std::vector<std::uint32_t> words(static_cast<std::size_t>((info->GetVocabSize() + 31) / 32));
      auto text = c.text(bytes);
      auto begin = Clock::now();
      while (fed < text.size()) {
        auto n = std::min<std::size_t>(2, text.size() - fed);
        auto a0 = Clock::now();
        if (!m.AcceptString(text.substr(fed, n))) {
          stop = "refused at byte " + std::to_string(fed);
          break;
        }
        worst_accept = std::max(worst_accept, std::chrono::duration<double, std::milli>(Clock::now() - a0).count());
        fed += n;
        if (fed % stride >= 2 && fed < text.size()) continue;
        auto t0 = Clock::now();
        m.FillNextTokenBitmask(words.data(), words.size());
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++fills;
        steps = std::max(steps, m.StepsOfLastFill());
        widest = std::max(widest, m.ParserSetSize());
        if (Clock::now() - begin > std::chrono::seconds(20)) {
          stop = "time limit (20 s)";
          break;
        }
      }
    } catch (const std::exception& e) {
      stop = e.what();
    }
    std::printf("%-15s %6zu %5zu %11.2f %10.2f %10llu %9zu  %s\n", c.name, fed, fills, worst, worst_accept,
                static_cast<unsigned long long>(steps), widest, stop.c_str());
    std::fflush(stdout);
  }
  return 0;
}

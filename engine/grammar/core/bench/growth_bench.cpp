// Fills along long inputs of grammars whose parser sets grow with the text (ambiguous or
// recursive EBNF rules, long JSON arrays): accepts the input two bytes at a time (about a
// token), fills the mask every `stride` bytes and prints, per grammar, the longest fill and
// accept, the most parser steps of a fill, the widest parser set and where the input
// stopped (a cap's error, or the time limit of a grammar). Needs VORN_NPM_DIR (the Qwen3
// vocabulary of the npm fixtures).
// Then, for grammars the compiler accepts (a 12,000-tool list, a 10^5-value enum, long
// JSON), prints the compile time, the time of the compile-time probe of fills and the most
// steps of one fill along a long valid text: how far below the step cap they stay.
// Usage: growth_bench [bytes [stride [name]]] (name "accepted": only those);
// GROWTH_BENCH_NO_CAP=1 lifts the parser step cap and the probe (what the fills cost
// without them); GROWTH_BENCH_NO_PROBE=1 only the probe (what a request meets at the cap).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/fill_probe.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/tests/real_vocab.hpp"
#include "engine/grammar/core/tests/tool_list_tag.hpp"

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

void accepted(const TokenizerInfo& info, std::size_t bytes) {
  std::string values;
  for (int i = 0; i < 100000; ++i) values += (i == 0 ? "\"v" : ",\"v") + std::to_string(i * 7919 % 1000003) + "\"";
  struct Accepted {
    std::string name, kind, source, text;
  };
  std::vector<Accepted> list{
      {"tools_12000", "tag", vorn::grammar::testing::tool_list_tag(12000),
       "Let me call it. <tool_call>\n<function=t11999>\n{\"n\": 42}\n</function>\n</tool_call>"},
      {"enum_1e5", "schema", R"({"type":"object","properties":{"e":{"enum":[)" + values + R"(]}},"required":["e"]})",
       R"({"e": "v)" + std::to_string(99999 * 7919 % 1000003) + R"("})"},
      {"json_array", "schema", R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}}}})",
       "[" + repeat(R"({"a": "some text", "b": 12}, )", bytes) + "{}]"},
      {"json_object", "schema", "{}", R"({"k": [)" + repeat(R"({"x": [1, 2.5, "s", null, true]}, )", bytes) + "{}]}"},
  };
  CompileLimits off;
  off.max_probe_steps = 0;
  std::printf("\n%-12s %10s %9s %11s %10s %10s\n", "accepted", "compile_ms", "probe_ms", "max_fill_ms", "fill_steps",
              "accept_steps");
  for (const auto& a : list) {
    GrammarCompiler compiler(info, 8, false, -1, off);
    auto t0 = Clock::now();
    auto compiled = a.kind == "tag" ? compiler.CompileStructuralTag(a.source) : compiler.CompileJSONSchema(a.source, true);
    double compile_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    t0 = Clock::now();
    std::string verdict = "kept";
    try {
      probe_fills(compiled, CompileLimits{}.max_probe_steps, CompileLimits{}.mask_cache_sure_work);
    } catch (const std::exception& e) {
      verdict = e.what();
    }
    double probe_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    GrammarMatcher m(compiled);
    std::vector<std::uint32_t> words(static_cast<std::size_t>((info.GetVocabSize() + 31) / 32));
    std::uint64_t fill_steps = 0, accept_steps = 0;
    double worst = 0;
    for (std::size_t fed = 0; fed < a.text.size(); fed += 2) {
      auto before = m.StepsTaken();
      if (!m.AcceptString(a.text.substr(fed, 2))) {
        verdict += "; text refused at byte " + std::to_string(fed);
        break;
      }
      accept_steps = std::max(accept_steps, m.StepsTaken() - before);
      auto t1 = Clock::now();
      m.FillNextTokenBitmask(words.data(), words.size());
      worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
      fill_steps = std::max(fill_steps, m.StepsOfLastFill());
    }
    std::printf("%-12s %10.1f %9.2f %11.2f %10llu %10llu  %s\n", a.name.c_str(), compile_ms, probe_ms, worst,
                static_cast<unsigned long long>(fill_steps), static_cast<unsigned long long>(accept_steps),
                verdict.c_str());
    std::fflush(stdout);
  }
}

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
  if (std::getenv("GROWTH_BENCH_NO_CAP") != nullptr) {
    limits.max_fill_steps = 0;
    limits.max_probe_steps = 0;
  }
  if (std::getenv("GROWTH_BENCH_NO_PROBE") != nullptr) limits.max_probe_steps = 0;
  GrammarCompiler compiler(*info, 8, false, -1, limits);
  // The first exception of a process sets up the unwinder (a millisecond or so): not the
  // cap's cost, which the capped_ms column shows.
  try {
    fail("warm-up");
  } catch (const FatalError&) {
  }
  std::printf("%-15s %6s %5s %11s %10s %10s %9s %9s  %s\n", "grammar", "bytes", "fills", "max_fill_ms", "accept_ms",
              "fill_steps", "max_items", "capped_ms", "stopped");
  for (const auto& c : kCases) {
    if (!only.empty() && only != c.name) continue;
    std::string stop = "end of input";
    std::size_t fed = 0, fills = 0, widest = 0;
    std::uint64_t steps = 0;
    double worst = 0, worst_accept = 0, capped = 0;
    auto call = Clock::now();  // the start of the call under way, to time one the cap stops
    std::unique_ptr<GrammarMatcher> held;
    try {
      auto compiled = *c.ebnf != 0 ? compiler.CompileGrammar(Grammar::FromEBNF(c.ebnf))
                                   : compiler.CompileJSONSchema(c.schema, false);
      held = std::make_unique<GrammarMatcher>(compiled);
      auto& m = *held;
      std::vector<std::uint32_t> words(static_cast<std::size_t>((info->GetVocabSize() + 31) / 32));
      auto text = c.text(bytes);
      auto begin = Clock::now();
      while (fed < text.size()) {
        auto n = std::min<std::size_t>(2, text.size() - fed);
        auto a0 = call = Clock::now();
        if (!m.AcceptString(text.substr(fed, n))) {
          stop = "refused at byte " + std::to_string(fed);
          break;
        }
        worst_accept = std::max(worst_accept, std::chrono::duration<double, std::milli>(Clock::now() - a0).count());
        fed += n;
        if (fed % stride >= 2 && fed < text.size()) continue;
        auto t0 = call = Clock::now();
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
      if (held) capped = std::chrono::duration<double, std::milli>(Clock::now() - call).count();
    }
    std::printf("%-15s %6zu %5zu %11.2f %10.2f %10llu %9zu %9.2f  %s\n", c.name, fed, fills, worst, worst_accept,
                static_cast<unsigned long long>(steps), widest, capped, stop.c_str());
    std::fflush(stdout);
  }
  if (!only.empty() && only != "accepted") return 0;
  accepted(*info, bytes);
  return 0;
}

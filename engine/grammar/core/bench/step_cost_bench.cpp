// Calibration of the parser's step count against processor time: compiles each EBNF grammar
// file given (no fill step cap, no probe), walks random allowed tokens and, per fill, prints
// its parser steps, sets pushed, tokens parsed and the least thread processor time of three
// replays of that fill (after a first one that builds what it meets). Needs VORN_NPM_DIR.
// Usage: step_cost_bench tokens grammar.txt...
//        step_cost_bench --grow bytes 'ebnf' unit: the steps and processor time of a fill
//        after 16, 32, 64, ... bytes of `unit` repeated, with the fill step cap lifted.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/tests/real_vocab.hpp"

using namespace vorn::grammar;

namespace {

double thread_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: step_cost_bench tokens grammar.txt...\n");
    return 2;
  }
  auto info = vorn::grammar::testing::qwen3_info();
  if (!info) {
    std::fprintf(stderr, "no Qwen3 vocabulary (VORN_NPM_DIR)\n");
    return 1;
  }
  CompileLimits limits;
  limits.max_fill_steps = 0;
  limits.max_probe_steps = 0;
  GrammarCompiler compiler(*info, 4, false, -1, limits);
  if (std::string(argv[1]) == "--grow" && argc == 5) {
    const auto bytes = static_cast<std::size_t>(std::atol(argv[2]));
    const std::string unit = argv[4];
    std::optional<CompiledGrammar> compiled;
    try {
      compiled = compiler.CompileGrammar(Grammar::FromEBNF(argv[3]));
    } catch (const std::exception& e) {
      std::printf("refused: %s\n", e.what());
      return 0;
    }
    std::vector<std::uint32_t> words((static_cast<std::size_t>(info->GetVocabSize()) + 31) / 32);
    for (std::size_t n = 16; n <= bytes; n *= 2) {
      GrammarMatcher m(*compiled);
      std::string text;
      while (text.size() < n) text += unit;
      if (!m.AcceptString(text)) {
        std::printf("%zu bytes: refused\n", text.size());
        break;
      }
      m.FillNextTokenBitmask(words.data(), words.size());
      double best = 1e18;
      std::uint64_t steps = 0;
      for (int r = 0; r < 3; ++r) {
        const auto s0 = m.parser().steps();
        const auto c0 = thread_us();
        m.FillNextTokenBitmask(words.data(), words.size());
        best = std::min(best, thread_us() - c0);
        steps = m.parser().steps() - s0;
      }
      std::printf("%6zu bytes: fill %8llu steps %9.1f us, set %zu items, %zu parsed\n", text.size(),
                  static_cast<unsigned long long>(steps), best, m.ParserSetSize(),
                  m.TokensParsedByLastFill());
    }
    return 0;
  }
  const int tokens = std::atoi(argv[1]);
  for (int a = 2; a < argc; ++a) {
    std::ifstream in(argv[a]);
    std::stringstream ss;
    ss << in.rdbuf();
    std::optional<CompiledGrammar> compiled;
    try {
      compiled = compiler.CompileGrammar(Grammar::FromEBNF(ss.str()));
    } catch (const std::exception& e) {
      std::printf("%s refused: %.100s\n", argv[a], e.what());
      continue;
    }
    GrammarMatcher m(*compiled);
    std::vector<std::uint32_t> words((static_cast<std::size_t>(info->GetVocabSize()) + 31) / 32);
    std::mt19937 rng(1);
    for (int t = 0; t < tokens && !m.IsTerminated(); ++t) {
      try {
        m.FillNextTokenBitmask(words.data(), words.size());
      } catch (const std::exception& e) {
        std::printf("%s fill %d threw: %.100s\n", argv[a], t, e.what());
        break;
      }
      double best = 1e18;
      std::uint64_t steps = 0, sets = 0;
      for (int r = 0; r < 3; ++r) {
        const auto s0 = m.parser().steps(), k0 = m.parser().sets_made();
        const auto c0 = thread_us();
        m.FillNextTokenBitmask(words.data(), words.size());
        best = std::min(best, thread_us() - c0);
        steps = m.parser().steps() - s0;
        sets = m.parser().sets_made() - k0;
      }
      std::printf("%s fill %d: us %.1f steps %llu sets %llu parsed %zu items %zu\n", argv[a], t,
                  best, static_cast<unsigned long long>(steps),
                  static_cast<unsigned long long>(sets), m.TokensParsedByLastFill(),
                  m.ParserSetSize());
      std::vector<std::int32_t> allowed;
      for (std::int32_t id = 0; id < info->GetVocabSize(); ++id) {
        if ((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) allowed.push_back(id);
      }
      if (allowed.empty() || !m.AcceptToken(allowed[rng() % allowed.size()])) break;
    }
  }
  return 0;
}

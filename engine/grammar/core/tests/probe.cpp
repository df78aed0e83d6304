// Reads JSON lines and writes one JSON line per request, for the oracle scripts:
//   {"ebnf": text} or {"regex": text} or {"schema": text, "any_whitespace": bool,
//    "strict": bool, "indent": n|null, "any_order": bool}, with "strings": [...] -> {"accepted": [bool, ...]}
//   and, with "samples": n and "seed": s, also {"samples": [...]}: texts drawn through the
//   matcher by picking random allowed tokens of a small vocabulary until it ends.
//   With "split": true each string is taken in two halves with a fill and a rollback
//   between (accepts_in_halves).
// A grammar that is refused gives {"error": message}; one that only the compile-time probe
// of fills refuses is run without it, with {"probe_refused": message} beside the answers.

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/json_schema.hpp"
#include "engine/grammar/core/matcher.hpp"

using namespace vorn::grammar;

namespace {

std::vector<std::string> sampling_vocab() {
  std::vector<std::string> v{"</s>"};
  for (int c = 0x20; c < 0x7f; ++c) v.emplace_back(1, static_cast<char>(c));
  for (const char* s : {"\n", "\t", "é", "ü", "ï", "😀", "true", "false", "null", "\\n", "\\u00e9", "12", "-3", "0.5", "e+7",
                        "\": ", ", \"", "\"}", "{\"", "[]", "{}", "name", "id", "tags", "  "}) {
    v.emplace_back(s);
  }
  return v;
}

// One random text drawn through the matcher; empty optional when it runs too long.
std::optional<std::string> draw(const CompiledGrammar& compiled, std::mt19937& rng) {
  const auto& vocab = compiled.GetTokenizerInfo().GetDecodedVocab();
  GrammarMatcher m(compiled);
  std::string text;
  std::vector<std::uint32_t> words((vocab.size() + 31) / 32);
  for (int step = 0; step < 300; ++step) {
    try {
      m.FillNextTokenBitmask(words.data(), words.size());
    } catch (const FatalError&) {
      return std::nullopt;  // a dead end for this small vocabulary
    }
    std::vector<std::int32_t> allowed;
    for (std::size_t id = 0; id < vocab.size(); ++id) {
      if ((words[id >> 5] >> (id & 31)) & 1) allowed.push_back(static_cast<std::int32_t>(id));
    }
    // Ending is likely once allowed, so texts stay short; long texts grow to the step cap.
    bool can_stop = (words[0] & 1) != 0;
    if (can_stop && (rng() % 4 != 0 || step > 150)) return text;
    std::int32_t id = allowed[rng() % allowed.size()];
    if (id == 0) return text;
    if (step > 200) {
      // Prefer closing tokens late in a draw.
      for (auto a : allowed) {
        const auto& s = vocab[static_cast<std::size_t>(a)];
        if (s == "}" || s == "]" || s == "\"" || s == "\"}") {
          id = a;
          break;
        }
      }
    }
    if (!m.AcceptToken(id)) return std::nullopt;
    text += vocab[static_cast<std::size_t>(id)];
  }
  return std::nullopt;
}

// Accepts the text's first half, fills a mask, then takes the second half, rolls it back
// and takes it again: both verdicts must be the whole text's, or "mixed" is reported.
nlohmann::json accepts_in_halves(GrammarMatcher& m, const std::string& text) {
  auto half = text.size() / 2;
  if (!m.AcceptString(text.substr(0, half))) return false;
  std::vector<std::uint32_t> words((static_cast<std::size_t>(m.GetVocabSize()) + 31) / 32);
  try {
    m.FillNextTokenBitmask(words.data(), words.size());
  } catch (const FatalError&) {
    // Nothing of the small vocabulary may follow; the halves are still checked.
  }
  if (!m.AcceptString(text.substr(half))) return false;
  bool first = m.CanEnd();
  m.Rollback(1);
  bool second = m.AcceptString(text.substr(half)) && m.CanEnd();
  if (first != second) return "mixed";
  return first;
}

}  // namespace

int main() {
  TokenizerInfo info(sampling_vocab(), VocabType::RAW, -1, std::vector<std::int32_t>{0});
  GrammarCompiler compiler(info, 1, false);
  CompileLimits no_probe;
  no_probe.max_probe_steps = 0;
  GrammarCompiler unprobed(info, 1, false, -1, no_probe);
  // A line past the cap (a file of no line ends, such as /dev/zero) ends the run: its text would
  // be refused by the grammar's own cap anyway, and reading on would take memory without end.
  constexpr std::size_t kMostLineBytes = std::size_t{256} << 20;
  std::string line;
  while (std::cin) {
    line.clear();
    char c = 0;
    while (std::cin.get(c) && c != '\n' && line.size() <= kMostLineBytes) line.push_back(c);
    if (line.size() > kMostLineBytes) {
      std::cerr << "grammar_probe: an input line passes " << kMostLineBytes << " bytes\n";
      return 1;
    }
    if (line.empty() && !std::cin) break;
    nlohmann::json out;
    try {
      auto in = nlohmann::json::parse(line);
      Grammar g = in.contains("ebnf")    ? Grammar::FromEBNF(in["ebnf"].get<std::string>())
                  : in.contains("regex") ? Grammar::FromRegex(in["regex"].get<std::string>())
                                         : json_schema_to_grammar(
                                               in["schema"].get<std::string>(), in.value("any_whitespace", true),
                                               in.contains("indent") && !in["indent"].is_null()
                                                   ? std::optional<int>(in["indent"].get<int>())
                                                   : std::nullopt,
                                               std::nullopt, in.value("strict", true), std::nullopt,
                                               in.value("any_order", false));
      // Random recursive grammars may be ambiguous enough that the compile-time probe sees
      // a fill or token reach the step cap on a few hundred bytes; the oracle's short
      // strings stay far below it, so their masks are checked all the same and the
      // refusal is passed on beside them.
      std::optional<CompiledGrammar> compiled;
      try {
        compiled = compiler.CompileGrammar(g);
      } catch (const FatalError& e) {
        if (std::string(e.what()).find(" of a text the grammar generates") == std::string::npos) throw;
        out["probe_refused"] = e.what();
        compiled = unprobed.CompileGrammar(g);
      }
      GrammarMatcher m(*compiled);
      out["accepted"] = nlohmann::json::array();
      const bool split = in.value("split", false);
      for (const auto& s : in.value("strings", nlohmann::json::array())) {
        m.Reset();
        out["accepted"].push_back(split ? accepts_in_halves(m, s.get<std::string>())
                                        : nlohmann::json(m.AcceptString(s.get<std::string>()) && m.CanEnd()));
      }
      if (in.contains("samples")) {
        std::mt19937 rng(in.value("seed", 1u));
        out["samples"] = nlohmann::json::array();
        for (int i = 0; i < in["samples"].get<int>(); ++i) {
          if (auto text = draw(*compiled, rng)) out["samples"].push_back(*text);
        }
      }
    } catch (const std::exception& e) {
      out["error"] = e.what();
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    if (!std::cout) return 1;
  }
  // Buffered output fails only when it is written out: a full disk must not end in success.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

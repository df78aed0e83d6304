// Draws random texts from the grammar of a schema in one XML style. Input: one JSON object
// per line {"schema", "style", "seed", "count"}. Output: one JSON object per line {"texts":
// [...], "arguments": [...]}: for "qwen_xml" every text is also read back by the engine's
// Qwen3-Coder call parser, wrapped in a call of the function "f", and "arguments" holds the
// compact arguments text of each (null when no call came back).
//
// A text is drawn byte by byte over a vocabulary of single bytes: each step takes a random
// allowed byte (printable ASCII preferred) or ends when the grammar may end, more readily the
// longer the text; texts that do not end within kMaxBytes are dropped.
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/structural_tag.hpp"
#include "engine/grammar/toolcalls/tool_calls.hpp"
#include "engine/grammar/xml/xml_converter.hpp"
#include "engine/json/json.hpp"

namespace {

using vorn::grammar::GrammarCompiler;
using vorn::grammar::GrammarMatcher;
using vorn::grammar::TokenizerInfo;

constexpr std::size_t kMaxBytes = 600;

TokenizerInfo byte_vocab() {
  std::vector<std::string> v{"</s>"};
  for (int c = 1; c < 256; ++c) v.emplace_back(1, static_cast<char>(c));
  return TokenizerInfo(v, vorn::grammar::VocabType::RAW, -1, std::vector<std::int32_t>{0});
}

std::optional<std::string> draw(const vorn::grammar::CompiledGrammar& compiled, std::mt19937_64& rng) {
  GrammarMatcher m(compiled);
  std::vector<std::uint32_t> mask(8);
  std::string text;
  while (text.size() < kMaxBytes) {
    m.FillNextTokenBitmask(mask.data(), mask.size());
    std::vector<int> printable, other;
    bool can_end = mask[0] & 1U;
    for (int id = 1; id < 256; ++id) {
      if (!((mask[static_cast<std::size_t>(id / 32)] >> (id % 32)) & 1U)) continue;
      (id == '\n' || (id >= 0x20 && id < 0x7F) ? printable : other).push_back(id);
    }
    const double end_chance = 0.05 + static_cast<double>(text.size()) / 200.0;
    if (can_end && (printable.empty() && other.empty() ? true : std::uniform_real_distribution<>(0, 1)(rng) < end_chance)) {
      return text;
    }
    const auto& pool = !printable.empty() ? printable : other;
    const int id = pool[rng() % pool.size()];
    if (!m.AcceptToken(id)) return std::nullopt;
    text += static_cast<char>(id);
  }
  return std::nullopt;
}

std::string identifier(std::string_view prefix) { return std::string(prefix) + std::string(32, '0'); }

}  // namespace

int main() {
  using vorn::engine::Json;
  vorn::grammar::register_xml_styles();
  GrammarCompiler compiler(byte_vocab(), 1, false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto input = vorn::engine::parse_json(line);
    const auto schema = vorn::engine::dump_json(input["schema"]);
    const auto style = input["style"].get<std::string>();
    const auto grammar = vorn::grammar::JSONSchemaToGrammar(schema, true, std::nullopt, std::nullopt, true,
                                                            std::nullopt, false, vorn::grammar::kNameToFormat().at(style),
                                                            {});
    const auto compiled = compiler.CompileGrammar(grammar);
    std::mt19937_64 rng(input["seed"].get<std::uint64_t>());
    Json texts = Json::array(), arguments = Json::array();
    const Json tools = Json::array({Json{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", input["schema"]}}}}});
    for (int i = 0; i < input["count"].get<int>(); ++i) {
      auto text = draw(compiled, rng);
      if (!text) continue;
      texts.push_back(*text);
      if (style == "qwen_xml") {
        auto calls = vorn::engine::api::tool_calls("<tool_call>\n<function=f>\n" + *text + "\n</function>\n</tool_call>",
                                                   tools, "qwen3_coder", identifier);
        arguments.push_back(calls.calls.size() == 1 ? calls.calls[0]["function"]["arguments"] : Json());
      }
    }
    std::cout << vorn::engine::dump_json(Json{{"texts", texts}, {"arguments", arguments}}) << '\n';
  }
  return std::cout.good() ? 0 : 1;
}

// Reads JSON lines and writes one JSON line per request, for the mask oracle scripts:
//   {"vocab": [...], "prefixes": [...], "hex": bool, "slice": ms} with one of {"schema": text},
//   {"regex": text}, {"tag": structural tag JSON text} or {"closer": text, "min": n, "max": n,
//   "own_rule": bool} (free text of min..max characters without the closer, then the closer) ->
//   {"masks": ["0101…" | null, ...], "parsed": ["0101…" | null, ...], "work": [n, ...]}
// Token 0 of the vocabulary is the stop token. Per prefix: the filled mask, and for each
// token whether the matcher takes it after the prefix (token 0: whether the prefix may end);
// null when the prefix itself is refused. "work": per prefix the most parser work of its fill
// and of taking one token after it (0 for a refused prefix). With "hex" the vocabulary and
// prefixes are hex bytes (so tokens may split UTF-8 characters). "slice" bounds the compile's
// mask-cache work (0: the fills build every entry). A grammar that is refused gives {"error": message}.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/matcher.hpp"

using namespace vorn::grammar;

namespace {

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

Grammar free_text(const nlohmann::json& in) {
  const auto closer = in["closer"].get<std::string>();
  GrammarBuilder b;
  auto text = b.AddTagDispatch({}, false, {closer}, in["min"].get<std::int32_t>(), in["max"].get<std::int32_t>());
  if (in.value("own_rule", false)) text = b.AddRuleRef(b.AddRule("text", text));
  return b.Build(b.AddRule("root", b.AddSequence({text, b.AddByteString(closer)})));
}

std::string bits_of(const std::vector<std::uint32_t>& words, std::size_t n) {
  std::string bits;
  for (std::size_t id = 0; id < n; ++id) bits += ((words[id >> 5] >> (id & 31)) & 1) != 0 ? '1' : '0';
  return bits;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json out;
    try {
      auto in = nlohmann::json::parse(line);
      const bool hex = in.value("hex", false);
      auto vocab = in["vocab"].get<std::vector<std::string>>();
      if (hex) {
        for (auto& v : vocab) v = from_hex(v);
      }
      CompileLimits limits;
      if (in.contains("slice")) {
        limits.mask_cache_slice = std::chrono::milliseconds(in["slice"].get<int>());
        // No slice: every entry left to the fills.
        if (limits.mask_cache_slice.count() == 0) limits.mask_cache_sure_work = 0;
      }
      GrammarCompiler compiler(TokenizerInfo(vocab, VocabType::RAW, -1, std::vector<std::int32_t>{0}), 1, false, -1,
                               limits);
      auto compile = [&] {
        if (in.contains("closer")) return compiler.CompileGrammar(free_text(in));
        if (in.contains("regex")) return compiler.CompileGrammar(Grammar::FromRegex(in["regex"].get<std::string>()));
        if (in.contains("tag")) return compiler.CompileStructuralTag(in["tag"].get<std::string>());
        return compiler.CompileJSONSchema(in["schema"].get<std::string>(), false);
      };
      auto compiled = compile();
      out["masks"] = nlohmann::json::array();
      out["parsed"] = nlohmann::json::array();
      out["work"] = nlohmann::json::array();
      for (const auto& p : in["prefixes"]) {
        const auto prefix = hex ? from_hex(p.get<std::string>()) : p.get<std::string>();
        GrammarMatcher m(compiled);
        if (!m.AcceptString(prefix)) {
          out["masks"].push_back(nullptr);
          out["parsed"].push_back(nullptr);
          out["work"].push_back(0);
          continue;
        }
        std::vector<std::uint32_t> words((vocab.size() + 31) / 32, 0);
        try {
          m.FillNextTokenBitmask(words.data(), words.size());
        } catch (const FatalError&) {
          // a dead end for this small vocabulary: no token is allowed
        }
        std::uint64_t work = m.WorkOfLastFill();
        std::string taken(1, m.CanEnd() ? '1' : '0');
        for (std::size_t id = 1; id < vocab.size(); ++id) {
          GrammarMatcher fresh(compiled);
          fresh.AcceptString(prefix);
          const auto before = fresh.WorkTaken();
          taken += fresh.AcceptString(vocab[id]) ? '1' : '0';
          work = std::max(work, fresh.WorkTaken() - before);
        }
        out["masks"].push_back(bits_of(words, vocab.size()));
        out["parsed"].push_back(taken);
        out["work"].push_back(work);
      }
    } catch (const std::exception& e) {
      out["error"] = e.what();
    }
    std::cout << out.dump() << std::endl;
  }
}

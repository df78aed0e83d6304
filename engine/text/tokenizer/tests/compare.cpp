// Compares our tokenizer with expected results written by the reference package.
//   text_tokenizer_compare TOKENIZER_JSON CASES_JSONL [MAX_REPORTS]
// Each case line: {"t": text, "a": ids, "b": ids with special tokens, "c": decode of "b",
// "d": decode of "b" skipping special tokens, "r": ids, "e"/"f": decode of "r" keeping/skipping}.
// Prints every difference (up to MAX_REPORTS) and exits 1 when there is any.

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/text/tokenizer/tokenizer.hpp"

namespace {

std::string show(const std::vector<std::uint32_t>& ids) {
  return nlohmann::json(ids).dump();
}

using Report = std::function<void(const std::string&, const std::string&, const std::string&,
                                  const std::string&)>;

void check_lookups(const vorn::text::tokenizer::Tokenizer& tok, const nlohmann::json& meta,
                   const Report& report) {
  const auto size = meta["vocab_size"].get<std::size_t>();
  if (tok.vocab_size() != size)
    report("vocab_size", "", std::to_string(size), std::to_string(tok.vocab_size()));
  std::map<std::string, std::uint32_t> want, got;
  for (const auto& [token, id] : meta["vocab"].items()) want[token] = id.get<std::uint32_t>();
  for (const auto& [token, id] : tok.vocabulary()) got[token] = id;
  for (const auto& [token, id] : want) {
    const auto it = got.find(token);
    if (it == got.end() || it->second != id)
      report("vocabulary entry", token, std::to_string(id),
             it == got.end() ? "none" : std::to_string(it->second));
  }
  for (const auto& [token, id] : got)
    if (!want.count(token)) report("vocabulary entry", token, "none", std::to_string(id));
  for (const auto& pair : meta["id_to_token"]) {
    const auto id = pair[0].get<std::uint32_t>();
    const auto token = tok.id_to_token(id);
    const nlohmann::json mine = token ? nlohmann::json(*token) : nlohmann::json();
    if (mine != pair[1])
      report("id_to_token " + std::to_string(id), "", pair[1].dump(), mine.dump());
  }
  for (const auto& pair : meta["token_to_id"]) {
    const auto text = pair[0].get<std::string>();
    const auto id = tok.token_to_id(text);
    const nlohmann::json mine = id ? nlohmann::json(*id) : nlohmann::json();
    if (mine != pair[1]) report("token_to_id", text, pair[1].dump(), mine.dump());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: text_tokenizer_compare TOKENIZER_JSON CASES_JSONL [MAX_REPORTS]\n";
    return 2;
  }
  const int max_reports = argc > 3 ? std::stoi(argv[3]) : 20;
  using vorn::text::tokenizer::Tokenizer;
  const Tokenizer tok = Tokenizer::from_file(argv[1]);
  std::ifstream in(argv[2]);
  if (!in) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  std::size_t cases = 0, failures = 0;
  int reports = 0;
  std::string line;
  const auto report = [&](const std::string& what, const std::string& text, const std::string& want,
                          const std::string& got) {
    ++failures;
    if (reports++ >= max_reports) return;
    std::cerr << "MISMATCH " << what << " for " << nlohmann::json(text).dump() << "\n  want "
              << want << "\n  got  " << got << "\n";
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto c = nlohmann::json::parse(line);
    if (c.contains("meta")) {
      check_lookups(tok, c["meta"], report);
      continue;
    }
    ++cases;
    const std::string text = c.value("t", "");
    try {
      if (c.contains("a")) {
        const auto got = tok.encode(text, false);
        const auto want = c["a"].get<std::vector<std::uint32_t>>();
        if (got != want) report("encode", text, show(want), show(got));
      }
      if (c.contains("b")) {
        const auto got = tok.encode(text, true);
        const auto want = c["b"].get<std::vector<std::uint32_t>>();
        if (got != want) report("encode+special", text, show(want), show(got));
        if (c.contains("c")) {
          const auto dec = tok.decode(want, false);
          if (dec != c["c"].get<std::string>())
            report("decode", text, nlohmann::json(c["c"]).dump(), nlohmann::json(dec).dump());
        }
        if (c.contains("d")) {
          const auto dec = tok.decode(want, true);
          if (dec != c["d"].get<std::string>())
            report("decode-skip", text, nlohmann::json(c["d"]).dump(), nlohmann::json(dec).dump());
        }
      }
      if (c.contains("r")) {
        const auto ids = c["r"].get<std::vector<std::uint32_t>>();
        const auto keep = tok.decode(ids, false);
        if (keep != c["e"].get<std::string>())
          report("decode-random " + show(ids), text, nlohmann::json(c["e"]).dump(),
                 nlohmann::json(keep).dump());
        const auto skip = tok.decode(ids, true);
        if (skip != c["f"].get<std::string>())
          report("decode-random-skip " + show(ids), text, nlohmann::json(c["f"]).dump(),
                 nlohmann::json(skip).dump());
      }
    } catch (const std::exception& e) {
      report("exception", text, "no exception", e.what());
    }
  }
  std::cout << argv[1] << ": " << cases << " cases, " << failures << " differences\n";
  return failures == 0 && cases > 0 ? 0 : 1;
}

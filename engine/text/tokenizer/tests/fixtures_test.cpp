// Every small fixture tokenizer against the results the reference package gave for it
// (fixtures/*.expected.jsonl, written by oracle.mjs --write-fixtures).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/text/tokenizer/tokenizer.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::text::tokenizer::Tokenizer;
using Ids = std::vector<std::uint32_t>;

fs::path fixtures_dir() {
  const char* dir = std::getenv("VORN_TOKENIZER_FIXTURES");
  return dir ? fs::path(dir) : fs::path(VORN_TOKENIZER_FIXTURES_DIR);
}

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fixtures_dir())) {
    const std::string file = entry.path().filename().string();
    const std::string suffix = ".tokenizer.json";
    if (file.size() > suffix.size() && file.ends_with(suffix))
      names.push_back(file.substr(0, file.size() - suffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void check_lookups(const Tokenizer& tok, const nlohmann::json& meta) {
  EXPECT_EQ(tok.vocab_size(), meta["vocab_size"].get<std::size_t>());
  std::map<std::string, std::uint32_t> want, got;
  for (auto it = meta["vocab"].begin(); it != meta["vocab"].end(); ++it)
    want[it.key()] = it.value().get<std::uint32_t>();
  for (const auto& [token, id] : tok.vocabulary()) got[token] = id;
  EXPECT_EQ(want, got);
  for (const auto& pair : meta["id_to_token"]) {
    const auto token = tok.id_to_token(pair[0].get<std::uint32_t>());
    EXPECT_EQ(token ? nlohmann::json(*token) : nlohmann::json(), pair[1]) << pair.dump();
  }
  for (const auto& pair : meta["token_to_id"]) {
    const auto id = tok.token_to_id(pair[0].get<std::string>());
    EXPECT_EQ(id ? nlohmann::json(*id) : nlohmann::json(), pair[1]) << pair.dump();
  }
}

class Fixture : public ::testing::TestWithParam<std::string> {};

TEST_P(Fixture, MatchesReference) {
  const fs::path dir = fixtures_dir();
  const Tokenizer tok = Tokenizer::from_file(dir / (GetParam() + ".tokenizer.json"));
  std::ifstream in(dir / (GetParam() + ".expected.jsonl"));
  ASSERT_TRUE(in) << "missing expected results for " << GetParam();
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto c = nlohmann::json::parse(line);
    if (c.contains("meta")) {
      check_lookups(tok, c["meta"]);
      continue;
    }
    const std::string text = c["t"].get<std::string>();
    const Ids with_special = c["b"].get<Ids>();
    SCOPED_TRACE(nlohmann::json(text).dump());
    EXPECT_EQ(tok.encode(text, false), c["a"].get<Ids>());
    EXPECT_EQ(tok.encode(text, true), with_special);
    EXPECT_EQ(tok.decode(with_special, false), c["c"].get<std::string>());
    EXPECT_EQ(tok.decode(with_special, true), c["d"].get<std::string>());
    const Ids random = c["r"].get<Ids>();
    EXPECT_EQ(tok.decode(random, false), c["e"].get<std::string>())
        << nlohmann::json(random).dump();
    EXPECT_EQ(tok.decode(random, true), c["f"].get<std::string>()) << nlohmann::json(random).dump();
    ++cases;
  }
  EXPECT_GT(cases, 100);
}

INSTANTIATE_TEST_SUITE_P(Tokenizers, Fixture, ::testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

}  // namespace

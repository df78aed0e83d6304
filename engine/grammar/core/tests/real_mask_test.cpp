// Every mask bit on the Qwen3 vocabulary equals AcceptToken followed by Rollback(1), at
// states along random walks through schemas (one with members in any order), an EBNF
// grammar and a tool-call tag; the mask cache entries are built by the fills that meet
// them first, in one test by several threads walking the same paths at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <thread>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/json_schema.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/structural_tag.hpp"
#include "engine/grammar/core/tests/real_vocab.hpp"
#include "engine/grammar/xml/xml_converter.hpp"

namespace vorn::grammar {
namespace {

void walk_and_check(const CompiledGrammar& compiled, int walks, int steps, unsigned seed) {
  std::mt19937 rng(seed);
  auto vocab = compiled.GetTokenizerInfo().GetVocabSize();
  std::vector<std::uint32_t> words((vocab + 31) / 32);
  int states = 0;
  for (int w = 0; w < walks; ++w) {
    GrammarMatcher m(compiled);
    for (int s = 0; s < steps && !m.IsTerminated(); ++s) {
      m.FillNextTokenBitmask(words.data(), words.size());
      std::vector<std::int32_t> allowed;
      for (std::int32_t id = 0; id < vocab; ++id) {
        bool ok = m.AcceptToken(id);
        if (ok) {
          m.Rollback(1);
          allowed.push_back(id);
        }
        ASSERT_EQ(((words[id >> 5] >> (id & 31)) & 1) != 0, ok) << "id " << id << " at step " << s;
      }
      ++states;
      ASSERT_FALSE(allowed.empty());
      // Prefer short tokens now and then so that walks reach deeper states.
      auto pick = allowed[rng() % allowed.size()];
      ASSERT_TRUE(m.AcceptToken(pick));
    }
  }
  EXPECT_GT(states, walks);
}

// Every mask bit after `prefix` equals acceptance.
// Limits under which the compile's own slice for the mask cache runs to its end however
// loaded the machine is: tests that count what fills build after the compile need it whole.
CompileLimits whole_compile() {
  CompileLimits limits;
  limits.max_compile_time = std::chrono::minutes(10);
  limits.mask_cache_slice = std::chrono::minutes(2);
  return limits;
}

// Fills that build what the compile left them (nothing built ahead) may each build a walk of the
// vocabulary through a few items, which the default allowances leave to the compile.
void leave_walks_to_the_fills(CompileLimits& limits) {
  limits.max_fill_build_steps = TokenCache::kMinBuildSteps;
  limits.max_fill_context_steps = 0;
}

// The steps a fill after `prefix`, which the grammar must accept, spends building entries.
std::uint64_t build_steps_after(const CompiledGrammar& compiled, const std::string& prefix) {
  GrammarMatcher m(compiled);
  EXPECT_TRUE(m.AcceptString(prefix)) << prefix;
  std::vector<std::uint32_t> words((compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32);
  m.FillNextTokenBitmask(words.data(), words.size());
  return m.BuildStepsOfLastFill();
}

void check_after(const CompiledGrammar& compiled, const std::string& prefix) {
  auto vocab = compiled.GetTokenizerInfo().GetVocabSize();
  std::vector<std::uint32_t> words((vocab + 31) / 32);
  GrammarMatcher m(compiled);
  ASSERT_TRUE(m.AcceptString(prefix)) << prefix;
  m.FillNextTokenBitmask(words.data(), words.size());
  for (std::int32_t id = 0; id < vocab; ++id) {
    bool ok = m.AcceptToken(id);
    if (ok) m.Rollback(1);
    ASSERT_EQ(((words[id >> 5] >> (id & 31)) & 1) != 0, ok) << "id " << id << " after " << prefix;
  }
}

class RealVocab : public ::testing::Test {
 protected:
  void SetUp() override {
    info_ = testing::qwen3_info();
    // A missing tokenizer is a broken setup, not a pass: the bootstrap installs it.
    if (!info_) FAIL() << "VORN_NPM_DIR has no Qwen3 tokenizer";
  }
  std::optional<TokenizerInfo> info_;
};

TEST_F(RealVocab, SchemaMasksMatchAcceptance) {
  GrammarCompiler c(*info_, 8, false);
  auto compiled = c.CompileJSONSchema(
      R"({"type":"object","properties":{"city":{"type":"string","maxLength":12},"days":{"type":"integer","minimum":1,"maximum":14},
          "units":{"enum":["metric","imperial"]},"tags":{"type":"array","items":{"type":"string"},"maxItems":3}},
          "required":["city","days"]})",
      false);
  walk_and_check(compiled, 4, 30, 1);
}

TEST_F(RealVocab, AnyOrderAndAllOfMasksMatchAcceptance) {
  GrammarCompiler c(*info_, 8, false);
  auto compiled = c.CompileGrammar(json_schema_to_grammar(
      R"({"allOf":[{"type":"object","properties":{"name":{"type":"string","maxLength":10},"n":{"type":"integer"}},
          "required":["name"]},{"properties":{"n":{"minimum":0,"maximum":99},"on":{"type":"boolean"}}}]})",
      false, std::nullopt, std::nullopt, true, std::nullopt, true));
  walk_and_check(compiled, 3, 25, 4);
}

TEST_F(RealVocab, EbnfMasksMatchAcceptance) {
  GrammarCompiler c(*info_, 8, false);
  auto compiled = c.CompileGrammar(Grammar::FromEBNF(R"(root ::= line+
      line ::= [A-Z] [a-zé ]{0,20} ("." | "!") ("\n" | " "))"));
  walk_and_check(compiled, 3, 30, 2);
}

TEST_F(RealVocab, NestedRepetitionMasksMatchAcceptance) {
  // Repetitions of repeating bodies run as automata: strings, ASCII and non-ASCII classes,
  // a counted inner part and a string pattern in a schema.
  GrammarCompiler c(*info_, 8, false);
  auto regex = c.CompileGrammar(Grammar::FromRegex(R"(((ab|[a-zé]+)[0-9]{0,3}\s?)+(!|\.))"));
  walk_and_check(regex, 3, 30, 5);
  auto schema = c.CompileGrammar(Grammar::FromJSONSchema(
      R"({"type":"object","properties":{"w":{"type":"string","pattern":"^([a-z]+-?)+$"}},"required":["w"]})"));
  walk_and_check(schema, 3, 30, 6);
}

TEST_F(RealVocab, AutomatonNodesWithEqualLabelsKeepTheirOwnMasks) {
  // The class [a-m] appears in both branches, and the space in two places: after "x" any
  // token of [a-m] letters, "!" or "y" may follow, after "y" only letters and then "z".
  // Entries of nodes that scan the same thing but lead elsewhere must stay apart.
  GrammarCompiler c(*info_, 8, false, -1, whole_compile());
  auto compiled = c.CompileGrammar(Grammar::FromRegex(R"(((x[a-m]+ ?)|(y[a-m]+z ?))+!)"));
  auto built = compiled.token_cache().num_built();
  EXPECT_GT(built, 0u);  // the scanning nodes' entries come with the compile
  // Where only automaton nodes are live, fills find their entries made.
  GrammarMatcher m(compiled);
  std::vector<std::uint32_t> words((compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32);
  for (const char* piece : {"y", "a", "b", "c"}) {
    ASSERT_TRUE(m.AcceptString(piece));
    m.FillNextTokenBitmask(words.data(), words.size());
  }
  EXPECT_EQ(compiled.token_cache().num_built(), built);
  for (const char* prefix : {"x", "xab", "y", "yab", "yabz", "xab ", "yabz ", "xabyab", "yabzxa"}) {
    check_after(compiled, prefix);
  }
}

TEST_F(RealVocab, RepetitionsWithOverlappingCharactersBuildCheapEntries) {
  // A run of letters splits between `[a-z]{19,166}` and `[^"\\]{0,104}` in every way; an
  // entry of the mask cache then parsed each split of each token (millions of steps for
  // the entries one fill built). With nothing built ahead by the compile's slice, no fill
  // along texts of each pattern builds more than a walk of the vocabulary, and the masks
  // stay exact, the JSON string form included.
  struct Case {
    const char* pattern;
    std::string text;
  };
  const Case cases[] = {
      {R"([a-z]{19,166}[^"\\]{0,104})", std::string(150, 'q') + "Z 1-" + std::string(40, 'x')},
      {R"([a-z]{0,137}[^"\\]{0,109})", std::string(130, 'k') + "!" + std::string(20, 'm')},
      {R"([a-z]{10,27}[^"\\]{0,52}(ab|cd|[xy]z)+)", std::string(40, 'e') + "abxzcd"},
      {R"([^"\\]{0,66}[a-z]{3,294})", "A b." + std::string(200, 'w')}};
  std::uint64_t vocab_bytes = 0;
  for (const auto& token : info_->GetDecodedVocab()) vocab_bytes += token.size();
  for (const auto& [pattern, text] : cases) {
    SCOPED_TRACE(pattern);
    auto limits = whole_compile();
    limits.mask_cache_slice = std::chrono::milliseconds(0);
    limits.mask_cache_sure_work = 0;
    leave_walks_to_the_fills(limits);
    GrammarCompiler c(*info_, 8, false, -1, limits);
    auto check = [&](const CompiledGrammar& compiled, const std::string& full) {
      std::vector<std::uint32_t> words((compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32);
      GrammarMatcher m(compiled);
      std::uint64_t most = 0;
      for (std::size_t at = 0; at < full.size(); at += 3) {
        ASSERT_TRUE(m.AcceptString(full.substr(at, 3))) << at;
        m.FillNextTokenBitmask(words.data(), words.size());
        most = std::max(most, m.BuildStepsOfLastFill());
      }
      // An entry walks the vocabulary with about one item per byte; the automaton's
      // entries come with the compile.
      EXPECT_LE(most, vocab_bytes);
      std::printf("%s: most steps of the entries one fill built %llu (vocabulary %llu bytes)\n",
                  pattern, static_cast<unsigned long long>(most),
                  static_cast<unsigned long long>(vocab_bytes));
      for (std::size_t chars :
           {std::size_t{1}, std::size_t{20}, full.size() / 2, full.size() - 1}) {
        check_after(compiled, full.substr(0, chars));
      }
    };
    check(c.CompileGrammar(Grammar::FromRegex(pattern)), text);
    auto schema = Json{{"type", "string"}, {"pattern", std::string("^") + pattern + "$"}}.dump();
    check(c.CompileJSONSchema(schema, false), "\"" + text + "\"");
  }
}

TEST_F(RealVocab, LongEnumMasksMatchAcceptance) {
  // Values with shared prefixes and suffixes, of every JSON kind, some prefixes of others.
  std::string values =
      R"("", "a", "ab", "abc", "a\"b", "caf\u00e9", "café", 1, 12, 120, -1, 2.5, true, false, null,
                          {"k": [1, 2]}, [1, "x"], [])";
  for (int v = 0; v < 3000; ++v) values += ", \"value_" + std::to_string(v * 37 % 5000) + "\"";
  GrammarCompiler c(*info_, 8, false);
  auto compiled = c.CompileJSONSchema(R"({"type":"object","properties":{"e":{"enum":[)" + values +
                                          R"(]},"n":{"type":"integer"}},"required":["e"]})",
                                      false);
  walk_and_check(compiled, 6, 14, 29);
  for (const char* prefix : {R"({"e": )", R"({"e": "value_4)", R"({"e": "a)", R"({"e": 1)",
                             R"({"e": {"k)", R"({"e": [1)"}) {
    check_after(compiled, prefix);
  }
}

TEST_F(RealVocab, MasksInsideEscapesMatchAcceptance) {
  // Inside a \u escape most tokens are decided by the string around it (a bounded one,
  // one near its bound, a free one inside an array of objects), whether the compile built
  // those entries or the fills do.
  const char* schema = R"({"type":"object","properties":{"s":{"type":"string","maxLength":400},
      "t":{"type":"string","minLength":2,"maxLength":8},
      "a":{"type":"array","items":{"type":"object","properties":{"f":{"type":"string"}},"required":["f"]}}},
      "required":["s","t","a"]})";
  for (bool ahead : {true, false}) {
    CompileLimits limits;
    if (!ahead) {
      limits.mask_cache_slice = std::chrono::milliseconds(0);
      limits.mask_cache_sure_work = 0;
    }
    GrammarCompiler c(*info_, 8, false, -1, limits);
    auto compiled = c.CompileJSONSchema(schema, false);
    for (const char* prefix :
         {R"({"s": "\u0)", R"({"s": "caf\u00)", R"({"s": "caf\u00e)", R"({"s": "x\ud83d\ude0)",
          R"({"s": "a", "t": "\u00)", R"({"s": "a", "t": "abcdef\u00e)",
          R"({"s": "a", "t": "ab", "a": [{"f": "\u00)",
          R"({"s": "a", "t": "ab", "a": [{"f": "x"}, {"f": "\u2)"}) {
      check_after(compiled, prefix);
    }
  }
  GrammarCompiler c(*info_, 8, false);
  walk_and_check(c.CompileJSONSchema(schema, false), 3, 30, 12);
}

TEST_F(RealVocab, EscapesAtEveryCountOfALongStringShareTheirEntries) {
  // After "\u0" the tokens that finish the escape and run on are decided by the bounded
  // string around it; only its count's distance from the bound matters to them, and they
  // are short, so escapes at counts far below the bound share one entry: the fills after
  // the first build none and parse few tokens. Each mask stays exact.
  GrammarCompiler c(*info_, 8, false, -1, whole_compile());
  auto compiled = c.CompileJSONSchema(
      R"({"type":"object","properties":{"s":{"type":"string","maxLength":400}},"required":["s"]})",
      false);
  auto vocab = compiled.GetTokenizerInfo().GetVocabSize();
  std::vector<std::uint32_t> words((vocab + 31) / 32);
  for (int count : {3, 90, 180, 250, 300, 340}) {
    SCOPED_TRACE(count);
    const auto prefix = R"({"s": ")" + std::string(static_cast<std::size_t>(count), 'x') + R"(\u0)";
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString(prefix));
    const auto before = compiled.token_cache().num_built();
    m.FillNextTokenBitmask(words.data(), words.size());
    if (count != 3) {
      EXPECT_EQ(compiled.token_cache().num_built(), before);
      EXPECT_LT(m.TokensParsedByLastFill(), 64u);
    }
    check_after(compiled, prefix);
  }
}

TEST_F(RealVocab, CopiesOfACountedGroupShareTheirEntries) {
  // A group counted up to 500 runs as an automaton of 2,000 nodes that scan. Copies far
  // from the bound take the same tokens, so the compile builds what the fills need: a long
  // text builds nothing more, and the masks stay exact near the start, in the middle and
  // at the bound.
  struct Case {
    const char* pattern;
    const char* alphabet;
  };
  const Case cases[] = {{"^([A-Za-z0-9+/]{4}){0,500}$",
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
                        {"^([a-z]{4}){0,500}$", "abcdefghijklmnopqrstuvwxyz"}};
  for (const auto& [pattern, alphabet] : cases) {
    SCOPED_TRACE(pattern);
    GrammarCompiler c(*info_, 8, false, -1, whole_compile());
    auto compiled = c.CompileJSONSchema(
        std::string(R"({"type":"string","pattern":")") + pattern + R"("})", false);
    const auto built = compiled.token_cache().num_built();
    std::mt19937 rng(11);
    const std::string letters(alphabet);
    std::string text = "\"";
    for (int i = 0; i < 2000; ++i) text += letters[rng() % letters.size()];
    std::vector<std::uint32_t> words((compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32);
    GrammarMatcher m(compiled);
    for (std::size_t at = 0; at < 1601; at += 7) {
      ASSERT_TRUE(m.AcceptString(text.substr(at, 7)));
      m.FillNextTokenBitmask(words.data(), words.size());
      EXPECT_EQ(m.TokensParsedByLastFill(), 0u) << at;
    }
    EXPECT_EQ(compiled.token_cache().num_built(), built);
    for (std::size_t chars : {0, 3, 4, 1001, 1743, 1996, 1999, 2000})
      check_after(compiled, text.substr(0, chars + 1));
  }
}

TEST_F(RealVocab, ADozenCountedGroupsGetTheirEntriesAtCompile) {
  // Twelve counted groups, each with copies near its bound that take tokens of their own
  // (more than a compile's share of full entries in all): the compile builds every entry
  // a text to the bounds meets, and the masks stay exact there.
  const char* classes[] = {"A-Z", "a-z", "0-9",    "A-Za-z0-9+/", "a-f0-9", "A-F",
                           "g-p", "q-z", "a-m0-4", "N-Z5-9",      "b-y",    "C-X"};
  std::string schema = R"({"type":"object","properties":{)", text = "{", required;
  std::vector<std::string> near_bounds;
  for (int i = 0; i < 12; ++i) {
    std::string cls = classes[i], key = "p" + std::to_string(i);
    schema += (i ? ",\"" : "\"") + key + R"(":{"type":"string","pattern":"^([)" + cls +
              R"(]{4}){0,100}$"})";
    required += (i ? ",\"" : "\"") + key + "\"";
    std::string value(400, cls[0]);
    text += (i ? ", \"" : "\"") + key + "\": \"";
    if (i % 4 == 0)
      near_bounds.push_back(text + value.substr(0, 270 + static_cast<std::size_t>(i) * 11));
    text += value + "\"";
  }
  schema += "},\"required\":[" + required + "],\"additionalProperties\":false}";
  text += "}";
  GrammarCompiler c(*info_, 8, false, -1, whole_compile());
  auto compiled = c.CompileJSONSchema(schema, false);
  const auto built = compiled.token_cache().num_built();
  std::vector<std::uint32_t> words((compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32);
  GrammarMatcher m(compiled);
  for (std::size_t at = 0; at < text.size(); at += 5) {
    ASSERT_TRUE(m.AcceptString(text.substr(at, 5))) << at;
    m.FillNextTokenBitmask(words.data(), words.size());
  }
  EXPECT_TRUE(m.IsTerminated() || m.CanEnd());
  EXPECT_EQ(compiled.token_cache().num_built(), built);
  for (const auto& prefix : near_bounds) check_after(compiled, prefix);
  check_after(compiled, text.substr(0, text.find("\"p1\"") - 3));  // at the bound
}

TEST_F(RealVocab, CountsNearTheBoundsOfAStringGetTheirEntriesAtCompile) {
  // Counts within a token's reach of a bound take tokens of their own: a text that runs a
  // bounded string (a plain one and a pattern's class) from below its minimum to its
  // maximum meets them all, and finds them built by the compile. Masks stay exact there.
  const char* schemas[] = {R"({"type":"string","minLength":150,"maxLength":198})",
                           R"({"type":"string","pattern":"^[^\"\\\\]{0,198}$"})"};
  for (const char* schema : schemas) {
    SCOPED_TRACE(schema);
    GrammarCompiler c(*info_, 8, false, -1, whole_compile());
    auto compiled = c.CompileJSONSchema(schema, false);
    const auto built = compiled.token_cache().num_built();
    std::string text = "\"";
    for (int i = 0; i < 198; ++i) text += static_cast<char>('a' + i % 26);
    std::vector<std::uint32_t> words((compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32);
    GrammarMatcher m(compiled);
    for (std::size_t at = 0; at < text.size(); at += 3) {
      ASSERT_TRUE(m.AcceptString(text.substr(at, 3))) << at;
      m.FillNextTokenBitmask(words.data(), words.size());
    }
    EXPECT_EQ(compiled.token_cache().num_built(), built);
    for (std::size_t chars : {20, 140, 149, 150, 185, 196, 197, 198})
      check_after(compiled, text.substr(0, chars + 1));
  }
}

TEST_F(RealVocab, PatternsOfSeveralPartsNearTheirMaximumMatchAcceptance) {
  // An address (local part, labels) and words around a blank, with a maximum: the pattern's
  // states beside the count of characters. A text that runs to the maximum finds every
  // entry built by the compile, and the masks stay exact at every distance from the bound,
  // inside an escape and a character of several bytes too.
  std::string address = std::string(64, 'l') + "@" + std::string(63, 'd') + "." +
                        std::string(63, 'd') + "." + std::string(61, 'c');
  // The text goes in three bytes at a time: "é" stays whole there (a character split
  // across tokens has an entry of its own, built when met).
  std::string words = std::string(41, 'a') + "\xc3\xa9" + " " + std::string(57, 'b');
  struct Case {
    const char* schema;
    std::string text;  // of as many characters as the maximum
    std::vector<std::string> prefixes;
  } cases[] = {
      {R"({"type":"string","format":"email","maxLength":254})",
       "\"" + address,
       {"\"" + address.substr(0, 30), "\"" + address.substr(0, 65), "\"" + address.substr(0, 200),
        "\"" + address.substr(0, 240), "\"" + address.substr(0, 250), "\"" + address.substr(0, 253),
        "\"" + address}},
      {R"({"type":"string","pattern":"^\\S+\\s\\S+$","maxLength":100})",
       "\"" + words,
       {"\"" + words.substr(0, 40), "\"" + words.substr(0, 43), "\"" + words.substr(0, 80),
        "\"" + words.substr(0, 96), "\"" + words.substr(0, 100), "\"" + words,
        "\"" + words.substr(0, 90) + "\\u00", "\"" + words.substr(0, 41),
        "\"" + std::string(90, 'x') + "\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    GrammarCompiler compiler(*info_, 8, false, -1, whole_compile());
    auto compiled = compiler.CompileJSONSchema(c.schema, false);
    const auto built = compiled.token_cache().num_built();
    std::vector<std::uint32_t> words_mask((compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32);
    GrammarMatcher m(compiled);
    for (std::size_t at = 0; at < c.text.size(); at += 3) {
      ASSERT_TRUE(m.AcceptString(c.text.substr(at, 3))) << at;
      m.FillNextTokenBitmask(words_mask.data(), words_mask.size());
    }
    EXPECT_EQ(compiled.token_cache().num_built(), built);
    for (const auto& prefix : c.prefixes) check_after(compiled, prefix);
  }
}

TEST_F(RealVocab, EscapesNearTheBoundsOfAShortStringMatchAcceptance) {
  // Inside a \u escape the string's count decides the tokens that run on; counts a few
  // characters from the minimum or the maximum take the short tokens as a far count does
  // and only the longer ones differ.
  GrammarCompiler c(*info_, 8, false);
  auto compiled = c.CompileJSONSchema(R"({"type":"string","minLength":38,"maxLength":40})", false);
  for (int count : {16, 30, 33, 36, 38}) {
    SCOPED_TRACE(count);
    check_after(compiled, "\"" + std::string(static_cast<std::size_t>(count), 'q') + "\\u00");
  }
}

TEST_F(RealVocab, FillsRightAfterAnEscapeInABoundedStringBuildNothing) {
  // After a whole \u escape the escape's rule is done and the string goes on at its next
  // count; a fill there needs no entry of the escape's own. Strings of an anyOf branch and
  // a plain one, an escape ending at every count: the compile's entries serve every fill,
  // and the masks stay exact there.
  const char* schemas[] = {
      R"({"anyOf":[{"type":"object","properties":{"a":{"type":"string","minLength":38,"maxLength":40}},"required":["a"],
        "additionalProperties":false},{"type":"object","properties":{"b":{"type":"string","minLength":38,"maxLength":40}},
        "required":["b"],"additionalProperties":false}]})",
      R"({"type":"string","minLength":38,"maxLength":40})"};
  const char* starts[] = {R"({"a": ")", "\""};
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(schemas[s]);
    GrammarCompiler c(*info_, 8, false, -1, whole_compile());
    auto compiled = c.CompileJSONSchema(schemas[s], false);
    const auto built = compiled.token_cache().num_built();
    std::vector<std::uint32_t> words((compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32);
    for (int count = 0; count < 40; ++count) {
      GrammarMatcher m(compiled);
      std::string text = starts[s] + std::string(static_cast<std::size_t>(count), 'q') + "\\u4e2d";
      ASSERT_TRUE(m.AcceptString(text)) << count;
      m.FillNextTokenBitmask(words.data(), words.size());
      EXPECT_EQ(compiled.token_cache().num_built(), built) << count;
    }
    for (int count : {0, 31, 36, 37, 39}) {
      check_after(compiled,
                  starts[s] + std::string(static_cast<std::size_t>(count), 'q') + "\\u4e2d");
    }
  }
}

// Whether `content` (the text after a JSON string's opening quote) can be continued to a
// JSON string of `min` to `max` characters (code points) closed by its quote, with nothing
// after: escapes decoded (a surrogate pair is one character, a lone surrogate none), UTF-8
// well formed, no control characters. An unfinished character needs room for one more.
bool viable_json_string(std::string_view content, std::size_t min, std::size_t max) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t chars = 0, i = 0;
  const std::size_t n = content.size();
  auto open_char = [&] { return chars + 1 <= max; };
  // The digits of a \uXXXX code unit at `at` present so far (`used`); false when they cannot
  // be a unit of the kind wanted: a low surrogate (DC00-DFFF) when `low`, else any other.
  auto unit = [&](std::size_t at, bool low, std::size_t& used) {
    for (used = 0; used < 4 && at + used < n; ++used) {
      if (!hex(content[at + used])) return false;
    }
    const bool d = used >= 1 && (content[at] == 'd' || content[at] == 'D');
    const bool low_second =
        used >= 2 && std::string_view("cdefCDEF").find(content[at + 1]) != std::string_view::npos;
    if (low) return used < 1 || (d && (used < 2 || low_second));
    return !(d && low_second);
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (c == '"') return i + 1 == n && chars >= min && chars <= max;
    if (c < 0x20) return false;
    if (c == '\\') {
      if (i + 1 == n) return open_char();
      char e = content[i + 1];
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++chars;
        i += 2;
        continue;
      }
      if (e != 'u') return false;
      std::size_t used = 0;
      if (!unit(i + 2, false, used)) return false;
      if (used < 4) return open_char();
      const bool high = (content[i + 2] == 'd' || content[i + 2] == 'D') &&
                        std::string_view("89abAB").find(content[i + 3]) != std::string_view::npos;
      i += 6;
      if (high) {
        // The low half must follow.
        const std::string_view rest = content.substr(i, 2);
        if (std::string_view("\\u").substr(0, rest.size()) != rest) return false;
        if (rest.size() < 2) return open_char();
        if (!unit(i + 2, true, used)) return false;
        if (used < 4) return open_char();
        i += 6;
      }
      ++chars;
      continue;
    }
    // A UTF-8 character: its length and the range of its second byte.
    std::size_t len = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0x80) {
      if (c >= 0xC2 && c <= 0xDF)
        len = 2;
      else if (c >= 0xE0 && c <= 0xEF)
        len = 3;
      else if (c >= 0xF0 && c <= 0xF4)
        len = 4;
      else
        return false;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k == n) return open_char();
      const auto b = static_cast<unsigned char>(content[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    ++chars;
    i += len;
  }
  return chars <= max;
}

TEST_F(RealVocab, EscapesInAStringOfNarrowLengthShareOneWalk) {
  // A string whose length bounds lie within a token's reach of each other: inside a \u
  // escape every count is near a bound, and each count's entry once walked the tokens that
  // finish the escape and run on through the parser (150,000 steps or more apiece). One walk
  // with the count free serves them all; each count parses only the tokens the walk could
  // not decide. Masks are checked against JSON's own rules at every count.
  CompileLimits lazy;  // entries left to the fills
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  GrammarCompiler c(*info_, 8, false, -1, lazy);
  auto compiled = c.CompileJSONSchema(R"({"type":"string","minLength":12,"maxLength":19})", false);
  const auto& info = compiled.GetTokenizerInfo();
  std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
  std::uint64_t first = 0, later = 0;
  for (int count = 0; count < 19; ++count) {
    SCOPED_TRACE(count);
    const auto content = std::string(static_cast<std::size_t>(count), 'q') + "\\u4e2";
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString("\"" + content));
    const auto steps = compiled.token_cache().build_steps();
    m.FillNextTokenBitmask(words.data(), words.size());
    (count == 0 ? first : later) += compiled.token_cache().build_steps() - steps;
    for (auto id : info.SortedIds()) {
      const auto& tok = info.GetDecodedVocab()[static_cast<std::size_t>(id)];
      ASSERT_EQ(((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) != 0,
                viable_json_string(content + tok, 12, 19))
          << "token " << id << " '" << tok << "'";
    }
  }
  // The first fill walks the escape's tokens once, reading the characters after the escape
  // without the parser; the 19 counts together parse a few thousand steps and read the
  // tokens their known sets leave (about 63,000 counted in all; each count once walked
  // 150,000 or more).
  EXPECT_GT(first, 0u);
  EXPECT_LT(first + later, 100000u) << "first " << first << ", the 18 later counts " << later;
}

TEST_F(RealVocab, StringsOfManyLengthsShareEntries) {
  // Bounded strings that differ only in their maximum take the same tokens at counts
  // equally far from it: the compile builds the count entries of one such string, not a
  // set per string (about 200 each here, within a long token's reach of the bound; past the
  // cache's memory cap, fills walked the vocabulary). A string more adds the entries of its
  // own key and separators. The compile is given time to build every entry, so the counts
  // do not depend on the machine's speed.
  auto schema = [](int strings) {
    std::string props, required;
    for (int i = 0; i < strings; ++i) {
      auto name = "\"s" + std::to_string(i) + "\"";
      props += (i ? "," : "") + name + R"(:{"type":"string","maxLength":)" +
               std::to_string(200 + i) + "}";
      required += (i ? "," : "") + name;
    }
    return R"({"type":"object","properties":{)" + props + "},\"required\":[" + required +
           R"(],"additionalProperties":false})";
  };
  CompileLimits limits;
  limits.max_compile_time = std::chrono::minutes(10);
  limits.mask_cache_slice = std::chrono::minutes(2);
  GrammarCompiler c(*info_, 8, false, -1, limits);
  auto few = c.CompileJSONSchema(schema(4), false);
  auto many = c.CompileJSONSchema(schema(40), false);
  EXPECT_LT(many.token_cache().num_built(), few.token_cache().num_built() + 36 * 30);
  // A text through every string, each with a \u escape and ending at its bound: the fills
  // find the compile's entries, but for a few that every string shares.
  const auto built = many.token_cache().num_built();
  std::vector<std::uint32_t> words((many.GetTokenizerInfo().GetVocabSize() + 31) / 32);
  GrammarMatcher m(many);
  std::string text = "{";
  for (int i = 0; i < 40; ++i) {
    text += (i ? ", \"s" : "\"s") + std::to_string(i) + "\": \"" +
            std::string(static_cast<std::size_t>(i), 'q') + "\\u00e9" + std::string(199, 'z') +
            "\"";
  }
  text += "}";
  for (std::size_t at = 0; at < text.size(); at += 7) {
    ASSERT_TRUE(m.AcceptString(text.substr(at, 7))) << at;
    m.FillNextTokenBitmask(words.data(), words.size());
  }
  EXPECT_LE(many.token_cache().num_built(), built + 4);
  // Masks stay exact near the bounds of strings of different lengths, where the shared
  // entries come from another string's counts.
  for (int i : {0, 7, 39}) {
    std::string prefix = "{";
    for (int j = 0; j < i; ++j) prefix += (j ? ", \"s" : "\"s") + std::to_string(j) + "\": \"\"";
    prefix += (i ? ", \"s" : "\"s") + std::to_string(i) + "\": \"";
    for (int left : {0, 1, 3, 12}) {
      check_after(many, prefix + std::string(static_cast<std::size_t>(200 + i - left), 'k'));
    }
    check_after(many, prefix + std::string(static_cast<std::size_t>(190 + i), 'k') + "\\u00e");
  }
}

// One or more of n paragraphs "<pI>" free text of at most 100 + I characters "</p>" (the raw
// string values of XML tool calls).
Grammar paragraph_tags(int n) {
  GrammarBuilder b;
  std::vector<std::int32_t> alts;
  for (int i = 0; i < n; ++i) {
    auto text = b.AddTagDispatch({}, false, {"</p>"}, 0, 100 + i);
    alts.push_back(b.AddSequence(
        {b.AddByteString("<p" + std::to_string(i) + ">"), text, b.AddByteString("</p>")}));
  }
  return b.Build(b.AddRule("root", b.AddRepeat(b.AddChoice(alts), 1, -1)));
}

TEST_F(RealVocab, BoundedFreeTextsShareEntries) {
  // Free texts held to different maximum lengths without an excluded closer (the raw
  // string values of XML tool calls) take the same tokens at counts equally far from their
  // maximum: the compile builds those entries once for all of them, and fills near a bound
  // find them (each was a walk of the vocabulary at its first fill).
  auto tags = paragraph_tags;
  CompileLimits limits;
  limits.max_compile_time = std::chrono::minutes(10);
  limits.mask_cache_slice = std::chrono::minutes(2);
  GrammarCompiler c(*info_, 8, false, -1, limits);
  auto few = c.CompileGrammar(tags(4));
  auto many = c.CompileGrammar(tags(30));
  EXPECT_LT(many.token_cache().num_built(), few.token_cache().num_built() + 26 * 30);
  const auto built = many.token_cache().num_built();
  std::vector<std::uint32_t> words((many.GetTokenizerInfo().GetVocabSize() + 31) / 32);
  GrammarMatcher m(many);
  std::string text;
  for (int i = 0; i < 30; ++i) {
    text += "<p" + std::to_string(i) + ">" + std::string(static_cast<std::size_t>(99 + i), 'w') +
            "\xc3\xa9</p>";
  }
  for (std::size_t at = 0; at < text.size(); at += 5) {
    ASSERT_TRUE(m.AcceptString(text.substr(at, 5))) << at;
    m.FillNextTokenBitmask(words.data(), words.size());
  }
  EXPECT_LE(many.token_cache().num_built(), built + 4);
  for (int i : {0, 13, 29}) {
    auto open = "<p" + std::to_string(i) + ">";
    for (int left : {0, 1, 2, 5, 9}) {
      check_after(many, open + std::string(static_cast<std::size_t>(100 + i - left), 'w'));
    }
    check_after(many, open + std::string(static_cast<std::size_t>(97 + i), 'w') + "</");
  }
}

// Whether free text of at most `max` characters (bytes that do not continue a UTF-8
// character) without "</p>", then "</p>" and nothing more, can start with `content`.
bool viable_paragraph(const std::string& content, std::size_t max) {
  auto chars = [](std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  const std::string closer = "</p>";
  if (auto at = content.find(closer); at != std::string::npos) {
    return at + closer.size() == content.size() && chars(content.substr(0, at)) <= max;
  }
  // The text may end in the start of the closer.
  for (std::size_t cut = 0; cut < closer.size() && cut <= content.size(); ++cut) {
    if (content.compare(content.size() - cut, cut, closer, 0, cut) == 0 &&
        chars(content.substr(0, content.size() - cut)) <= max) {
      return true;
    }
  }
  return false;
}

TEST_F(RealVocab, BoundedFreeTextsKeptWithTheSureShareAlone) {
  // Near a bound each count's entry parses the tokens that may not fit, more than a
  // request's fill may build. The compile builds those its probe's fills meet, so the
  // grammar is kept on a machine too busy for more than the sure share, and fills along
  // its texts find them built.
  CompileLimits sure;
  sure.max_compile_time = std::chrono::minutes(10);
  sure.mask_cache_slice = std::chrono::milliseconds(0);
  GrammarCompiler c(*info_, 8, false, -1, sure);
  auto compiled = c.CompileGrammar(paragraph_tags(30));
  const auto& info = compiled.GetTokenizerInfo();
  std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
  for (int i : {0, 29}) {
    const auto open = "<p" + std::to_string(i) + ">";
    const auto max = static_cast<std::size_t>(100 + i);
    for (std::size_t n = 80; n <= max; ++n) {
      SCOPED_TRACE(open + std::to_string(n));
      const std::string content(n, 'w');
      GrammarMatcher m(compiled);
      ASSERT_TRUE(m.AcceptString(open + content));
      m.FillNextTokenBitmask(words.data(), words.size());
      EXPECT_LE(m.BuildStepsOfLastFill(), compiled.fill_build_allowance());
      if (n % 7 != 0 && n != max) continue;
      // Past the closer another paragraph may follow, which the oracle does not know.
      for (auto id : info.SortedIds()) {
        const auto& tok = info.GetDecodedVocab()[static_cast<std::size_t>(id)];
        if ((content + tok).find("</p>") != std::string::npos) continue;
        ASSERT_EQ(((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) != 0,
                  viable_paragraph(content + tok, max))
            << "token " << id << " '" << tok << "'";
      }
    }
  }
}

TEST_F(RealVocab, BoundedFreeTextTakesFittingTokensWithoutAParse) {
  // Tokens that a bounded free text takes whole (none of the closer in them, room for their
  // characters) are known without a parse, as for unbounded free text, and free text alone
  // in its rule (a raw string value with a length bound in an XML tool call) is classified
  // without a parser: such entries cost a walk of the vocabulary per count and closer state,
  // more than the compile's slice could build for a tool list. The text inline, followed by
  // its closer in the same rule, is still parsed near its bound, where most tokens do not fit.
  for (bool own_rule : {false, true}) {
    SCOPED_TRACE(own_rule ? "own rule" : "inline");
    GrammarBuilder b;
    auto text = b.AddTagDispatch({}, false, {"</p>"}, 0, 300);
    if (own_rule) text = b.AddRuleRef(b.AddRule("text", text));
    CompileLimits lazy;  // entries left to the fills
    lazy.mask_cache_slice = std::chrono::milliseconds(0);
    lazy.mask_cache_sure_work = 0;
    leave_walks_to_the_fills(lazy);
    GrammarCompiler c(*info_, 8, false, -1, lazy);
    auto compiled = c.CompileGrammar(b.Build(
        b.AddRule("root", b.AddSequence({b.AddByteString("<p>"), text, b.AddByteString("</p>")}))));
    const auto& info = compiled.GetTokenizerInfo();
    std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
    const std::string far(150, 'w'), near_closer = std::string(240, 'w') + "<";
    for (const std::string& content :
         {std::string(), near_closer, far, far + "ab<", far + "ab</", std::string(296, 'w'),
          std::string(292, 'w'), std::string(288, 'w'), std::string(299, 'w') + "</"}) {
      SCOPED_TRACE(content.size());
      GrammarMatcher m(compiled);
      ASSERT_TRUE(m.AcceptString("<p>" + content));
      const auto steps = compiled.token_cache().build_steps();
      const auto built = compiled.token_cache().num_built();
      m.FillNextTokenBitmask(words.data(), words.size());
      // A walk of the vocabulary takes a step per token and byte it reads (about 250,000
      // near the bound, where every token of more than 4 characters is read); the tokens
      // left uncertain (a '<' before the bound) are parsed with the text's caller.
      if (own_rule || content.size() < 200) {
        EXPECT_LT(compiled.token_cache().build_steps() - steps, 10000u);
      }
      // Within reach of the bound in a later state of the closer, one pass and the closer's
      // entry: the text's entry at count 0 in that state, which no text meets, is not built
      // first to make it from.
      if (own_rule && content == near_closer) {
        EXPECT_EQ(compiled.token_cache().num_built() - built, 2u);
      }
      for (auto id : info.SortedIds()) {
        const auto& tok = info.GetDecodedVocab()[static_cast<std::size_t>(id)];
        ASSERT_EQ(((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) != 0,
                  viable_paragraph(content + tok, 300))
            << "token " << id << " '" << tok << "'";
      }
    }
  }
}

// Whether blanks, free text of at most `max` characters without "</p>", blanks and "</p>"
// and nothing more can start with `content`.
bool viable_blank_paragraph(const std::string& content, std::size_t max) {
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  auto chars = [](std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  const std::string closer = "</p>";
  // The rest after the text: blanks, then a start of the closer or all of it.
  auto closing = [&](std::string_view rest) {
    std::size_t k = 0;
    while (k < rest.size() && blank(rest[k])) ++k;
    rest.remove_prefix(k);
    return rest.size() <= closer.size() && closer.compare(0, rest.size(), rest) == 0;
  };
  for (std::size_t lead = 0; lead == 0 || (lead <= content.size() && blank(content[lead - 1]));
       ++lead) {
    std::string_view r(content);
    r.remove_prefix(lead);
    // The text ends at `cut`; before the last byte that neither a blank nor the closer
    // holds, the rest cannot close.
    for (std::size_t cut = r.size() + 1; cut-- > 0;) {
      auto text = r.substr(0, cut);
      if (text.find(closer) == std::string_view::npos && chars(text) <= max &&
          closing(r.substr(cut)))
        return true;
      if (cut > 0 && !blank(r[cut - 1]) && closer.find(r[cut - 1]) == std::string::npos) break;
    }
  }
  return false;
}

TEST_F(RealVocab, BoundedFreeTextBetweenBlanksIsClassifiedWithoutAParse) {
  // A raw value with a length bound between blanks and its closer: near the bound most
  // tokens with a blank may end the value, so its entries left them uncertain and each
  // count was classified again with its callers through the parser (hundreds of thousands
  // of steps a count, several counts live at once after leading blanks). The text in the
  // context of callers that go on with blanks and strings is classified without a parser.
  GrammarBuilder b;
  auto blanks = [&] {
    return b.AddRepeat(b.AddCharClass({{' ', ' '}, {'\n', '\n'}, {'\r', '\r'}, {'\t', '\t'}}), 0,
                       -1);
  };
  auto text = b.AddRuleRef(b.AddRule("text", b.AddTagDispatch({}, false, {"</p>"}, 0, 120)));
  auto value = b.AddRuleRef(b.AddRule("value", text));
  CompileLimits lazy;  // entries left to the fills
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  GrammarCompiler c(*info_, 8, false, -1, lazy);
  auto compiled = c.CompileGrammar(
      b.Build(b.AddRule("root", b.AddSequence({b.AddByteString("<p>"), blanks(), value, blanks(),
                                               b.AddByteString("</p>")}))));
  const auto& info = compiled.GetTokenizerInfo();
  std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
  for (const std::string& content :
       {std::string(3, ' ') + std::string(116, 'w'), std::string(3, ' ') + std::string(111, 'w'),
        std::string(2, ' ') + std::string(108, 'w'), " " + std::string(104, 'w') + " ",
        std::string(3, ' ') + std::string(110, 'w') + " </", std::string(120, 'w') + "  "}) {
    SCOPED_TRACE(content);
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString("<p>" + content));
    const auto steps = compiled.token_cache().build_steps();
    m.FillNextTokenBitmask(words.data(), words.size());
    EXPECT_LT(compiled.token_cache().build_steps() - steps, 10000u);
    for (auto id : info.SortedIds()) {
      const auto& tok = info.GetDecodedVocab()[static_cast<std::size_t>(id)];
      ASSERT_EQ(((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) != 0,
                viable_blank_paragraph(content + tok, 120))
          << "token " << id << " '" << tok << "'";
    }
  }
}

TEST_F(RealVocab, BoundedFreeTextsBetweenBlanksShareTheirEntriesInContext) {
  // Raw values of different bounds, each in rules of its own between blanks and a closer (a
  // tool list's string parameters): the compile builds their entries near the bound with
  // their callers once for all of them, and fills near a bound after leading blanks (several
  // counts live) find them; each value's counts were built by the fills, a pass each.
  GrammarBuilder b;
  auto blanks = [&] {
    return b.AddRepeat(b.AddCharClass({{' ', ' '}, {'\n', '\n'}, {'\r', '\r'}, {'\t', '\t'}}), 0,
                       -1);
  };
  std::vector<std::int32_t> alts;
  for (int i = 0; i < 30; ++i) {
    auto n = std::to_string(i);
    auto text =
        b.AddRuleRef(b.AddRule("text" + n, b.AddTagDispatch({}, false, {"</p>"}, 0, 100 + i)));
    auto value = b.AddRuleRef(b.AddRule("value" + n, text));
    alts.push_back(b.AddSequence(
        {b.AddByteString("<p" + n + ">"), blanks(), value, blanks(), b.AddByteString("</p>")}));
  }
  GrammarCompiler c(*info_, 8, false, -1, whole_compile());
  auto compiled = c.CompileGrammar(b.Build(b.AddRule("root", b.AddChoice(alts))));
  const auto& info = compiled.GetTokenizerInfo();
  std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
  const auto built = compiled.token_cache().num_built();
  for (int i : {0, 13, 29}) {
    for (int left : {0, 3, 7}) {
      const auto content = "  " + std::string(static_cast<std::size_t>(100 + i - 2 - left), 'w');
      SCOPED_TRACE(std::to_string(i) + " " + content);
      GrammarMatcher m(compiled);
      ASSERT_TRUE(m.AcceptString("<p" + std::to_string(i) + ">" + content));
      m.FillNextTokenBitmask(words.data(), words.size());
      if (left != 3) continue;
      for (auto id : info.SortedIds()) {
        const auto& tok = info.GetDecodedVocab()[static_cast<std::size_t>(id)];
        ASSERT_EQ(((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) != 0,
                  viable_blank_paragraph(content + tok, static_cast<std::size_t>(100 + i)))
            << "token " << id << " '" << tok << "'";
      }
    }
  }
  EXPECT_LE(compiled.token_cache().num_built(), built + 3);
}

TEST_F(RealVocab, BoundedFreeTextInContextMatchesAcceptance) {
  // Raw values between blanks and closers that the pass without a parser follows only in
  // part: a minimum length, a closer longer than its steps, a closer with UTF-8 characters,
  // blanks of a class beyond ASCII (left to the parser). Every mask bit near the bounds
  // equals acceptance.
  GrammarBuilder b;
  auto blanks = [&](bool wide) {
    std::vector<CharRange> ranges{{' ', ' '}, {'\n', '\n'}};
    if (wide) ranges.push_back({0xA0, 0xA0});
    return b.AddRepeat(b.AddCharClass(ranges), 0, -1);
  };
  const std::string long_closer = "</" + std::string(70, 'x') + ">";
  struct Value {
    std::string open, closer;
    int min, max;
    bool wide;
  } values[] = {{"<a>", "</a>", 5, 40, false},
                {"<b>", long_closer, 0, 30, false},
                {"<c>", "</\xC3\xA9>", 0, 30, false},
                {"<d>", "</d>", 0, 30, true}};
  std::vector<std::int32_t> alts;
  for (const auto& v : values) {
    auto text = b.AddRuleRef(
        b.AddRule("text" + v.open, b.AddTagDispatch({}, false, {v.closer}, v.min, v.max)));
    alts.push_back(b.AddSequence({b.AddByteString(v.open), blanks(v.wide), text, blanks(v.wide),
                                  b.AddByteString(v.closer)}));
  }
  CompileLimits lazy;  // entries left to the fills
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  // After a blank beyond ASCII the fill parses about 17,000 tokens (665,000 steps of work,
  // 26 ms): past the default step cap, which would fail it; the masks are what is checked.
  lazy.max_fill_steps = 1u << 20;
  GrammarCompiler c(*info_, 8, false, -1, lazy);
  auto compiled = c.CompileGrammar(b.Build(b.AddRule("root", b.AddChoice(alts))));
  for (const std::string& prefix :
       {std::string("<a>  ww"), "<a> " + std::string(36, 'w'), "<a>" + std::string(39, 'w') + " ",
        "<b>  " + std::string(27, 'w'), "<b>" + std::string(30, 'w') + " </xxx",
        "<c> " + std::string(26, 'w'), "<d> \xC2\xA0" + std::string(26, 'w')}) {
    check_after(compiled, prefix);
  }
}

// A raw value between blanks: after a blank beyond ASCII (kRawValuePrefix) the fill parses
// about 17,000 tokens of the vocabulary (tens of milliseconds) in 150,000 parser steps.
Grammar raw_value_between_blanks() {
  GrammarBuilder b;
  auto blanks = b.AddRepeat(b.AddCharClass({{' ', ' '}, {'\n', '\n'}, {0xA0, 0xA0}}), 0, -1);
  auto text = b.AddRuleRef(b.AddRule("text", b.AddTagDispatch({}, false, {"</d>"}, 0, 30)));
  auto value =
      b.AddSequence({b.AddByteString("<d>"), blanks, text, blanks, b.AddByteString("</d>")});
  return b.Build(b.AddRule("root", value));
}
const std::string kRawValuePrefix = "<d> \xC2\xA0" + std::string(26, 'w');

// A fill's work around the parser counts on its step cap: the raw value's fill passed a cap
// of 2^18; its walk from token to token now counts, so it fails with the cap's error and
// leaves the matcher as it was.
TEST_F(RealVocab, AFillThatWalksManyTokensMeetsTheStepCap) {
  CompileLimits lazy;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  lazy.max_fill_steps = 1u << 18;
  lazy.max_probe_steps = 0;
  GrammarCompiler c(*info_, 8, false, -1, lazy);
  auto compiled = c.CompileGrammar(raw_value_between_blanks());
  GrammarMatcher m(compiled);
  std::vector<std::uint32_t> words((info_->GetVocabSize() + 31) / 32);
  const std::string& prefix = kRawValuePrefix;
  ASSERT_TRUE(m.AcceptString(prefix));
  std::string error;
  try {
    m.FillNextTokenBitmask(words.data(), words.size());
  } catch (const FatalError& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("parser step cap of 262144"), std::string::npos)
      << "no error; " << m.TokensParsedByLastFill() << " tokens parsed";
  // Stopped within the cap's worth of tokens, and the matcher is where it was: the rest of
  // the value and its closer are taken.
  EXPECT_LT(m.TokensParsedByLastFill(), std::size_t{1} << 14);
  EXPECT_TRUE(std::all_of(words.begin(), words.end(), [](std::uint32_t w) { return w == 0; }));
  EXPECT_TRUE(m.AcceptString("ww </d>"));
  EXPECT_TRUE(m.CanEnd());
}

// Each token a fill parses counts on its step cap beside the parser's steps and the sets it
// made: most tokens of the raw value's fill end in a byte that is only tried (no set is made)
// or are told by an earlier token's tail, so without their own charge the fill's work fell to
// the steps and sets alone, under half of it.
TEST_F(RealVocab, EachTokenAFillParsesCountsOnItsStepCap) {
  CompileLimits lazy;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  lazy.max_fill_steps = 0;
  lazy.max_probe_steps = 0;
  GrammarCompiler c(*info_, 8, false, -1, lazy);
  auto compiled = c.CompileGrammar(raw_value_between_blanks());
  GrammarMatcher m(compiled);
  std::vector<std::uint32_t> words((info_->GetVocabSize() + 31) / 32);
  ASSERT_TRUE(m.AcceptString(kRawValuePrefix));
  // The second fill builds nothing: its work is the parse alone.
  m.FillNextTokenBitmask(words.data(), words.size());
  const auto sets_before = m.parser().sets_made();
  m.FillNextTokenBitmask(words.data(), words.size());
  const auto sets = m.parser().sets_made() - sets_before;
  const auto tokens = m.TokensParsedByLastFill();
  ASSERT_GT(tokens, 10000u);
  ASSERT_LT(sets, tokens);
  EXPECT_GE(m.WorkOfLastFill(), m.StepsOfLastFill() + 16 * (sets + tokens))
      << tokens << " tokens, " << sets << " sets, " << m.StepsOfLastFill() << " steps";
}

// Recursive rules that call each other through optional parts make entries in context of
// hundreds of thousands of parser steps each, several at one position: fills built them
// (a million steps, 13-25 ms, before one failed at its allowance). A fill builds such
// entries only within its allowance for them and goes on with the shorter chain's entry
// otherwise: along this grammar's own text every fill builds within its allowances, and the
// masks are exact.
TEST_F(RealVocab, EntriesInContextAFillBuildsStayWithinItsAllowance) {
  const auto grammar = Grammar::FromEBNF(
      R"G(root ::= ((r3 ("the quick" r1){0,4} ("\"" r4){3,6}) | ([A-Za-z_] r4 ("}" (((r4 [^a-z]) [a-f0-9]) | (","+ r1 "\\"?) | (((("<tag>" (("<tag>"{3,4} "the quick") | "abc")){3,8} ("é" r1)*) | (("\"" "{") "ae")) ("<tag>" root))))+) | (("})" r2)* "abc") | (root ",") | r3 | "中文")
r1 ::= (":" | ("0x" (("123"* [é中]* r2) | ([^<] ("\"" [^a-z]))){3,5}) | ("é" (("cbfdec" ("\\" "\"")) (("}" | "<tag>"{2,7} | (":" "{" "abc")) | [a-z]+ | ("é" ":")+)) "}"+) | ([^<] r1) | "abc"? | "中文")
r2 ::= (("中文" r4)* | ("eceaacfe"* "aedddaca"{9,53} ("afdaa" r2)) | ((" world" (([A-Za-z_] "a") r4)){2,5} ("the quick" ("," root))*) | ([a-z] r2) | "</tag>"? | "null")
r3 ::= ((":" "the quick"? ([é中]+ | (("b" ("c" r2)) "})" ("\n" r4){0,4}) | ("\n" r2))) | r1 | "abc"? | "ing")
r4 ::= (([0-9]? (("}" | (("}" ("the quick" r1)){2,2} "baffdcbc" ("\n" "cdebae")) | "\n") ("123" r4)){1,6} [a-z]) | "the quick")
)G");
  const std::string text =
      "0x\xC3\xA9\" 123123123\xE4\xB8\xADnull123\xC3\xA9\xE4\xB8\xAD\xC3\xA9nullx\" ";
  CompileLimits sure;  // the entries the compile builds by counts alone
  sure.mask_cache_slice = std::chrono::milliseconds(0);
  GrammarCompiler c(*info_, 8, false, -1, sure);
  auto compiled = c.CompileGrammar(grammar);
  const auto most = compiled.fill_build_allowance() + TokenCache::kFillContextSteps;
  std::uint64_t built = 0;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const auto steps = build_steps_after(compiled, text.substr(0, n));
    EXPECT_LE(steps, most) << "after " << n << " bytes";
    built = std::max(built, steps);
  }
  EXPECT_GT(built, 0u);
  for (std::size_t n : {std::size_t{2}, std::size_t{14}, text.size()})
    check_after(compiled, text.substr(0, n));
}

// Where an item's rule may end before almost any token (a class counted below its minimum,
// next to a caller that goes on with other text), its entries in context cost millions of
// steps each: a fill gives them up and parses the tokens they would decide, tens of thousands,
// past its step cap. The compile's count after its sure share builds them, so that every fill
// along the grammar's own text succeeds within its allowances at the sure share alone.
TEST_F(RealVocab, EntriesInContextPastTheSureShareAreBuiltBeforeTheFills) {
  const auto grammar = Grammar::FromEBNF(R"G(root ::= (r4{0,3} | [ab]{10,75} | (root "the quick"))
r4 ::= [^"\\] [^<]{3,8}
)G");
  const std::string text = "abaaaababbabthe quickthe quick";
  CompileLimits sure;  // the entries the compile builds by counts alone
  sure.mask_cache_slice = std::chrono::milliseconds(0);
  GrammarCompiler c(*info_, 8, false, -1, sure);
  auto compiled = c.CompileGrammar(grammar);
  const auto most = compiled.fill_build_allowance() + TokenCache::kFillContextSteps;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    std::uint64_t steps = 0;
    ASSERT_NO_THROW(steps = build_steps_after(compiled, text.substr(0, n)))
        << "after " << n << " bytes";
    EXPECT_LE(steps, most) << "after " << n << " bytes";
  }
  for (std::size_t n : {std::size_t{4}, std::size_t{13}, std::size_t{17}})
    check_after(compiled, text.substr(0, n));
}

// The same items under other callers leave other tokens uncertain: `bbbcdf` at the top is
// cheap to fill, but inside two quotes almost every token may end it and go on through the
// callers, and the fill there passes the step cap. The probe met the top-level set first and
// took the nested one for a shape it had filled; it tells sets apart by the callers of their
// items too, and refuses the grammar, whose fills fail there when nothing refuses it.
TEST_F(RealVocab, TheProbeTellsSetsApartByTheCallersOfTheirItems) {
  const auto grammar = Grammar::FromEBNF(R"G(root ::= (root [^"\\]) | r1 | "0x"
r1 ::= ("\"" r1) [a-z] | ("123" r1) | "bbbcdf"
)G");
  GrammarCompiler c(*info_, 8);
  std::string error;
  try {
    c.CompileGrammar(grammar);
  } catch (const FatalError& e) {
    error = e.what();
  }
  EXPECT_EQ(error.rfind("grammar: parser step cap of 262144 reached by a fill after ", 0), 0u)
      << error;
  EXPECT_NE(error.find("with rule r1 holding most of the parser's items"), std::string::npos)
      << error;
  // Unprobed, the grammar compiles and the fill inside the quotes fails at the cap.
  CompileLimits unprobed;
  unprobed.max_probe_steps = 0;
  GrammarCompiler without(*info_, 8, false, -1, unprobed);
  auto compiled = without.CompileGrammar(grammar);
  GrammarMatcher m(compiled);
  ASSERT_TRUE(m.AcceptString("\"\"bbbcdf"));
  std::vector<std::uint32_t> words((info_->GetVocabSize() + 31) / 32);
  EXPECT_THROW(m.FillNextTokenBitmask(words.data(), words.size()), FatalError);
}

// Whether `text` can begin a JSON string, and nothing after it, whose decoded length lies
// within one of `bounds` (max -1: none). Written from the JSON text grammar: unescaped
// characters are valid UTF-8 other than controls, '"' and '\'; \uXXXX escapes of a UTF-16
// surrogate only as a high and low pair, which is one character.
bool viable_bounded_string(std::string_view text, std::span<const std::pair<int, int>> bounds) {
  auto fits = [&](std::size_t chars, bool closed) {
    return std::any_of(bounds.begin(), bounds.end(), [&](const auto& b) {
      auto n = static_cast<int>(chars);
      return (b.second < 0 || n <= b.second) && (!closed || n >= b.first);
    });
  };
  if (text.empty()) return true;
  if (text[0] != '"') return false;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto hex = [](unsigned char c) { return std::isxdigit(c) != 0; };
  std::size_t chars = 0;
  for (std::size_t i = 1; i < text.size();) {
    const unsigned char c = at(i);
    if (c == '"') return i + 1 == text.size() && fits(chars, true);
    if (c < 0x20) return false;
    std::size_t len = 1;
    if (c == '\\') {
      // An escape: `want` lists what each byte may be ('h' any hex digit, 'd' d or D, 'c' c-f
      // or C-F), growing to a pair once the first four digits name a high surrogate.
      if (i + 1 == text.size()) return fits(chars + 1, false);
      if (std::string_view("\"\\/bfnrt").find(static_cast<char>(at(i + 1))) !=
          std::string_view::npos) {
        len = 2;
      } else if (at(i + 1) == 'u') {
        std::string want = "\\uhhhh";
        for (len = 2; len < want.size(); ++len) {
          if (i + len == text.size()) return fits(chars + 1, false);
          const unsigned char b = at(i + len);
          const char w = want[len];
          bool ok = w == 'h'   ? hex(b)
                    : w == 'd' ? (b == 'd' || b == 'D')
                    : w == 'c' ? (b >= 'c' && b <= 'f') || (b >= 'C' && b <= 'F')
                               : b == w;
          if (!ok) return false;
          if (len == 2 && (b == 'd' || b == 'D') && want.size() == 6) {
            // \uD...: a high surrogate needs its low half, a low one alone is refused.
            if (i + 3 < text.size()) {
              const unsigned char n = at(i + 3);
              if ((n >= 'c' && n <= 'f') || (n >= 'C' && n <= 'F')) return false;
              if ((n >= '8' && n <= '9') || (n >= 'a' && n <= 'b') || (n >= 'A' && n <= 'B'))
                want += "\\udchh";
            } else {
              return fits(chars + 1, false);
            }
          }
        }
      } else {
        return false;
      }
    } else if (c >= 0x80) {
      // UTF-8: the lead byte bounds the second byte (no overlong forms, surrogates or code
      // points past U+10FFFF); the others are continuation bytes.
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF)
        len = 2;
      else if (c >= 0xE0 && c <= 0xEF)
        len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      else if (c >= 0xF0 && c <= 0xF4)
        len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      else
        return false;
      for (std::size_t k = 1; k < len; ++k) {
        if (i + k == text.size()) return fits(chars + 1, false);
        const unsigned char b = at(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
      }
    }
    ++chars;
    i += len;
  }
  return fits(chars, false);
}

TEST_F(RealVocab, EscapesInStringsOfAnAnyOfAreFilledFromTheirEntries) {
  // The strings of an anyOf share the escape rule: inside a \u escape the parser holds an
  // item of each string waiting for it, and the escape's own entry leaves most of the
  // vocabulary uncertain. Each string with its callers decides those tokens: a fill parses
  // few of them, a second fill in the same state builds nothing, and every text token's
  // bit equals the viability of the text with it.
  struct Case {
    const char* schema;
    std::vector<std::pair<int, int>> bounds;
  } cases[] = {
      {R"({"anyOf":[{"type":"string"},{"type":"string","minLength":3}]})", {{0, -1}, {3, -1}}},
      {R"({"anyOf":[{"type":"string","maxLength":5},{"type":"string","minLength":2,"maxLength":40}]})",
       {{0, 5}, {2, 40}}},
      {R"({"anyOf":[{"type":"string","maxLength":2},{"type":"string","minLength":5,"maxLength":6}]})",
       {{0, 2}, {5, 6}}},
      {R"({"anyOf":[{"type":"string","maxLength":3},{"type":"string","maxLength":4},{"type":"string","maxLength":300},
          {"type":"string","minLength":7}]})",
       {{0, 3}, {0, 4}, {0, 300}, {7, -1}}},
  };
  const std::string prefixes[] = {R"("\ud83d\ude00\ud83d\ude0)",
                                  R"("\u00)",
                                  R"("ab\u00e)",
                                  R"("a\u)",
                                  R"("xy\ud83d\u)",
                                  R"("\ud83d\)",
                                  R"("abcd\u4e2)",
                                  R"("abcde\u00)",
                                  "\"" + std::string(38, 'q') + R"(\u00)",
                                  "\"" + std::string(295, 'q') + R"(\u0)"};
  for (bool ahead : {true, false}) {
    CompileLimits limits = whole_compile();
    if (!ahead) {  // entries left to the fills
      limits.mask_cache_slice = std::chrono::milliseconds(0);
      limits.mask_cache_sure_work = 0;
      leave_walks_to_the_fills(limits);
    }
    for (const auto& cs : cases) {
      SCOPED_TRACE(cs.schema);
      GrammarCompiler c(*info_, 8, false, -1, limits);
      auto compiled = c.CompileJSONSchema(cs.schema, false);
      const auto& info = compiled.GetTokenizerInfo();
      std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
      for (const auto& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        GrammarMatcher m(compiled);
        if (!m.AcceptString(prefix)) {
          ASSERT_FALSE(viable_bounded_string(prefix, cs.bounds));
          continue;
        }
        m.FillNextTokenBitmask(words.data(), words.size());
        // Without the entries of each string the fill ran 2,311 (9,884 after a surrogate's
        // first half) tokens through the parser, 70,000 to 450,000 steps, every time.
        EXPECT_LE(m.TokensParsedByLastFill(), TokenCache::kContextAbove);
        m.FillNextTokenBitmask(words.data(), words.size());
        EXPECT_EQ(m.BuildStepsOfLastFill(), 0u);
        EXPECT_LE(m.StepsOfLastFill(), 20000u);
        for (auto id : info.SortedIds()) {
          const auto& tok = info.GetDecodedVocab()[static_cast<std::size_t>(id)];
          ASSERT_EQ(((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) != 0,
                    viable_bounded_string(prefix + tok, cs.bounds))
              << "token " << id << " '" << tok << "'";
        }
      }
    }
  }
}

TEST_F(RealVocab, EscapesInNestedUnionsAreFilledFromTheirEntries) {
  // Unions of strings as array items and object members (a type array with a bound, a
  // oneOf of bounded and pattern strings and an enum with escaped values): inside their
  // escapes a fill parses few tokens, and every mask bit equals acceptance.
  struct Case {
    const char* schema;
    std::vector<std::string> prefixes;
  } cases[] = {
      {R"({"type":"array","items":{"anyOf":[{"type":"string","minLength":1},{"type":"string","maxLength":3}]}})",
       {R"(["a", "\u00)", R"(["\ud83d\ude00", "xy\ud83d\ud)", R"(["abcd\u4e2d", "\u)"}},
      {R"({"type":"object","properties":{"a":{"type":["string","null"],"maxLength":6},
          "b":{"oneOf":[{"type":"string","maxLength":4},{"type":"string","pattern":"^[a-z]*$"},{"enum":["caf\u00e9","x\u00fc"]}]}},
          "required":["a","b"]})",
       {R"({"a": "x\u4e2)", R"({"a": "\ud83d\ude00\ud83d)", R"({"a": null, "b": "ca\u00)",
        R"({"a": "abcde\u00e9", "b": "x\u00f)"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.schema);
    GrammarCompiler c(*info_, 8, false, -1, whole_compile());
    auto compiled = c.CompileJSONSchema(cs.schema, false);
    std::vector<std::uint32_t> words((compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32);
    for (const auto& prefix : cs.prefixes) {
      GrammarMatcher m(compiled);
      ASSERT_TRUE(m.AcceptString(prefix)) << prefix;
      m.FillNextTokenBitmask(words.data(), words.size());
      EXPECT_LE(m.TokensParsedByLastFill(), TokenCache::kContextAbove) << prefix;
      check_after(compiled, prefix);
    }
    walk_and_check(compiled, 1, 16, 7);
  }
}

// Counted parts whose characters overlap, too long for the deterministic automaton that
// would hold one state per text (`[a-c]{2,4000}[^b]{0,3000}`), keep an item per start of
// the later part: the set grows with the text for thousands of bytes. Such a grammar is
// either refused with the fill cost message, or every fill along a long value it accepts
// stays within the fill cost cap (parser steps), in every shape that carries the pattern.
TEST_F(RealVocab, OverlappingCountedPartsAreRefusedOrFillAlongLongValues) {
  const auto& info = *info_;
  register_xml_styles();
  const std::string pattern = "[a-c]{2,4000}[^b]{0,3000}";
  const std::string run(3500, 'a');
  auto tool = [&](const std::string& style) {
    return R"({"type":"structural_tag","format":{"type":"tag","begin":"<tool_call>\n<function=f>\n",)"
           R"("content":{"type":"json_schema","json_schema":{"type":"object","properties":{"s":{"type":"string",)"
           R"("pattern":"^)" +
           pattern + R"($"}},"required":["s"]})" + style +
           R"(},"end":"\n</function>\n</tool_call>"}})";
  };
  struct Case {
    const char* name;
    std::function<CompiledGrammar(GrammarCompiler&)> compile;
    std::string prefix;  // accepted before the long run
  } cases[] = {
      {"schema string",
       [&](GrammarCompiler& c) {
         return c.CompileJSONSchema(R"({"type":"string","pattern":"^)" + pattern + R"($"})", false);
       },
       "\""},
      {"schema property",
       [&](GrammarCompiler& c) {
         return c.CompileJSONSchema(
             R"({"type":"object","properties":{"s":{"type":"string","pattern":"^)" + pattern +
                 R"($"}},"required":["s"]})",
             false);
       },
       R"({"s": ")"},
      {"bare regex",
       [&](GrammarCompiler& c) { return c.CompileGrammar(Grammar::FromRegex(pattern)); }, ""},
      {"bare regex, then a quote",
       [&](GrammarCompiler& c) { return c.CompileGrammar(Grammar::FromRegex(pattern + "\"")); },
       ""},
      {"json tool", [&](GrammarCompiler& c) { return c.CompileStructuralTag(tool("")); },
       "<tool_call>\n<function=f>\n{\"s\": \""},
      {"xml tool",
       [&](GrammarCompiler& c) { return c.CompileStructuralTag(tool(R"(,"style":"qwen_xml")")); },
       "<tool_call>\n<function=f>\n<parameter=s>\n"},
  };
  for (const auto& c : cases) {
    GrammarCompiler compiler(info, 2, false);
    std::optional<CompiledGrammar> compiled;
    try {
      compiled = c.compile(compiler);
    } catch (const FatalError& e) {
      const std::string refused = e.what();
      EXPECT_EQ(refused.rfind("grammar: fill cost cap of 131072 reached: rule ", 0), 0U)
          << c.name << ": " << refused;
      EXPECT_NE(refused.find("; simplify the grammar: counted parts whose characters overlap, or "
                             "rounds that split a "
                             "text several ways, keep an item per split; lower their bounds or "
                             "make their characters "
                             "distinct"),
                std::string::npos)
          << c.name << ": " << refused;
      continue;
    }
    GrammarMatcher m(*compiled);
    std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
    ASSERT_TRUE(m.AcceptString(c.prefix)) << c.name;
    for (std::size_t at = 0; at < run.size(); at += 8) {
      try {
        m.FillNextTokenBitmask(words.data(), words.size());
      } catch (const FatalError& e) {
        ADD_FAILURE() << c.name << ": the fill after " << at << " letters threw: " << e.what();
        break;
      }
      if (m.StepsOfLastFill() > CompileLimits{}.max_fill_cost) {
        ADD_FAILURE() << c.name << ": the fill after " << at << " letters took "
                      << m.StepsOfLastFill() << " steps";
        break;
      }
      ASSERT_TRUE(m.AcceptString(run.substr(at, 8))) << c.name << " at " << at;
    }
  }
}

// Alternatives of long chains of optional parts, each part a rule of its own, hold more mask
// cache entries than a grammar may keep: the compile either refuses the grammar or leaves
// every alternative's fills buildable. Accepted, the later alternatives had no entries, and
// their first fill walked the vocabulary through a few dozen items and failed.
TEST_F(RealVocab, ChainsOfOptionalRulesPastTheCacheMemoryAreRefusedOrFill) {
  constexpr int kAlternatives = 12;
  constexpr int kParts = 30;
  std::string root = "root ::= ";
  std::string rules;
  for (int a = 0; a < kAlternatives; ++a) {
    root += (a > 0 ? " | \"" : "\"") + std::string(1, static_cast<char>('A' + a)) + "\" ";
    for (int i = 0; i < kParts; ++i) {
      const auto name = "p" + std::to_string(a) + "x" + std::to_string(i);
      root += name + "? ";
      rules += name + " ::= [" + std::string(1, static_cast<char>('a' + (a + i) % 20)) + "-z]\n";
    }
  }
  GrammarCompiler compiler(*info_, 8, false);
  std::optional<CompiledGrammar> compiled;
  try {
    compiled = compiler.CompileGrammar(Grammar::FromEBNF(root + "\n" + rules));
  } catch (const FatalError& e) {
    const std::string refused = e.what();
    EXPECT_EQ(refused.rfind("grammar: mask cache memory cap of 64 MiB reached: rule ", 0), 0U)
        << refused;
    return;
  }
  std::vector<std::uint32_t> words((info_->GetVocabSize() + 31) / 32);
  for (int a = 0; a < kAlternatives; ++a) {
    GrammarMatcher m(*compiled);
    ASSERT_TRUE(m.AcceptString(std::string(1, static_cast<char>('A' + a))));
    for (const char* letter : {"", "t", "u"}) {
      ASSERT_TRUE(m.AcceptString(letter));
      try {
        m.FillNextTokenBitmask(words.data(), words.size());
      } catch (const FatalError& e) {
        ADD_FAILURE() << "alternative " << a << ", after '" << letter
                      << "': the fill threw: " << e.what();
        break;
      }
    }
  }
}

// Sets that grow with the text whose fills stay cheap, each uncertain token taken or refused
// at once by the set's other items or decided by its callers, compile: patterns whose pairs
// or letters each start a counted run, and fills along a long text of them stay within the
// cap while the set grows.
TEST_F(RealVocab, GrowingSetsWhoseFillsStayCheapCompile) {
  struct Case {
    std::string pattern;
    bool schema;  // as a JSON string's pattern, else a bare regex
    const char* unit;
  } cases[] = {
      {"([A-Za-z0-9+/]{5}){0,164}(ab|cd|[xy]z)+[a-z]{5,183}", false, "ab"},
      {R"([^"\\]{0,73}[a-z]{17,261}(ab|cd|[xy]z)+[^"\\]{0,82})", false, "ab"},
      {R"(^[^\"\\\\]{0,35}[a-z]{16,199}[^\"\\\\]{0,97}(ab|cd|[xy]z)+$)", true, "a"},
  };
  for (const auto& c : cases) {
    GrammarCompiler compiler(*info_, 2, false);
    auto compiled = c.schema ? compiler.CompileJSONSchema(
                                   R"({"type":"string","pattern":")" + c.pattern + R"("})", false)
                             : compiler.CompileGrammar(Grammar::FromRegex(c.pattern));
    GrammarMatcher m(compiled);
    std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
    if (c.schema) {
      ASSERT_TRUE(m.AcceptString("\""));
    }
    std::size_t widest = 0;
    for (int at = 0; at < 180; ++at) {
      m.FillNextTokenBitmask(words.data(), words.size());
      EXPECT_LE(m.StepsOfLastFill(), CompileLimits{}.max_fill_cost) << c.pattern << " after " << at;
      widest = std::max(widest, m.ParserSetSize());
      ASSERT_TRUE(m.AcceptString(c.unit)) << c.pattern << " at " << at;
    }
    EXPECT_GE(widest, 64U) << c.pattern;  // the set did grow
  }
}

// An escape after letters that the pattern splits many ways: the repetition after the
// letters waits for the escape's rule at every count the split leaves it (twenty and more),
// counts that its bound is far from and that take the same tokens. The fill there took the
// escape's entry out of context, parsed its thousands of uncertain tokens through the wide
// set and passed the step cap.
TEST_F(RealVocab, AnEscapeAfterASplitRunIsTakenWithItsCallers) {
  GrammarCompiler compiler(*info_, 2, false);
  auto compiled = compiler.CompileJSONSchema(
      R"({"type":"string","pattern":"^[^\"\\\\]{0,35}[a-z]{16,199}[^\"\\\\]{0,97}(ab|cd|[xy]z)+$"})",
      false);
  for (const char* letters : {"aaaaaaaaaaaaaaaagetnvwffgxcxulmqwtrg",
                              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                              "qwertyuiopasdfghjklzxcvbn"}) {
    const auto prefix = "\"" + std::string(letters) + "\\";
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString(prefix));
    std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
    EXPECT_NO_THROW(m.FillNextTokenBitmask(words.data(), words.size())) << prefix;
    check_after(compiled, prefix);
  }
}

// A random grammar whose entries cost more than a fill may build, so the compile finishes
// what its sure share left: the share spent the cap on entries in context at its first level
// of callers, and the finish, counting against the same cap, built none. The fill after
// "<tag>" then gave up the chain it needed and passed the step cap.
TEST_F(RealVocab, TheFinishBuildsChainsOfItsOwn) {
  GrammarCompiler compiler(*info_, 2, false);
  auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(
      R"g(root ::= ("cfc" | (((r5+ | (("true" "cbada" "ing"{1,2}) | ("bdff"+ "<tag>" "ing") | ("cefdcecc"? "é" "{"))) ([^<] | (":" ("\"name\": " "ecfd"))+))+ [^<]+ "\n") | ("null" r3) | (root ",") | "\n"? | "123")
r1 ::= (([A-Za-z_] "ecbb" ("ef" (("{" root) "\n"))+) | (r1 "{") | "<tag>")
r2 ::= (([A-Za-z_] (("中文" [a-f0-9]+) | (((("the quick" "\\"){1,3} [ \t\n] "a"*) | (("be" "true"{3,3} "null") | "\""?) | ("b" r2)) "\"name\": ") | (((("中文" ("ffafee" "b")){2,7} "b") | ([^a-z]? [0-9] "eeafa") | ("aacccafc" "fa" "hello")) "\""+))? ("acd" ((("abc"* "\n") | (("bbeca" r2) "bffbaa"+ "<tag>")) r4))?) | "123")
r3 ::= ((([a-z] ("daeadd" r2)) [^a-z] [A-Za-z_]?) | (":" r3) | "ing"? | "\\")
r4 ::= ((("\"name\": " r5){3,4} [a-z]+ "a"*) | (((("ecdaacae" ("null" r4)){1,4} "</tag>"*) | r5) ("the quick" ((("  " ("," (("function"* " world"+) | ("the quick" "{"+ "ecfefe"*))))* [a-z]* ("  " (("ad" r5) | "aaceea" | ([ab] ("hello" "\"")*))){3,3}) | [é中]* | (((("," root) [^a-z]) | ("ing" "fbb")?) "\\"+ "the quick"{12,61})))+ ("eaf" r5)?) | ("{"? "," (([A-Za-z_] (("a"{0,29} "é"{9,82}) | ("</tag>" "dffd"{2,4}))) "eacf")) | (r4 "hello") | "<tag>")
r5 ::= ((("cacceac" ([a-f0-9] ("fd" r2))){3,6} "\\"{2,3}) | "é"? | "<tag>"))g"));
  for (const std::string prefix : {"<tag>", "<tag><tag>"}) {
    GrammarMatcher m(compiled);
    ASSERT_TRUE(m.AcceptString(prefix));
    std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
    EXPECT_NO_THROW(m.FillNextTokenBitmask(words.data(), words.size())) << prefix;
    check_after(compiled, prefix);
  }
}

// Many alternatives, each a literal before a call of a long chain of rules that each call the
// next: an entry at the literal or after it walks the vocabulary through the whole chain, more
// than a fill may build. The compile built the chain's own calls first, a walk each through the
// rules after it, which no fill looks up, and its count was spent before the alternatives'
// entries: fills after most literals passed their allowance.
TEST_F(RealVocab, CallsThatOpenAnAlternativeLeaveTheShareToTheEntriesFillsNeed) {
  constexpr int kAlternatives = 200;
  constexpr int kChain = 2000;
  std::string ebnf = "root ::= p0";
  for (int j = 1; j < kAlternatives; ++j) ebnf += " | p" + std::to_string(j);
  ebnf += "\n";
  for (int j = 0; j < kAlternatives; ++j)
    ebnf += "p" + std::to_string(j) + " ::= \"y" + std::to_string(j) + "\" \"x\" r0\n";
  for (int i = 0; i < kChain; ++i)
    ebnf += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + "\n";
  ebnf += "r" + std::to_string(kChain) + " ::= \"a\"\n";
  CompileLimits limits;
  limits.mask_cache_slice = std::chrono::milliseconds(0);  // the counts alone
  GrammarCompiler compiler(*info_, 2, false, -1, limits);
  auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(ebnf));
  const auto& dec = info_->GetDecodedVocab();
  std::vector<std::uint32_t> words((info_->GetVocabSize() + 31) / 32);
  for (int j : {0, 90, 199}) {
    const auto head = "y" + std::to_string(j);
    // What may follow: the rest of the one text the prefix begins, so a token is allowed when
    // it is a prefix of that rest.
    for (const auto& [prefix, rest] :
         {std::pair{head, std::string("xa")}, std::pair{head + "x", std::string("a")}}) {
      GrammarMatcher m(compiled);
      ASSERT_TRUE(m.AcceptString(prefix));
      ASSERT_NO_THROW(m.FillNextTokenBitmask(words.data(), words.size())) << prefix;
      for (std::size_t id = 0; id < dec.size(); ++id) {
        const auto& t = dec[id];
        const bool expected = !t.empty() && rest.compare(0, t.size(), t) == 0;
        ASSERT_EQ(((words[id >> 5] >> (id & 31)) & 1) != 0, expected) << prefix << " token " << id;
      }
    }
  }
}

TEST_F(RealVocab, RepeatedRoundsThatSplitARunFillWithinTheCap) {
  // A random grammar whose rules repeat rounds that may end where the next goes on; after
  // this text each set held an item per earlier byte of the run, and the fill reached the
  // step cap (282,691 steps). Rounds begun at different bytes that complete alike are one
  // item now: the fill is cheap and every mask bit equals acceptance.
  GrammarCompiler c(*info_, 4, false);
  auto compiled = c.CompileGrammar(Grammar::FromEBNF(
      R"g(root ::= ((("hello" (([^<] "null") | (("c" root)+ r1 ([^<]* | ("a" | ("fbde" "{" "true") | ("a"? "null")) | (("é" (("</tag>" "b"? "{") | ("123"* ",") | ("b" "caddde")))* (":" (("true"{7,46} "\"name\": " "a") | ("eca" ","*)))+ r2{3,6}))*) | "true"))* ("hello" r3)? [a-z]) | ("dbdadf" root) | "\n")
r1 ::= ([a-z]{2,7} | (r1 [a-z]) | "function"? | "  ")
r2 ::= (((":" (([A-Za-z_] ("})" r1) [A-Za-z_]) | ("b" ",") | (("cadfacf" r2){3,7} ("})" ([ab] "dddebc")){3,4})))* [ab]* ("be" ((("{"+ | "caeed"*)* | "\"name\": "{1,1}) ((("bcedfe" "0x")? ("the quick" "fedeafae"){2,5} "true") | (("\\" ("}" | "dddedba"))* "null")))){2,7}) | ((("the quick" r2) | (("}" "})") ((("  " (("bd" "the quick") | ("aaffcdd" "bacceced"* "123") | "ing"{3,7})){1,5} [é中] "}") | ((("abc"* "hello"+) | ("beca"* "123" " world"?)) ("\\" | ","+ | ("\"name\": "* " world"*)) [é中]+) | ([^a-z]{10,127} "\"name\": " ("dfd" r2))) ("abc" (("bd" ",") " world"))?) | ([A-Za-z_]* [^"\\]*)) ("function" r3)? "\"name\": ") | ([a-f0-9]+ "dbcc"?)* | " world")
r3 ::= ((("0x" r2) ("a" ("ing" r2))*) | (("\n" r1) ("true" r2)) | "true"))g"));
  const std::string text =
      "hellocales pr\xC3\xA9stEvaluator\xE9\xB2\x97/frameworkellow\xC5\x9B\xC4\x87 "
      "gently\xE5\x91\xA8\xE6\x81\xA9\xE6\x9D\xA5\xEB\xA9\x80URATION wrestler";
  check_after(compiled, text);
  GrammarMatcher m(compiled);
  ASSERT_TRUE(m.AcceptString(text));
  std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
  m.FillNextTokenBitmask(words.data(), words.size());
  EXPECT_LT(m.WorkOfLastFill(), std::uint64_t{1} << 16);
  EXPECT_LE(m.ParserSetSize(), 64u);
}

TEST_F(RealVocab, TagMasksMatchAcceptance) {
  GrammarCompiler c(*info_, 8, false);
  auto compiled =
      c.CompileStructuralTag(R"({"type":"structural_tag","format":{"type":"triggered_tags",
    "triggers":["<tool_call>"],"tags":[{"begin":"<tool_call>\n{\"name\": \"f\", \"arguments\": ",
    "content":{"type":"json_schema","json_schema":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"]}},
    "end":"}\n</tool_call>"}],"at_least_one":false,"stop_after_first":false,"excludes":["<think>"]}})");
  walk_and_check(compiled, 3, 30, 3);
}

TEST_F(RealVocab, TagBeginsEndingInASpaceBeforeFreeTextGetTheirEntriesAtCompile) {
  // Each entry in the tail of such a begin parses the tokens that start with a space into
  // the free text: tens of thousands of steps, under a fill's build allowance each, over it
  // by two. A share too small to reach them (a small cut of hundreds of such tags) leaves
  // them to the finish, which builds them rather than leave them to the fills.
  CompileLimits limits;
  limits.max_compile_time = std::chrono::minutes(10);
  limits.mask_cache_slice = std::chrono::milliseconds(0);
  limits.mask_cache_sure_work = std::uint64_t{1} << 20;
  GrammarCompiler c(*info_, 8, false, -1, limits);
  std::string tags;
  for (int i = 0; i < 4; ++i) {
    tags += std::string(i == 0 ? "" : ",") + R"({"begin":"<t)" + std::to_string(i) +
            R"(> ","content":{"type":"any_text"},"end":"</x>"})";
  }
  auto compiled = c.CompileStructuralTag(
      R"({"type":"structural_tag","format":{"type":"triggered_tags","triggers":["<t"],"tags":[)" +
      tags + R"(],"at_least_one":false,"stop_after_first":false}})");
  for (const std::string prefix : {"", "q <t", "q <t3>", "q <t0>", "q <t3> hello", "q <t2> hello</x> "}) {
    SCOPED_TRACE(prefix);
    EXPECT_LE(build_steps_after(compiled, prefix), compiled.fill_build_allowance());
    check_after(compiled, prefix);
  }
}

TEST_F(RealVocab, TokensIntoFreeTextAfterABeginCostLittleToClassify) {
  // With nothing built ahead, the fill right before a begin's closing space builds the entry
  // there: every token that starts with a space runs on into the free text. Read through the
  // parser that took hundreds of thousands of steps, past a fill's allowance (the fill
  // failed); the free text reads the rest of such a token by itself. Excluded strings and
  // triggers inside a token stop it there, and the parser decides.
  CompileLimits lazy;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  GrammarCompiler c(*info_, 8, false, -1, lazy);
  struct Case {
    const char* tag;
    std::vector<std::string> prefixes;
  };
  const Case cases[] = {
      {R"({"type":"structural_tag","format":{"type":"triggered_tags","triggers":["<tool_call>"],"tags":[
         {"begin":"<tool_call>\n{\"name\": \"f\", \"arguments\": ","content":{"type":"any_text","excludes":["</se"]},
          "end":"</search>"}],"at_least_one":false,"stop_after_first":false}})",
       {"q <tool_call>\n{\"name\": \"f\", \"arguments\":",
        "q <tool_call>\n{\"name\": \"f\", \"arguments\": ",
        "q <tool_call>\n{\"name\": \"f\", \"arguments\": a </s",
        "q <tool_call>\n{\"name\": \"f\", \"arguments\": a</search> "}},
      // Free text with triggers right after a space: " <t" starts a tag inside a token.
      {R"({"type":"structural_tag","format":{"type":"sequence","elements":[{"type":"const_string","value":"Answer:"},
         {"type":"const_string","value":" "},{"type":"triggered_tags","triggers":["<t"],"tags":[{"begin":"<t1>",
         "content":{"type":"const_string","value":"x"},"end":"</t>"}],"at_least_one":false,"stop_after_first":false,
         "excludes":["</x>"]}]}})",
       {"Answer:", "Answer: ", "Answer: no <t", "Answer: no <t1>x</t> </x"}},
  };
  for (const auto& k : cases) {
    auto compiled = c.CompileStructuralTag(k.tag);
    for (const auto& prefix : k.prefixes) {
      SCOPED_TRACE(prefix);
      EXPECT_LE(build_steps_after(compiled, prefix), compiled.fill_build_allowance());
      check_after(compiled, prefix);
    }
  }
}

TEST_F(RealVocab, ConcurrentFirstFillsMatchAcceptance) {
  CompileLimits lazy;  // entries left to the fills
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.mask_cache_sure_work = 0;
  GrammarCompiler c(*info_, 8, false, -1, lazy);
  auto compiled =
      c.CompileStructuralTag(R"({"type":"structural_tag","format":{"type":"triggered_tags",
    "triggers":["<tool_call>"],"tags":[{"begin":"<tool_call>\n{\"name\": \"f\", \"arguments\": ",
    "content":{"type":"json_schema","json_schema":{"type":"object","properties":{"q":{"type":"string","maxLength":9},
    "n":{"type":"integer","minimum":-5,"maximum":300}},"required":["q","n"]}},
    "end":"}\n</tool_call>"}],"at_least_one":true,"stop_after_first":true,"excludes":["<think>"]}})");
  constexpr int kThreads = 3;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      walk_and_check(compiled, 2, 16, 9);  // the same walks in every thread
    });
  }
  for (auto& th : threads) th.join();
}

TEST_F(RealVocab, CountsNearTheBoundsOfLongStringsTellTokensByTheirRuns) {
  // Near a long string's bounds the tokens are told apart by their runs of the string's
  // characters, read once along the sorted vocabulary's shared prefixes (a token resumes
  // where it parts from the one before): counts within a token's reach of the maximum read
  // a plain string's tokens off those runs, and counts of a pattern's class (and those near
  // a minimum) skip the lengths of run that read alike at the far count. Masks at every
  // distance from the bounds up to a few dozen characters, and farther, against acceptance.
  struct Case {
    const char* schema;
    std::int64_t lo, hi;
    std::string fill;  // characters the prefixes are made of, in turn
  };
  const Case cases[] = {
      {R"({"type":"string","maxLength":300})", 0, 300, "ab-c d"},
      {R"({"type":"string","minLength":250,"maxLength":300})", 250, 300, "x y"},
      {R"({"type":"string","pattern":"^[^\"\\\\]{0,300}$"})", 0, 300, "q.r s"},
      {R"({"type":"string","pattern":"^[a-z ]{0,300}[0-9]$"})", 0, 300, "ab cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    GrammarCompiler compiler(*info_, 8, false);
    auto compiled = compiler.CompileJSONSchema(c.schema, false);
    std::set<std::int64_t> counts;
    for (std::int64_t d : {0, 1, 2, 3, 4, 5, 7, 9, 12, 16, 23, 31, 47, 64, 100, 140}) {
      counts.insert(c.hi - d);
      if (c.lo > 0) counts.insert(std::max<std::int64_t>(c.lo - d, 0));
      if (c.lo + d < c.hi) counts.insert(c.lo + d);
    }
    for (auto n : counts) {
      std::string prefix = "\"";
      for (std::int64_t i = 0; i < n; ++i)
        prefix += c.fill[static_cast<std::size_t>(i) % c.fill.size()];
      check_after(compiled, prefix);
    }
  }
}

}  // namespace
}  // namespace vorn::grammar

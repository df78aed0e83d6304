// Long choices of sequences that start with byte strings (tool lists, keyword rules) are
// left-factored: the language stays that of the alternatives, and a parser set holds a
// few items per distinct next byte instead of one per alternative. What is left wide and
// uncertain is refused at compile time by the fill cost cap (fill_cost.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <set>
#include <string>
#include <vector>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/earley.hpp"
#include "engine/grammar/core/fill_cost.hpp"
#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/grammar.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/tests/tool_list_tag.hpp"

namespace vorn::grammar {
namespace {

std::string quoted(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
  }
  return out + "\"";
}

// Feeds `text` byte by byte; `alive` tells whether every byte was taken (the text is a
// prefix of the language), the result whether the grammar can end there. The parser's
// set cap throws when a set grows past `widest`.
bool run(const FlatGrammar& flat, const std::string& text, std::size_t widest, bool& alive) {
  EarleyParser parser(flat, widest);
  alive = true;
  for (char ch : text) {
    if (!parser.push_byte(static_cast<unsigned char>(ch))) {
      alive = false;
      return false;
    }
  }
  return parser.can_end();
}

// One alternative: byte strings in a row (a name, written in pieces), then a character
// class of two digits, then a tail; alternatives that start with a class are not factored.
struct Alt {
  std::vector<std::string> pieces;
  std::string tail;
  bool class_first = false;
};

TEST(Factoring, LongChoicesOfSequencesAcceptExactlyTheirTexts) {
  // Names that are prefixes of others, equal names with different tails, empty and
  // multi-byte names, names in pieces, long shared prefixes, and a few that start with a
  // class; then many names that share their first bytes.
  std::vector<Alt> alts{{{""}, "e"},           {{"a"}, "."},           {{"ab"}, "."},
                        {{"abc"}, "."},        {{"a", "bc"}, "!"},     {{"ab"}, "?"},
                        {{"\xC3\xA9"}, "."},   {{"\xC3\xA9t\xC3\xA9"}, "."},
                        {{"x"}, "", true},     {{"ab"}, "", true},     {{std::string(300, 'p')}, "."},
                        {{std::string(300, 'p'), "q"}, "."},           {{std::string(299, 'p')}, "."}};
  for (int i = 0; i < 3000; ++i) alts.push_back({{"fn_", std::to_string(i * 7919 % 100000)}, i % 3 == 0 ? "." : ";"});
  // The language as a set of texts, made from the alternatives, not from the grammar.
  std::set<std::string> members;
  std::string ebnf = "root ::= ";
  for (std::size_t i = 0; i < alts.size(); ++i) {
    const auto& a = alts[i];
    std::string name;
    for (const auto& p : a.pieces) name += p;
    ebnf += i == 0 ? "" : " | ";
    if (a.class_first) ebnf += "[01] ";
    for (const auto& p : a.pieces) ebnf += quoted(p) + " ";
    if (!a.class_first) ebnf += "[01] ";
    ebnf += quoted(a.tail);
    for (const char* digit : {"0", "1"}) members.insert(a.class_first ? digit + name + a.tail : name + digit + a.tail);
  }
  auto grammar = Grammar::FromEBNF(ebnf);
  FlattenLimits unfactored;
  unfactored.min_factored_choice = SIZE_MAX;
  auto flat = flatten(grammar);
  auto plain = flatten(grammar, unfactored);
  // Candidates: every text, each of its prefixes, each with a byte more or one changed.
  std::set<std::string> texts;
  for (const auto& w : members) {
    for (std::size_t n = 0; n <= w.size(); ++n) texts.insert(w.substr(0, n));
    for (const char* more : {".", "0", "\xC3"}) texts.insert(w + more);
    if (!w.empty()) texts.insert(w.substr(0, w.size() - 1) + "#");
  }
  auto is_prefix = [&](const std::string& t) {
    auto it = members.lower_bound(t);
    return it != members.end() && it->compare(0, t.size(), t) == 0;
  };
  for (const auto& text : texts) {
    bool alive = false;
    EXPECT_EQ(run(flat, text, 64, alive), members.count(text) == 1) << text;
    EXPECT_EQ(alive, is_prefix(text)) << text;
  }
  // Unfactored, the names' shared first bytes keep an item per alternative.
  bool alive = false;
  EXPECT_THROW(run(plain, "fn_1", 64, alive), FatalError);
}

// Schema anyOf cases are rules of their own: factoring looks through a case (and an
// object's first member) to the text it starts with, so constants and objects with literal
// keys share their leading bytes as a long enum does. Texts are checked against the
// alternatives' own forms, not against the grammar.
TEST(Factoring, SchemaAnyOfCasesShareTheirLeadingText) {
  std::string consts = R"({"anyOf":[)", objects = R"({"anyOf":[)";
  constexpr int kCases = 2000;
  for (int i = 0; i < kCases; ++i) {
    consts += std::string(i ? "," : "") + R"({"const":"value_)" + std::to_string(i) + R"("})";
    objects += std::string(i ? "," : "") + R"({"type":"object","properties":{"key_)" + std::to_string(i) +
               R"(":{"type":"integer"}},"required":["key_)" + std::to_string(i) + R"("],"additionalProperties":false})";
  }
  consts += "]}";
  objects += "]}";
  // The forms: a quoted constant of the list, an object of one listed key and an integer.
  auto listed = [](std::string_view digits) {
    return !digits.empty() && digits.size() <= 4 && (digits == "0" || digits[0] != '0') &&
           digits.find_first_not_of("0123456789") == std::string_view::npos && std::stoi(std::string(digits)) < kCases;
  };
  auto is_integer = [](std::string_view t) {
    if (!t.empty() && t[0] == '-') t.remove_prefix(1);
    return !t.empty() && (t == "0" || t[0] != '0') && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // `text` as prefix, a listed number, `middle`, something `rest` accepts, `suffix`.
  auto form = [&](std::string_view text, std::string_view prefix, std::string_view middle, std::string_view suffix,
                  auto rest) {
    if (text.size() < prefix.size() + suffix.size() || text.substr(0, prefix.size()) != prefix ||
        text.substr(text.size() - suffix.size()) != suffix) {
      return false;
    }
    text = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    auto at = middle.empty() ? text.size() : text.find(middle);
    return at != std::string_view::npos && listed(text.substr(0, at)) &&
           rest(middle.empty() ? std::string_view() : text.substr(at + middle.size()));
  };
  auto is_const = [&](std::string_view t) { return form(t, "\"value_", "", "\"", [](std::string_view) { return true; }); };
  auto is_object = [&](std::string_view t) { return form(t, "{\"key_", "\": ", "}", is_integer); };
  struct Case {
    std::string schema;
    std::function<bool(std::string_view)> member;
    std::vector<std::string> texts;
  } cases[] = {
      {consts, is_const, {"\"value_0\"", "\"value_1999\"", "\"value_2000\"", "\"value_01\"", "\"value_\"", "\"value_19\"",
                          "\"value_7\"x", "\"valu\""}},
      {objects, is_object, {"{\"key_0\": 0}", "{\"key_1999\": -12}", "{\"key_2000\": 1}", "{\"key_5\": 01}",
                            "{\"key_12\": 7}", "{\"key_12\":7}", "{\"key_\": 7}", "{\"key_3\": 4, \"key_4\": 1}"}},
  };
  FlattenLimits unfactored;
  unfactored.min_factored_choice = SIZE_MAX;
  for (const auto& c : cases) {
    auto grammar = Grammar::FromJSONSchema(c.schema, false);
    auto flat = flatten(grammar);
    for (const auto& text : c.texts) {
      bool alive = false;
      EXPECT_EQ(run(flat, text, 64, alive), c.member(text)) << text;
    }
    bool alive = false;
    EXPECT_THROW(run(flatten(grammar, unfactored), c.texts[1], 64, alive), FatalError) << c.texts[1];
  }
}

using testing::tool_list_tag;

// The tool tag puts one alternative per tool after the trigger: as rules, the set after
// the trigger held one item per tool and kept thousands for the bytes the names share.
TEST(Factoring, ALongToolListKeepsTheParserSetsSmall) {
  auto made = Grammar::FromStructuralTag(tool_list_tag(12000));
  ASSERT_TRUE(std::holds_alternative<Grammar>(made));
  const auto& grammar = std::get<Grammar>(made);
  auto flat = flatten(grammar);
  const std::string call = "<tool_call>\n<function=t11999>\n{\"n\": 7}\n</function>\n</tool_call>";
  struct Case {
    std::string text;
    bool ends;
    bool alive;
  } cases[] = {
      {"hi " + call + " and " + call, true, true},
      {"<tool_call>\n<function=t1199>\n{}\n</function>\n</tool_call>", true, true},
      {"<tool_call>\n<function=t12000>", false, false},
      {"<tool_call>\n<function=t0", false, true},
      {"<tool_call>\n<function=t01>", false, false},
  };
  for (const auto& c : cases) {
    bool alive = false;
    EXPECT_EQ(run(flat, c.text, 64, alive), c.ends) << c.text;
    EXPECT_EQ(alive, c.alive) << c.text;
  }
  FlattenLimits unfactored;
  unfactored.min_factored_choice = SIZE_MAX;
  bool alive = false;
  EXPECT_THROW(run(flatten(grammar, unfactored), "<tool_call>\n<function=t1", 4096, alive), FatalError);
}

// A vocabulary of lowercase words: every letter, pair and triple, the stop token and a
// few punctuation bytes, about 18,000 tokens. Words run past the end of short rules, so a
// grammar whose items end soon leaves many of them uncertain.
TokenizerInfo word_vocab() {
  std::vector<std::string> v{"</s>"};
  for (const char* p : {",", "\"", ":", "{", "}", "[", "]", " ", "\n", "<", ">", "/", "_", "=", "-"}) v.emplace_back(p);
  for (char d = '0'; d <= '9'; ++d) v.emplace_back(1, d);
  std::string w;
  for (char a = 'a'; a <= 'z'; ++a) {
    v.emplace_back(1, a);
    for (char b = 'a'; b <= 'z'; ++b) {
      v.push_back(std::string{a, b});
      for (char c = 'a'; c <= 'z'; ++c) v.push_back(std::string{a, b, c});
    }
  }
  auto n = static_cast<std::int32_t>(v.size());
  return TokenizerInfo(std::move(v), VocabType::RAW, n, std::vector<std::int32_t>{0});
}

// Items that each start with the same class, then two letters of their own (n <= 676):
// after an item's first letter all `n` alternatives are live, and each ends where the next
// item's letters may start, inside the vocabulary's triples.
std::string letters_grammar(int n) {
  std::string e = "root ::= item+\nitem ::= ";
  for (int i = 0; i < n; ++i) {
    e += i == 0 ? "[a-z] \"" : " | [a-z] \"";
    e += {static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26)};
    e += "\"";
  }
  return e;
}

std::string compile_error(const TokenizerInfo& info, const Grammar& g, CompileLimits limits = {}) {
  try {
    GrammarCompiler(info, 2, false, -1, std::move(limits)).CompileGrammar(g);
    return "(compiled)";
  } catch (const FatalError& e) {
    return e.what();
  }
}

// The error a fill throws, or "(filled)".
std::string fill_error(GrammarMatcher& m, std::vector<std::uint32_t>& words) {
  try {
    m.FillNextTokenBitmask(words.data(), words.size());
    return "(filled)";
  } catch (const FatalError& e) {
    return e.what();
  }
}

// A grammar built to defeat the fills (hundreds of alternatives that share no first text
// and all stay uncertain) is refused with a message that names the rule and the cost; one
// a tenth as wide compiles, and its fills stay within what the cap allows.
TEST(FillCost, TheProbeOfFillsRefusesAlikeWhateverTheClockDoes) {
  // The probe stops at its count of parser steps, not at a share of the compile cap: a
  // clock that stands 6 s on after its first reading (over half the cap, within it), as on
  // a busy machine, leaves the refusal as it is on an idle one.
  auto info = word_vocab();
  for (bool jump : {false, true}) {
    CompileLimits open;
    open.max_fill_cost = 0;
    open.max_fill_steps = 1u << 18;
    open.clock = [jump, readings = std::make_shared<int>(0)] {
      return jump && (*readings)++ > 0 ? std::int64_t{6000} : std::int64_t{0};
    };
    const auto probed = compile_error(info, Grammar::FromEBNF(letters_grammar(600)), open);
    EXPECT_EQ(probed.rfind("grammar: parser step cap of 262144 reached by a fill after ", 0), 0U)
        << (jump ? "jumping clock: " : "still clock: ") << probed;
  }
}

TEST(FillCost, WideUncertainChoicesAreRefusedAtCompileTime) {
  auto info = word_vocab();
  const auto refused = compile_error(info, Grammar::FromEBNF(letters_grammar(600)));
  EXPECT_EQ(refused.rfind("grammar: fill cost cap of 131072 reached: rule item puts 600 items in one parser set and leaves ", 0), 0U)
      << refused;
  EXPECT_NE(refused.find(" tokens uncertain, which would make each token's mask cost about "), std::string::npos) << refused;
  EXPECT_NE(refused.find("parser steps; simplify the grammar: fewer alternatives that start alike, or alternatives that "
                         "start with distinct text"),
            std::string::npos)
      << refused;
  // The same choice nested in the rule: a part made of it is named by the rule it is in.
  auto nested = letters_grammar(600);
  nested.insert(nested.find("item ::= ") + 9, "(");
  nested += ") \"-\"?";
  const auto inner = compile_error(info, Grammar::FromEBNF(nested));
  EXPECT_EQ(inner.rfind("grammar: fill cost cap of 131072 reached: rule item (its part expr_", 0), 0U) << inner;
  EXPECT_NE(inner.find(") puts 600 items in one parser set"), std::string::npos) << inner;
  // A long left-recursive chain of rules: its first set holds every rule's first byte.
  std::string chain = "root ::= r0\n";
  for (int i = 0; i < 20000; ++i) chain += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + " \"a\" | \"b\"\n";
  chain += "r20000 ::= \"y\"\n";
  EXPECT_EQ(compile_error(info, Grammar::FromEBNF(chain)).rfind("grammar: fill cost cap of 131072 reached: rule root puts 400", 0), 0U)
      << compile_error(info, Grammar::FromEBNF(chain));
  // Without the estimate, the probe of fills meets what it foresaw: a fill that reaches the
  // parser step cap (a quarter of the default: the fills try each token's last byte without
  // its set, which brought these under the default, at about 450,000 steps each).
  CompileLimits open;
  open.max_fill_cost = 0;
  open.max_fill_steps = 1u << 18;
  const auto probed = compile_error(info, Grammar::FromEBNF(letters_grammar(600)), open);
  EXPECT_EQ(probed.rfind("grammar: parser step cap of 262144 reached by a fill after ", 0), 0U) << probed;
  EXPECT_NE(probed.find("with rule item holding most of the parser's items"), std::string::npos) << probed;
  // No cap and no probe: the same grammar compiles.
  open.max_probe_steps = 0;
  EXPECT_EQ(compile_error(info, Grammar::FromEBNF(letters_grammar(600)), open), "(compiled)");
  // Narrower: under the cap, and a replay's fills run no more tokens through the parser
  // than the estimate's uncertain ones and the tokens of the item sub-states it did not
  // count (a few per item).
  GrammarCompiler compiler(info, 2, false);
  auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(letters_grammar(60)));
  GrammarMatcher m(compiled);
  std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
  std::size_t parsed = 0;
  for (const char* piece : {"q", "aa", "x", "ba", "y", "ca", "r", "db", "s", "aa"}) {
    m.FillNextTokenBitmask(words.data(), words.size());
    parsed = std::max(parsed, m.TokensParsedByLastFill());
    ASSERT_TRUE(m.AcceptString(piece)) << piece;
  }
  EXPECT_GT(parsed, 0U);
  EXPECT_LT(parsed, 2000U);
}

// A repetition that carries a count and whose rounds can split one text in several ways
// keeps an item per split: its set grows with the text up to the count bound, which no
// prediction a few bytes deep shows. Such a pattern is refused (uncapped, its fills walk
// thousands of items per token); repetitions whose rounds split a text one way only, or
// whose bound is small, compile.
TEST(FillCost, RepetitionsWhoseRoundsSplitATextManyWaysAreRefused) {
  auto info = word_vocab();
  auto schema_error = [&](const std::string& pattern) {
    try {
      GrammarCompiler(info, 2, false).CompileJSONSchema(R"({"type":"string","pattern":")" + pattern + R"("})", false);
      return std::string("(compiled)");
    } catch (const FatalError& e) {
      return std::string(e.what());
    }
  };
  for (const char* pattern : {"^([a-z]{1,3}){0,2000}$", "^([a-z]|[a-z][a-z]){0,2000}$",
                              "^([a-z]|[a-z][a-z]){1000,}$"}) {
    auto refused = schema_error(pattern);
    EXPECT_EQ(refused.rfind("grammar: fill cost cap of 131072 reached: rule ", 0), 0U) << pattern << ": " << refused;
  }
  for (const char* pattern : {"^([a-z]+,){0,1000}$", "^(ab|cd){0,5000}$", "^([a-z]{1,3}){0,10}$", "^([a-z]{1,3})*$",
                              "^(0|[1-9][0-9]*)(,(0|[1-9][0-9]*)){0,100}$"}) {
    EXPECT_EQ(schema_error(pattern), "(compiled)") << pattern;
  }
}

// The estimate follows what fills and tokens cost, both ways: patterns in JSON strings,
// compiled without the caps, walked along the text that widens their sets most, with the
// steps the fills and the bytes take there (parser steps, whatever the machine) as the
// check. Whose fills or tokens of kBytesPerToken bytes would pass the cap is refused;
// whose sets grow but cost little (the mask cache decides their tokens) compiles.
TEST(FillCost, TheEstimateRefusesWhatFillsAndTokensWouldCostAndNoMore) {
  auto info = word_vocab();
  struct Case {
    const char* pattern;
    const char* prefix;  // then the same byte again and again
    char repeated;
    bool refused;
  };
  const Case cases[] = {
      {R"(^([a-z]{1,3}){0,2000}$)", "", 'a', true},
      {R"(^[^\"\\\\]{0,86}k[a-z]{12,149}(\\d{3}-){0,3}\\d{3}$)", "", 'k', false},
      {R"(^[^\"\\\\]{0,200}((\\-*[^\\x00-\\x7f])b*\\.{1,4})?$)", "", '-', false},
      {R"(^bfvex[^\"\\\\]{0,138}[a-z]{15,310}([A-Za-z0-9+/]{3}){0,257}$)", "bfvex", 'a', false},
  };
  const auto cap = CompileLimits{}.max_fill_cost;
  constexpr std::uint64_t kTokenBytes = 8;
  for (const auto& c : cases) {
    const std::string schema = std::string(R"({"type":"string","pattern":")") + c.pattern + R"("})";
    CompileLimits open;
    open.max_fill_cost = 0;
    open.max_probe_steps = 0;
    open.max_fill_steps = 0;
    GrammarMatcher m(GrammarCompiler(info, 2, false, -1, open).CompileJSONSchema(schema, false));
    std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
    ASSERT_TRUE(m.AcceptString(std::string("\"") + c.prefix)) << c.pattern;
    std::uint64_t fill = 0;
    std::uint64_t byte = 0;
    for (int i = 0; i < 2100; ++i) {
      m.FillNextTokenBitmask(words.data(), words.size());
      fill = std::max(fill, m.StepsOfLastFill() + m.BuildStepsOfLastFill());
      const auto before = m.StepsTaken();
      if (!m.AcceptString(std::string(1, c.repeated))) break;
      byte = std::max(byte, m.StepsTaken() - before);
    }
    const bool costly = std::max(fill, byte * kTokenBytes) > cap;
    EXPECT_EQ(costly, c.refused) << c.pattern << ": fill " << fill << ", byte " << byte;
    std::string error = "(compiled)";
    try {
      GrammarCompiler(info, 2, false).CompileJSONSchema(schema, false);
    } catch (const FatalError& e) {
      error = e.what();
    }
    if (c.refused) {
      EXPECT_EQ(error.rfind("grammar: fill cost cap of 131072 reached: rule ", 0), 0U) << c.pattern << ": " << error;
      EXPECT_NE(error.find("(accepting a token of 8 bytes about "), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "(compiled)") << c.pattern;
    }
  }
}

// The estimate: items of the widest set, its scanning items and the uncertain tokens of
// their entries, counted once.
TEST(FillCost, TheEstimateCountsTheWidestSetAndItsUncertainTokens) {
  auto info = word_vocab();
  // The wide grammars are refused without these: by the estimate, or by the probe whose
  // fills reach the step cap. The estimate itself is what is measured here.
  CompileLimits open;
  open.max_fill_cost = 0;
  open.max_probe_steps = 0;
  GrammarCompiler compiler(info, 2, false, -1, open);
  struct Case {
    const char* name;
    std::string ebnf;
    std::size_t min_items, max_items;
    bool uncertain;
  } cases[] = {
      // Narrow sets are not counted.
      {"narrow", letters_grammar(20), 0, 0, false},
      {"wide", letters_grammar(500), 500, 503, true},
      // Wide but certain: each alternative's text ends the grammar, nothing follows it.
      {"wide and certain", "root ::= [a-z] (" + letters_grammar(500).substr(letters_grammar(500).find("[a-z] \"") + 6) + ")",
       500, 503, false},
  };
  for (const auto& c : cases) {
    auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(c.ebnf));
    auto cost = widest_fill(compiled.flat(), compiled.token_cache(), 1u << 20, 2);
    EXPECT_GE(cost.items, c.min_items) << c.name;
    EXPECT_LE(cost.items, c.max_items) << c.name;
    EXPECT_EQ(cost.uncertain > 0, c.uncertain) << c.name;
    EXPECT_EQ(cost.cost, cost.scanning + cost.uncertain * cost.items) << c.name;
  }
}

// What the cap must let through: the long tool list, a 10^5-value enum and repetitions of
// long rule chains compile under the default limits.
TEST(FillCost, LongListsAndEnumsCompileUnderTheCap) {
  auto info = word_vocab();
  // What is weighed here is the work of fills, not the compile's time. The clock stands 15 s
  // on after its first reading, as on a machine loaded to a third of an idle one's pace (or
  // a sanitizer build): the count of work decides, and the time cap stays far above.
  CompileLimits limits;
  limits.clock = [readings = std::make_shared<int>(0)] {
    return (*readings)++ == 0 ? std::int64_t{0} : std::int64_t{15000};
  };
  GrammarCompiler compiler(info, 4, false, -1, limits);
  auto tools = compiler.CompileStructuralTag(tool_list_tag(12000));
  std::string values;
  for (int v = 0; v < 100000; ++v) values += (v ? ",\"" : "\"") + std::string("value_") + std::to_string(v) + "\"";
  auto big_enum = compiler.CompileJSONSchema(R"({"type":"object","properties":{"e":{"enum":[)" + values + "]}}}", false);
  for (const auto* g : {&tools, &big_enum}) {
    auto cost = widest_fill(g->flat(), g->token_cache(), 1u << 20, 4);
    EXPECT_LE(cost.cost, CompileLimits{}.max_fill_cost);
  }
  // The tool list's free text meets every state of its trigger: compilation built their
  // entries, also with more positions than the mask cache's table has slots.
  GrammarMatcher m(tools);
  std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
  auto built = tools.token_cache().num_built();
  for (const char* piece : {"a", " ", "<", "t", "o", "o", "l", "_", "c", "a", "l", "l", ">", "\n", "<", "f", "u", "n"}) {
    m.FillNextTokenBitmask(words.data(), words.size());
    ASSERT_TRUE(m.AcceptString(piece)) << piece;
  }
  EXPECT_EQ(tools.token_cache().num_built(), built);
}

// Whether a grammar passes the compile's work cap is a count: the same with a clock that
// stands still and with one that runs a second per reading (a loaded machine, where the mask
// cache's time slice ends after a few readings and leaves other entries built), on four
// threads. At its exact count the list compiles, one unit below it is refused.
TEST(Caps, TheWorkCapRefusesAlikeWhateverTheClockDoes) {
  auto info = word_vocab();
  const auto tag = tool_list_tag(3000);
  auto compile = [&](bool jump, std::uint64_t cap, std::uint64_t& units) {
    CompileLimits limits;
    limits.max_compile_time = std::chrono::hours(1);
    limits.max_compile_work = cap;
    limits.clock = [jump, readings = std::make_shared<std::int64_t>(0)] {
      return jump ? 1000 * (*readings)++ : std::int64_t{0};
    };
    try {
      units = GrammarCompiler(info, 4, false, -1, limits).CompileStructuralTag(tag).compile_work();
    } catch (const FatalError& e) {
      return std::string(e.what());
    }
    return std::string("(compiled)");
  };
  std::uint64_t units = 0, jumped = 0, unused = 0;
  ASSERT_EQ(compile(false, 0, units), "(compiled)");
  ASSERT_EQ(compile(true, 0, jumped), "(compiled)");
  EXPECT_EQ(jumped, units);
  EXPECT_GT(units, 3000U * 20);  // a few dozen units per tool at least
  for (bool jump : {false, true}) {
    EXPECT_EQ(compile(jump, units, unused), "(compiled)") << jump;
    EXPECT_EQ(compile(jump, units - 1, unused),
              "grammar: compile work cap of " + std::to_string(units - 1) +
                  " units reached; simplify the grammar: fewer tools, rules or alternatives")
        << jump;
  }
}

// The count of work is the same on one thread and on eight (the helpers hand their units
// in), for a tool list, a schema with patterns, bounds and an enum, and a regex: what is
// refused does not depend on how many threads a compiler has.
TEST(Caps, TheWorkCountIsTheSameOnOneThreadAndOnEight) {
  auto info = word_vocab();
  const auto tag = tool_list_tag(400);
  const std::string schema =
      R"({"type":"object","properties":{"a":{"type":"string","pattern":"^https?://[^\\s]+$","maxLength":60},)"
      R"("b":{"enum":["x","yy","zzz",1,2,null]},"c":{"type":"array","items":{"type":"integer","minimum":-5,"maximum":900}},)"
      R"("d":{"type":"string","minLength":2,"maxLength":90}},"required":["a","c"]})";
  auto units = [&](int threads, int which) {
    GrammarCompiler compiler(info, threads, false);
    return which == 0   ? compiler.CompileStructuralTag(tag).compile_work()
           : which == 1 ? compiler.CompileJSONSchema(schema, false).compile_work()
                        : compiler.CompileGrammar(Grammar::FromRegex("(ab|[a-z]+)[0-9]{0,3}-?([a-z]?){9}")).compile_work();
  };
  for (int which = 0; which < 3; ++which) {
    const auto one = units(1, which);
    EXPECT_GT(one, 0u) << which;
    EXPECT_EQ(units(8, which), one) << which;
  }
}

// Which automaton nodes share mask cache entries is found under the compile's count of
// work, and every entry the compile then builds for the automata is charged at the work of
// a walk of the vocabulary (TokenCache::kWorkPerAutomatonEntry): many long automata (forty
// email addresses with length bounds) are refused by the work cap before seconds of
// builds. With no other entries built ahead and no probe fills, the entries built are the
// automata's, so the count holds at least their charge; the schemas' other work is far
// below it, so a count without the charge fails the check.
TEST(Caps, AutomatonEntriesAreChargedToTheWorkCount) {
  auto info = word_vocab();
  CompileLimits limits;
  limits.mask_cache_work = 0;
  limits.max_probe_steps = 0;
  auto schema = [](int fields) {
    std::string s = R"({"type":"object","properties":{)";
    for (int i = 0; i < fields; ++i) {
      s += (i ? "," : "") + std::string(R"("e)") + std::to_string(i) +
           R"(":{"type":"string","format":"email","maxLength":)" + std::to_string(60 + i) + "}";
    }
    return s + "}}";
  };
  std::uint64_t last_work = 0;
  std::size_t last_built = 0;
  for (int fields : {1, 3}) {
    GrammarCompiler compiler(info, 2, false, -1, limits);
    const auto compiled = compiler.CompileJSONSchema(schema(fields), false);
    const auto built = compiled.token_cache().num_built();
    const auto work = compiled.compile_work();
    ASSERT_GT(built, 0u) << fields;
    EXPECT_GE(work, built * TokenCache::kWorkPerAutomatonEntry) << fields;
    if (fields == 3) {
      // Two more addresses: their entries' charge, and little else.
      EXPECT_GE(work - last_work, (built - last_built) * TokenCache::kWorkPerAutomatonEntry);
      EXPECT_LE(work - last_work, 2 * (built - last_built) * TokenCache::kWorkPerAutomatonEntry);
    }
    last_work = work;
    last_built = built;
  }
  // Refused by the work cap, with the schema's advice, when the charge passes it.
  limits.max_compile_work = last_work - 1;
  GrammarCompiler capped(info, 2, false, -1, limits);
  try {
    capped.CompileJSONSchema(schema(3), false);
    ADD_FAILURE() << "passed the work cap";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("compile work cap of " + std::to_string(last_work - 1) +
                                         " units reached"),
              std::string::npos)
        << e.what();
  }
}

// Optional parts in a row whose characters overlap, `[a-z]?[b-z]?[c-z]?...` (part i from
// the letter i % 20 on): after any letters every later part is still live, so each parser
// set of the text holds an item per part, and a mask cache entry there parses every token
// of the vocabulary through hundreds of items.
std::string optional_chain(int parts, const char* sep = "") {
  std::string out;
  for (int i = 0; i < parts; ++i) {
    out += std::string(i == 0 ? "" : sep) + "[" + static_cast<char>('a' + i % 20) + "-z]?";
  }
  return out;
}

// The same chain with each part a rule of its own, quoted or not: `root ::= "\"" p0? p1? ... "\""`.
// With `nesting`, each part may also hold itself in braces (`p0 ::= [a-z] | "{" p0 "}"`): a
// rule that calls itself is not regular, so the chain stays rules, an item per part.
std::string optional_rule_chain(int parts, bool quoted = true, bool nesting = false) {
  const std::string quote = quoted ? " \"\\\"\"" : "";
  std::string root = "root ::=" + quote, rules;
  for (int i = 0; i < parts; ++i) {
    const auto name = "p" + std::to_string(i);
    root += " " + name + "?";
    rules += name + " ::= [" + static_cast<char>('a' + i % 20) + "-z]" + (nesting ? " | \"{\" " + name + " \"}\"" : "") +
             "\n";
  }
  return root + quote + "\n" + rules;
}

// Such a chain is refused at compile time with the fill cost message wherever it stands: a
// JSON string's pattern, a bare regular expression, an EBNF rule, a tool's parameter; not
// accepted to stall the first fill that meets it (a walk of the vocabulary per part). A
// short chain compiles and takes exactly its texts.
TEST(FillCost, OptionalPartsInARowThatTakeTheSameCharactersAreRefused) {
  auto info = word_vocab();
  const auto chain = optional_chain(200);
  const std::string pattern_schema = R"({"type":"string","pattern":"^)" + chain + R"($"})";
  const std::string tool_tag =
      R"({"type":"structural_tag","format":{"type":"triggered_tags","triggers":["<tool_call>"],"tags":[)"
      R"({"begin":"<tool_call>","content":{"type":"json_schema","json_schema":{"type":"object","properties":{"q":)" +
      pattern_schema + R"(},"required":["q"]}},"end":"</tool_call>"}]}})";
  struct Case {
    const char* shape;
    std::function<CompiledGrammar(GrammarCompiler&)> compile;
  };
  const Case cases[] = {
      {"schema pattern", [&](GrammarCompiler& c) { return c.CompileJSONSchema(pattern_schema, false); }},
      {"regex", [&](GrammarCompiler& c) { return c.CompileGrammar(Grammar::FromRegex(chain)); }},
      {"ebnf", [&](GrammarCompiler& c) { return c.CompileGrammar(Grammar::FromEBNF("root ::= " + optional_chain(200, " "))); }},
      {"tool parameter", [&](GrammarCompiler& c) { return c.CompileStructuralTag(tool_tag); }},
  };
  // Fills capped at 2^16 steps, so that builds may take 2^20: the entries of this chain on a
  // vocabulary of 18,000 words take a few million, on one of 150,000 tokens ten times that.
  CompileLimits limits;
  limits.max_fill_steps = 1u << 16;
  for (const auto& c : cases) {
    GrammarCompiler compiler(info, 2, false, -1, limits);
    std::string error = "(compiled)";
    try {
      c.compile(compiler);
    } catch (const FatalError& e) {
      error = e.what();
    }
    EXPECT_EQ(error.rfind("grammar: fill cost cap of 131072 reached: rule ", 0), 0U) << c.shape << ": " << error;
  }
  // Twelve parts: compiled, and a text is taken when its letters can be spread over the
  // parts in order (checked by hand: part i takes the letters from 'a' + i on).
  GrammarCompiler compiler(info, 2, false);
  auto short_chain = compiler.CompileGrammar(Grammar::FromRegex(optional_chain(12)));
  for (const auto& [text, taken] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"abcdefghijkl", true}, {"zzzzzzzzzzzz", true}, {"zzzzzzzzzzzzz", false},
           {"lk", true}, {"al", true}, {"aal", false}, {"bb", true}, {"ba", false}, {"A", false}}) {
    GrammarMatcher m(short_chain);
    EXPECT_EQ(m.AcceptString(text) && m.CanEnd(), taken) << text;
  }
}

// A fill that must build entries spends an allowance of its step cap on them: where building
// one would walk the vocabulary through hundreds of items, the fill fails with the cap's
// error after that allowance and its own cap (without the compile's checks and precompute, which refuse such a
// grammar), rather than run for minutes.
TEST(FillCost, EntriesAFillBuildsCountTowardItsStepCap) {
  auto info = word_vocab();
  CompileLimits open;
  open.max_fill_cost = 0;
  open.max_probe_steps = 0;
  open.mask_cache_work = 0;
  open.mask_cache_slice = std::chrono::milliseconds(0);
  open.max_fill_steps = 1u << 16;
  const auto cap = open.max_fill_steps;
  GrammarCompiler compiler(info, 2, false, -1, open);
  // Parts that nest stay rules: each is an item of its own.
  GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF(optional_rule_chain(100, true, true))));
  ASSERT_TRUE(m.AcceptString("\""));
  std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
  const std::string error = fill_error(m, words);
  // Stopped in a build past the fill's allowance, or in the walk of the vocabulary that a
  // fill without the entry makes under its own cap: at most both.
  EXPECT_EQ(error.rfind("grammar: parser step cap of 65536 reached ", 0), 0U) << error;
  EXPECT_LE(m.BuildStepsOfLastFill(), TokenCache::build_allowance(cap) + 4096);
  EXPECT_LE(m.StepsOfLastFill(), cap + 4096);
  // The matcher is as it was: the text goes on.
  EXPECT_TRUE(m.AcceptString("abc\""));
}

// Whether `text` is taken by optional_chain(parts): a simulation of the chain's parts as
// written, the set of parts a text may have reached.
// The parts a text may have reached from those at `at`.
std::vector<bool> chain_after(int parts, std::vector<bool> at, const std::string& text) {
  for (char c : text) {
    std::vector<bool> next(at.size(), false);
    for (int i = 0; i < parts; ++i) {
      // Part i is optional: reached at i, any later part may take the character.
      if (!at[static_cast<std::size_t>(i)]) continue;
      for (int j = i; j < parts; ++j) {
        if (c >= 'a' + j % 20 && c <= 'z') next[static_cast<std::size_t>(j) + 1] = true;
      }
    }
    at = std::move(next);
  }
  return at;
}

bool chain_takes(int parts, const std::string& text) {
  std::vector<bool> start(static_cast<std::size_t>(parts) + 1, false);
  start[0] = true;
  auto at = chain_after(parts, std::move(start), text);
  return std::find(at.begin(), at.end(), true) != at.end();
}

// The compile's probe of fills (fill_probe.hpp) refuses a grammar whose fill it saw pass
// the allowance for building entries, as one it saw pass the step cap: kept, the first
// request to meet those entries would fail the same way.
TEST(FillCost, TheProbeRefusesAGrammarWhoseFillItSawPassTheBuildAllowance) {
  auto info = word_vocab();
  CompileLimits lazy;  // nothing built at compile but by the probe's own fills
  lazy.max_fill_cost = 0;
  lazy.mask_cache_work = 0;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.max_fill_steps = 1u << 16;
  const auto error = compile_error(info, Grammar::FromEBNF(optional_rule_chain(100, false, true)), lazy);
  EXPECT_EQ(error.rfind("grammar: parser step cap of 65536 reached by a fill after ", 0), 0U) << error;
  EXPECT_NE(
      error.find(" building mask cache entries (" +
                 std::to_string(std::min(TokenCache::build_allowance(1u << 16),
                                         lazy.max_fill_build_steps)) +
                 " steps), with rule "),
      std::string::npos)
      << error;
}

// A chain of some dozens of such parts (a pattern, a regular expression, an EBNF sequence)
// becomes a deterministic automaton (a state per first live part): its first fill builds
// entries by walking tokens through states, not through an item per part, and it takes
// exactly the texts the parts spell.
TEST(FillCost, AChainOfOptionalPartsFillsFromFewStates) {
  auto info = word_vocab();
  CompileLimits lazy;  // no precompute: the first fill builds what it needs
  lazy.mask_cache_work = 0;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  std::mt19937 rng(7);
  for (int parts : {40, 60}) {
    const auto chain = optional_chain(parts);
    struct Case {
      const char* shape;
      std::string quote;  // around the text
      std::function<CompiledGrammar(GrammarCompiler&)> compile;
    };
    const Case cases[] = {
        {"schema pattern", "\"",
         [&](GrammarCompiler& c) {
           return c.CompileJSONSchema(R"({"type":"string","pattern":"^)" + chain + R"($"})", false);
         }},
        {"regex", "", [&](GrammarCompiler& c) { return c.CompileGrammar(Grammar::FromRegex(chain)); }},
        {"ebnf", "",
         [&](GrammarCompiler& c) {
           return c.CompileGrammar(Grammar::FromEBNF("root ::= " + optional_chain(parts, " ")));
         }},
    };
    const auto n = static_cast<std::size_t>(parts);
    std::vector<std::string> texts{"",   "a",    "abc",          "zzzz",
                                   "aa", "ba",   "tsrq",         std::string(n, 'z'),
                                   "bz", "zzab", std::string(n + 1, 'z')};
    for (int k = 0; k < 40; ++k) {
      std::string t;
      for (auto len = rng() % 12; len-- > 0;) t += static_cast<char>('a' + rng() % 26);
      texts.push_back(t);
    }
    for (const auto& c : cases) {
      GrammarCompiler compiler(info, 2, false, -1, lazy);
      auto compiled = c.compile(compiler);
      GrammarMatcher first(compiled);
      std::vector<std::uint32_t> words((first.GetVocabSize() + 31) / 32);
      ASSERT_TRUE(first.AcceptString(c.quote + "ab")) << c.shape;
      first.FillNextTokenBitmask(words.data(), words.size());
      // About a walk of the vocabulary per state met (18,000 words, a few steps each); as
      // rules, each word went through an item per part (millions of steps).
      EXPECT_LT(first.BuildStepsOfLastFill(), 400'000U) << c.shape << " " << parts;
      for (const auto& t : texts) {
        GrammarMatcher m(compiled);
        EXPECT_EQ(m.AcceptString(c.quote + t + c.quote) && m.CanEnd(), chain_takes(parts, t))
            << c.shape << " " << parts << ": " << t;
      }
    }
  }
}

// A chain of optional parts that are rules of their own, each a class (or a rule that names
// one), becomes the same automaton: with nothing built at compile, every fill along a text
// succeeds and is exact (checked by chain_takes). As rules, the first fill after a letter
// built an entry per live part, each a walk of the vocabulary through the rest of the chain,
// and failed on the allowance for building entries.
TEST(FillCost, AChainOfOptionalRulePartsFillsWithNothingBuiltAtCompile) {
  auto info = word_vocab();
  const auto& vocab = info.GetDecodedVocab();
  CompileLimits lazy;
  lazy.mask_cache_work = 0;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.max_fill_steps = 1u << 16;  // builds may take 2^20 steps in one fill
  constexpr int kParts = 30;
  std::string through_names = "root ::= ";
  for (int i = 0; i < kParts; ++i) {
    const auto n = std::to_string(i);
    through_names += " p" + n + "?";
  }
  through_names += "\n";
  for (int i = 0; i < kParts; ++i) {
    const auto n = std::to_string(i);
    through_names += "p" + n + " ::= q" + n + "\nq" + n + " ::= [" + static_cast<char>('a' + i % 20) + "-z]\n";
  }
  const std::pair<const char*, std::string> cases[] = {
      {"class parts", optional_rule_chain(kParts, false)},
      {"parts through a second rule", through_names},
  };
  const std::string text = "abcdefghijklmnopqrstuvwxyzabcd";
  for (const auto& [shape, ebnf] : cases) {
    GrammarCompiler compiler(info, 2, false, -1, lazy);
    GrammarMatcher m(compiler.CompileGrammar(Grammar::FromEBNF(ebnf)));
    std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
    for (std::size_t at = 0; at <= text.size(); ++at) {
      const auto before = text.substr(0, at);
      ASSERT_NO_THROW(m.FillNextTokenBitmask(words.data(), words.size())) << shape << " after " << before;
      EXPECT_LT(m.BuildStepsOfLastFill(), 400'000U) << shape << " after " << before;
      std::vector<bool> start(kParts + 1, false);
      start[0] = true;
      const auto reached = chain_after(kParts, std::move(start), before);
      for (std::size_t id = 1; id < vocab.size(); ++id) {
        const bool allowed = ((words[id >> 5] >> (id & 31)) & 1) != 0;
        const auto after = chain_after(kParts, reached, vocab[id]);
        ASSERT_EQ(allowed, std::find(after.begin(), after.end(), true) != after.end())
            << shape << " after " << before << ": " << vocab[id];
      }
      EXPECT_EQ((words[0] & 1) != 0, chain_takes(kParts, before)) << shape << " after " << before;
      if (at == text.size() || !chain_takes(kParts, text.substr(0, at + 1))) break;
      ASSERT_TRUE(m.AcceptString(text.substr(at, 1))) << shape << " after " << before;
    }
  }
}

// A chain of optional parts whose rule calls rules that each call the next twice (a text of
// 2^40 letters at most) compiles at once, as rules: whether the chain is regular was read
// through every call, 2^40 expressions, and the compile never ended. The texts are those
// of 0 to 8 runs of 2^40 letters, short ones checked.
TEST(FillCost, AChainThroughRulesThatDoubleCompiles) {
  auto info = word_vocab();
  constexpr int kLevels = 40;
  std::string ebnf = "root ::= \"<\" p? p? p? p? p? p? p? p? \">\"\np ::= q0\n";
  for (int i = 0; i < kLevels; ++i) {
    ebnf += "q" + std::to_string(i) + " ::= q" + std::to_string(i + 1) + " q" + std::to_string(i + 1) + "\n";
  }
  ebnf += "q" + std::to_string(kLevels) + " ::= \"a\"\n";
  GrammarCompiler compiler(info, 1, false);
  auto compiled = compiler.CompileGrammar(Grammar::FromEBNF(ebnf));
  for (const auto& [text, taken] : std::vector<std::pair<std::string, bool>>{
           {"<>", true}, {"<a>", false}, {"<" + std::string(64, 'a'), true}, {"<b", false}}) {
    GrammarMatcher m(compiled);
    EXPECT_EQ(m.AcceptString(text) && (text.back() != '>' || m.CanEnd()), taken) << text;
  }
}

// Whatever a compile with nothing built ahead keeps, its fills succeed: chains of optional
// parts that nest (so stay rules) are refused where a fill right after the first character
// would pass the allowance for building entries (by the probe of fills, or the fill cost
// check), and those kept fill along a text. The probe once filled only from the 16th byte
// on, where the chain's sets have narrowed: chains of 8 and 12 such parts were kept and
// their second fill failed.
TEST(FillCost, AGrammarKeptWithNothingBuiltAheadFillsWithoutFailing) {
  auto info = word_vocab();
  CompileLimits lazy;
  lazy.mask_cache_work = 0;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  lazy.max_fill_steps = 1u << 17;
  std::size_t kept = 0;
  for (int parts : {2, 4, 8, 12, 20, 30}) {
    const auto ebnf = optional_rule_chain(parts, false, true);
    std::optional<CompiledGrammar> compiled;
    try {
      compiled = GrammarCompiler(info, 2, false, -1, lazy).CompileGrammar(Grammar::FromEBNF(ebnf));
    } catch (const FatalError& e) {
      const std::string error = e.what();
      const bool by_probe =
          error.rfind("grammar: parser step cap of 131072 reached by a fill after ", 0) == 0 &&
          error.find(" building mask cache entries (" +
                     std::to_string(std::min(TokenCache::build_allowance(lazy.max_fill_steps),
                                             lazy.max_fill_build_steps)) +
                     " steps), with rule ") != std::string::npos;
      const bool by_estimate = error.rfind("grammar: fill cost cap of 131072 reached: rule ", 0) == 0;
      EXPECT_TRUE(by_probe || by_estimate) << parts << " parts: " << error;
      continue;
    }
    ++kept;
    GrammarMatcher m(*compiled);
    std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
    const std::string text = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t at = 0; at <= static_cast<std::size_t>(parts) && at < text.size(); ++at) {
      ASSERT_NO_THROW(m.FillNextTokenBitmask(words.data(), words.size())) << parts << " parts, after " << at << " bytes";
      if (at == static_cast<std::size_t>(parts)) break;
      ASSERT_TRUE(m.AcceptString(text.substr(at, 1))) << parts << " parts";
    }
  }
  // The shortest chains compile.
  EXPECT_GE(kept, 1u);
}

// The compile's building ahead stops with room left in the mask cache for the entries its
// fills meet: a grammar of more positions than the cache's memory holds (a large tool list's
// names) compiles, and its fills are exact. It was refused ("mask cache memory cap ...
// reached"): the building ahead filled the memory, and the fills the compile probes found no
// room for theirs.
TEST(FillCost, BuildingAheadLeavesRoomForTheFillsEntries) {
  auto info = word_vocab();
  const auto& vocab = info.GetDecodedVocab();
  constexpr int kNames = 300;
  constexpr std::size_t kMostLetters = 6;
  std::vector<std::string> names;
  std::string ebnf = "root ::= ";
  for (int i = 0; i < kNames; ++i) {
    const std::string name = {static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26), 'q',
                              static_cast<char>('a' + i % 7), '='};
    names.push_back(name);
    ebnf += (i > 0 ? " | \"" : "\"") + name + "\" [a-z]{0,6}";
  }
  // Whether `text` starts a name followed by at most six letters (`whole`: is one).
  const auto takes = [&](const std::string& text, bool whole) {
    for (const auto& name : names) {
      if (text.size() <= name.size()) {
        if (!whole && name.compare(0, text.size(), text) == 0) return true;
        if (whole && text == name) return true;
        continue;
      }
      if (text.compare(0, name.size(), name) != 0) continue;
      const auto rest = text.substr(name.size());
      if (rest.size() <= kMostLetters &&
          std::all_of(rest.begin(), rest.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        return true;
      }
    }
    return false;
  };
  for (const std::int64_t cap : {std::int64_t{8} << 10, std::int64_t{32} << 10, std::int64_t{256} << 10}) {
    CompileLimits small;
    small.mask_cache_bytes = cap;
    GrammarCompiler compiler(info, 2, false, -1, small);
    std::optional<CompiledGrammar> compiled;
    try {
      compiled.emplace(compiler.CompileGrammar(Grammar::FromEBNF(ebnf)));
    } catch (const FatalError& e) {
      ADD_FAILURE() << "a cap of " << cap << " bytes: " << e.what();
      continue;
    }
    std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
    for (const std::string& text :
         {std::string(), std::string("b"), names[29].substr(0, 3), names[29], names[250] + "ab", names[150] + "abcde"}) {
      GrammarMatcher m(*compiled);
      ASSERT_TRUE(m.AcceptString(text)) << text;
      ASSERT_NO_THROW(m.FillNextTokenBitmask(words.data(), words.size())) << "after " << text;
      for (std::size_t id = 1; id < vocab.size(); ++id) {
        ASSERT_EQ(((words[id >> 5] >> (id & 31)) & 1) != 0, takes(text + vocab[id], false))
            << "after " << text << ": " << vocab[id];
      }
      EXPECT_EQ((words[0] & 1) != 0, takes(text, true)) << "after " << text;
    }
  }
}

// A fill where the mask cache has no room left for an entry (its memory cap reached; a cap
// of none here) and neither cover of the parser set has its entries builds the ones it
// lacks and keeps them among the evictable ones, within the fill's allowance for building;
// the next fill there finds them. Without, it walked the whole vocabulary through its
// parser set and passed its step cap (every fill there failed).
TEST(FillCost, AFillPastTheMaskCacheCapsBuildsAndKeepsItsEntries) {
  auto info = word_vocab();
  const auto& vocab = info.GetDecodedVocab();
  CompileLimits full;
  full.mask_cache_bytes = 0;
  full.mask_cache_work = 0;
  full.mask_cache_slice = std::chrono::milliseconds(0);
  full.max_probe_steps = 0;
  full.max_fill_cost = 0;
  full.max_fill_steps = 1u << 14;
  full.max_fill_build_steps = TokenCache::kMinBuildSteps;  // each entry walks the vocabulary
  GrammarCompiler compiler(info, 2, false, -1, full);
  // Six optional parts stay rules: a parser set of a dozen items.
  constexpr int kParts = 6;
  auto compiled = compiler.CompileGrammar(Grammar::FromRegex(optional_chain(kParts)));
  const auto& cache = compiled.token_cache();
  std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
  auto check = [&](GrammarMatcher& m, const std::string& before) {
    ASSERT_NO_THROW(m.FillNextTokenBitmask(words.data(), words.size())) << "after " << before;
    EXPECT_LE(m.StepsOfLastFill(), full.max_fill_steps) << "after " << before;
    for (std::size_t id = 1; id < vocab.size(); ++id) {
      ASSERT_EQ(((words[id >> 5] >> (id & 31)) & 1) != 0, chain_takes(kParts, before + vocab[id]))
          << "after " << before << ": " << vocab[id];
    }
    EXPECT_EQ((words[0] & 1) != 0, chain_takes(kParts, before)) << "after " << before;
  };
  GrammarMatcher m(compiled);
  std::string at;
  for (const char* piece : {"", "a", "c", "x"}) {
    ASSERT_TRUE(m.AcceptString(piece)) << piece;
    at += piece;
    check(m, at);
  }
  EXPECT_GT(cache.overflow_builds(), 0u);
  EXPECT_LE(cache.overflow_entries(), cache.overflow_builds());
  // Another matcher at the same place reads what the first kept: nothing built again.
  GrammarMatcher again(compiled);
  const auto builds = cache.overflow_builds();
  ASSERT_TRUE(again.AcceptString(at));
  check(again, at);
  EXPECT_EQ(again.BuildStepsOfLastFill(), 0u);
  EXPECT_EQ(cache.overflow_builds(), builds);
}

// The estimate sees the set that bytes lead into, not only the sets that a rule's
// prediction makes: after the opening quote of a string whose pattern is a chain of optional
// parts, the set holds an item per part (a vocabulary of single letters keeps every entry
// cheap to build).
TEST(FillCost, TheEstimateSeesTheSetAfterAByteBeforeOptionalParts) {
  std::vector<std::string> v{"</s>", "\""};
  for (char a = 'a'; a <= 'z'; ++a) v.emplace_back(1, a);
  const auto n = static_cast<std::int32_t>(v.size());
  TokenizerInfo letters(std::move(v), VocabType::RAW, n, std::vector<std::int32_t>{0});
  CompileLimits open;
  open.max_fill_cost = 0;
  open.max_probe_steps = 0;
  GrammarCompiler compiler(letters, 2, false, -1, open);
  auto compiled =
      compiler.CompileJSONSchema(R"({"type":"string","pattern":"^)" + optional_chain(200) + R"($"})", false);
  auto cost = widest_fill(compiled.flat(), compiled.token_cache(), 1u << 20, 2);
  EXPECT_GE(cost.items, 200U);
}

// A free text that may be empty, after the bytes that open it (an XML tool call's raw
// value): the estimate starts a set at it as at any run of optional parts, and the text's
// own item is no running tag. Compiled, and each takes exactly its texts (checked by hand).
TEST(FillCost, FreeTextsThatMayBeEmptyAfterAnOpeningCompile) {
  auto info = word_vocab();
  struct Case {
    const char* shape;
    std::vector<std::string> excludes;
    std::int32_t max_chars;
    std::vector<std::pair<std::string, bool>> texts;
  };
  const Case cases[] = {
      {"bounded", {}, 5, {{"<p></p>", true}, {"<p>abcde</p>", true}, {"<p>abcdef</p>", false}, {"<p>ab", false}}},
      {"unbounded", {}, -1, {{"<p></p>", true}, {"<p>" + std::string(300, 'x') + "</p>", true}, {"</p>", false}}},
      {"closer excluded",
       {"</p>"},
       -1,
       {{"<p>a</p>", true}, {"<p>a</p>b</p>", false}, {"<p>a</pb</p>", true}, {"<p></p>", true}}},
  };
  for (const auto& c : cases) {
    GrammarBuilder b;
    auto text = b.AddTagDispatch({}, false, c.excludes, 0, c.max_chars);
    auto root = b.AddRule("root", b.AddSequence({b.AddByteString("<p>"), text, b.AddByteString("</p>")}));
    GrammarCompiler compiler(info, 2, false);
    auto compiled = compiler.CompileGrammar(b.Build(root));
    for (const auto& [t, taken] : c.texts) {
      GrammarMatcher m(compiled);
      EXPECT_EQ(m.AcceptString(t) && m.CanEnd(), taken) << c.shape << ": " << t;
    }
  }
}

// Whether a grammar is kept is decided by counts: what the compile builds ahead past its sure
// share, within a slice of time, changes what the fills find built, never the verdict. A
// costly entry that only that timed part meets is no refusal (a fill that meets it fails at
// its cap), and the probe of fills sees the same entries built whatever the slice. The same
// grammars gave different verdicts at slice 0 and at a slice long enough to reach them.
TEST(FillCost, TheVerdictIsTheSameWhateverTheSliceBuildsAhead) {
  auto info = word_vocab();
  // The chain behind a byte string that few texts take: the probe's walks pass it by.
  const auto guarded = [](int parts) {
    auto chain = optional_rule_chain(parts, false, true).substr(9);
    const auto eol = chain.find('\n');
    return "root ::= [a-y] [a-z]* | \"zz\" ([a-z] [0-9]* | \"-\" [0-9]{3} " + chain.substr(0, eol) +
           ")" + chain.substr(eol);
  };
  std::vector<std::string> grammars{
      // Ambiguous rules through several others: a position of r2 costs a walk of every token
      // through hundreds of items.
      "root ::= [0-9] | (\"{\" (r3 \"ing\"))* \"abc\" | \"cefbd\" root | \"b\"\n"
      "r2 ::= [ab]* \"b\"+ | \"\\\\\"* \"dcdfd\" [ \\t\\n] ((\",\" r5){0,2} \"x: \" | \"abc\"* "
      "r5+) | \"abc\"? | \"function\"\n"
      "r3 ::= (\"fdddb\" root)? (\"true\" r2) | [^<]* [A-Za-z_]? | r3 \"true\" | \" world\"\n"
      "r5 ::= (\"  \" ((\"x: \" [^\"\\\\]? [A-Za-z_]) | \"  \"{2,7}))+ | (\"fc\" r5){2,3} | r5 [ "
      "\\t\\n] | r3 | \"  \"\n",
      optional_rule_chain(12, false, true),
      optional_rule_chain(30, false, true),
      "root ::= \"<\" [a-z]+ \">\" | \"!\" " + optional_rule_chain(40, false, true).substr(9),
      guarded(12),
      guarded(30),
  };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizer trees keep the chain behind a guard, kept at slice 0 and refused at a long one.
  grammars = {guarded(12)};
#endif
  for (const auto& ebnf : grammars) {
    // The sure share is a count: each may give its own verdict, whatever the slice.
    for (const std::uint64_t sure : {std::uint64_t{0}, std::uint64_t{1} << 16}) {
      std::set<std::string> verdicts;
      std::string seen;
      for (const std::int64_t slice : {0, 1, 60000}) {
        CompileLimits limits;
        limits.max_fill_steps = 1u << 16;
        limits.mask_cache_slice = std::chrono::milliseconds(slice);
        limits.mask_cache_sure_work = sure;
        const auto error = compile_error(info, Grammar::FromEBNF(ebnf), limits);
        // Kept or refused; which check refused it first may differ.
        verdicts.insert(error == "(compiled)" ? "kept" : "refused");
        seen += "\n  slice " + std::to_string(slice) + ": " + error.substr(0, 120);
      }
      EXPECT_EQ(verdicts.size(), 1u) << ebnf << "sure share " << sure << seen;
    }
  }
}

// The runs of the bounded classes the compile reads have memory of their own, apart from
// the mask cache entries', and the automaton states of bounded free text a quarter of those
// bytes of their own: measured against all the entries built before them, class runs with
// an automaton's entries filled that quarter, and the states of a raw value past a byte of
// its closer were left to the first fill there, a walk of the vocabulary each.
TEST(FillCost, ClassRunsReadAtCompileLeaveTheFreeTextStatesTheirRoom) {
  auto info = word_vocab();
  // Counted classes of distinct ranges, and free text of at most 40 characters before "</p>".
  auto grammar = [](int classes, bool distinct = true) {
    GrammarBuilder b;
    const auto value = b.AddRule("value", b.AddTagDispatch({}, false, {"</p>"}, 0, 40));
    std::vector<std::int32_t> alts{
        b.AddSequence({b.AddByteString("<p>"), b.AddRuleRef(value), b.AddByteString("</p>")})};
    // Optional parts in a row that take the same letters: an automaton, whose entries the
    // compile builds before any other.
    std::vector<std::int32_t> chain{b.AddByteString("@")};
    for (int i = 0; i < 16; ++i) {
      chain.push_back(
          b.AddRepeat(b.AddCharClass({{static_cast<std::uint32_t>('a' + i), 'z'}}), 0, 1));
    }
    alts.push_back(b.AddSequence(std::move(chain)));
    for (int i = 0; i < classes; ++i) {
      const auto last = static_cast<std::uint32_t>(distinct ? 'b' + i : 'b');
      alts.push_back(b.AddSequence({b.AddByteString("#" + std::to_string(i)),
                                    b.AddRepeat(b.AddCharClass({{'a', last}}), 2, 9)}));
    }
    return b.Build(b.AddRule("root", b.AddChoice(std::move(alts))));
  };
  // What one class's runs hold: the memory of a compile with two counted classes of distinct
  // ranges less one with two of the same ranges (read once), nothing else built ahead.
  CompileLimits nothing_ahead;
  nothing_ahead.mask_cache_work = 0;
  nothing_ahead.mask_cache_slice = std::chrono::milliseconds(0);
  nothing_ahead.max_probe_steps = 0;
  auto memory = [&](bool distinct) {
    return GrammarCompiler(info, 2, false, -1, nothing_ahead)
        .CompileGrammar(grammar(2, distinct))
        .MemorySizeBytes();
  };
  const auto each = memory(true) - memory(false);
  ASSERT_GT(each, info.GetDecodedVocab().size());
  // A cap whose quarter holds six classes' runs exactly; twelve classes are read up to it.
  CompileLimits limits;
  limits.mask_cache_bytes = 4 * 6 * each;
  GrammarCompiler compiler(info, 2, false, -1, limits);
  auto compiled = compiler.CompileGrammar(grammar(12));
  EXPECT_EQ(compiled.token_cache().classes_read_ahead(), 6u);
  GrammarMatcher m(compiled);
  std::vector<std::uint32_t> words((m.GetVocabSize() + 31) / 32);
  for (const char* piece : {"<p>ab", "<", "/"}) {
    ASSERT_TRUE(m.AcceptString(piece)) << piece;
    const auto passes = compiled.token_cache().vocabulary_passes();
    m.FillNextTokenBitmask(words.data(), words.size());
    EXPECT_EQ(compiled.token_cache().vocabulary_passes(), passes) << "after " << piece;
  }
}

// The entries one fill builds take at most CompileLimits::max_fill_build_steps in all, not
// sixteen times the fill's step cap (a quarter of a second): a first fill that would build
// more, with nothing built at compile, fails with the step cap's error within that
// allowance, and the matcher goes on. With the old allowance the same fill built them all.
TEST(FillCost, TheEntriesOneFillBuildsStayWithinTheirAllowance) {
  auto info = word_vocab();
  CompileLimits lazy;
  lazy.max_fill_cost = 0;
  lazy.max_probe_steps = 0;
  lazy.mask_cache_work = 0;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  const auto ebnf = optional_rule_chain(10, true, true);
  std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
  // The old allowance, 2^24 steps: what the first fill after the quote builds.
  lazy.max_fill_build_steps = 0;
  std::uint64_t wanted = 0;
  {
    GrammarMatcher m(
        GrammarCompiler(info, 2, false, -1, lazy).CompileGrammar(Grammar::FromEBNF(ebnf)));
    ASSERT_TRUE(m.AcceptString("\""));
    ASSERT_NO_THROW(m.FillNextTokenBitmask(words.data(), words.size()));
    wanted = m.BuildStepsOfLastFill();
  }
  ASSERT_GT(wanted, std::uint64_t{1} << 20);
  for (const std::uint64_t allowance : {std::uint64_t{0}, std::uint64_t{1} << 18}) {
    lazy.max_fill_build_steps = allowance == 0 ? CompileLimits{}.max_fill_build_steps : allowance;
    const auto most = lazy.max_fill_build_steps;
    GrammarMatcher m(
        GrammarCompiler(info, 2, false, -1, lazy).CompileGrammar(Grammar::FromEBNF(ebnf)));
    ASSERT_TRUE(m.AcceptString("\""));
    const std::string error = fill_error(m, words);
    EXPECT_NE(error.find(" building mask cache entries (" + std::to_string(most) + " steps)"),
              std::string::npos)
        << error;
    // One token's walk past the allowance at most.
    EXPECT_LE(m.BuildStepsOfLastFill(), most + 4096) << most;
    EXPECT_TRUE(m.AcceptString("abc\""));
  }
}

// `root ::= x x ... x "e"`, `x ::= "a"?`: a wide parser set at each part, whose mask cache
// entry walks the vocabulary through every part after it.
std::string optional_run(int parts) {
  std::string e = "root ::=";
  for (int i = 0; i < parts; ++i) e += " x";
  return e + " \"e\"\nx ::= \"a\"?";
}

// The fill cost estimate builds the entries of the wide sets it prices within an allowance
// of work (CompileLimits::max_fill_cost_work) and refuses the grammar past it. A run of
// optional parts has as many wide sets as parts, each entry costlier the earlier its part:
// pricing 20,000 of them on a 150,000-token vocabulary met the compile time cap, so the
// clock decided. Here 3,000 parts on the word vocabulary (about 10^9 steps of entries in
// all): the count refuses it, the same with a clock that stands still and one on which the
// compile seems to take minutes (which refused it by the time cap before); and the estimate
// alone stops within its allowance and one entry per thread.
TEST(FillCost, PricingTheWideSetsOfARunOfOptionalPartsStopsAtItsCountOfWork) {
  auto info = word_vocab();
  const auto grammar = Grammar::FromEBNF(optional_run(3000));
  constexpr std::uint64_t kAllowance = std::uint64_t{1} << 24;
  for (bool jump : {false, true}) {
    CompileLimits limits;
    limits.max_fill_cost_work = kAllowance;
    limits.clock = [jump, readings = std::make_shared<std::int64_t>(0)] {
      return jump ? 200 * (*readings)++ : std::int64_t{0};
    };
    const auto error = compile_error(info, grammar, limits);
    EXPECT_EQ(error.rfind("grammar: fill cost cap of 131072 reached: rule root puts ", 0), 0U)
        << jump << ": " << error;
    EXPECT_NE(error.find(" take more than " + std::to_string(kAllowance) +
                         " parser steps to build in all"),
              std::string::npos)
        << error;
  }
  // The estimate on its own, on a grammar compiled with no estimate, probe or entries built.
  CompileLimits bare;
  bare.max_fill_cost = 0;
  bare.max_probe_steps = 0;
  bare.mask_cache_work = 0;
  bare.mask_cache_slice = std::chrono::milliseconds(0);
  constexpr int kThreads = 2;
  auto compiled = GrammarCompiler(info, kThreads, false, -1, bare).CompileGrammar(grammar);
  const auto& cache = compiled.token_cache();
  const auto before = cache.work();
  const auto cost = widest_fill(compiled.flat(), cache, 1u << 20, kThreads, 1u << 17, kAllowance);
  EXPECT_TRUE(cost.over_build);
  EXPECT_EQ(cost.rule, compiled.flat().root);
  EXPECT_GT(cache.work() - before, kAllowance);
  EXPECT_LE(cache.work() - before, kAllowance + kThreads * cache.max_build_steps());
}

// Free text with excluded strings, on the word vocabulary: after a text that holds none, a
// token is allowed when no excluded string ends inside it (checked with string search on
// the text and token, not with the automaton). The states a text reaches are classified by
// the tokens free text takes from there, which the compiler finds from the trie of the
// excluded strings beside the vocabulary; with nothing built ahead a fill builds the entry.
TEST(FreeText, ExcludedStringsDecideTheTokensAfterEveryState) {
  auto info = word_vocab();
  const auto& vocab = info.GetDecodedVocab();
  const std::vector<std::string> excludes{"abc", "bca", "cab", "bb", "ccc",
                                          "a:b", "zq",  "qqa", ",a"};
  std::string tag = R"({"type":"structural_tag","format":{"type":"any_text","excludes":[)";
  for (std::size_t i = 0; i < excludes.size(); ++i)
    tag += (i == 0 ? "\"" : ",\"") + excludes[i] + "\"";
  tag += "]}}";
  auto allowed = [&](const std::string& text, const std::string& token) {
    const auto joined = text + token;
    for (const auto& e : excludes) {
      const auto from = text.size() + 1 > e.size() ? text.size() + 1 - e.size() : 0;
      if (joined.find(e, from) != std::string::npos) return false;
    }
    return true;
  };
  CompileLimits lazy;
  lazy.max_fill_cost = 0;
  lazy.max_probe_steps = 0;
  lazy.mask_cache_work = 0;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  for (const auto& limits : {CompileLimits{}, lazy}) {
    auto compiled = GrammarCompiler(info, 2, false, -1, limits).CompileStructuralTag(tag);
    for (const std::string text :
         {"", "a", "ab", "b", "c", "ca", "zzab", "bc", "q", "qq", "a:", ",", "cc", "xyz"}) {
      GrammarMatcher m(compiled);
      ASSERT_TRUE(m.AcceptString(text)) << text;
      std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
      m.FillNextTokenBitmask(words.data(), words.size());
      for (std::size_t id = 1; id < vocab.size(); ++id) {
        ASSERT_EQ(((words[id >> 5] >> (id & 31)) & 1) != 0, allowed(text, vocab[id]))
            << text << " + " << vocab[id];
      }
    }
  }
}

// Such an entry counts the work of finding its tokens: after "x" with every "x" and a letter
// excluded, the tokens that start with a letter (about 18,000) are taken out, and the fill
// that builds the entry counts at least a step per four of them (it counted 54 when it
// walked the whole vocabulary unseen).
TEST(FreeText, FindingTheTokensAfterAStateCountsWhatItTakesOut) {
  auto info = word_vocab();
  std::string tag = R"({"type":"structural_tag","format":{"type":"any_text","excludes":[)";
  for (char c = 'a'; c <= 'z'; ++c) tag += std::string(c == 'a' ? "\"x" : ",\"x") + c + "\"";
  tag += "]}}";
  CompileLimits lazy;
  lazy.max_fill_cost = 0;
  lazy.max_probe_steps = 0;
  lazy.mask_cache_work = 0;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  auto compiled = GrammarCompiler(info, 2, false, -1, lazy).CompileStructuralTag(tag);
  std::size_t letters = 0;
  for (const auto& t : info.GetDecodedVocab())
    letters += !t.empty() && t[0] >= 'a' && t[0] <= 'z' ? 1 : 0;
  GrammarMatcher m(compiled);
  ASSERT_TRUE(m.AcceptString("x"));
  std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
  m.FillNextTokenBitmask(words.data(), words.size());
  EXPECT_GE(m.BuildStepsOfLastFill(), letters / 4);
  // Every token that starts with a letter completes an excluded string; the others do not.
  const auto& vocab = info.GetDecodedVocab();
  for (std::size_t id = 1; id < vocab.size(); ++id) {
    EXPECT_EQ(((words[id >> 5] >> (id & 31)) & 1) != 0,
              !(vocab[id][0] >= 'a' && vocab[id][0] <= 'z'))
        << vocab[id];
  }
}

// By default a fill builds entries within 2^16 parser steps (about 4 ms at the slowest step
// measured); 2^20 let one fill build for 13-25 ms. A first fill whose entries take about
// 230,000 steps, with nothing built at compile, fails at that allowance and the matcher goes
// on; with the compile's default share those entries are built ahead, and the fill takes
// exactly the texts of the chain.
TEST(FillCost, AFillBuildsEntriesWithinTwoToTheSixteenStepsByDefault) {
  auto info = word_vocab();
  const auto ebnf = optional_rule_chain(3);  // "\"" p0? p1? p2? "\"", pi ::= [(a+i)-z]
  constexpr std::uint64_t kDefault = std::uint64_t{1} << 16;
  std::vector<std::uint32_t> words((info.GetVocabSize() + 31) / 32);
  CompileLimits lazy;  // the default allowances, with nothing built at compile
  lazy.max_fill_cost = 0;
  lazy.max_probe_steps = 0;
  lazy.mask_cache_work = 0;
  lazy.mask_cache_slice = std::chrono::milliseconds(0);
  {
    auto wide = lazy;
    wide.max_fill_build_steps = std::uint64_t{1} << 20;
    GrammarMatcher m(
        GrammarCompiler(info, 2, false, -1, wide).CompileGrammar(Grammar::FromEBNF(ebnf)));
    ASSERT_TRUE(m.AcceptString("\""));
    ASSERT_NO_THROW(m.FillNextTokenBitmask(words.data(), words.size()));
    ASSERT_GT(m.BuildStepsOfLastFill(), 2 * kDefault);
  }
  GrammarMatcher m(
      GrammarCompiler(info, 2, false, -1, lazy).CompileGrammar(Grammar::FromEBNF(ebnf)));
  ASSERT_TRUE(m.AcceptString("\""));
  const std::string error = fill_error(m, words);
  EXPECT_NE(error.find(" building mask cache entries (65536 steps)"), std::string::npos) << error;
  EXPECT_LE(m.BuildStepsOfLastFill(), kDefault + 4096);  // one token's walk past it at most
  EXPECT_TRUE(m.AcceptString("abc\""));

  GrammarMatcher ahead(GrammarCompiler(info, 2, false, -1).CompileGrammar(Grammar::FromEBNF(ebnf)));
  ASSERT_TRUE(ahead.AcceptString("\""));
  ahead.FillNextTokenBitmask(words.data(), words.size());
  EXPECT_LE(ahead.BuildStepsOfLastFill(), kDefault);
  // A token is allowed when it closes the string, or its letters can go to parts in order,
  // the k-th part taking letters from the k-th of the alphabet on.
  auto allowed = [](const std::string& tok) {
    if (tok == "\"") return true;
    std::size_t part = 0;
    for (char ch : tok) {
      while (part < 3 && ch < static_cast<char>('a' + part)) ++part;
      if (part == 3 || ch < 'a' || ch > 'z') return false;
      ++part;
    }
    return !tok.empty();
  };
  const auto& vocab = info.GetDecodedVocab();
  for (std::size_t id = 0; id < vocab.size(); ++id) {
    EXPECT_EQ((words[id >> 5] >> (id & 31) & 1) != 0, allowed(vocab[id])) << vocab[id];
  }
}

}  // namespace
}  // namespace vorn::grammar

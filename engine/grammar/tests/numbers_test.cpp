// The integer-literal check of schemas before they reach the grammar library.
#include <gtest/gtest.h>

#include <string>

#include "engine/grammar/numbers.hpp"

namespace vorn::engine {
namespace {

constexpr const char* kThirty = "123456789012345678901234567891";

std::string refusal(const std::string& schema) {
  try {
    check_grammar_numbers(parse_json(schema));
  } catch (const GrammarError& e) {
    return e.what();
  }
  return "";
}

TEST(GrammarNumbers, LiteralsThatTheLibraryChangesAreRefused) {
  const std::string lost = std::string("integer literal loses precision in XGrammar: ") + kThirty;
  struct Case {
    std::string schema;
    std::string refusal;
  } cases[] = {
      {R"({"const": 7})", ""},
      {R"({"const": -9223372036854775808})", ""},
      {R"({"const": 18446744073709551615})", ""},
      {std::string(R"({"const": )") + kThirty + "}", lost},
      {R"({"const": 1000000000000000000000})", ""},  // written back as 1e+21: same digits
      {R"({"const": 1.2345678901234567890123})", ""},
      {std::string(R"({"enum": [1, "x", {"a": [2, )") + kThirty + "]}]}", lost},
      {std::string(R"({"const": 1, "enum": [)") + kThirty + "]}", ""},
      {std::string(R"({"$ref": "#/$defs/a", "const": )") + kThirty + R"(, "$defs": {"a": {}}})", ""},
      {std::string(R"({"type":"object","properties":{"p":{"$ref":"#/$defs/x"}},"$defs":{"x":{"const":)") + kThirty + "}}}", lost},
      {std::string(R"({"$ref":"other.json#/a","a":{"const":)") + kThirty + "}}", ""},
      {std::string(R"({"type":"object","propertyNames":{"properties":{"a":{"const":)") + kThirty + "}}}}", ""},
      {std::string(R"({"type":"object","propertyNames":{"type":"object","properties":{"a":{"const":)") + kThirty + "}}}}", lost},
      {std::string(R"({"type":"array","prefixItems":[{"const":)") + kThirty + "}]}", lost},
      {std::string(R"({"not":{"const":)") + kThirty + "}}", ""},
      {"true", ""},
      {R"({"$ref":"#/$defs/loop","$defs":{"loop":{"$ref":"#/$defs/loop"}}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.schema), c.refusal) << c.schema;
}

// The pointer's escapes are undone as the library's reader does, so the literal the
// conversion would use is the one checked.
TEST(GrammarNumbers, EscapedPointersReachTheirLiteral) {
  const std::string lost = std::string("integer literal loses precision in XGrammar: ") + kThirty;
  EXPECT_EQ(refusal(std::string(R"({"$ref":"#/$defs/a~1b","$defs":{"a/b":{"const":)") + kThirty + "}}}"), lost);
  EXPECT_EQ(refusal(std::string(R"({"$ref":"#/$defs/a~0b","$defs":{"a~b":{"const":)") + kThirty + "}}}"), lost);
  EXPECT_EQ(refusal(std::string(R"({"$ref":"#/$defs/a%20b","$defs":{"a b":{"const":)") + kThirty + "}}}"), lost);
}

}  // namespace
}  // namespace vorn::engine

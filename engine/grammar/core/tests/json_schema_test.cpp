#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/json_schema.hpp"
#include "engine/grammar/core/matcher.hpp"

namespace vorn::grammar {
namespace {

TokenizerInfo byte_vocab() {
  std::vector<std::string> v{"</s>"};
  for (int c = 1; c < 256; ++c) v.emplace_back(1, static_cast<char>(c));
  return TokenizerInfo(v, VocabType::RAW, -1, std::vector<std::int32_t>{0});
}

bool accepts(const std::string& schema, const std::string& text, bool any_whitespace = false) {
  GrammarCompiler c(byte_vocab(), 1, false);
  GrammarMatcher m(c.CompileGrammar(Grammar::FromJSONSchema(schema, any_whitespace)));
  return m.AcceptString(text) && m.CanEnd();
}

std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(JsonSchema, IntegerRangesAreDigitWise) {
  std::string s = R"({"type":"integer","minimum":-105,"maximum":2300})";
  for (int v : {-105, -100, -99, -10, -1, 0, 1, 9, 10, 99, 100, 999, 1000, 2299, 2300}) {
    EXPECT_TRUE(accepts(s, std::to_string(v))) << v;
  }
  for (const char* t : {"-106", "2301", "-0", "01", "10000", "-1000"}) EXPECT_FALSE(accepts(s, t)) << t;
  std::string ex = R"({"type":"integer","exclusiveMinimum":5,"exclusiveMaximum":8})";
  EXPECT_FALSE(accepts(ex, "5"));
  EXPECT_TRUE(accepts(ex, "6"));
  EXPECT_FALSE(accepts(ex, "8"));
  std::string wide = R"({"type":"integer","minimum":-1e300,"maximum":1e300})";
  EXPECT_TRUE(accepts(wide, "-9223372036854775808"));
  EXPECT_TRUE(accepts(wide, "9223372036854775807"));
  EXPECT_TRUE(accepts(wide, "9223372036854775808"));
  EXPECT_TRUE(accepts(wide, "-1" + std::string(300, '0')));
  EXPECT_FALSE(accepts(wide, "1" + std::string(301, '0')));
}

// Bounds past 64 bits hold at their exact values (those of the doubles the schema reader
// makes of them: 1e300 is a little above 10^300), alone, exclusive, through allOf and with
// multipleOf; a side without a bound has no length limit. Every such schema has instances.
TEST(JsonSchema, IntegerBoundsBeyondSixtyFourBitsAreExact) {
  const std::string e300 =
      "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878"
      "176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074"
      "652742780142494579258788820056842838115669472196386865459400540160";
  const std::string below_e300 = e300.substr(0, e300.size() - 3) + "159";
  struct Case {
    std::string schema, text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"type":"integer","minimum":1e300})", e300, true},
      {R"({"type":"integer","minimum":1e300})", below_e300, false},
      {R"({"type":"integer","minimum":1e300})", "9223372036854775807", false},
      {R"({"type":"integer","exclusiveMinimum":1e300})", e300, false},
      {R"({"type":"integer","maximum":-1e300})", "-" + e300, true},
      {R"({"type":"integer","maximum":-1e300})", "-" + below_e300, false},
      {R"({"type":"integer","minimum":1e20})", "100000000000000000000", true},
      {R"({"type":"integer","minimum":1e20})", "99999999999999999999", false},
      {R"({"type":"integer","minimum":1e20})", "1" + std::string(40, '7'), true},
      {R"({"type":"integer","exclusiveMaximum":-1e20})", "-100000000000000000001", true},
      {R"({"type":"integer","exclusiveMaximum":-1e20})", "-100000000000000000000", false},
      {R"({"type":"integer","minimum":1.5e19})", "15000000000000000000", true},
      {R"({"type":"integer","minimum":1.5e19})", "14999999999999999999", false},
      {R"({"type":"integer","maximum":1.5e19,"minimum":1.4e19})", "15000000000000000001", false},
      {R"({"type":"integer","minimum":18446744073709551615})", "18446744073709551615", true},
      {R"({"type":"integer","minimum":18446744073709551615})", "18446744073709551614", false},
      {R"({"type":"integer","minimum":18446744073709551616})", "18446744073709551616", true},
      {R"({"type":"integer","minimum":18446744073709551616})", "18446744073709551615", false},
      {R"({"type":"integer","exclusiveMinimum":9223372036854775807})", "9223372036854775808", true},
      {R"({"type":"integer","exclusiveMinimum":9223372036854775807})", "9223372036854775807", false},
      {R"({"type":"integer","exclusiveMaximum":-9223372036854775808})", "-9223372036854775809", true},
      {R"({"type":"integer","exclusiveMaximum":-9223372036854775808})", "-9223372036854775808", false},
      {R"({"type":"integer","minimum":0})", "99999999999999999999999", true},
      {R"({"type":"integer","maximum":0})", "-99999999999999999999999", true},
      {R"({"allOf":[{"type":"integer"},{"minimum":1e300}]})", e300, true},
      {R"({"allOf":[{"type":"integer"},{"minimum":1e300}]})", below_e300, false},
      {R"({"allOf":[{"type":"integer"},{"exclusiveMaximum":-1e19}]})", "-10000000000000000001", true},
      {R"({"allOf":[{"type":"integer"},{"exclusiveMaximum":-1e19}]})", "-10000000000000000000", false},
      {R"({"type":"integer","minimum":9223372036854775800,"maximum":9223372036854775908,"multipleOf":7})",
       "9223372036854775814", true},
      {R"({"type":"integer","minimum":9223372036854775800,"maximum":9223372036854775908,"multipleOf":7})",
       "9223372036854775807", true},
      {R"({"type":"integer","minimum":9223372036854775800,"maximum":9223372036854775908,"multipleOf":7})",
       "9223372036854775808", false},
      {R"({"type":"integer","minimum":18446744073709551600,"maximum":1.8446744073709552e19,"multipleOf":3})",
       "18446744073709551615", true},
      {R"({"type":"integer","minimum":18446744073709551600,"maximum":1.8446744073709552e19,"multipleOf":3})",
       "18446744073709551616", false},
      {R"({"type":"integer","minimum":1e20,"maximum":1e20,"multipleOf":5})", "100000000000000000000", true},
      {R"({"type":"integer","minimum":-1e20,"maximum":-1e20,"multipleOf":4})", "-100000000000000000000", true},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.schema, c.text), c.ok) << c.schema << " " << c.text;
  // Bounds inside the range near its ends stay exact.
  EXPECT_TRUE(accepts(R"({"allOf":[{"type":"integer"},{"minimum":9.22e18}]})", "9220000000000000000"));
  EXPECT_FALSE(accepts(R"({"allOf":[{"type":"integer"},{"minimum":9.22e18}]})", "9219999999999999999"));
  EXPECT_TRUE(accepts(R"({"type":"integer","minimum":-1e300,"maximum":5e-324})", "0"));
  EXPECT_FALSE(accepts(R"({"type":"integer","minimum":-1e300,"maximum":5e-324})", "1"));
  // Bounds no integer meets still leave nothing.
  EXPECT_NE(error_of([] { accepts(R"({"type":"integer","minimum":1e20,"maximum":9.9e19})", "1"); })
                .find("accepts no string"),
            std::string::npos);
}

// Bounded numbers are plain decimals compared digit by digit with the bounds (the random
// cases are in number_bounds_oracle.py); far bounds stay small grammars.
TEST(JsonSchema, NumberBoundsAreDigitWise) {
  struct Case {
    const char* schema;
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"type":"number","minimum":-2.5,"maximum":10.25})", "-2.5", true},
      {R"({"type":"number","minimum":-2.5,"maximum":10.25})", "-2.50001", false},
      {R"({"type":"number","minimum":-2.5,"maximum":10.25})", "10.2500", true},
      {R"({"type":"number","minimum":-2.5,"maximum":10.25})", "10.251", false},
      {R"({"type":"number","minimum":-2.5,"maximum":10.25})", "-0", true},
      {R"({"type":"number","minimum":-2.5,"maximum":10.25})", "7", true},
      {R"({"type":"number","minimum":-2.5,"maximum":10.25})", "1e1", false},  // no exponent
      {R"({"type":"number","exclusiveMinimum":0,"maximum":1})", "0", false},
      {R"({"type":"number","exclusiveMinimum":0,"maximum":1})", "-0.0", false},
      {R"({"type":"number","exclusiveMinimum":0,"maximum":1})", "0.000001", true},
      {R"({"type":"number","exclusiveMaximum":0.3})", "0.3", false},
      {R"({"type":"number","exclusiveMaximum":0.3})", "0.29999", true},
      {R"({"type":"number","exclusiveMaximum":0.3})", "-123456789.5", true},
      {R"({"type":"number","minimum":99.5})", "99.49", false},
      {R"({"type":"number","minimum":99.5})", "100", true},
      {R"({"type":"number","minimum":99.5})", "123456789012345678901234567890.5", true},
      {R"({"type":"number","maximum":1e300})", "1e300", false},
      {R"({"type":"number","minimum":1e-300,"maximum":1e300})", "0.5", true},
      {R"({"type":"number","minimum":1e-300,"maximum":1e300})", "0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.schema, c.text), c.ok) << c.schema << " on " << c.text;
  std::string far = R"({"type":"number","minimum":-1e300,"maximum":1e300})";
  EXPECT_TRUE(accepts(far, "1" + std::string(300, '0')));
  EXPECT_FALSE(accepts(far, "1" + std::string(300, '0') + ".1"));
  EXPECT_TRUE(accepts(far, "-0." + std::string(400, '0') + "1"));
  GrammarCompiler c(byte_vocab(), 1, false);
  EXPECT_LT(c.CompileGrammar(Grammar::FromJSONSchema(far)).flat().seq.size(), 20000u);
  EXPECT_LT(c.CompileGrammar(Grammar::FromJSONSchema(R"({"type":"number","minimum":1e-300,"maximum":2e-300})"))
                .flat().seq.size(),
            20000u);
}

// JSON readers refuse a lone UTF-16 surrogate escape; the grammar allows surrogates only in
// pairs, so every string it allows reads back.
TEST(JsonSchema, SurrogateEscapesComeInPairs) {
  const std::string s = R"({"type":"string"})";
  const std::string bounded = R"({"type":"string","maxLength":3})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{R"("\u00e9\uFFFD\uabcd")", true}, {R"("\ud83d\ude00")", true}, {R"("\uD7FF")", true},
               {R"("\ud83d")", false},          {R"("\ude00")", false},       {R"("\ud83d\u0041")", false},
               {R"("\ud83dx")", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(accepts(s, c.text), c.ok) << c.text;
    EXPECT_EQ(accepts(bounded, c.text), c.ok) << c.text;
  }
}

// A pattern speaks of the decoded string: each character it allows is taken in the
// spellings JSON has for it (plain, a short escape, \u with hex letters of either case, a
// surrogate pair beyond the basic plane; printable ASCII but the quote and the backslash
// as itself only), and an escape is one character of a length bound. The verdicts are Python's
// json.loads and re.fullmatch on the same texts (where ECMA-262 reads a class otherwise, its
// verdict: SchemaPatternClassesTakeWhatBothReadersTake).
TEST(JsonSchema, PatternsTakeTheSpellingsOfTheirCharacters) {
  struct Case {
    const char* schema;
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"type":"string","pattern":"^a$"})", R"("a")", true},
      {R"({"type":"string","pattern":"^a$"})", R"("\u006")", false},
      {R"({"type":"string","pattern":"^[/j]+$"})", R"("j//")", true},
      {R"({"type":"string","pattern":"^[/j]+$"})", R"("/k")", false},
      {R"({"type":"string","pattern":"^\"\\\\$"})", R"("\u0022\u005C")", true},
      {R"({"type":"string","pattern":"^\"\\\\$"})", R"("\"\\")", true},
      {R"({"type":"string","pattern":"^\"\\\\$"})", R"("\u0022\u005c\u005c")", false},
      {R"({"type":"string","pattern":"^é$"})", R"("\u00e9")", true},
      {R"({"type":"string","pattern":"^é$"})", R"("\u00E9")", true},
      {R"({"type":"string","pattern":"^é$"})", R"("\u00c9")", false},
      {R"({"type":"string","pattern":"^.$"})", R"("\ud83d\ude00")", true},
      {R"({"type":"string","pattern":"^.$"})", R"("\uD83D\uDE00")", true},
      {R"({"type":"string","pattern":"^.$"})", R"("\u000a")", false},
      {R"({"type":"string","pattern":"^.$"})", R"("\n")", false},
      {R"({"type":"string","pattern":"^.$"})", R"("\u000b")", true},
      {R"({"type":"string","pattern":"^.$"})", R"("\t")", true},
      {R"({"type":"string","pattern":"^.$"})", R"("\uffff")", true},
      {R"({"type":"string","pattern":"^.$"})", R"("\udbff\udfff")", true},
      {R"({"type":"string","pattern":"^.$"})", R"("\u0080")", true},
      {R"({"type":"string","pattern":"^\u007f$"})", R"("\u007f")", true},
      {R"({"type":"string","pattern":"^\u007f$"})", R"("\u007F")", true},
      {R"({"type":"string","pattern":"^a\u007f$"})", "\"a\x7f\"", true},
      {R"({"type":"string","pattern":"^.{2}$"})", R"("\ud83d\ude00A")", true},
      {R"({"type":"string","pattern":"^.{2}$"})", R"("\ud83d\ude00")", false},
      {R"({"type":"string","pattern":"^\\S+$"})", R"("\u00e9!")", true},
      {R"({"type":"string","pattern":"^\\s$"})", R"("\u000B")", true},
      {R"({"type":"string","pattern":"^\\s$"})", "\"\xC2\xA0\"", true},
      {R"({"type":"string","pattern":"^[^a-c]$"})", R"("\u00e9")", true},
      {R"({"type":"string","pattern":"^[^a-c]$"})", R"("\u0001")", true},
      {R"({"type":"string","pattern":"^[^é]$"})", R"("\u00E9")", false},
      {R"({"type":"string","pattern":"^[^@]+@[a-z]+$","maxLength":5})", R"("\u00e9@b")", true},
      {R"({"type":"string","pattern":"^[^@]+@[a-z]+$","maxLength":5})", R"("\u00e9\u00e9\u00E9@b")",
       true},
      {R"({"type":"string","pattern":"^[^@]+@[a-z]+$","maxLength":5})",
       R"("\u00e9\u00e9\u00e9\u00e9@b")", false},
      {R"({"type":"string","pattern":"^[^@]+@[a-z]+$","maxLength":5})", R"("\ud83d\ude00\u0022@b")",
       true},
      {R"({"type":"string","pattern":"^\\S+\\s\\S+$","maxLength":100})",
       R"("\u00e9\u000a\ud83d\ude00")", true},
      // Past the caps of every spelling, the plain and required spellings only.
      {R"({"type":"string","pattern":"^\\S+\\s\\S+$","maxLength":200})",
       R"("\u00e9\u000a\ud83d\ude00")", false},
      {R"({"type":"string","pattern":"^\\S+\\s\\S+$","maxLength":200})",
       "\"\xC3\xA9\\n\xF0\x9F\x98\x80\"", true},
      // A class holding part of a block around the white space beyond ASCII (U+0080-00BF,
      // General Punctuation, ...) takes those characters in their plain spelling only: each
      // hole in its escapes would be a path of hex digits in every move.
      {R"({"type":"string","pattern":"^\\S$"})", R"("\u00a1")", false},
      {R"({"type":"string","pattern":"^\\S$"})", "\"\xC2\xA1\"", true},
      {R"({"type":"string","pattern":"^\\S$"})", R"("\u0e01")", true},
      {R"({"type":"string","pattern":"^\\S$"})", R"("\u2030")", false},
      {R"({"type":"string","pattern":"^[^a]$"})", R"("\u00a1")", true},
      {R"({"type":"string","pattern":"^\\S+\\s\\S+$","maxLength":100})", R"("a\tb")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.schema, c.text), c.ok) << c.schema << " " << c.text;
  // Refused though Python's readers take them: a lone surrogate is no character
  // (SurrogateEscapesComeInPairs), and printable ASCII is taken as itself only, not as
  // \u00XX or \/ (as one, a class of letters would lose the mask cache's reading of runs).
  for (const char* text : {R"("\ud83d")", R"("\udc00")", R"("\u0061")", R"("\u002f")", R"("\u0041\u0062")", R"("\/")"}) {
    EXPECT_FALSE(accepts(R"({"type":"string","pattern":"^([a-zA-Z/]+|.)$"})", text)) << text;
  }
}

// Validators read a schema's pattern with ECMA-262's regular expressions or with Python's
// re (python3-jsonschema), whose classes differ: "." (ECMA-262 leaves out "\r", U+2028 and
// U+2029), \d and \w (Unicode-wide in Python), \s (U+001C-001F and U+0085 in Python only,
// U+FEFF in ECMA-262 only). A class takes what both take, negated and mixed classes read
// on each side first. Verdicts: Python's re.fullmatch and a hand translation of ECMA-262's
// classes into explicit sets, both true.
TEST(JsonSchema, SchemaPatternClassesTakeWhatBothReadersTake) {
  struct Case {
    const char* pattern;
    const char* text;
    bool ok;
  } cases[] = {
      {R"(^\\S+$)", "\"a\xC2\xA0\"", false},
      {R"(^\\S+$)", "\"\xE2\x80\xA8\"", false},
      {R"(^\\S+$)", "\"\xEF\xBB\xBF\"", false},
      {R"(^\\S+$)", R"("\u001c")", false},
      {R"(^\\S+$)", "\"\xC2\x85\"", false},
      {R"(^\\S+$)", R"("\u00e9\ud83d\ude00")", true},
      {R"(^\\s$)", "\"\xC2\xA0\"", true},
      {R"(^\\s$)", "\"\xE2\x80\xA8\"", true},
      {R"(^\\s$)", "\"\xE3\x80\x80\"", true},
      {R"(^\\s$)", "\"\xEF\xBB\xBF\"", false},
      {R"(^\\s$)", R"("\u001c")", false},
      {R"(^\\s$)", R"("\u000b")", true},
      {R"(^.$)", R"("\r")", false},
      {R"(^.$)", "\"\xE2\x80\xA8\"", false},
      {R"(^.$)", "\"\xE2\x80\xA9\"", false},
      {R"(^.$)", "\"\xC2\x85\"", true},
      {R"(^.$)", R"("\u000b")", true},
      {R"(^\\d$)", R"("\u0663")", false},
      {R"(^\\d$)", R"("7")", true},
      {R"(^\\D$)", R"("\u0663")", false},
      {R"(^\\D$)", R"("a")", true},
      {R"(^\\D$)", R"("\u00e9")", true},
      {R"(^\\w$)", R"("\u00e9")", false},
      {R"(^\\w$)", R"("_")", true},
      {R"(^\\W$)", R"("\u00e9")", false},
      {R"(^\\W$)", R"("\u00df")", false},
      {R"(^\\W$)", R"("!")", true},
      {R"(^\\W$)", "\"\xC2\xA0\"", true},
      {R"(^[^\\s]$)", "\"\xC2\xA0\"", false},
      {R"(^[^\\s]$)", "\"\xEF\xBB\xBF\"", false},
      {R"(^[^\\s]$)", R"("x")", true},
      {R"(^[\\S\\d]$)", "\"\xC2\xA0\"", false},
      {R"(^[\\S\\d]$)", R"("5")", true},
      {R"(^[\\S\\d]$)", R"("\u0663")", true},
      {R"(^[^\\d\\s]$)", R"("\u0663")", false},
      {R"(^[^\\d\\s]$)", "\"\xEF\xBB\xBF\"", false},
      {R"(^[^\\d\\s]$)", R"("a")", true},
      {R"(^[a-c\\s]+$)",
       "\"a\xC2\xA0"
       "b\"",
       true},
      {R"(^[a-c\\s]+$)",
       "\"a\xEF\xBB\xBF"
       "b\"",
       false},
      {R"(^[a-c\\s]+$)", R"("d")", false},
      {R"(^[\\w\\W]$)", R"("\u00e9")", true},
      {R"(^[\\w\\W]$)", "\"\xEF\xBB\xBF\"", true},
      {R"(^[\\s\\S]$)", R"("\u001c")", true},
      {R"(^[\\s\\S]$)", "\"\xEF\xBB\xBF\"", true},
      {R"(^[^\\S]$)", "\"\xC2\xA0\"", true},
      {R"(^[^\\S]$)", "\"\xC2\x85\"", false},
      {R"(^[^\\W\\d]+$)", R"("a_Z")", true},
      {R"(^[^\\W\\d]+$)", R"("\u00e9")", false},
      {R"(^[^\\W\\d]+$)", R"("a1")", false},
      {R"(^\\u{e9}\\u{1F600}$)", R"("\u00e9\ud83d\ude00")", true},
  };
  for (const auto& c : cases) {
    const std::string schema = std::string(R"({"type":"string","pattern":")") + c.pattern + "\"}";
    EXPECT_EQ(accepts(schema, c.text), c.ok) << c.pattern << " " << c.text;
    // The same with a length bound: the counted forms take the same classes.
    const std::string bounded =
        std::string(R"({"type":"string","maxLength":8,"pattern":")") + c.pattern + "\"}";
    EXPECT_EQ(accepts(bounded, c.text), c.ok) << c.pattern << " " << c.text << " bounded";
  }
  // The two readers disagree on these patterns' meaning: a class opening with "]" (a
  // character to Python, an empty class to ECMA-262), an octal escape, and a count without
  // its minimum (from 0 to Python, which took "a{,3}" for a text of its own).
  for (const char* pattern : {R"(^[]a]$)", R"(^[^]a]$)", R"(^\\01$)", R"(^a{,3}$)", R"(^x{,}$)"}) {
    const std::string schema = std::string(R"({"type":"string","pattern":")") + pattern + "\"}";
    EXPECT_NE(error_of([&] { Grammar::FromJSONSchema(schema); }), "") << pattern;
  }
  // Bare regular expressions keep re.ASCII's classes.
  GrammarCompiler c(byte_vocab(), 1, false);
  GrammarMatcher m(c.CompileGrammar(Grammar::FromRegex(R"(\S\W.)")));
  EXPECT_TRUE(m.AcceptString("\xC2\xA0\xC3\xA9\r") && m.CanEnd());
  // And Python's counts without a minimum (verdicts: re.fullmatch); braces that hold no
  // count stay text.
  const struct {
    const char* regex;
    const char* text;
    bool ok;
  } counts[] = {
      {"a{,3}", "", true},
      {"a{,3}", "aaa", true},
      {"a{,3}", "aaaa", false},
      {"a{,3}", "a{,3}", false},
      {"a{,}", "aaaaa", true},
      {"a{,}", "a{,}", false},
      {"(?:ab){,2}c", "ababc", true},
      {"(?:ab){,2}c", "abababc", false},
      {"a{ ,3}", "a{ ,3}", true},
      {"a{,x}", "a{,x}", true},
      {"a{,3", "a{,3", true},
  };
  for (const auto& k : counts) {
    GrammarMatcher r(c.CompileGrammar(Grammar::FromRegex(k.regex)));
    EXPECT_EQ(r.AcceptString(k.text) && r.CanEnd(), k.ok) << k.regex << " " << k.text;
  }
  EXPECT_NE(error_of([] { Grammar::FromRegex("{,3}"); }), "");
}

TEST(JsonSchema, LiteralsUseTheNumberModel) {
  EXPECT_TRUE(accepts(R"({"const": 12345678901234567890})", "12345678901234567890"));
  EXPECT_TRUE(accepts(R"({"enum": [0.1, 3.0, 1e21]})", "0.10000000000000001"));
  EXPECT_TRUE(accepts(R"({"enum": [0.1, 3.0, 1e21]})", "3"));
  EXPECT_TRUE(accepts(R"({"enum": [0.1, 3.0, 1e21]})", "1e+21"));
  EXPECT_EQ(error_of([] { Grammar::FromJSONSchema(R"({"const": 123456789012345678901234567891})"); }),
            "integer literal loses precision in XGrammar: 123456789012345678901234567891");
  EXPECT_EQ(error_of([] { Grammar::FromJSONSchema(R"({"enum": [1, {"a": [99999999999999999999999]}]})"); }),
            "integer literal loses precision in XGrammar: 99999999999999999999999");
  // Ten to the power 21 comes back as 1e+21: the same digits, so it passes.
  EXPECT_EQ(error_of([] { Grammar::FromJSONSchema(R"({"const": 1000000000000000000000})"); }), "");
  // Outside const and enum, big integers are only bounds.
  EXPECT_EQ(error_of([] { Grammar::FromJSONSchema(R"({"type":"integer","maximum":123456789012345678901234567891})"); }), "");
}

TEST(JsonSchema, TextThatIsNotJsonIsRefused) {
  auto message = error_of([] { Grammar::FromJSONSchema("{\"type\":"); });
  EXPECT_EQ(message.rfind("Failed to parse JSON: ", 0), 0u) << message;
  EXPECT_NE(message.find(". The JSON string is:{\"type\":"), std::string::npos) << message;
}

TEST(JsonSchema, ReferencesFollowJsonPointers) {
  std::string s = R"({"$defs":{"a/b":{"type":"integer"},"t~x":{"$ref":"#/$defs/a~1b"},
                     "node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"},"v":{"$ref":"#/$defs/t~0x"}},
                             "required":["v"]}},
                     "$ref":"#/$defs/node"})";
  EXPECT_TRUE(accepts(s, R"({"next": {"v": 2}, "v": 1})"));
  EXPECT_FALSE(accepts(s, R"({"next": {"v": "x"}, "v": 1})"));
  EXPECT_NE(error_of([] { Grammar::FromJSONSchema(R"({"$ref":"#/$defs/missing"})"); }).find("names nothing"),
            std::string::npos);
  EXPECT_NE(error_of([] { Grammar::FromJSONSchema(R"({"$ref":"http://example.com/s.json"})"); }).find("unsupported reference"),
            std::string::npos);
  // Array indexes: digits without a leading zero, within the array.
  EXPECT_TRUE(accepts(R"({"x":[{"type":"null"},{"type":"integer"}],"$ref":"#/x/1"})", "7"));
  for (const char* index : {"99999999999999999999999", "01", "-1", "2"}) {
    std::string s = std::string(R"({"x":[{},{}],"$ref":"#/x/)") + index + "\"}";
    EXPECT_NE(error_of([&] { Grammar::FromJSONSchema(s); }).find("names nothing"), std::string::npos) << index;
  }
  // A chain of references longer than the cap.
  std::string chain = R"({"$defs":{)";
  for (int i = 0; i < 100; ++i) chain += "\"d" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) + "\"},";
  chain += R"("d100":{"type":"null"}},"$ref":"#/$defs/d0"})";
  EXPECT_NE(error_of([&] { Grammar::FromJSONSchema(chain); }).find("reference chain cap"), std::string::npos);
}

TEST(JsonSchema, EmptyLanguagesDoNotCompile) {
  GrammarCompiler c(byte_vocab(), 1, false);
  for (const char* s : {"false", R"({"type":"integer","minimum":5,"maximum":4})",
                        R"({"type":"number","minimum":5.5,"exclusiveMaximum":5.5})",
                        R"({"type":"string","minLength":5,"maxLength":4})",
                        R"({"type":"object","properties":{"a":false},"required":["a"]})",
                        R"({"type":"object","properties":{},"required":["a"],"additionalProperties":false})",
                        R"({"type":"array","prefixItems":[{"type":"null"}],"items":false,"minItems":2})"}) {
    auto message = error_of([&] {
      // Either refused while converting or while compiling, never a grammar with no output.
      c.CompileGrammar(Grammar::FromJSONSchema(s));
    });
    EXPECT_NE(message.find("accepts no string"), std::string::npos) << s << ": " << message;
  }
}

// Keywords a grammar can hold are held; each text checked by hand against its schema.
TEST(JsonSchema, KeywordsAGrammarCanHoldAreEnforced) {
  struct Case {
    const char* schema;
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"type":"integer","multipleOf":3})", "9", true},
      {R"({"type":"integer","multipleOf":3})", "-12", true},
      {R"({"type":"integer","multipleOf":3})", "0", true},
      {R"({"type":"integer","multipleOf":3})", "10", false},
      {R"({"type":"integer","multipleOf":3})", "1000000000000000000002", true},
      {R"({"type":"integer","multipleOf":3})", "1000000000000000000001", false},
      {R"({"type":"integer","multipleOf":3})", "03", false},
      {R"({"type":"integer","multipleOf":7,"minimum":0})", "0", true},
      {R"({"type":"integer","multipleOf":7,"minimum":0})", "14", true},
      {R"({"type":"integer","multipleOf":7,"minimum":0})", "-7", false},
      {R"({"type":"integer","multipleOf":7,"minimum":1})", "0", false},
      {R"({"type":"integer","multipleOf":7,"minimum":1})", "700", true},
      {R"({"type":"integer","multipleOf":7,"exclusiveMaximum":0})", "-7", true},
      {R"({"type":"integer","multipleOf":7,"exclusiveMaximum":0})", "0", false},
      {R"({"type":"integer","multipleOf":5,"minimum":-20,"maximum":20})", "-20", true},
      {R"({"type":"integer","multipleOf":5,"minimum":-20,"maximum":20})", "15", true},
      {R"({"type":"integer","multipleOf":5,"minimum":-20,"maximum":20})", "25", false},
      {R"({"type":"integer","multipleOf":5,"minimum":-20,"maximum":20})", "3", false},
      // Bounds that leave many multiples: the digits are checked beside the remainder.
      {R"({"type":"integer","multipleOf":3,"minimum":-100000,"maximum":100000})", "-99999", true},
      {R"({"type":"integer","multipleOf":3,"minimum":-100000,"maximum":100000})", "100002", false},
      {R"({"type":"integer","multipleOf":3,"minimum":-100000,"maximum":100000})", "99998", false},
      {R"({"type":"integer","multipleOf":5,"minimum":10})", "5", false},
      {R"({"type":"integer","multipleOf":5,"minimum":10})", "1000000000000000000000000000005", true},
      {R"({"type":"integer","multipleOf":7,"maximum":-10})", "-14", true},
      {R"({"type":"integer","multipleOf":7,"maximum":-10})", "-7", false},
      {R"({"type":"integer","multipleOf":2.0})", "4", true},
      {R"({"type":"integer","multipleOf":2.0})", "3", false},
      {R"({"type":"integer","multipleOf":0.5})", "3", true},
      {R"({"allOf":[{"type":"integer","multipleOf":4},{"multipleOf":6}]})", "12", true},
      {R"({"allOf":[{"type":"integer","multipleOf":4},{"multipleOf":6}]})", "6", false},
      {R"({"type":"string","pattern":"^[a-z]*$","maxLength":3})", R"("abc")", true},
      // Any pattern takes length bounds; an escape is one character of the decoded string.
      {R"({"type":"string","pattern":"^(ab)+$","maxLength":4})", R"("abab")", true},
      {R"({"type":"string","pattern":"^(ab)+$","maxLength":4})", R"("ababab")", false},
      {R"({"type":"string","pattern":"^(ab)+$","minLength":3})", R"("ab")", false},
      {R"({"type":"string","pattern":"^(ab)+$","minLength":3,"maxLength":5})", R"("abab")", true},
      {R"({"type":"string","pattern":"^[a-z]+@[a-z]+$","maxLength":5})", R"("ab@cd")", true},
      {R"({"type":"string","pattern":"^[a-z0-9]+(-[a-z0-9]+)*$","maxLength":63})", R"("my-slug-2")", true},
      {R"({"type":"string","pattern":"^[a-z0-9]+(-[a-z0-9]+)*$","maxLength":9})", R"("my-slug-22")", false},
      {R"({"type":"string","pattern":"^[a-z]+@[a-z]+$","maxLength":5})", R"("abc@de")", false},
      {R"({"type":"string","pattern":"^(\"|x)y*$","maxLength":3})", R"("\"yy")", true},
      {R"({"type":"string","pattern":"^(\"|x)y*$","maxLength":3})", R"("\"yyy")", false},
      {R"({"type":"string","pattern":"^(\\n|x)y*$","minLength":3,"maxLength":3})", R"("\u000ayy")", true},
      {R"({"type":"string","pattern":"^(é|x)y*$","maxLength":2})", R"("éy")", true},
      {R"({"type":"string","pattern":"^(é|x)y*$","maxLength":2})", R"("éyy")", false},
      {R"({"type":"string","format":"email","maxLength":6})", R"("a@b.cd")", true},
      {R"({"type":"string","format":"email","maxLength":6})", R"("ab@c.de")", false},
      {R"({"anyOf":[{"type":"string","format":"date","minLength":11},{"type":"null"}]})", R"("2020-01-01")", false},
      {R"({"type":"string","format":"date","minLength":10})", R"("2020-01-01")", true},
      {R"({"allOf":[{"type":"string","pattern":"^(ab)+$"},{"maxLength":4}]})", R"("abab")", true},
      {R"({"allOf":[{"type":"string","pattern":"^(ab)+$"},{"maxLength":4}]})", R"("ababab")", false},
      {R"({"type":"string","pattern":"^[a-z]*$","maxLength":3})", R"("abcd")", false},
      {R"({"type":"string","pattern":"^[a-z]*$","minLength":2})", R"("a")", false},
      {R"({"type":"string","pattern":"^.+$","maxLength":2})", R"("\"x")", true},
      {R"({"type":"string","pattern":"^.+$","maxLength":2})", R"("abc")", false},
      {R"({"type":"string","format":"uri"})", "\"a:b\x01\"", false},
      {R"({"type":"string","format":"uri"})", R"("a:b\u0001")", false},
      {R"({"type":"string","format":"uri"})", R"("https://example.com/x?y=1")", true},
      // RFC 3986 takes after the scheme only unreserved and reserved characters and
      // percent escapes of two hex digits.
      {R"({"type":"string","format":"uri"})", R"("urn:isbn:0451450523")", true},
      {R"({"type":"string","format":"uri"})", R"("http://[::1]:80/p")", true},
      {R"({"type":"string","format":"uri"})", R"("a:'()*+,;=!$&~._-")", true},
      {R"({"type":"string","format":"uri"})", R"("a:b%41")", true},
      {R"({"type":"string","format":"uri"})", R"("a:<b>")", false},
      {R"({"type":"string","format":"uri"})", R"("a:{x}")", false},
      {R"({"type":"string","format":"uri"})", R"("a:x|y^`")", false},
      {R"({"type":"string","format":"uri"})", R"("a:é")", false},
      {R"({"type":"string","format":"uri"})", R"("a:%")", false},
      {R"({"type":"string","format":"uri"})", R"("a:%4g")", false},
      {R"({"type":"string","format":"uri"})", R"("1a:b")", false},
      // A leap second falls at 23:59:60 UTC only (the JSON-Schema test suite's vectors).
      {R"({"type":"string","format":"date-time"})", R"("1998-12-31T23:59:60Z")", true},
      {R"({"type":"string","format":"date-time"})", R"("1998-12-31T23:58:60Z")", false},
      {R"({"type":"string","format":"date-time"})", R"("1998-12-31T22:59:60Z")", false},
      {R"({"type":"string","format":"date-time"})", R"("3741-10-29T02:58:60+12:44")", false},
      {R"({"type":"string","format":"date-time"})", R"("1998-12-31T23:59:59.5+01:30")", true},
      {R"({"type":"string","format":"time"})", R"("23:59:60Z")", true},
      {R"({"type":"string","format":"time"})", R"("12:00:60Z")", false},
      {R"({"type":"string","format":"time"})", R"("08:30:06.283185Z")", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["b"],"additionalProperties":{"type":"integer"}})",
       R"({"a": 1})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["b"],"additionalProperties":{"type":"integer"}})",
       R"({"a": 1, "b": 2})", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["b"],"additionalProperties":{"type":"integer"}})",
       R"({"b": "x"})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},"minProperties":1,"maxProperties":1})",
       "{}", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},"minProperties":1,"maxProperties":1})",
       R"({"b": 1})", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},"minProperties":1,"maxProperties":1})",
       R"({"a": 1, "b": 2})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":true,"maxProperties":2})",
       R"({"a": 1, "x": 2})", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":true,"maxProperties":2})",
       R"({"a": 1, "x": 2, "y": 3})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":true,"minProperties":2})",
       R"({"x": 1, "y": 2})", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":true,"minProperties":2})",
       R"({"a": 1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.schema, c.text), c.ok) << c.schema << " " << c.text;
}

// In strict mode a keyword no grammar here holds is refused by name; otherwise it is
// ignored with a warning, as before.
TEST(JsonSchema, KeywordsNoGrammarHoldsAreRefusedByName) {
  struct Case {
    const char* schema;
    const char* keyword;
    const char* why =
        nullptr;  // what the message adds after the keyword, with the value and the limit
  } cases[] = {
      {R"({"not":{"type":"null"}})", "not"},
      {R"({"type":"array","uniqueItems":true})", "uniqueItems"},
      {R"({"type":"number","multipleOf":0.3})", "multipleOf",
       "0.3 of a number: only an integer's multiples are held"},
      {R"({"type":"number","multipleOf":7})", "multipleOf",
       "7 of a number: only an integer's multiples are held"},
      {R"({"type":"integer","multipleOf":0.3})", "multipleOf",
       "0.3 is no whole number; an integer's multiples are held for whole divisors up to 1000 (and "
       "1/n)"},
      // Held with bounds up to some digits, but not a divisor this large beside these.
      {R"({"type":"integer","multipleOf":1000,"minimum":-1e300,"maximum":1e300})",
       "multipleOf beside"},
      {R"({"type":"integer","multipleOf":100000})", "multipleOf",
       "100000 is above 1000, the largest divisor whose remainders an integer's grammar holds"},
      {R"({"type":"integer","multipleOf":7919})", "multipleOf",
       "7919 is above 1000, the largest divisor whose remainders an integer's grammar holds"},
      {R"({"type":"integer","allOf":[{"multipleOf":997},{"multipleOf":991}]})", "multipleOf",
       "the divisors of allOf have 988027 as least common multiple, above 1000, the largest "
       "divisor whose "
       "remainders an integer's grammar holds"},
      {R"({"if":{"type":"string"},"then":{"maxLength":2}})", "if"},
      {R"({"type":"object","patternProperties":{"^a":{"type":"integer"}}})", "patternProperties"},
      {R"({"type":"object","propertyNames":{"maxLength":3}})", "propertyNames"},
      {R"({"type":"array","contains":{"type":"integer"}})", "contains"},
      // Tens of thousands of pairs of a state and a count.
      {R"({"type":"string","pattern":"^[a-z]*x[a-z]*$","maxLength":20000})", "maxLength"},
  };
  for (const auto& c : cases) {
    auto message = error_of([&] { Grammar::FromJSONSchema(c.schema, false); });
    EXPECT_NE(message.find(std::string(c.keyword)), std::string::npos) << c.schema << ": " << message;
    if (std::string(c.keyword) == "maxLength") {
      EXPECT_EQ(message, "grammar: maxLength beside this pattern or format is too costly to enforce; loosen the bound or the pattern");
    } else if (std::string(c.keyword) == "multipleOf beside") {
      EXPECT_EQ(message,
                "grammar: multipleOf beside these bounds is too costly to enforce; narrow the bounds or use a "
                "smaller divisor");
    } else if (c.why != nullptr) {
      EXPECT_EQ(message,
                std::string("grammar: keyword ") + c.keyword + " is not supported: " + c.why);
    } else {
      EXPECT_EQ(message, std::string("grammar: keyword ") + c.keyword + " is not supported");
    }
    EXPECT_EQ(error_of([&] { Grammar::FromJSONSchema(c.schema, false, std::nullopt, std::nullopt, false); }), "")
        << c.schema;
  }
  EXPECT_TRUE(accepts(R"({"type":"array","uniqueItems":false})", "[1, 1]"));
}

// multipleOf values at the edges of what a double holds, and what each gives: a refusal
// that names the value as written, or the integers it holds. The integers are those
// Python's jsonschema takes over -3..9, 253 and 506 (a subnormal divisor m 2^-1074 holds the
// multiples of m's odd part: 3 for 1.5e-323, 253 for 1e-320).
TEST(JsonSchema, MultipleOfAtTheEdgesOfADoubleSaysWhatItHolds) {
  const std::string above_zero = "grammar: multipleOf must be a number above 0";
  const std::string unsupported = "grammar: keyword multipleOf is not supported: ";
  const std::string nearer_zero =
      " is nearer 0 than any double and reads as 0; it must be a number above 0";
  struct Case {
    const char* type;
    const char* value;
    std::string error;         // in strict mode; empty: none
    bool strict_only = false;  // the error is that of an unsupported keyword, ignored otherwise
    std::vector<int> multiples{};
  } cases[] = {
      {"integer", "1e-400", "grammar: multipleOf 1e-400" + nearer_zero},
      {"number", "1e-400", "grammar: multipleOf 1e-400" + nearer_zero},
      {"integer", "-1.5e-400", "grammar: multipleOf -1.5e-400" + nearer_zero},
      {"integer", "0", above_zero},
      {"integer", "-0", above_zero},
      {"integer", "0e5", above_zero},
      {"number", "0", above_zero},
      {"number", "-0.0", above_zero},
      {"integer", "-5e-324", above_zero},
      {"number", "\"3\"", above_zero},
      {"integer", "5e-324", "", false, {-3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 253, 506}},
      {"integer", "1.5e-323", "", false, {-3, 0, 3, 6, 9}},
      {"integer", "1e-320", "", false, {0, 253, 506}},
      {"integer",
       "2.2250738585072014e-308",
       "",
       false,
       {-3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 253, 506}},
      {"integer", "3e-310",
       unsupported + "3e-310 divides the integers that 60720675992193 divides, above 1000, the "
                     "largest divisor "
                     "whose remainders an integer's grammar holds",
       true},
      {"number", "5e-324", unsupported + "5e-324 of a number: only an integer's multiples are held",
       true},
  };
  for (const auto& c : cases) {
    const auto schema = std::string(R"({"type":")") + c.type + R"(","multipleOf":)" + c.value + "}";
    EXPECT_EQ(error_of([&] { Grammar::FromJSONSchema(schema, false); }), c.error) << schema;
    EXPECT_EQ(error_of([&] {
                Grammar::FromJSONSchema(schema, false, std::nullopt, std::nullopt, false);
              }),
              c.strict_only ? "" : c.error)
        << schema;
    if (!c.error.empty()) continue;
    GrammarCompiler compiler(byte_vocab(), 1, false);
    const auto compiled = compiler.CompileGrammar(Grammar::FromJSONSchema(schema, false));
    for (int k = -3; k <= 506; k = k == 9 ? 253 : k == 253 ? 506 : k + 1) {
      const bool multiple =
          std::find(c.multiples.begin(), c.multiples.end(), k) != c.multiples.end();
      GrammarMatcher m(compiled);
      EXPECT_EQ(m.AcceptString(std::to_string(k)) && m.CanEnd(), multiple) << schema << " " << k;
    }
  }
  // Past the largest double the reader refuses the document.
  const auto overflow =
      error_of([] { Grammar::FromJSONSchema(R"({"type":"integer","multipleOf":1e400})", false); });
  EXPECT_NE(overflow.find("number overflow parsing '1e400'"), std::string::npos) << overflow;
  // Data that only looks like the keyword stays data: 1e-400 reads as 0 there, as Python's
  // json reads it.
  EXPECT_TRUE(accepts(R"({"const":{"multipleOf":1e-400}})", R"({"multipleOf":0})"));
  EXPECT_TRUE(accepts(R"({"type":"object","default":{"multipleOf":1e-400}})", "{}"));
}

// Length bounds beside patterns of several unbounded parts (an email address, words on
// both sides of a blank, a URI's scheme and rest) are enforced: the pattern's states paired
// with the count of decoded characters. Texts at and past the maximum, built by hand, with
// escapes and characters of several bytes counting one character each, and the minimum.
TEST(JsonSchema, PatternsOfSeveralUnboundedPartsTakeLengthBounds) {
  const std::string email = R"({"type":"string","format":"email","maxLength":254})";
  const std::string short_email = R"({"type":"string","format":"email","minLength":8,"maxLength":20})";
  const std::string words = R"({"type":"string","pattern":"^\\S+\\s\\S+$","maxLength":100})";
  const std::string uri = R"({"type":"string","format":"uri","maxLength":1024})";
  const std::string short_uri = R"({"type":"string","format":"uri","maxLength":200})";
  const std::string slug = R"({"type":"string","pattern":"^[a-z]+-[a-z0-9]+$","maxLength":64})";
  auto quoted = [](const std::string& body) { return "\"" + body + "\""; };
  // An address of n characters: a local part, "@", labels of 63 and a last one.
  auto address = [](std::size_t n) {
    std::string local(64, 'l');
    std::string domain;
    while (local.size() + 1 + domain.size() + 64 < n) domain += std::string(63, 'd') + ".";
    domain += std::string(n - local.size() - 1 - domain.size(), 'c');
    return local + "@" + domain;
  };
  struct Case {
    const std::string* schema;
    std::string text;
    bool ok;
  } cases[] = {
      {&email, quoted(address(254)), true},
      {&email, quoted(address(255)), false},
      {&email, quoted("a.b+tag@example.co.uk"), true},
      {&email, quoted("a@b"), false},
      {&short_email, quoted("ab@cd.ef"), true},
      {&short_email, quoted("a@cd.ef"), false},
      {&short_email, quoted("abcdefghij@xyz.abcde"), true},
      {&short_email, quoted("abcdefghij@xyz.abcdef"), false},
      {&words, quoted(std::string(49, 'a') + " " + std::string(50, 'b')), true},
      {&words, quoted(std::string(50, 'a') + " " + std::string(50, 'b')), false},
      {&words,
       quoted("\\\"\\u0001\xc3\xa9\xf0\x9f\x98\x80" + std::string(45, 'a') + "\\t" +
              std::string(50, 'b')),
       true},
      {&words,
       quoted("\\\"\\u0001\xc3\xa9\xf0\x9f\x98\x80" + std::string(46, 'a') + "\\t" +
              std::string(50, 'b')),
       false},
      {&words, quoted("a  b"), false},
      {&short_uri, quoted("https:" + std::string(194, 'x')), true},
      {&short_uri, quoted("https:" + std::string(195, 'x')), false},
      {&short_uri, quoted(std::string(198, 'h') + ":x"), true},
      {&short_uri, quoted(std::string(199, 'h') + ":x"), false},
      // Past a few hundred characters a URI's head and the rest are counted apart, the head
      // within 256 characters: a path or a scheme that fills the bound alone is not taken.
      {&uri, quoted("https:" + std::string(760, 'x')), true},
      {&uri, quoted("https://h:80/" + std::string(755, 'x')), true},
      {&uri, quoted("https:" + std::string(1018, 'x')), false},
      {&uri, quoted("https:" + std::string(1019, 'x')), false},
      {&uri, quoted(std::string(1022, 'h') + ":x"), false},
      {&uri, quoted("1http:x"), false},
      {&slug, quoted(std::string(30, 'a') + "-" + std::string(33, '9')), true},
      {&slug, quoted(std::string(30, 'a') + "-" + std::string(34, '9')), false},
      {&slug, quoted("-a"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(*c.schema, c.text), c.ok) << *c.schema << " " << c.text;
  for (const auto* schema : {&email, &short_email, &words, &uri, &short_uri, &slug}) {
    EXPECT_EQ(error_of([&] { Grammar::FromJSONSchema(*schema, false); }), "") << *schema;
  }
}

// Length bounds beside a pattern whose parts have fixed lengths but one repetition are
// that repetition's count bounds: wide classes with long bounds, common in tool schemas,
// are enforced rather than refused. Texts at, below and past each bound, an escape and a
// character of several bytes counting as one character each.
TEST(JsonSchema, WideClassPatternsWithLengthBoundsAreEnforced) {
  const std::string txt = R"({"type":"string","pattern":"^[^\"\\\\]+\\.txt$","maxLength":200})";
  const std::string word = R"({"type":"string","pattern":"^[a-zA-Z0-9_ -]+$","minLength":3,"maxLength":64})";
  const std::string tagged = R"({"type":"string","pattern":"^id-[^\"\\\\]{2,}-(ok|no)$","minLength":10,"maxLength":40})";
  const std::string url = R"({"type":"string","pattern":"^https?://.+$","maxLength":30})";
  const std::string phone = R"({"type":"string","pattern":"^(\\+|00)?[^\"\\\\]*[0-9]$","minLength":4,"maxLength":90})";
  auto quoted = [](const std::string& body) { return "\"" + body + "\""; };
  struct Case {
    const std::string* schema;
    std::string text;
    bool ok;
  } cases[] = {
      {&txt, quoted(std::string(196, 'a') + ".txt"), true},
      {&txt, quoted(std::string(197, 'a') + ".txt"), false},
      {&txt, quoted("\\n" + std::string(195, 'a') + ".txt"), true},
      {&txt, quoted("\\u0001\\t" + std::string(195, 'a') + ".txt"), false},
      {&txt, quoted("\xc3\xa9\xf0\x9f\x98\x80" + std::string(194, 'a') + ".txt"), true},
      {&txt, quoted("\xc3\xa9\xf0\x9f\x98\x80" + std::string(195, 'a') + ".txt"), false},
      {&txt, quoted(".txt"), false},
      {&txt, quoted("a.txt"), true},
      {&txt, quoted(std::string(100, 'a') + ".txt.txt"), true},
      {&txt, quoted("a\"b.txt"), false},
      {&txt, quoted(std::string(196, 'a') + ".txt") + "x", false},
      {&word, quoted("ab"), false},
      {&word, quoted("a b"), true},
      {&word, quoted(std::string(64, 'z')), true},
      {&word, quoted(std::string(65, 'z')), false},
      {&tagged, quoted("id-ab-ok"), false},
      {&tagged, quoted("id-abcd-ok"), true},
      {&tagged, quoted("id-\\u0001bc\xc3\xa9-no"), true},
      {&tagged, quoted("id-" + std::string(34, 'x') + "-ok"), true},
      {&tagged, quoted("id-" + std::string(35, 'x') + "-ok"), false},
      {&tagged, quoted("id-" + std::string(34, 'x') + "-yes"), false},
      {&url, quoted("http://" + std::string(23, 'x')), true},
      {&url, quoted("http://" + std::string(24, 'x')), false},
      {&url, quoted("https://" + std::string(22, 'x')), true},
      {&url, quoted("https://" + std::string(23, 'x')), false},
      {&url, quoted("https://"), false},
      {&url, quoted("ftp://x"), false},
      {&phone, quoted("+" + std::string(89, '1')), true},
      {&phone, quoted("00" + std::string(88, '1')), true},
      {&phone, quoted("00" + std::string(89, '1')), false},
      {&phone, quoted(std::string(90, '1')), true},
      {&phone, quoted("+12"), false},
      {&phone, quoted("+123"), true},
      {&phone, quoted("+123x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(*c.schema, c.text), c.ok) << *c.schema << " " << c.text;
  // Strict mode refuses none of them.
  for (const auto* schema : {&txt, &word, &tagged, &url, &phone}) {
    EXPECT_EQ(error_of([&] { Grammar::FromJSONSchema(*schema, false); }), "") << *schema;
  }
}

// Member counts no object can meet: the refusal names the bound, not a rule.
TEST(JsonSchema, MemberCountsNoObjectMeetsNameTheBound) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"object","minProperties":100000})",
       "grammar: the grammar accepts no string: minProperties 100000 is more than the 0 members this object may hold"},
      {R"({"type":"object","properties":{"a":{}},"minProperties":2})",
       "grammar: the grammar accepts no string: minProperties 2 is more than the 1 members this object may hold"},
      {R"({"type":"object","properties":{"a":{},"b":{}},"required":["a","b"],"maxProperties":1})",
       "grammar: the grammar accepts no string: maxProperties 1 is less than the 2 members this object requires"},
  };
  for (const auto& [schema, message] : cases) {
    EXPECT_EQ(error_of([&] { Grammar::FromJSONSchema(schema); }), message) << schema;
  }
  // Where other members may come, or another branch matches, nothing is refused.
  EXPECT_TRUE(accepts(R"({"type":"object","minProperties":2,"additionalProperties":true})", R"({"a": 1, "b": 2})"));
  EXPECT_TRUE(accepts(R"({"anyOf":[{"type":"object","minProperties":100000},{"type":"null"}]})", "null"));
}

// Numbers are compared by value: a whole number is taken as "1" and as "1.0". Checked
// against Python: json.loads("1") == json.loads("1.0").
TEST(JsonSchema, WholeNumberLiteralsTakeBothForms) {
  struct Case {
    const char* schema;
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"enum":[1.0, 2]})", "1", true},
      {R"({"enum":[1.0, 2]})", "1.0", true},
      {R"({"enum":[1.0, 2]})", "2.0", true},
      {R"({"enum":[1.0, 2]})", "2", true},
      {R"({"enum":[1.0, 2]})", "3", false},
      {R"({"enum":[1.0, 2]})", "1.", false},
      {R"({"enum":[-3, 1.0, 1]})", "-3.0", true},
      {R"({"const":0.5})", "0.5", true},
      {R"({"const":0.5})", "0", false},
      {R"({"const":7})", "7.0", true},
      {R"({"const":"1"})", R"("1.0")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.schema, c.text), c.ok) << c.schema << " " << c.text;
}

// Formats a grammar can hold exactly are held; one JSON Schema defines that it cannot is
// refused by name in strict mode; names no validator checks stay notes.
TEST(JsonSchema, FormatsAreHeldOrRefusedByName) {
  struct Case {
    const char* format;
    const char* text;
    bool ok;
  } cases[] = {
      {"ipv6", "::", true},
      {"ipv6", "::ffff:10.0.0.1", true},
      {"ipv6", "2001:DB8::8:800:200C:417A", true},
      {"ipv6", "1:2:3:4:5:6:7:8", true},
      {"ipv6", "1:2:3:4:5:6:7::", true},
      {"ipv6", "1:2:3:4:5:6:7:8:9", false},
      {"ipv6", "1::2::3", false},
      {"ipv6", "12345::", false},
      {"ipv6", "::256.0.0.1", false},
      {"ipv6", "fe80::1%eth0", false},
      {"duration", "P1Y2M3DT4H5M6S", true},
      {"duration", "PT36H", true},
      {"duration", "P4W", true},
      {"duration", "P1M", true},
      {"duration", "PT1M", true},
      {"duration", "P", false},
      {"duration", "PT", false},
      {"duration", "P1H", false},
      {"duration", "P1W2D", false},
      {"duration", "P1D2M", false},
      {"json-pointer", "", true},
      {"json-pointer", "/a~0b/~1c//", true},
      {"json-pointer", "a/b", false},
      {"json-pointer", "/~2", false},
      {"json-pointer", "/~", false},
      // RFC 3986: an authority after "//", a path that may be empty, one query, one fragment.
      {"uri", "a:", true},
      {"uri", "a:?", true},
      {"uri", "urn:isbn:0451450523", true},
      {"uri", "a://u:p@h:80/p?q/?#f/?", true},
      {"uri", "a://[::1]/p", true},
      {"uri", "a://[V1f.x:y]", true},
      {"uri", "a:///x", true},
      {"uri", "a:#x#", false},
      {"uri", "a://h:x", false},
      {"uri", "a://a@b@c", false},
      {"uri", "a:x[y]", false},
      {"uri", "a://[1::2::3]", false},
      {"uri", "a:b%4", false},
      {"uri", "1a:b", false},
  };
  for (const auto& c : cases) {
    auto schema = std::string(R"({"type":"string","format":")") + c.format + R"("})";
    EXPECT_EQ(accepts(schema, std::string("\"") + c.text + "\""), c.ok) << c.format << " " << c.text;
  }
  // With a length bound the URI is read in fewer of its parts the longer the bound (no IP
  // literal, then no user information, then no port; past a few hundred characters its head,
  // path and query, and fragment each counted apart): every text it takes is a URI within
  // the bound (checked by hand against RFC 3986's grammar), none refused. The text after
  // the scheme was read as any URI characters: a port of letters and brackets in a path or
  // query passed.
  const char* uri_2048 = R"({"type":"string","format":"uri","maxLength":2048})";
  EXPECT_TRUE(accepts(uri_2048, "\"https://example.com/a?b=c#d\""));
  EXPECT_TRUE(accepts(uri_2048, "\"http://example.com:8080/a\""));
  EXPECT_TRUE(accepts(uri_2048, "\"a:\""));
  EXPECT_TRUE(accepts(uri_2048, "\"a:" + std::string(1500, 'x') + "\""));
  EXPECT_FALSE(accepts(uri_2048, "\"a:" + std::string(2047, 'x') + "\""));
  EXPECT_FALSE(accepts(uri_2048, "\"a:b c\""));
  // A minimum past two there is held by one piece: the head or the rest (checked by hand).
  const char* uri_10_1024 = R"({"type":"string","format":"uri","minLength":10,"maxLength":1024})";
  for (const auto& [text, ok] :
       std::vector<std::pair<std::string, bool>>{{"https://example.com/a", true},
                                                 {"a:bcdefghijk", true},
                                                 {"a:bc", false},
                                                 {"a://h:12a/bcdefghijk", false}}) {
    EXPECT_EQ(accepts(uri_10_1024, "\"" + text + "\""), ok) << text;
  }
  for (const char* bounded : {R"({"type":"string","format":"uri","maxLength":41})",
                              R"({"type":"string","format":"uri","maxLength":200})",
                              R"({"type":"string","format":"uri","maxLength":800})", uri_2048}) {
    // One compile per bound: each takes seconds under the sanitizers.
    GrammarCompiler c(byte_vocab(), 1, false);
    const auto compiled = c.CompileGrammar(Grammar::FromJSONSchema(bounded, false));
    auto takes = [&](const char* text) {
      GrammarMatcher m(compiled);
      return m.AcceptString(text) && m.CanEnd();
    };
    for (const char* ok : {R"("http://a/b?c#d?e/f")", R"("http://h:8080/x")", R"("a:b")",
                           R"("a:#")", R"("a:/b:c")", R"("a:?//#//")"}) {
      EXPECT_TRUE(takes(ok)) << bounded << " " << ok;
    }
    for (const char* bad : {R"("http://a#b#c")", R"("http://a#[x]")", R"("a:#%4")",
                            R"("http://a#b c")", R"("a://h:12a")", R"("http://h:1x/")", R"("a:[")",
                            R"("a:x[y]")", R"("http://a/b?y=[1]")", R"("a://h]")", R"("a:b%4")"}) {
      EXPECT_FALSE(takes(bad)) << bounded << " " << bad;
    }
  }
  for (const char* format : {"hostname", "uri-reference", "regex"}) {
    auto schema = std::string(R"({"type":"string","format":")") + format + R"("})";
    EXPECT_EQ(error_of([&] { Grammar::FromJSONSchema(schema); }), std::string("grammar: format ") + format + " is not supported");
    EXPECT_EQ(error_of([&] { Grammar::FromJSONSchema(schema, true, std::nullopt, std::nullopt, false); }), "");
  }
  EXPECT_TRUE(accepts(R"({"type":"string","format":"password"})", R"("hunter2")"));
  // A pattern beside a held format is not dropped without a word.
  const char* both = R"({"type":"string","format":"date","pattern":"^2020-"})";
  EXPECT_EQ(error_of([&] { Grammar::FromJSONSchema(both); }), "grammar: pattern beside format date is not supported");
  EXPECT_EQ(error_of([&] { Grammar::FromJSONSchema(both, true, std::nullopt, std::nullopt, false); }), "");
  EXPECT_TRUE(accepts(R"({"type":"string","format":"password","pattern":"^a+$"})", R"("aa")"));
  EXPECT_FALSE(accepts(R"({"type":"string","format":"password","pattern":"^a+$"})", R"("ab")"));
}

// allOf merges what can be merged; the texts are checked by hand against the schemas.
TEST(JsonSchema, AllOfMergesItsSchemas) {
  struct Case {
    const char* schema;
    const char* text;
    bool ok;
  };
  const char* objects = R"({"allOf":[{"type":"object","properties":{"a":{"type":"integer","minimum":0}},"required":["a"]},
      {"properties":{"a":{"maximum":9},"b":{"type":"string"}},"additionalProperties":false}]})";
  const char* open_objects = R"({"allOf":[{"type":"object","properties":{"a":{"type":"integer"}},
      "additionalProperties":{"type":"integer"}},{"additionalProperties":{"type":"integer","minimum":5}}]})";
  const Case cases[] = {
      {objects, R"({"a": 3, "b": "x"})", true},
      {objects, R"({"a": 10})", false},  // maximum from the second schema
      {objects, R"({"b": "x"})", false},  // required from the first
      {objects, R"({"a": 3, "c": 1})", false},  // the second forbids other members
      {open_objects, R"({"a": 5, "z": 7})", true},
      {open_objects, R"({"a": 5, "z": 4})", false},  // both schemas of other members apply
      {open_objects, R"({"a": 1, "z": 7})", false},  // "a" is another member for the second
      {R"({"allOf":[{"type":"integer"},{"minimum":3},{"exclusiveMaximum":6.5}]})", "6", true},
      {R"({"allOf":[{"type":"integer"},{"minimum":3},{"exclusiveMaximum":6.5}]})", "7", false},
      {R"({"allOf":[{"type":"integer"},{"minimum":3},{"exclusiveMaximum":6.5}]})", "2", false},
      {R"({"allOf":[{"type":"integer"},{"exclusiveMinimum":3}]})", "3", false},
      {R"({"allOf":[{"type":"string","minLength":2},{"maxLength":3}]})", R"("abc")", true},
      {R"({"allOf":[{"type":"string","minLength":2},{"maxLength":3}]})", R"("abcd")", false},
      {R"({"allOf":[{"enum":["a","bb",3,null]},{"type":"string","maxLength":1}]})", R"("a")", true},
      {R"({"allOf":[{"enum":["a","bb",3,null]},{"type":"string","maxLength":1}]})", R"("bb")", false},
      {R"({"allOf":[{"enum":["a","bb",3,null]},{"enum":[3,"bb"]}]})", "3", true},
      {R"({"allOf":[{"enum":["a","bb",3,null]},{"enum":[3,"bb"]}]})", "null", false},
      {R"({"allOf":[{"anyOf":[{"type":"integer"},{"type":"string"}]},{"type":["string","null"]}]})", R"("x")", true},
      {R"({"allOf":[{"anyOf":[{"type":"integer"},{"type":"string"}]},{"type":["string","null"]}]})", "1", false},
      {R"({"allOf":[{"anyOf":[{"type":"integer"},{"type":"string"}]},{"type":["string","null"]}]})", "null", false},
      {R"({"allOf":[{"type":"array","items":{"type":"integer"}},{"maxItems":2,"items":{"minimum":1}}]})", "[1, 2]", true},
      {R"({"allOf":[{"type":"array","items":{"type":"integer"}},{"maxItems":2,"items":{"minimum":1}}]})", "[0]", false},
      {R"({"allOf":[{"type":"array","items":{"type":"integer"}},{"maxItems":2,"items":{"minimum":1}}]})", "[1, 2, 3]", false},
      // A combinator beside other keywords is one more part of the allOf.
      {R"({"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}},
          "anyOf":[{"required":["x"]},{"required":["y"]}]})", R"({"y": 1})", true},
      {R"({"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}},
          "anyOf":[{"required":["x"]},{"required":["y"]}]})", R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.schema, c.text), c.ok) << c.schema << " " << c.text;
  const std::pair<const char*, const char*> refused[] = {
      {R"({"allOf":[{"type":"string","pattern":"a+"},{"format":"date"}]})", "two string patterns or formats"},
      {R"({"allOf":[{"type":"string","pattern":"[a-z]*x[a-z]*"},{"maxLength":30000}]})", "maxLength beside this pattern or format is too costly"},
      {R"({"allOf":[{"prefixItems":[{"type":"integer"}]},{"prefixItems":[{},{}]}]})", "prefixItems of different lengths"},
      {R"({"allOf":[{"const":{"a":1}},{"type":"object"}]})", "object literal"},
      {R"({"allOf":[{"anyOf":[{},{},{},{},{},{},{},{}]},{"anyOf":[{},{},{},{},{},{},{},{}]},{"anyOf":[{},{}]}]})",
       "more than 64 cases"},
  };
  for (const auto& [schema, part] : refused) {
    EXPECT_NE(error_of([&] { Grammar::FromJSONSchema(schema); }).find(part), std::string::npos) << schema;
  }
  // Different types leave nothing to match.
  GrammarCompiler c(byte_vocab(), 1, false);
  EXPECT_NE(error_of([&] { c.CompileGrammar(Grammar::FromJSONSchema(R"({"allOf":[{"type":"string"},{"type":"null"}]})")); })
                .find("accepts no string"),
            std::string::npos);
}

TEST(JsonSchema, AnyOrderTakesMembersInEveryOrderOnce) {
  const std::string schema = R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"boolean"},
      "c":{"type":"null"}},"required":["a","b"]})";
  auto any_order = [&](const std::string& text, bool additional = false) {
    auto s = additional ? R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":{"type":"null"}})"
                        : schema;
    GrammarCompiler c(byte_vocab(), 1, false);
    GrammarMatcher m(c.CompileGrammar(json_schema_to_grammar(s, false, std::nullopt, std::nullopt, true,
                                                             std::nullopt, true)));
    return m.AcceptString(text) && m.CanEnd();
  };
  EXPECT_TRUE(any_order(R"({"a": 1, "b": true})"));
  EXPECT_TRUE(any_order(R"({"b": true, "a": 1})"));
  EXPECT_TRUE(any_order(R"({"c": null, "b": false, "a": 2})"));
  EXPECT_FALSE(any_order(R"({"b": true, "c": null})"));            // "a" is required
  EXPECT_FALSE(any_order(R"({"a": 1, "b": true, "a": 2})"));       // once each
  EXPECT_FALSE(any_order(R"({"a": 1, "b": true, "d": null})"));    // no other members
  EXPECT_FALSE(accepts(schema, R"({"b": true, "a": 1})"));        // the declared order otherwise
  // Other members: never in strict mode, nor where the schema forbids them.
  for (bool strict : {true, false}) {
    for (const char* extra : {R"({"properties":{"a":{"type":"integer"}},"additionalProperties":false})",
                              R"({"properties":{"a":{"type":"integer"}},"unevaluatedProperties":false})",
                              R"({"type":"object","properties":{"a":{"type":"integer"}}})"}) {
      GrammarCompiler c(byte_vocab(), 1, false);
      GrammarMatcher m(c.CompileGrammar(
          json_schema_to_grammar(extra, false, std::nullopt, std::nullopt, strict, std::nullopt, true)));
      bool ok = m.AcceptString(R"({"a": 1, "z": 2})") && m.CanEnd();
      EXPECT_EQ(ok, !strict && std::string(extra).find("false") == std::string::npos) << extra << " strict " << strict;
    }
  }
  EXPECT_TRUE(any_order(R"({"x": null, "a": 1, "y": null})", true));
  // Other members never take a declared name, however written.
  EXPECT_TRUE(any_order(R"({"ab": null, "a": 1, "": null, "\"": null, "b\u0061": null})", true));
  EXPECT_FALSE(any_order(R"({"a": 1, "a": null})", true));
  EXPECT_FALSE(any_order(R"({"\u0061": null, "a": 1})", true));
  EXPECT_FALSE(accepts(R"({"type":"object","properties":{"a\"":{"type":"integer"}},"additionalProperties":true})",
                       R"({"a\"": 1, "a\"": 2})"));
  EXPECT_TRUE(accepts(R"({"type":"object","properties":{"a\"":{"type":"integer"}},"additionalProperties":true})",
                      R"({"a\"": 1, "a\\": 2})"));
  std::string many = R"({"type":"object","properties":{)";
  for (int i = 0; i < 32; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":{}";
  many += "}}";
  EXPECT_NE(error_of([&] { json_schema_to_grammar(many, false, std::nullopt, std::nullopt, true, std::nullopt, true); })
                .find("at most 31 declared members"),
            std::string::npos);
}

TEST(JsonSchema, HostileBoundsCompileWithoutUnrolling) {
  GrammarCompiler c(byte_vocab(), 1, false);
  for (const char* s : {R"({"type":"string","maxLength":2147483647})",
                        R"({"type":"array","items":{"type":"integer"},"minItems":1000000000})",
                        R"({"type":"string","pattern":"(a{1000}){1000}"})"}) {
    auto compiled = c.CompileGrammar(Grammar::FromJSONSchema(s));
    EXPECT_LT(compiled.flat().seq.size(), 1000u) << s;
  }
  EXPECT_EQ(error_of([] { Grammar::FromJSONSchema(R"({"type":"string","maxLength":2147483648})"); }),
            "grammar: maxLength exceeds the repetition cap of 2147483647");
  std::string big = R"({"enum":[)";
  for (int i = 0; i < 100000; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "]}";
  GrammarMatcher m(c.CompileGrammar(Grammar::FromJSONSchema(big)));
  EXPECT_TRUE(m.AcceptString("99999"));
  EXPECT_TRUE(m.CanEnd());
}

TEST(JsonSchema, TheCompileTimeCapBoundsEveryStepOfASchema) {
  // A clock that moves one millisecond per reading: the cap is reached after a number of
  // checks, whatever the machine's speed. Each schema below needs far more work than the
  // cap allows, in its conversion (a long enum, a product of unions in an array, a fan of
  // references resolved one by one); a small schema stays well within it.
  auto counting = [] {
    auto now = std::make_shared<std::int64_t>(0);
    return [now] { return ++*now; };
  };
  std::string enumeration = R"({"enum":[)";
  for (int i = 0; i < 200000; ++i) enumeration += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  enumeration += "]}";
  std::string product = R"({"type":"array","prefixItems":[)";
  for (int i = 0; i < 400; ++i) {
    product += i ? ",{\"anyOf\":[" : "{\"anyOf\":[";
    for (int j = 0; j < 100; ++j) product += (j ? "," : "") + std::to_string(i * 100 + j);
    product += "]}";
  }
  product += "]}";
  std::string refs = R"({"type":"object","properties":{)";
  std::string defs = R"(,"$defs":{)";
  for (int i = 0; i < 20000; ++i) {
    auto n = std::to_string(i);
    refs += (i ? ",\"p" : "\"p") + n + R"(":{"$ref":"#/$defs/d)" + n + "\"}";
    defs += (i ? ",\"d" : "\"d") + n + R"(":{"anyOf":[{"type":"integer"},{"$ref":"#/$defs/e)" + n + R"("}]},"e)" + n +
            R"(":{"enum":[)" + n + "]}";
  }
  refs += "}" + defs + "}}";
  const std::string cap = "grammar: compile time cap of 20 ms reached";
  for (const auto* schema : {&enumeration, &product, &refs}) {
    CompileLimits limits;
    limits.max_compile_time = std::chrono::milliseconds(20);
    limits.clock = counting();
    GrammarCompiler c(byte_vocab(), 2, false, -1, limits);
    EXPECT_EQ(error_of([&] { c.CompileJSONSchema(*schema); }), cap) << schema->substr(0, 40);
    // The conversion alone, as a server checks a schema before any compiler sees it.
    EXPECT_EQ(error_of([&] {
                CompileBudget budget(std::chrono::milliseconds(20), counting());
                (void)Grammar::FromJSONSchema(*schema);
              }),
              cap)
        << schema->substr(0, 40);
  }
  CompileLimits limits;
  limits.max_compile_time = std::chrono::milliseconds(20);
  limits.clock = counting();
  GrammarCompiler c(byte_vocab(), 2, false, -1, limits);
  GrammarMatcher m(c.CompileJSONSchema(R"({"type":"object","properties":{"a":{"enum":[1,2,3]}},"required":["a"]})", false));
  EXPECT_TRUE(m.AcceptString(R"({"a": 2})"));
}

TEST(JsonSchema, TheLengthOfALongTextDecidesWhetherItIsReadWhateverTheClockDoes) {
  // A clock that never moves, and one that stands 6 s on after its first reading (past the
  // mask cache's slice and half the compile cap, within the cap): the same decisions.
  auto still = [] { return std::int64_t{0}; };
  auto jumping = [] {
    return [readings = std::make_shared<int>(0)] { return (*readings)++ == 0 ? std::int64_t{0} : std::int64_t{6000}; };
  };
  auto padded = [](std::string text, std::size_t size) {
    text.insert(0, size - text.size(), ' ');
    return text;
  };
  const std::string over = "grammar: JSON text cap of 67108864 bytes reached: the text has 67108865 bytes";
  struct Case {
    bool tag;
    std::string text;
    std::string error;  // empty: compiles
  };
  const Case cases[] = {
      {false, padded("{}", kMaxJsonText), ""},
      {false, padded("{}", kMaxJsonText + 1), over},
      {false, padded(R"({"type":"string"})", 1000), ""},
      {true, padded(R"({"format":{"type":"const_string","value":"a"}})", kMaxJsonText + 1), over},
  };
  for (const auto& c : cases) {
    for (bool jump : {false, true}) {
      // Reading the longest text allowed takes a while: once is enough.
      if (jump && c.error.empty() && c.text.size() == kMaxJsonText) continue;
      CompileLimits limits;
      if (jump) {
        limits.clock = jumping();
      } else {
        limits.clock = still;
      }
      GrammarCompiler compiler(byte_vocab(), 2, false, -1, limits);
      auto error = error_of([&] {
        if (c.tag) {
          compiler.CompileStructuralTag(c.text);
        } else {
          compiler.CompileJSONSchema(c.text);
        }
      });
      EXPECT_EQ(error, c.error) << c.text.size() << " bytes, clock " << (jump ? "jumping" : "still");
    }
  }
}

TEST(JsonSchema, SubschemasShareARuleOnlyWhenEqualAllTheWayDown) {
  // Rules are shared by schema key: equal subschemas share one, and subschemas that differ
  // only deep inside, or that are made one after another in the same place (the options of
  // a type array, the parts of a combinator beside other keywords), each keep their own.
  const std::string same = R"({"type":"object","properties":{"a":{"type":"object","properties":{"x":{"type":"object",)"
                           R"("properties":{"y":{"const":1}},"required":["y"]}},"required":["x"]},)"
                           R"("b":{"type":"object","properties":{"x":{"type":"object",)"
                           R"("properties":{"y":{"const":1}},"required":["y"]}},"required":["x"]}},"required":["a","b"]})";
  GrammarCompiler c(byte_vocab(), 1, false);
  auto count_rules = [&](const std::string& schema) { return c.CompileJSONSchema(schema, false).GetGrammar().data().rules.size(); };
  std::string differ = same;
  differ.replace(differ.rfind(R"("const":1)"), 9, R"("const":2)");
  EXPECT_LT(count_rules(same), count_rules(differ));
  struct Case {
    const char* schema;
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {same.c_str(), R"({"a": {"x": {"y": 1}}, "b": {"x": {"y": 1}}})", true},
      {differ.c_str(), R"({"a": {"x": {"y": 1}}, "b": {"x": {"y": 2}}})", true},
      {differ.c_str(), R"({"a": {"x": {"y": 1}}, "b": {"x": {"y": 1}}})", false},
      {differ.c_str(), R"({"a": {"x": {"y": 2}}, "b": {"x": {"y": 2}}})", false},
  };
  const std::string typed = R"({"type":"array","prefixItems":[{"type":["object","array"],"properties":{"k":{"const":1}},)"
                            R"("required":["k"],"items":{"const":2}},{"anyOf":[{"type":"object","properties":{"k":{"const":3}},)"
                            R"("required":["k"]}],"properties":{"k":{"type":"integer"}}}],"items":false})";
  const Case more[] = {
      {typed.c_str(), R"([{"k": 1}, {"k": 3}])", true},
      {typed.c_str(), R"([[2, 2], {"k": 3}])", true},
      {typed.c_str(), R"([{"k": 2}, {"k": 3}])", false},
      {typed.c_str(), R"([[1], {"k": 3}])", false},
      {typed.c_str(), R"([{"k": 1}, {"k": 1}])", false},
  };
  for (const auto& table : {std::span<const Case>(cases), std::span<const Case>(more)}) {
    for (const auto& k : table) EXPECT_EQ(accepts(k.schema, k.text), k.accepted) << k.schema << " " << k.text;
  }
}

TEST(JsonSchema, AMemberNamedTwiceKeepsItsPlaceAndTakesTheLaterSchema) {
  // As JSON readers commonly do: the later value wins, the member stays where it first was.
  std::string s = R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"},"a":{"type":"boolean"}},"required":["a","b"]})";
  EXPECT_TRUE(accepts(s, R"({"a": true, "b": "x"})"));
  EXPECT_FALSE(accepts(s, R"({"a": 1, "b": "x"})"));
  EXPECT_FALSE(accepts(s, R"({"b": "x", "a": true})"));
}

TEST(JsonSchema, WhitespaceFollowsTheSettings) {
  std::string s = R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"array","items":{"type":"null"}}},"required":["a","b"]})";
  EXPECT_TRUE(accepts(s, R"({"a": 1, "b": [null, null]})"));
  EXPECT_FALSE(accepts(s, R"({"a":1,"b":[null,null]})"));
  EXPECT_TRUE(accepts(s, "{ \"a\" :1,\n\"b\":[ null ,null ] }", true));
  GrammarCompiler c(byte_vocab(), 1, false);
  GrammarMatcher indented(c.CompileGrammar(Grammar::FromJSONSchema(s, false, 2)));
  EXPECT_TRUE(indented.AcceptString("{\n  \"a\": 1,\n  \"b\": [\n    null\n  ]\n}"));
  EXPECT_TRUE(indented.CanEnd());
  GrammarMatcher limited(c.CompileGrammar(Grammar::FromJSONSchema(s, true, std::nullopt, std::nullopt, true, 2)));
  EXPECT_FALSE(limited.AcceptString("{   \"a\""));
}

}  // namespace
}  // namespace vorn::grammar

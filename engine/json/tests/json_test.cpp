#include "engine/json/json.hpp"

#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::engine {
namespace {

std::string error_of(std::string_view text) {
  try {
    parse_json(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The library's message, with the plain empty-input text of its newer releases.
std::string library_error_of(std::string_view text) {
  if (text.empty()) {
    return "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to "
           "parse an empty input; check that your input string or stream contains the "
           "expected JSON";
  }
  try {
    const Json value = Json::parse(text, nullptr, true, false);
    (void)value;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(EngineJson, RoundTripsExactText) {
  struct Case {
    std::string input;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"[1, 123456789012345678901234567890, 2.5]", "[1,123456789012345678901234567890,2.5]"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1E2", "100.0"},
      {"1.50", "1.5"},
      {R"({"s":"123456789012345678901234567890","n":99999999999999999999999})",
       R"({"s":"123456789012345678901234567890","n":99999999999999999999999})"},
      {R"(["a\"1234567890123456789012345",1e1,-99999999999999999999,3])",
       R"(["a\"1234567890123456789012345",10.0,-99999999999999999999,3])"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {R"({"b":1,"a":123456789012345678901,"b":3})", R"({"b":3,"a":123456789012345678901})"},
      {R"([{"x":[true,{"y":[null,-123456789012345678901234]}]},"z"])",
       R"([{"x":[true,{"y":[null,-123456789012345678901234]}]},"z"])"},
      {"\"line\\nbreak\\u2028\"", "\"line\\nbreak\u2028\""},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(dump_json(parse_json(c.input)), c.written);
  }
}

TEST(EngineJson, KeepsNumberKinds) {
  const Json values = parse_json(
      "[18446744073709551615,18446744073709551616,-9223372036854775808,"
      "-9223372036854775809,-0,-0.0,1E2,7]");
  EXPECT_TRUE(values[0].is_number_unsigned());
  EXPECT_TRUE(is_big_integer(values[1]));
  EXPECT_EQ(big_integer_text(values[1]), "18446744073709551616");
  EXPECT_TRUE(values[2].is_number_integer() && !values[2].is_number_unsigned());
  EXPECT_EQ(values[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(big_integer_text(values[3]), "-9223372036854775809");
  EXPECT_TRUE(values[4].is_number_integer() && !values[4].is_number_unsigned());
  EXPECT_EQ(values[4].get<std::int64_t>(), 0);
  EXPECT_TRUE(values[5].is_number_float());
  EXPECT_TRUE(std::signbit(values[5].get<double>()));
  EXPECT_TRUE(values[6].is_number_float());
  EXPECT_EQ(values[6].get<double>(), 100.0);
  EXPECT_TRUE(values[7].is_number_unsigned());
  const auto& binary = values[1].get_binary();
  ASSERT_TRUE(binary.has_subtype());
  EXPECT_EQ(binary.subtype(), 0x00564F524E494E54ULL);
}

TEST(EngineJson, BigIntegerAmongOtherValuesKeepsTypesAndOrder) {
  const Json v = parse_json(R"([{"k":"v","n":1000000000000000000000,"f":0.5},-1,"t"])");
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.size(), 3u);
  const Json& object = v[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "n", "f"}));
  EXPECT_EQ(object["k"], "v");
  EXPECT_TRUE(is_big_integer(object["n"]));
  EXPECT_EQ(object["f"], 0.5);
  EXPECT_EQ(v[1].get<std::int64_t>(), -1);
  EXPECT_EQ(v[2], "t");
}

TEST(EngineJson, ErrorsMatchTheLibrary) {
  const std::vector<std::string> malformed = {
      "",   "   ",      "[1,]",      "{} {}", "{\"a\":1,}", "// c\n1", "/* c */ 1",
      "01", "-",        "1-2",       "[1 2]", "{\"a\" 1}",  "\"abc",   "tru",
      "\n", "[\n1,\n]", "[\"\\x\"]", "\x01",  "{\"a\":1}x", "\xff",
  };
  for (const std::string& text : malformed) {
    SCOPED_TRACE(text);
    const std::string expected = library_error_of(text);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(error_of(text), expected);
    EXPECT_THROW(parse_json(text), Json::parse_error);
  }
  EXPECT_EQ(error_of(""),
            "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to "
            "parse an empty input; check that your input string or stream contains the "
            "expected JSON");
}

TEST(EngineJson, ErrorsAfterAReplacementAreInvalidArgument) {
  // The big integer is one character "0" in the positions the message counts.
  const std::string text = "[123456789012345678901234567890,]";
  EXPECT_THROW(parse_json(text), std::invalid_argument);
  EXPECT_EQ(error_of(text), library_error_of("[0,]"));
  EXPECT_THROW(parse_json("[123456789012345678901234567890] 1"), std::invalid_argument);
}

TEST(EngineJson, NumberOverflowIs406InBothPaths) {
  EXPECT_EQ(error_of("1e400"), "[json.exception.out_of_range.406] number overflow parsing '1e400'");
  EXPECT_THROW(parse_json("[1e400]"), Json::out_of_range);
  EXPECT_EQ(error_of("[123456789012345678901234567890,1e400]"),
            "[json.exception.out_of_range.406] number overflow parsing '1e400'");
  EXPECT_THROW(parse_json("[123456789012345678901234567890,-1e400]"), std::invalid_argument);
}

TEST(EngineJson, ReadsStreams) {
  std::istringstream in(R"({"a":[1,2,340282366920938463463374607431768211456]})");
  EXPECT_EQ(dump_json(parse_json(in)), R"({"a":[1,2,340282366920938463463374607431768211456]})");
  std::istringstream empty;
  EXPECT_THROW(parse_json(empty), Json::parse_error);
}

TEST(EngineJson, WriterRefusesForeignBinaryAndBadUtf8) {
  EXPECT_THROW(dump_json(Json::binary({1, 2, 3})), std::invalid_argument);
  EXPECT_THROW(dump_json(Json::binary({'1', '2'}, 7)), std::invalid_argument);
  // A tagged binary whose bytes are not a literal would break the one-line form.
  EXPECT_THROW(dump_json(Json::binary({'1', '\n', '2'}, kBigIntegerSubtype)),
               std::invalid_argument);
  try {
    dump_json(Json::array({"ok", "\xff"}));
    FAIL() << "invalid UTF-8 was written";
  } catch (const Json::type_error& e) {
    EXPECT_EQ(e.id, 316);
  }
  EXPECT_THROW(make_big_integer("12a"), std::invalid_argument);
  EXPECT_THROW(make_big_integer("007"), std::invalid_argument);
  EXPECT_EQ(dump_json(make_big_integer("-340282366920938463463374607431768211457")),
            "-340282366920938463463374607431768211457");
}

TEST(EngineJson, WriterOutputIsOneLine) {
  Json v = Json::object();
  v["text"] = "a\nb\r\tc\x01";
  v["nan"] = std::nan("");
  v["inf"] = INFINITY;
  v["list"] = Json::array({1, -2, 2.5, nullptr, true});
  const std::string text = dump_json(v);
  EXPECT_EQ(text,
            R"({"text":"a\nb\r\tc\u0001","nan":null,"inf":null,"list":[1,-2,2.5,null,true]})");
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// Deep nesting must end in an ordinary parse error, never in a stack overflow.
TEST(EngineJson, DeepNestingFailsCleanly) {
  const std::string deep(100000, '[');
  EXPECT_THROW(parse_json(deep), Json::parse_error);
  EXPECT_NE(error_of(deep).find("nesting depth exceeds the limit of 512"), std::string::npos);
  EXPECT_EQ(error_of(deep),
            "[json.exception.parse_error.101] parse error at line 1, column 513: syntax error "
            "while parsing value - nesting depth exceeds the limit of 512");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_THROW(parse_json(objects), Json::parse_error);
  // With a replaced literal the same error comes as invalid_argument.
  EXPECT_THROW(parse_json("[123456789012345678901234567890," + deep), std::invalid_argument);

  // A syntax error before the depth limit is reported as the library reports it.
  const std::string early = "[1,,," + deep;
  EXPECT_EQ(error_of(early), library_error_of(early));

  const std::string at_limit = std::string(512, '[') + std::string(512, ']');
  const Json ok = parse_json(at_limit);
  EXPECT_EQ(dump_json(ok), at_limit);
  const std::string over = std::string(513, '[') + std::string(513, ']');
  EXPECT_THROW(parse_json(over), Json::parse_error);
  // Brackets inside strings do not count.
  const std::string quoted = "[\"" + deep + "\"]";
  EXPECT_EQ(parse_json(quoted)[0].get<std::string>().size(), deep.size());
}

TEST(EngineJson, WriterRefusesValuesDeeperThanTheLimit) {
  Json v = Json::array();
  for (std::size_t i = 1; i < kJsonMaxDepth; ++i) v = Json::array({std::move(v)});
  EXPECT_NO_THROW(dump_json(v));
  v = Json::array({std::move(v)});
  EXPECT_THROW(dump_json(v), std::invalid_argument);
}

// ---- property tests against the JSON library itself ----

class Generator {
 public:
  // Long digit runs inside strings become out-of-range literals when a mutation drops a
  // quote, so the comparison with the library leaves them out.
  Generator(std::uint32_t seed, bool long_digits) : rng_(seed), long_digits_(long_digits) {}

  // Text of a random value with random whitespace; big integers only when asked.
  std::string value(int depth, bool big) {
    switch (pick(depth > 4 ? 6 : 8)) {
      case 0:
        return "null";
      case 1:
        return pick(2) ? "true" : "false";
      case 2:
        return integer(big);
      case 3:
        return fraction();
      case 4:
      case 5:
        return string();
      case 6:
        return array(depth, big);
      default:
        return object(depth, big);
    }
  }

  std::string mutate(std::string text) {
    static const std::string kAlphabet = "[]{}:,\"\\ 0123456789-+.eEtrufalsn\n/*x";
    if (text.empty()) return text;
    const std::size_t at = pick(static_cast<int>(text.size()));
    switch (pick(3)) {
      case 0:
        text.erase(at, 1);
        break;
      case 1:
        text.insert(at, 1, kAlphabet[pick(static_cast<int>(kAlphabet.size()))]);
        break;
      default:
        text[at] = kAlphabet[pick(static_cast<int>(kAlphabet.size()))];
    }
    return text;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::string ws() {
    static const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return spaces[pick(7)];
  }

  std::string digits(int count) {
    std::string s(1, static_cast<char>('1' + pick(9)));
    for (int i = 1; i < count; ++i) s.push_back(static_cast<char>('0' + pick(10)));
    return s;
  }

  std::string integer(bool big) {
    const std::string sign = pick(3) == 0 ? "-" : "";
    if (pick(8) == 0) return sign + "0";
    const int length = big && pick(3) == 0 ? 19 + pick(40) : 1 + pick(15);
    return sign + digits(length);
  }

  std::string fraction() {
    std::string s = (pick(3) == 0 ? "-" : "") + digits(1 + pick(6));
    if (pick(2)) s += "." + digits(1 + pick(6));
    if (pick(2))
      s += std::string(pick(2) ? "e" : "E") + (pick(2) ? "-" : "+") + std::to_string(pick(30));
    if (s.find_first_of(".eE") == std::string::npos) s += ".5";
    return s;
  }

  std::string string() {
    static const std::vector<std::string> kPieces = {"a",
                                                     "Z",
                                                     " ",
                                                     "\\n",
                                                     "\\\"",
                                                     "\\\\",
                                                     "\\u00e9",
                                                     "\\ud83d\\ude00",
                                                     "\xC3\xA9",
                                                     "[",
                                                     "{",
                                                     "1234567890123456789012345",
                                                     "\xF0\x9F\x98\x80",
                                                     "\\/",
                                                     "\\t"};
    std::string s = "\"";
    for (int n = pick(6); n > 0; --n) {
      const std::string& piece = kPieces[pick(static_cast<int>(kPieces.size()))];
      if (long_digits_ || piece.size() < 20) s += piece;
    }
    return s + "\"";
  }

  std::string array(int depth, bool big) {
    std::string s = "[" + ws();
    for (int n = pick(5), i = 0; i < n; ++i) {
      if (i) s += "," + ws();
      s += value(depth + 1, big) + ws();
    }
    return s + "]";
  }

  std::string object(int depth, bool big) {
    static const std::vector<std::string> kKeys = {"a", "b", "c", "id", "\\u00e9", "z"};
    std::string s = "{" + ws();
    for (int n = pick(5), i = 0; i < n; ++i) {
      if (i) s += "," + ws();
      s += "\"" + kKeys[pick(static_cast<int>(kKeys.size()))] + "\"" + ws() + ":" + ws();
      s += value(depth + 1, big) + ws();
    }
    return s + "}";
  }

  std::mt19937 rng_;
  bool long_digits_;
};

TEST(EngineJsonProperty, AgreesWithTheLibraryWithoutBigIntegers) {
  Generator gen(20261213, false);
  int failures = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = gen.value(0, false);
    if (i % 2) text = gen.mutate(text);
    SCOPED_TRACE(text);
    const std::string expected_error = library_error_of(text);
    if (!expected_error.empty()) {
      ++failures;
      EXPECT_EQ(error_of(text), expected_error);
      continue;
    }
    const Json expected = Json::parse(text);
    const Json actual = parse_json(text);
    ASSERT_EQ(actual, expected);
    ASSERT_EQ(dump_json(actual), expected.dump());
  }
  EXPECT_GT(failures, 1000);  // the mutations did exercise the error path
}

// Text that nests too deep goes through the event builder; whatever fails before the limit
// must still fail exactly as the library says, and the depth error must come no later than
// the library's own error.
TEST(EngineJsonProperty, DeepTextFailsAsTheLibraryBeforeTheLimit) {
  Generator gen(99, false);
  const std::string deep(600, '[');
  int depth_errors = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = gen.value(0, false);
    if (i % 2) text = gen.mutate(text);
    text += deep;
    SCOPED_TRACE(text);
    std::size_t library_byte = 0;
    std::string library_message;
    try {
      const Json value = Json::parse(text);
      (void)value;
    } catch (const Json::exception& e) {
      library_message = e.what();
      if (const auto* p = dynamic_cast<const Json::parse_error*>(&e)) library_byte = p->byte;
    }
    ASSERT_FALSE(library_message.empty());
    try {
      const Json value = parse_json(text);
      FAIL() << "deep text was accepted";
    } catch (const Json::parse_error& e) {
      if (std::string(e.what()).find("nesting depth") != std::string::npos) {
        ++depth_errors;
        ASSERT_LT(e.byte, library_byte);
      } else {
        ASSERT_EQ(e.what(), library_message);
      }
    } catch (const Json::exception& e) {
      ASSERT_EQ(e.what(), library_message);
    }
  }
  EXPECT_GT(depth_errors, 0);
}

// With big integers the value must equal the library's reading of the same text with every
// big literal quoted, apart from the binary carrier.
TEST(EngineJsonProperty, BigIntegersSurviveRoundTrips) {
  Generator gen(7, true);
  for (int i = 0; i < 5000; ++i) {
    const std::string text = gen.value(0, true);
    SCOPED_TRACE(text);
    const Json first = parse_json(text);
    const std::string written = dump_json(first);
    ASSERT_EQ(written.find('\n'), std::string::npos);
    const Json second = parse_json(written);
    ASSERT_EQ(dump_json(second), written);
    ASSERT_EQ(second, first);
  }
}

// A body with a million-member object (a hostile logit_bias, say) reads in linear time; a
// repeated key keeps its first position and takes the last value, in large objects as in small.
TEST(EngineJson, LargeObjectsReadInLinearTimeWithRepeatedKeys) {
  constexpr int kMembers = 1000000;
  std::string text = "{\"big\":{";
  for (int i = 0; i < kMembers; ++i) text += "\"" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"7\":-7,\"0\":-1},\"small\":{\"a\":1,\"b\":2,\"a\":3}}";
  const Json value = parse_json(text);
  const Json& big = value.at("big");
  ASSERT_EQ(big.size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(big.begin().key(), "0");
  EXPECT_EQ(big.at("0"), -1);
  EXPECT_EQ(big.at("7"), -7);
  EXPECT_EQ(big.at("999999"), 999999);
  EXPECT_EQ((std::next(big.begin(), 7)).key(), "7");
  EXPECT_EQ(dump_json(value.at("small")), "{\"a\":3,\"b\":2}");
  // The same text read by the library's own parser gives the same value.
  EXPECT_EQ(value.at("small"), Json::parse(R"({"a":1,"b":2,"a":3})"));
}

// Request fields are true unless null, false, a zero of any number kind, or an empty array
// or object; every string (the empty one too) and an integer past 64 bits are true.
TEST(Truthy, JsonTruthTest) {
  const struct {
    const char* value;
    bool truth;
  } cases[] = {{"null", false}, {"false", false}, {"true", true},  {"0", false},  {"0.0", false},
               {"-1", true},    {"0.5", true},    {"\"\"", true},  {"[]", false}, {"{}", false},
               {"[0]", true},   {"{\"a\":0}", true},
               {"-0", false},   {"-0.0", false},  {"1e-300", true}, {"18446744073709551615", true},
               {"\"0\"", true}, {"\"false\"", true},
               {"123456789012345678901234567890", true}, {"-123456789012345678901234567890", true}};
  for (const auto& c : cases) EXPECT_EQ(truthy(parse_json(c.value)), c.truth) << c.value;
}

}  // namespace
}  // namespace vorn::engine

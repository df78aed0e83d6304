#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/model/truthy.hpp"
#include "engine/text/template/decimal.hpp"
#include "engine/text/template/error.hpp"
#include "engine/text/template/tojson.hpp"
#include "engine/text/template/value.hpp"

namespace vorn::text::templates {
namespace {

Value from_text(std::string_view text) {
  return json::from_json(json::parse(text));
}

std::string dumps(const Value& v, bool ensure_ascii = false, bool sort_keys = false) {
  return tojson_text(v, ensure_ascii, sort_keys);
}

TEST(TemplateValues, IntegersStayExact) {
  struct Case {
    const char* literal;
    Kind kind;
    const char* rendered;
  };
  const std::vector<Case> cases = {
      {"9223372036854775807", Kind::Int, "9223372036854775807"},
      {"9223372036854775808", Kind::Int, "9223372036854775808"},
      {"18446744073709551616", Kind::Int, "18446744073709551616"},
      {"-170141183460469231731687303715884105728", Kind::Int,
       "-170141183460469231731687303715884105728"},
      {"-170141183460469231731687303715884105729", Kind::Object,
       "-170141183460469231731687303715884105729"},
      {"340282366920938463463374607431768211455", Kind::Int,
       "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", Kind::Object,
       "340282366920938463463374607431768211456"},
      {"123456789012345678901234567890123456789012345678901234567890", Kind::Object,
       "123456789012345678901234567890123456789012345678901234567890"},
      {"-0", Kind::Int, "0"},
      {"1", Kind::Int, "1"},
      {"1.0", Kind::Float, "1.0"},
      {"1e3", Kind::Float, "1000.0"},
      {"2.50", Kind::Float, "2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const Value v = from_text(c.literal);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v.render(), c.rendered);
    // Written back as JSON the number keeps its digits and is never quoted.
    EXPECT_EQ(dumps(v), c.rendered);
  }
  EXPECT_EQ(from_text("9223372036854775807").as_i64(), INT64_MAX);
  EXPECT_FALSE(from_text("9223372036854775808").as_i64().has_value());
  EXPECT_EQ(from_text("-170141183460469231731687303715884105728").as_u128(), std::nullopt);
}

TEST(TemplateValues, TruthOfRequestValues) {
  const json::Value request = json::parse(
      R"({"f": false, "z": 0, "n": null, "s": "", "a": [], "o": {}, "t": "x", "l": [0], "inf": 1e400, "big": 100000000000000000000000000000000000000000})");
  const auto& members = request.as_object();
  EXPECT_FALSE(model::truthy(nullptr));
  for (const char* key : {"f", "z", "n", "s", "a", "o", "inf"})
    EXPECT_FALSE(model::truthy(members.find(key))) << key;
  for (const char* key : {"t", "l", "big"}) EXPECT_TRUE(model::truthy(members.find(key))) << key;
}

// Values computed with Python's integers.
TEST(TemplateValues, DecimalArithmetic) {
  const std::string a = "123456789012345678901234567890123456789012345678901234567890";
  const std::string b = "-98765432109876543210987654321";
  EXPECT_EQ(decimal::add(a, b), "123456789012345678901234567890024691356902469135690246913569");
  EXPECT_EQ(decimal::subtract(b, a),
            "-123456789012345678901234567890222222221122222222112222222211");
  EXPECT_EQ(
      decimal::multiply(a, b),
      "-12193263113702179522618503273374485596337448559633744855963362292333223746380111126352690");
  EXPECT_EQ(decimal::divide(a, b), std::make_pair(std::string("-1249999988609375000142382812500"),
                                                  std::string("-52324461005232446100523244610")));
  EXPECT_EQ(decimal::divide("-7", "2"), std::make_pair(std::string("-4"), std::string("1")));
  EXPECT_EQ(decimal::divide("7", "-2"), std::make_pair(std::string("-4"), std::string("-1")));
  EXPECT_EQ(decimal::subtract("5", "5"), "0");
  EXPECT_EQ(decimal::compare("-10", "-9"), -1);
  EXPECT_THROW(decimal::divide("1", "0"), Error);
  EXPECT_THROW(decimal::multiply(std::string(3000, '9'), std::string(3000, '9')), Error);
}

TEST(TemplateValues, BigIntegerIsAPlainObject) {
  const Value v = from_text("[100000000000000000000000000000000000000000000]");
  const Value big = v.as_list()[0];
  const auto* object = json::big_integer(big);
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(big.truthy());
  EXPECT_FALSE(big.length().has_value());
  EXPECT_FALSE(big.iterate().has_value());
  EXPECT_TRUE(big.attribute("real").is_undefined());
  EXPECT_TRUE(big.item(Value(0)).is_undefined());
  EXPECT_EQ(object->debug(), "BigInteger(\"100000000000000000000000000000000000000000000\")");
  EXPECT_EQ(v.render(), "[100000000000000000000000000000000000000000000]");
  EXPECT_EQ(dumps(v), "[100000000000000000000000000000000000000000000]");
  EXPECT_TRUE(big == from_text("100000000000000000000000000000000000000000000"));
  EXPECT_FALSE(big == from_text("100000000000000000000000000000000000000000001"));
}

TEST(TemplateValues, NonFiniteNumberIsRefused) {
  try {
    from_text("[1, 1e400]");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(e.detail(), "non-finite JSON number");
  }
  EXPECT_EQ(from_text("1e-400").as_float(), 0.0);
}

TEST(TemplateValues, ObjectsKeepOrderAndContainersMayBeEmpty) {
  const Value v = from_text(R"({"z": 1, "a": [], "z": {}})");
  ASSERT_TRUE(v.is_map());
  const auto& entries = v.as_map().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first.as_string(), "z");
  EXPECT_TRUE(entries[0].second.is_map());
  EXPECT_TRUE(entries[0].second.as_map().empty());
  EXPECT_TRUE(entries[1].second.is_list());
  EXPECT_FALSE(entries[1].second.truthy());
  EXPECT_EQ(v.render(), "{'z': {}, 'a': []}");
}

TEST(TemplateValues, RenderAsPython) {
  struct Case {
    Value value;
    const char* rendered;
  };
  Map map;
  map.insert(Value("k"), Value(true));
  map.insert(Value(1), Value::none());
  const std::vector<Case> cases = {
      {Value(), ""},
      {Value::none(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(-42), "-42"},
      {Value(0.5), "0.5"},
      {Value(-0.0), "-0.0"},
      {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value(std::nan("")), "nan"},
      {Value("it's"), "it's"},
      {Value::list({Value("a"), Value("it's"), Value("q\"'"), Value(1.0), Value::none()}),
       R"(['a', "it's", 'q"\'', 1.0, None])"},
      {Value::list({Value("tab\there\n\x01\x7f\\")}), R"(['tab\there\n\x01\x7f\\'])"},
      {Value::list({Value("\xC3\xA9\xC2\xA0\xE2\x80\x8B\xF0\x9F\x98\x80\xE2\x80\xA8")}),
       "['\xC3\xA9\\xa0\\u200b\xF0\x9F\x98\x80\\u2028']"},
      {Value::map(map), "{'k': True, 1: None}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.render(), c.rendered);
}

TEST(TemplateValues, FloatsInPythonForm) {
  const std::vector<std::pair<double, const char*>> cases = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1e-05, "1e-05"},
      {123456789.0, "123456789.0"},
      {1e22, "1e+22"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.05, "0.05"},
      {3.25, "3.25"},
      {1234.5, "1234.5"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-7, "-2.5e-07"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(float_repr(x), text) << text;
}

TEST(TemplateValues, TruthLengthAndEquality) {
  EXPECT_FALSE(Value().truthy());
  EXPECT_FALSE(Value::none().truthy());
  EXPECT_FALSE(Value(0).truthy());
  EXPECT_FALSE(Value(0.0).truthy());
  EXPECT_TRUE(Value(std::nan("")).truthy());
  EXPECT_FALSE(Value("").truthy());
  EXPECT_TRUE(Value(" ").truthy());
  EXPECT_EQ(Value("h\xC3\xA9llo").length(), 5u);
  EXPECT_EQ(Value("h\xC3\xA9llo").item(Value(1)).as_string(), "\xC3\xA9");
  EXPECT_EQ(Value("abc").item(Value(-1)).as_string(), "c");
  EXPECT_TRUE(Value(1) == Value(1.0));
  EXPECT_TRUE(Value(1) == Value(true));
  EXPECT_FALSE(Value(1) == Value("1"));
  EXPECT_TRUE(Value() == Value());
  EXPECT_FALSE(Value() == Value::none());
  // 2**53 + 1 is not the double 2**53.
  EXPECT_FALSE(Value(9007199254740993LL) == Value(9007199254740992.0));
  EXPECT_EQ(compare(Value(9007199254740993LL), Value(9007199254740992.0)),
            std::partial_ordering::greater);
  EXPECT_EQ(compare(Value::from_u128(~UInt128{0}), Value(1e300)), std::partial_ordering::less);
  EXPECT_EQ(compare(Value("b"), Value("a")), std::partial_ordering::greater);
  EXPECT_EQ(compare(Value::list({Value(1), Value(2)}), Value::list({Value(1), Value(3)})),
            std::partial_ordering::less);
  EXPECT_FALSE(compare(Value(1), Value("1")).has_value());
  const Value list = Value::list({Value(1), Value(2), Value(3)});
  EXPECT_EQ(list.item(Value(-1)).as_i64(), 3);
  EXPECT_TRUE(list.item(Value(3)).is_undefined());
  EXPECT_EQ(Value().iterate()->size(), 0u);
  EXPECT_FALSE(Value::none().iterate().has_value());
}

TEST(TemplateValues, MapKeysFollowPythonEquality) {
  Map map;
  map.insert(Value(1), Value("int"));
  map.insert(Value(true), Value("bool"));
  map.insert(Value(1.0), Value("float"));
  map.insert(Value("1"), Value("string"));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find(Value(1))->as_string(), "float");
  EXPECT_EQ(map.find("1")->as_string(), "string");
  EXPECT_THROW(map.insert(Value::list({}), Value(1)), Error);
  // Large maps look string keys up through their index.
  Map large;
  for (int i = 0; i < 50; ++i) large.insert(Value("k" + std::to_string(i)), Value(i));
  large.insert(Value("k7"), Value("again"));
  EXPECT_EQ(large.size(), 50u);
  EXPECT_EQ(large.entries()[7].second.as_string(), "again");
  EXPECT_EQ(large.find("k49")->as_i64(), 49);
  EXPECT_EQ(large.find("missing"), nullptr);
  const Value a = Value::map(large);
  Map reversed;
  for (int i = 49; i >= 0; --i)
    reversed.insert(Value("k" + std::to_string(i)), *large.find("k" + std::to_string(i)));
  EXPECT_TRUE(a == Value::map(reversed));  // maps compare without regard to order
}

TEST(TemplateValues, NestingIsBounded) {
  Value v = Value::list({});
  for (std::size_t i = 1; i < kMaxValueDepth; ++i) v = Value::list({v});
  EXPECT_EQ(v.depth(), kMaxValueDepth);
  EXPECT_THROW(Value::list({v}), Error);
  const std::string deep = std::string(kMaxValueDepth, '[') + std::string(kMaxValueDepth, ']');
  EXPECT_EQ(dumps(from_text(deep)), deep);
}

TEST(TemplateToJson, PythonForms) {
  Map map;
  map.insert(Value("a"), Value(1));
  map.insert(Value("b"), Value::list({Value(true), Value::none()}));
  EXPECT_EQ(dumps(Value::map(map)), R"({"a": 1, "b": [true, null]})");
  const Value floats =
      Value::list({Value(1.0), Value(0.1), Value(1e16), Value(1e-05), Value(123456789.0),
                   Value(1e22), Value(1e15), Value(std::nan("")), Value(-INFINITY)});
  EXPECT_EQ(dumps(floats),
            "[1.0, 0.1, 1e+16, 1e-05, 123456789.0, 1e+22, 1000000000000000.0, null, null]");
  EXPECT_EQ(dumps(Value("line\nfeed\t\"q\"\\ \x1f")), R"("line\nfeed\t\"q\"\\ \u001f")");
  EXPECT_EQ(dumps(Value()), "null");
  EXPECT_EQ(dumps(Value::list({})), "[]");
  EXPECT_EQ(dumps(Value::map({})), "{}");
  Map keys;
  keys.insert(Value(2), Value("int key"));
  keys.insert(Value::none(), Value(false));
  keys.insert(Value(1.5), Value(0));
  EXPECT_EQ(dumps(Value::map(keys)), R"({"2": "int key", "null": false, "1.5": 0})");
}

TEST(TemplateToJson, SortKeysAtEveryDepth) {
  const Value v = from_text(R"({"b": 1, "a": [{"y": 1, "x": 2}], "B": {"d": 1, "c": 2}})");
  EXPECT_EQ(dumps(v, false, true), R"({"B": {"c": 2, "d": 1}, "a": [{"x": 2, "y": 1}], "b": 1})");
  EXPECT_EQ(dumps(v), R"({"b": 1, "a": [{"y": 1, "x": 2}], "B": {"d": 1, "c": 2}})");
}

TEST(TemplateToJson, EnsureAscii) {
  const Value v = Value("caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(dumps(v), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
  EXPECT_EQ(dumps(v, true), R"("caf\u00e9 \ud83d\ude00")");
}

TEST(TemplateToJson, FilterArguments) {
  const Value v = from_text(R"({"b": "\u00e9", "a": 1})");
  Arguments args;
  args.keywords = {{"sort_keys", Value(true)}, {"ensure_ascii", Value(true)}};
  const Value out = tojson(v, args);
  EXPECT_TRUE(out.is_safe());
  EXPECT_EQ(out.as_string(), R"({"a": 1, "b": "\u00e9"})");
  const auto kind_of = [&](const Arguments& a) {
    try {
      tojson(v, a);
    } catch (const Error& e) {
      return e.kind();
    }
    return ErrorKind::UnknownBlock;  // no error
  };
  EXPECT_EQ(kind_of(Arguments{{Value(2)}, {}}), ErrorKind::TooManyArguments);
  EXPECT_EQ(kind_of(Arguments{{}, {{"indent", Value(2)}}}), ErrorKind::TooManyArguments);
  EXPECT_EQ(kind_of(Arguments{{}, {{"sort_keys", Value("yes")}}}), ErrorKind::InvalidOperation);
  EXPECT_EQ(kind_of(Arguments{}), ErrorKind::UnknownBlock);
}

class Opaque final : public Object {
 public:
  std::string_view type_name() const override { return "Opaque"; }
  void render(std::string& out) const override { out += "<opaque>"; }
};

TEST(TemplateToJson, PlainObjectsHaveNoJsonForm) {
  try {
    dumps(Value::list({Value::object(std::make_shared<Opaque>())}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(std::string(e.what()),
              "invalid operation: object of type Opaque is not JSON serializable");
  }
}

}  // namespace
}  // namespace vorn::text::templates

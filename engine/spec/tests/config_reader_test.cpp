#include "engine/spec/config_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/spec/tests/fixture.hpp"

namespace vorn::spec::config {
namespace {

using testing::refusal_of;

Json doc(const char* text) {
  return Json::parse(text);
}

TEST(ConfigReader, GetRefusesAbsentNullAndWrongKinds) {
  const Json c = doc(R"({"n": 7, "s": "x", "z": null, "f": 2.9, "neg": -2.9, "t": true})");
  EXPECT_EQ(get<int>(c, "n"), 7);
  EXPECT_EQ(get<int>(c, "f"), 2);  // a fraction is cut toward zero
  EXPECT_EQ(get<int>(c, "neg"), -2);
  EXPECT_EQ(get<int>(c, "t"), 1);  // true converts to 1 for int
  EXPECT_EQ(get<float>(c, "t"), 1.0F);
  EXPECT_EQ(get<std::string>(c, "s"), "x");
  const struct {
    std::function<void()> run;
    const char* message;
  } cases[] = {
      {[&] { get<int>(c, "absent"); }, "config.json absent: missing"},
      {[&] { get<int>(doc("[1]"), "n"); }, "config.json n: missing"},
      {[&] { get<int>(doc("3"), "n"); }, "config.json n: missing"},
      {[&] { get<int>(c, "z"); }, "config.json z: wrong type"},
      {[&] { get<int>(c, "s"); }, "config.json s: wrong type"},
      {[&] { get<std::string>(c, "n"); }, "config.json n: wrong type"},
      {[&] { get<double>(c, "s"); }, "config.json s: wrong type"},
      {[&] { get<std::vector<int>>(doc(R"({"l": [1, "2"]})"), "l"); }, "config.json l: wrong type"},
      {[&] { get<std::vector<int>>(c, "n"); }, "config.json n: wrong type"},
  };
  for (const auto& k : cases) EXPECT_EQ(refusal_of(k.run), k.message);
}

// Numbers the target type cannot hold are refused instead of being wrapped (2^32 + 64 would
// otherwise read as the int 64) or converted with undefined behaviour (1e30 to int).
// Only int and float take true and false (as 1 and 0); every other number type refuses a
// boolean as a wrong type, so "rope_theta": true does not load as 1.0.
TEST(ConfigReader, BooleansStandForNumbersOnlyAsIntAndFloat) {
  const Json c = doc(R"({"t": true, "f": false})");
  EXPECT_EQ(get<int>(c, "f"), 0);
  EXPECT_EQ(get<float>(c, "f"), 0.0F);
  EXPECT_EQ(refusal_of([&] { get<double>(c, "t"); }), "config.json t: wrong type");
  EXPECT_EQ(refusal_of([&] { get<long long>(c, "t"); }), "config.json t: wrong type");
  EXPECT_EQ(refusal_of([&] { get<long>(c, "t"); }), "config.json t: wrong type");
  EXPECT_EQ(refusal_of([&] { get_or<double>(c, "f", 2.0); }), "config.json f: wrong type");
  EXPECT_EQ(refusal_of([&] { get<std::vector<long long>>(doc(R"({"l": [1, true]})"), "l"); }),
            "config.json l: wrong type");
}

TEST(ConfigReader, GetRefusesNumbersOutsideTheTargetType) {
  const Json c = doc(R"({"wrap": 4294967360, "big": 1e30, "top": 2147483647,
                         "over": 2147483648, "under": -2147483649, "low": -2147483648,
                         "u64": 18446744073709551615, "i64": 9223372036854775807,
                         "f39": 1e39, "f38": 3.0e38, "d": 1e300})");
  EXPECT_EQ(get<int>(c, "top"), std::numeric_limits<int>::max());
  EXPECT_EQ(get<int>(c, "low"), std::numeric_limits<int>::min());
  EXPECT_EQ(get<long long>(c, "i64"), std::numeric_limits<long long>::max());
  EXPECT_FLOAT_EQ(get<float>(c, "f38"), 3.0e38F);
  EXPECT_EQ(get<double>(c, "d"), 1e300);
  for (const char* key : {"wrap", "big", "over", "under"}) {
    EXPECT_EQ(refusal_of([&] { get<int>(c, key); }),
              std::string("config.json ") + key + ": out of range");
  }
  EXPECT_EQ(refusal_of([&] { get<long long>(c, "u64"); }), "config.json u64: out of range");
  EXPECT_EQ(refusal_of([&] { get<long long>(c, "big"); }), "config.json big: out of range");
  EXPECT_EQ(refusal_of([&] { get<float>(c, "f39"); }), "config.json f39: out of range");
  EXPECT_EQ(refusal_of([&] { get<std::vector<int>>(doc(R"({"l": [1, 1e10]})"), "l"); }),
            "config.json l: out of range");
}

TEST(ConfigReader, GetOrTakesTheFallbackForAbsentAndNull) {
  const Json c = doc(R"({"b": true, "z": null, "s": "yes", "n": 5})");
  EXPECT_TRUE(get_or<bool>(c, "b", false));
  EXPECT_TRUE(get_or<bool>(c, "z", true));
  EXPECT_FALSE(get_or<bool>(c, "absent", false));
  EXPECT_FALSE(get_or<bool>(doc("[]"), "b", false));
  EXPECT_EQ(get_or<long long>(c, "absent", -1), -1);
  EXPECT_EQ(get_or<int>(c, "n", 0), 5);
  EXPECT_EQ(refusal_of([&] { get_or<bool>(c, "s", false); }), "config.json s: wrong type");
  EXPECT_EQ(refusal_of([&] { get_or<bool>(c, "n", false); }), "config.json n: wrong type");
}

TEST(ConfigReader, ExpectComparesGivenValuesAsJson) {
  EXPECT_NO_THROW(expect(doc("{}"), "attention_bias", false));
  EXPECT_NO_THROW(expect(doc(R"({"attention_bias": null})"), "attention_bias", false));
  EXPECT_NO_THROW(expect(doc(R"({"attention_bias": false})"), "attention_bias", false));
  EXPECT_NO_THROW(expect(doc(R"({"n_group": 1.0})"), "n_group", 1));
  EXPECT_NO_THROW(expect(doc("[true]"), "attention_bias", false));
  EXPECT_EQ(refusal_of([] { expect(doc(R"({"attention_bias": true})"), "attention_bias", false); }),
            "config.json attention_bias: must be false");
  EXPECT_EQ(refusal_of([] { expect(doc(R"({"hidden_act": "gelu"})"), "hidden_act", "silu"); }),
            "config.json hidden_act: must be \"silu\"");
  EXPECT_EQ(refusal_of([] { expect(doc(R"({"p": [1, 2]})"), "p", nullptr); }),
            "config.json p: must be null");
  EXPECT_EQ(refusal_of([] { expect(doc(R"({"n_group": 2})"), "n_group", 1); }),
            "config.json n_group: must be 1");
}

TEST(ConfigReader, LayerKindsNeedOneWordPerLayer) {
  const Json c = doc(R"({"k": ["a", "b", "c"], "n": [1, 2, 3], "z": null})");
  EXPECT_EQ(layer_kinds(c, "k", 3), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(refusal_of([&] { layer_kinds(c, "k", 4); }), "config.json k: needs 4 entries");
  EXPECT_EQ(refusal_of([&] { layer_kinds(c, "n", 3); }), "config.json n: wrong type");
  EXPECT_EQ(refusal_of([&] { layer_kinds(c, "z", 3); }), "config.json z: wrong type");
  EXPECT_EQ(refusal_of([&] { layer_kinds(c, "absent", 3); }), "config.json absent: missing");
}

TEST(ConfigReader, IdsReadOneNumberAListOrNothing) {
  EXPECT_EQ(ids(doc(R"({"e": 7})"), "e"), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(ids(doc(R"({"e": [1, 106]})"), "e"), (std::vector<std::int64_t>{1, 106}));
  EXPECT_TRUE(ids(doc(R"({"e": null})"), "e").empty());
  EXPECT_TRUE(ids(doc("{}"), "e").empty());
  EXPECT_TRUE(ids(doc("[1]"), "e").empty());
  // Other kinds end in the JSON library's own type error.
  EXPECT_THROW(ids(doc(R"({"e": "1"})"), "e"), nlohmann::json::type_error);
  EXPECT_THROW(ids(doc(R"({"e": [1, {}]})"), "e"), nlohmann::json::type_error);
  EXPECT_EQ(refusal_of([] { ids(doc(R"({"e": [1e30]})"), "e"); }), "config.json e: out of range");
}

TEST(ConfigReader, LayerIdsMustIncreaseInsideTheLayers) {
  EXPECT_EQ(layer_ids(doc(R"({"l": [0, 5, 39]})"), "l", 40), (std::vector<int>{0, 5, 39}));
  EXPECT_TRUE(layer_ids(doc(R"({"l": []})"), "l", 40).empty());
  const struct {
    const char* list;
    const char* message;
  } cases[] = {
      {"[0, 5, 5]", "config.json l: must be increasing"},
      {"[3, 40]", "config.json l: layer 40 outside the 40 layers"},
      {"[-1]", "config.json l: layer -1 outside the 40 layers"},
      // The first fault of the walk is reported.
      {"[5, 3, 50]", "config.json l: must be increasing"},
      {"[50, 3]", "config.json l: layer 50 outside the 40 layers"},
      {"null", "config.json l: wrong type"},
  };
  for (const auto& k : cases) {
    const Json c = Json{{"l", Json::parse(k.list)}};
    EXPECT_EQ(refusal_of([&] { layer_ids(c, "l", 40); }), k.message) << k.list;
  }
}

TEST(ConfigReader, SizesAreCheckedInSixtyFourBits) {
  EXPECT_EQ(positive(doc(R"({"h": 16777216})"), "h"), 16777216);
  EXPECT_EQ(refusal_of([] { positive(doc(R"({"h": 0})"), "h"); }),
            "config.json h: must be positive");
  EXPECT_EQ(refusal_of([] { positive(doc(R"({"h": 16777217})"), "h"); }),
            "config.json h: must be at most 16777216");
  EXPECT_EQ(refusal_of([] { positive(doc(R"({"h": 65537})"), "h", kMaxCount); }),
            "config.json h: must be at most 65536");

  EXPECT_EQ(size_product({4096, 4096}, kMaxWidth), 16777216);
  EXPECT_FALSE(size_product({4096, 4097}, kMaxWidth));
  EXPECT_FALSE(size_product({0, 5}, kMaxWidth));
  // 2^31 × 2^31 × 2^31 overflows 64 bits; it must not wrap into range.
  EXPECT_FALSE(size_product({std::int64_t{1} << 31, std::int64_t{1} << 31, std::int64_t{1} << 31},
                            std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(refusal_of([] {
              checked_size("head_dim", "heads × head_dim", {65536, 65536});
            }),
            "config.json head_dim: heads × head_dim is too large");
  EXPECT_EQ(refusal_of([] {
              checked_size("head_dim", "heads × head_dim", {-1, 8});
            }),
            "config.json head_dim: heads × head_dim must be positive");

  EXPECT_EQ(saturate_float(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(saturate_float(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(saturate_float(0.5), 0.5F);
}

}  // namespace
}  // namespace vorn::spec::config

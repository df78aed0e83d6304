#include "engine/api/core/fields.hpp"
#include "engine/api/requests/plans.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "engine/api/requests/tests/refusal.hpp"

namespace {

using vorn::engine::dump_json;
using vorn::engine::Json;
using vorn::engine::parse_json;
using namespace vorn::engine::api;
using vorn::engine::api::testing::invalid;
using vorn::engine::api::testing::refusal;

TEST(Integer, AbsentOrNullGivesTheDefaultEvenOutsideTheRange) {
  EXPECT_EQ(integer(parse_json("{}"), "n", -1, 1, 64), -1);
  EXPECT_EQ(integer(parse_json(R"({"n":null})"), "n", -1, 1, 64), -1);
  EXPECT_EQ(integer(parse_json("[1]"), "n", 7, 1, 64), 7);
  EXPECT_EQ(integer(parse_json(R"({"n":64})"), "n", 1, 1, 64), 64);
  EXPECT_EQ(integer(parse_json(R"({"n":-9223372036854775808})"), "n", 1,
                    std::numeric_limits<std::int64_t>::min(), 0),
            std::numeric_limits<std::int64_t>::min());
}

TEST(Integer, RefusesInexactAndOutOfRangeValues) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"n":3.0})", "n must be an integer"},
      {R"({"n":"3"})", "n must be an integer"},
      {R"({"n":true})", "n must be an integer"},
      {R"({"n":18446744073709551615})", "n must be an integer"},
      {R"({"n":123456789012345678901234})", "n must be an integer"},
      {R"({"n":65})", "n is outside the supported range"},
      {R"({"n":0})", "n is outside the supported range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { integer(parse_json(c.body), "n", 1, 1, 64); }), invalid("n", c.message))
        << c.body;
  }
}

TEST(Integer, FirstOfRepeatedNamesCounts) {
  Json body = Json::object();
  // The ordered object can hold a name twice only when built by hand.
  body.get_ref<Json::object_t&>().emplace_back("n", 5);
  body.get_ref<Json::object_t&>().emplace_back("n", 9);
  EXPECT_EQ(integer(body, "n", 1, 1, 64), 5);
}

TEST(Flag, OnlyBooleansPass) {
  EXPECT_TRUE(flag(parse_json(R"({"echo":true})"), "echo", false, ""));
  EXPECT_FALSE(flag(parse_json(R"({"echo":null})"), "echo", false, ""));
  EXPECT_TRUE(flag(parse_json("{}"), "echo", true, ""));
  EXPECT_EQ(refusal([] { flag(parse_json(R"({"echo":1})"), "echo", false, ""); }),
            invalid("echo", "echo must be a boolean (true or false)"));
  EXPECT_EQ(refusal([] { flag(parse_json(R"({"e":"true"})"), "e", false, "kw.e"); }),
            invalid("kw.e", "kw.e must be a boolean (true or false)"));
}

TEST(KnownModel, ServedNameAndAliasesExactly) {
  RequestSettings settings;
  settings.served_name = "qwen";
  settings.aliases = {"Qwen3-8B", "q8"};
  const struct {
    const char* model;
    bool known;
  } cases[] = {{"null", true}, {"\"qwen\"", true}, {"\"q8\"", true}, {"\"Qwen\"", false},
               {"\"\"", false},  {"5", false},      {"[\"qwen\"]", false}};
  for (const auto& c : cases) EXPECT_EQ(known_model(settings, parse_json(c.model)), c.known) << c.model;
  settings.aliases.push_back("");
  EXPECT_TRUE(known_model(settings, Json("")));
}

TEST(Effort, TableOfWordsPerFamily) {
  // value, family, expected (JSON text) or "" for a refusal.
  const struct {
    const char* value;
    const char* family;
    const char* sent;
  } cases[] = {
      {R"("HIGH")", "qwen3_5", R"("xhigh")"},   {R"("high")", "glm53", R"("high")"},
      {R"("High")", "deepseek_v4", R"("high")"}, {R"("minimal")", "deepseek_v4", ""},
      {R"("minimal")", "glm4", R"("minimal")"},  {R"("minimal")", "qwen3", R"("low")"},
      {R"("xhigh")", "deepseek_v4", ""},         {R"("max")", "qwen3", R"("xhigh")"},
      {R"("max")", "deepseek", R"("max")"},      {R"("xhigh")", "glm", R"("xhigh")"},
      {R"("medium")", "gl", R"("medium")"},      {R"("37")", "deepseek_v4", "37"},
      {R"(" +37")", "deepseek_v4", "37"},        {R"("37 ")", "deepseek_v4", ""},
      {R"("0")", "deepseek_v4", ""},             {R"("101")", "deepseek_v4", ""},
      {R"("37")", "glm53", ""},                  {"100", "deepseek_v4", "100"},
      {"100", "qwen3", ""},                      {"2.5", "deepseek_v4", ""},
      {R"("")", "deepseek_v4", ""},              {R"("")", "glm53", ""},
      {R"("")", "qwen3", ""},                    {"true", "qwen3", ""},
  };
  for (const auto& c : cases) {
    const Json value = parse_json(c.value);
    if (*c.sent == '\0') {
      EXPECT_EQ(refusal([&] { effort(value, c.family); }),
                invalid("reasoning_effort", "reasoning_effort is not supported by this model"))
          << c.value << " " << c.family;
    } else {
      EXPECT_EQ(dump_json(effort(value, c.family)), c.sent) << c.value << " " << c.family;
    }
  }
}

TEST(Effort, HugeUnsignedEscapesAsTheIntegerReadersOwnError) {
  try {
    effort(parse_json("18446744073709551615"), "deepseek_v4");
    FAIL();
  } catch (const Error&) {
    FAIL() << "translated";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "request integer is out of range");
  }
}

}  // namespace

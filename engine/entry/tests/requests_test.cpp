#include <gtest/gtest.h>

#include <limits>

#include "engine/entry/exact_integer.hpp"
#include "engine/entry/token_request.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine {
namespace {

using Plain = nlohmann::json;

template <typename F>
std::string message_of(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no exception)";
}

// Values read by the engine's own reader, so that big integers arrive as it carries them.
Json ordered(const char* text) {
  return parse_json(text);
}
Plain plain(const char* text) {
  return Plain::parse(text);
}

TEST(ExactInteger, RangesPerTarget) {
  const auto inexact = "request integers must be exact and in range";
  const auto range = "request integer is out of range";
  EXPECT_EQ(exact_integer<int>(ordered("2147483647")), 2147483647);
  EXPECT_EQ(exact_integer<int>(ordered("-2147483648")), std::numeric_limits<int>::min());
  EXPECT_EQ(message_of([] { exact_integer<int>(ordered("2147483648")); }), range);
  EXPECT_EQ(message_of([] { exact_integer<int>(ordered("-2147483649")); }), range);
  EXPECT_EQ(exact_integer<long long>(ordered("-9223372036854775808")),
            std::numeric_limits<long long>::min());
  EXPECT_EQ(message_of([] { exact_integer<long long>(ordered("9223372036854775808")); }), range);
  EXPECT_EQ(exact_integer<unsigned long long>(ordered("18446744073709551615")),
            std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(exact_integer<unsigned long>(plain("18446744073709551615")),
            std::numeric_limits<unsigned long>::max());
  EXPECT_EQ(message_of([] { exact_integer<unsigned long long>(ordered("-1")); }), range);
  EXPECT_EQ(message_of([] { exact_integer<unsigned long long>(ordered("18446744073709551616")); }),
            inexact);
  for (const char* text : {"2.0", "1e3", "0.5", "\"7\"", "true", "null", "[1]"}) {
    EXPECT_EQ(message_of([&] { exact_integer<int>(ordered(text)); }), inexact) << text;
    EXPECT_EQ(message_of([&] { exact_integer<long long>(plain(text)); }), inexact) << text;
  }
}

Plain base(const char* extra = "") {
  std::string text = R"({"model":"m","prompt_ids":[1,2,3,4,5,6,7,8])";
  text += extra;
  text += "}";
  return Plain::parse(text);
}

TEST(TokenRequest, DefaultsAndFields) {
  const auto r = token_request(base(R"(,"capacity":100,"chunk":10)"), 0);
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.quantized, "");
  EXPECT_EQ(r.kv, "fp8");
  EXPECT_EQ(r.prompt_ids.size(), 8u);
  EXPECT_EQ(r.max_tokens, 16);
  EXPECT_EQ(r.drafts, 0);
  EXPECT_FALSE(r.bf12);
  EXPECT_EQ(r.sampling.temperature, 0.0f);
  EXPECT_EQ(r.sampling.top_p, 1.0f);
  EXPECT_EQ(r.sampling.top_k, 0);
  const auto seeded = token_request(
      base(
          R"(,"capacity":100,"chunk":10,"devices":[0,3],"sampling":{"seed":18446744073709551615,"temperature":0.7,"top_k":5})"),
      0);
  EXPECT_EQ(seeded.sampling.seed, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(seeded.devices, (std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(seeded.sampling.top_k, 5);
}

TEST(TokenRequest, TopKFallback) {
  const auto sampled = R"(,"capacity":100,"chunk":10,"sampling":{"temperature":0.7})";
  EXPECT_EQ(token_request(base(sampled), 64).sampling.top_k, 64);
  // With no fallback the record keeps its 0 and the run samples with 64.
  const auto kept = token_request(base(sampled), 0);
  EXPECT_EQ(kept.sampling.top_k, 0);
  EXPECT_EQ(effective_sampling(kept.sampling).top_k, 64);
  EXPECT_EQ(
      effective_sampling(token_request(base(R"(,"capacity":100,"chunk":10)"), 0).sampling).top_k,
      0);
}

TEST(TokenRequest, Refusals) {
  struct Case {
    const char* extra;
    int fallback;
    std::string message;
  };
  const std::string fit =
      "prompt and max_tokens must fit capacity; chunk must be positive and fit capacity";
  const std::vector<Case> cases = {
      {R"(,"capacity":2.0)", 0, "request integers must be exact and in range"},
      {R"(,"capacity":2147483648)", 0, "request integer is out of range"},
      {R"(,"capacity":24,"chunk":8,"sampling":{"seed":-1})", 0, "request integer is out of range"},
      {R"(,"capacity":24,"chunk":8,"max_tokens":17)", 0, fit},
      {R"(,"capacity":24)", 0, fit},
      {R"(,"capacity":24,"chunk":0)", 0, fit},
      {R"(,"capacity":8,"chunk":8,"max_tokens":1)", 0, fit},
      {R"(,"capacity":24,"chunk":8,"stop_ids":[1,2,3,4,5,6,7,8,9])", 0,
       "at most 8 stop_ids are supported"},
      {R"(,"capacity":24,"chunk":8,"drafts":16)", 0, "drafts must be between 0 and 15"},
      {R"(,"capacity":24,"chunk":8,"drafts":-1)", 0, "drafts must be between 0 and 15"},
      {R"(,"sampling":[])", 0, "sampling must be an object"},
      {R"(,"sampling":{"temperature":"0.5"})", 0, "sampling values must be numbers"},
      {R"(,"stop_ids":5)", 0, "token and device ids must be arrays"},
      {R"(,"devices":{"a":1})", 0, "token and device ids must be arrays"},
      {R"(,"devices":[2147483648])", 0, "request integer is out of range"},
      {R"(,"capacity":24,"chunk":8,"sampling":{"temperature":0.7,"top_k":65})", 64,
       "Executor: sampling takes top_k 1..64"},
      // The run would begin decoding with top-k 65 and fail then; it fails here instead.
      {R"(,"capacity":24,"chunk":8,"sampling":{"temperature":0.7,"top_k":65})", 0,
       "Executor: sampling takes top_k 1..64"},
      {R"(,"capacity":24,"chunk":8,"sampling":{"temperature":0,"top_k":-1})", 0, "negative top_k"},
      {R"(,"capacity":24,"chunk":8,"sampling":{"temperature":0,"top_k":-1})", 64,
       "Executor: invalid sampling settings"},
      {R"(,"capacity":24,"chunk":8,"sampling":{"top_p":0})", 0,
       "Executor: invalid sampling settings"},
      {R"(,"capacity":24,"chunk":8,"sampling":{"min_p":1.5})", 0,
       "Executor: invalid sampling settings"},
      {R"(,"capacity":24,"chunk":8,"sampling":{"offset":-2})", 0,
       "Executor: invalid sampling settings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { token_request(base(c.extra), c.fallback); }), c.message) << c.extra;
  }
  EXPECT_EQ(message_of([] { token_request(Plain::parse(R"({"model":"","prompt_ids":[1]})"), 0); }),
            "model and nonempty prompt_ids are required");
  EXPECT_EQ(
      message_of([] { token_request(Plain::parse(R"({"model":"m","prompt_ids":[-1]})"), 0); }),
      "negative prompt token");
  EXPECT_EQ(message_of([] {
              token_request(
                  Plain::parse(R"({"model":"m","prompt_ids":[1],"chunk":8,"stop_ids":[-3]})"), 0);
            }),
            "negative stop token");
  EXPECT_THROW(token_request(Plain::parse(R"({"prompt_ids":[1]})"), 0),
               nlohmann::json::out_of_range);
  EXPECT_THROW(token_request(base(R"(,"bf12":"yes")"), 0), nlohmann::json::type_error);
  EXPECT_NO_THROW(token_request(
      base(R"(,"capacity":24,"chunk":8,"max_tokens":16,"drafts":15,"stop_ids":[1,2,3,4,5,6,7,8])"),
      0));
}

}  // namespace
}  // namespace vorn::engine

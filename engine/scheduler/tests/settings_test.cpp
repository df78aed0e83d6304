#include <gtest/gtest.h>

#include "engine/scheduler/phases.hpp"
#include "engine/scheduler/serve_settings.hpp"

namespace vorn::engine {
namespace {

using nlohmann::json;

std::string refusal(const Json& settings, std::int32_t native = 64) {
  try {
    serve_settings(settings, native);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ServeSettings, ChecksAndDefaults) {
  struct Case {
    Json settings;
    std::int32_t native;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json{{"temperature", 0}, {"top_k", 500}}, 64, ""},
      {Json{{"temperature", 0.7}, {"top_k", 100}}, 64, "Executor: sampling takes top_k 1..64"},
      {Json{{"temperature", 0.7}, {"top_k", 100}}, 0, ""},
      {Json{{"temperature", 0.7}, {"top_k", -1}}, 0, "negative top_k"},
      {Json{{"temperature", 0.7}, {"top_p", nullptr}}, 64, "sampling values must be numbers"},
      {Json{{"temperature", nullptr}, {"top_p", nullptr}}, 64, ""},
      {Json{{"temperature", 1e300}}, 64, "sampling values must be finite"},
      {Json{{"logprobs", 64}}, 64, ""},
      {Json{{"logprobs", 65}}, 64, "logprobs exceed native candidates"},
      {Json{{"prompt_logprobs", -1}}, 64, "logprobs exceed native candidates"},
      {Json{{"mtp", 16}}, 64, "invalid drafts, min_tokens or draft threshold"},
      {Json{{"mtp", -1}}, 64, "invalid drafts, min_tokens or draft threshold"},
      {Json{{"draft_threshold", 1}}, 64, ""},
      {Json{{"drafter", "beam"}}, 64, "unknown drafter"},
      {Json{{"logit_bias", {{"a", 1}}}}, 64, "logit_bias must be pairs"},
      {Json{{"logit_bias", {{{"5", 1.5}}}}}, 64, "logit_bias must be pairs"},
      {Json{{"logit_bias", {{-1, 1.5}}}}, 64, "negative bias token"},
      {Json{{"penalties", {1, 2}}}, 64, "penalties require presence, frequency, repetition"},
      {Json{{"stop_token_ids", 3}}, 64, "token ids must be an array"},
      {Json{{"stop_token_ids", {-3}}}, 64, "negative token id"},
      {Json{{"stop_token_ids", {1.5}}}, 64, "request integers must be exact and in range"},
      {Json::array(), 64, "serving settings must be an object"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.settings, c.native), c.message) << c.settings.dump();
  const ServeSettings seven = serve_settings(Json{{"temperature", 0.7}, {"seed", 9}}, 64);
  EXPECT_EQ(seven.sampling.top_k, 64);
  EXPECT_EQ(seven.sampling.seed, 9U);
  const ServeSettings greedy =
      serve_settings(Json{{"temperature", 0}, {"top_p", 0.5}, {"seed", 9}}, 64);
  EXPECT_EQ(greedy.sampling.top_p, 1.0F);
  EXPECT_EQ(greedy.sampling.seed, 0U);
  const ServeSettings bias = serve_settings(Json{{"logit_bias", {{5, 1.5}, {7, -2}}}}, 64);
  EXPECT_EQ(bias.bias_tokens, (std::vector<std::int64_t>{5, 7}));
  EXPECT_EQ(bias.bias_values, (std::vector<float>{1.5F, -2.0F}));
}

TEST(ServeSettings, RequestOverrides) {
  auto seeds = [] { return std::uint64_t{1234}; };
  auto [s, r] = request_overrides(Json{{"stop_token_ids", {4}}}, Json::object(),
                                  Json{{"ignoreEos", true}, {"stopTokenIds", {9, 2, 9}}}, seeds);
  EXPECT_EQ(s.at("stop_token_ids"), Json({2, 9}));
  auto [s2, r2] = request_overrides(Json{{"min_tokens", 3}}, Json::object(),
                                    Json{{"minTokens", 0}, {"logitBias", Json::array()}}, seeds);
  EXPECT_EQ(s2, Json({{"min_tokens", 3}}));
  auto [s3, r3] = request_overrides(Json::object(), Json::object(),
                                    Json{{"sampling", {{"temperature", 0.8}}}}, seeds);
  EXPECT_EQ(s3.at("seed"), 1234);
  EXPECT_EQ(r3.at("seed"), "1234");
  auto [s4, r4] = request_overrides(Json{{"seed", 5}}, Json{{"seed", "5"}},
                                    Json{{"sampling", {{"temperature", 0}}}}, seeds);
  EXPECT_FALSE(s4.contains("seed"));
  EXPECT_FALSE(r4.contains("seed"));
  try {
    request_overrides(Json::object(), Json::object(), Json{{"stopTokenIds", {"x"}}}, seeds);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "request integers must be exact and in range");
  }
  auto [s5, r5] = request_overrides(Json::object(), Json::object(),
                                    Json{{"grammar", {{"type", "x"}}}, {"thinking", true}}, seeds);
  EXPECT_EQ(s5.at("grammar").at("thinking"), true);
}

TEST(ServeSettings, OutputLimitAndThinking) {
  EXPECT_EQ(output_limit(Json{{"maxTokens", 5}}, 3, 1, 10), 3);
  EXPECT_EQ(output_limit(Json::object(), 1024, 100, 4096), 1024);
  EXPECT_EQ(output_limit(Json::object(), 1024, 4000, 4096), 96);
  EXPECT_THROW(output_limit(Json{{"maxTokens", 0}}, 3, 1, 10), std::invalid_argument);
  EXPECT_EQ(request_thinking(Json{{"promptIds", {1}}, {"thinking", true}}), std::nullopt);
  EXPECT_EQ(request_thinking(Json{{"thinking", nullptr}}), std::nullopt);
  EXPECT_EQ(request_thinking(Json{{"thinking", 1}}), std::optional<bool>(true));
  EXPECT_THROW(request_thinking(Json::object()), Json::out_of_range);
}

TEST(ServingPhases, MarksPlacementsAndTransfers) {
  double now = 10.0;
  ServingPhases phases(9.5, [&] { return now; });
  EXPECT_EQ(phases.summary().at("eventsMs"), (json{{"prepared", 0}, {"admitted", 500.0}}));
  EXPECT_FALSE(phases.summary().contains("admission"));
  now = 10.25;
  phases.mark("firstTokenObserved");
  now = 11.0;
  phases.mark("firstTokenObserved");
  EXPECT_EQ(phases.summary().at("eventsMs").at("firstTokenObserved"), 750.0);
  phases.place(0);
  phases.restored(0, 12, nullptr, nullptr);
  const json record = phases.summary().at("placements").at(0);
  EXPECT_EQ(record.at("cacheKind"), "disabled");
  EXPECT_EQ(record.at("sharedRows"), 0);
  EXPECT_FALSE(record.contains("lostTokens"));
  phases.place(3);
  const json before = {{"restored", 1}, {"live", 0}, {"loaded_rows", 0}, {"shared_pages", 1}};
  const json after = {{"restored", 2}, {"live", 1}, {"loaded_rows", 5}, {"shared_pages", 3}};
  phases.restored(4, 12, before, after);
  const json second = phases.summary().at("placements").at(1);
  EXPECT_EQ(second.at("cacheKind"), "snapshot");
  EXPECT_EQ(second.at("sharedRows"), 512);
  EXPECT_EQ(second.at("outputTokens"), 3);

  const json was = {
      {"ranks",
       {{{"rank", 0}, {"device", "a"}, {"enabled", true}, {"n", 10}, {"m", 7}, {"f", 1.5}}}},
      {"scope", "x"},
      {"excluded", 0}};
  const json is = {
      {"ranks", {{{"rank", 0}, {"device", "a"}, {"enabled", true}, {"n", 7}, {"m", 10}, {"f", 2}}}},
      {"scope", "y"},
      {"excluded", 1}};
  const json d = transfer_delta(was, is);
  EXPECT_EQ(d.at("ranks")[0].at("n"), -3);
  EXPECT_TRUE(d.at("ranks")[0].at("n").is_number_integer());
  EXPECT_EQ(d.at("ranks")[0].at("m"), 3);
  EXPECT_TRUE(d.at("ranks")[0].at("m").is_number_unsigned());
  EXPECT_EQ(d.at("ranks")[0].at("f"), 0.5);
  EXPECT_EQ(d.at("ranks")[0].at("device"), "a");
  EXPECT_EQ(d.at("scope"), "y");
  json fewer = is;
  fewer["ranks"] = json::array();
  EXPECT_THROW(transfer_delta(was, fewer), std::invalid_argument);
}

}  // namespace
}  // namespace vorn::engine

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "engine/api/server/stats.hpp"

namespace vorn::engine::api {
namespace {

Json envelope(const std::string& id, const std::string& type = "generate") {
  return Json{{"type", type}, {"id", id}};
}

bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Stats, GaugesSplitTrackedRequestsBySlots) {
  Stats stats;
  for (const char* id : {"a", "b", "c"}) stats.accept(envelope(id));
  stats.accept(envelope("t", "tokenize"));
  stats.accept(envelope("d", "draft"));
  EXPECT_TRUE(has_line(stats.render(2), "vorn:num_requests_running 2"));
  EXPECT_TRUE(has_line(stats.render(2), "vorn:num_requests_waiting 1"));
  EXPECT_TRUE(has_line(stats.render(8), "vorn:num_requests_running 3"));
}

TEST(Stats, CancelledRequestsCountTokensButNoHistograms) {
  Stats stats;
  stats.accept(envelope("a"));
  stats.cancel("a");
  stats.event(Json{{"type", "done"}, {"id", "a"}, {"metrics", {{"outputTokens", 7}}}});
  const std::string text = stats.render(1);
  EXPECT_TRUE(has_line(text, "vorn:request_cancelled_total 1"));
  EXPECT_TRUE(has_line(text, "vorn:generation_tokens_total 7"));
  EXPECT_TRUE(has_line(text, "vorn:e2e_request_latency_seconds_count 0"));
  // A second final event for the same id changes nothing.
  stats.event(Json{{"type", "done"}, {"id", "a"}});
  EXPECT_EQ(stats.render(1), text);
}

TEST(Stats, HistogramBoundsAndDerivedLatency) {
  Stats stats;
  stats.accept(Json{{"type", "generate"}, {"id", "a"}, {"cacheTenant", "key"}});
  stats.event(Json{{"type", "done"},
                   {"id", "a"},
                   {"metrics",
                    {{"outputTokens", 5},
                     {"decodeMs", 400},
                     {"queueMs", 500},
                     {"prefillMs", 300000},
                     {"cachedTokens", 12.0}}}});
  const std::string text = stats.render(1);
  EXPECT_TRUE(has_line(text, "vorn:inter_token_latency_seconds_sum 0.1"));
  EXPECT_TRUE(has_line(text, "vorn:request_queue_time_seconds_bucket{le=\"0.25\"} 0"));
  EXPECT_TRUE(has_line(text, "vorn:request_queue_time_seconds_bucket{le=\"0.5\"} 1"));
  EXPECT_TRUE(has_line(text, "vorn:request_prefill_time_seconds_bucket{le=\"250\"} 0"));
  EXPECT_TRUE(has_line(text, "vorn:request_prefill_time_seconds_bucket{le=\"+Inf\"} 1"));
  EXPECT_TRUE(has_line(text, "vorn:prompt_tokens_cached_total 12"));
  EXPECT_TRUE(has_line(text, "vorn:cache_tenant_cached_tokens_total{tenant=\"key\"} 0"));
  EXPECT_TRUE(has_line(text, "vorn:request_generation_tokens_bucket{le=\"256000\"} 1"));
}

TEST(Stats, AbandonCountsFailuresAndCancellations) {
  Stats stats;
  stats.accept(envelope("a"));
  stats.accept(envelope("b"));
  stats.cancel("b");
  stats.abandon();
  const std::string text = stats.render(1);
  EXPECT_TRUE(has_line(text, "vorn:request_failure_total 1"));
  EXPECT_TRUE(has_line(text, "vorn:request_cancelled_total 1"));
}


TEST(Stats, WorkerCountsOutsideTheirRangeAreNotCounts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"0", 0},           {"7", 7},         {"18446744073709551615", UINT64_MAX}, {"3.0", 3},
      {"-5", {}},         {"\"12\"", {}},  {"1e30", {}},                        {"1.5", {}},
      {"-0.5", {}},       {"null", {}},     {"true", {}},                        {"[1]", {}},
      {"1.8446744073709552e19", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(worker_count(parse_json(c.text)), c.count) << c.text;
  EXPECT_EQ(worker_number(parse_json("2.5")), 2.5);
  EXPECT_FALSE(worker_number(parse_json("\"2.5\"")));
  EXPECT_FALSE(worker_number(Json(std::numeric_limits<double>::infinity())));
}

TEST(Stats, HostileMetricsAreLeftOutNotThrown) {
  Stats stats;
  for (const char* id : {"a", "b", "c"}) stats.accept(envelope(id));
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(stats.event(parse_json(
      R"({"type":"done","id":"a","metrics":{"inputTokens":"12","outputTokens":-5,"cachedTokens":1e30,"queueMs":"x"}})")));
  EXPECT_NO_THROW(stats.event(parse_json(
      R"({"type":"done","id":"b","metrics":{"inputTokens":4,"mtp":{"cycles":-1},"serving":{"placements":[{"lostTokens":"x"}]}}})")));
  EXPECT_NO_THROW(stats.event(parse_json(R"({"type":"done","id":"c","metrics":"none"})")));
  const std::string warnings = testing::internal::GetCapturedStderr();
  const std::string text = stats.render(1);
  EXPECT_TRUE(has_line(text, "vorn:request_success_total 3"));
  EXPECT_TRUE(has_line(text, "vorn:prompt_tokens_total 4"));
  EXPECT_TRUE(has_line(text, "vorn:generation_tokens_total 0"));
  EXPECT_TRUE(has_line(text, "vorn:prompt_tokens_cached_total 0"));
  EXPECT_TRUE(has_line(text, "vorn:spec_decode_num_cycles_total 0"));
  EXPECT_TRUE(has_line(text, "vorn:request_queue_time_seconds_count 0"));
  // One warning line for each event that held such values, naming them.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2) << warnings;
  EXPECT_NE(warnings.find("metrics.inputTokens, metrics.outputTokens, metrics.cachedTokens, metrics.queueMs"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("metrics.mtp.cycles"), std::string::npos) << warnings;
  for (std::size_t start = 0; start < warnings.size();) {
    const std::size_t end = warnings.find('\n', start);
    EXPECT_TRUE(parse_json(warnings.substr(start, end - start)).contains("warning"));
    start = end + 1;
  }
}

}  // namespace
}  // namespace vorn::engine::api

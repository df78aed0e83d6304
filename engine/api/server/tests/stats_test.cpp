#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorn::engine::api

// The work-cost model against an independent Python recomputation of the same observation
// logs, and its edge cases with values worked out by hand.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/scheduler/work_cost.hpp"

namespace vorn::engine {
namespace {

using nlohmann::json;

json opt(const std::optional<double>& v) {
  return v ? json(*v) : json();
}

json state_of(const WorkCost& cost) {
  json prefill = json::object();
  for (const auto& [k, v] : cost.prefill_buckets()) prefill[std::to_string(k)] = v;
  json step = json::object();
  for (const auto& [k, v] : cost.step_buckets()) step[std::to_string(k)] = v;
  json tails = json::array();
  for (const auto& [key, queue] : cost.tails()) {
    json row = json::array();
    row.push_back(key.first);
    row.push_back(key.second);
    row.push_back(std::vector<double>(queue.begin(), queue.end()));
    tails.push_back(std::move(row));
  }
  return {{"prefill", opt(cost.prefill_rate())},
          {"restore", opt(cost.restore_rate())},
          {"step", opt(cost.step_time())},
          {"decode", {opt(cost.decode_time(false)), opt(cost.decode_time(true))}},
          {"prefill_buckets", prefill},
          {"step_buckets", step},
          {"tails", tails}};
}

// Numbers agree to a relative 1e-9; everything else exactly.
void expect_close(const json& a, const json& b, const std::string& where) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    EXPECT_LE(std::fabs(x - y), 1e-9 * std::max(1.0, std::fabs(y))) << where << ": " << x << " " << y;
    return;
  }
  ASSERT_EQ(a.type(), b.type()) << where << ": " << a.dump() << " vs " << b.dump();
  if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t i = 0; i < a.size(); ++i) expect_close(a[i], b[i], where + "/" + std::to_string(i));
  } else if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << where << ": " << a.dump() << " vs " << b.dump();
    for (auto it = a.begin(); it != a.end(); ++it) {
      ASSERT_TRUE(b.contains(it.key())) << where << " " << it.key();
      expect_close(it.value(), b.at(it.key()), where + "." + it.key());
    }
  } else {
    EXPECT_EQ(a, b) << where;
  }
}

std::string run_python(const std::string& log) {
  const char* python = std::getenv("VORN_PYTHON");
  const std::string command = std::string(python ? python : "/usr/bin/python3") + " " +
                              VORN_SOURCE_DIR + "/engine/scheduler/tests/fixtures/work_cost.py " +
                              log;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// Random observation logs with queries between them, answered here and by the Python model.
TEST(WorkCost, AgreesWithAnIndependentRecomputationOverRecordedLogs) {
  for (const bool buckets : {false, true}) {
    std::mt19937 rng(buckets ? 11 : 5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto count = [&] {
      const std::uint64_t sizes[] = {0, 1, 2, 3, 4, 5, 8, 9, 255, 256, 257, 4096};
      return rng() % 3 == 0 ? sizes[rng() % 12] : static_cast<std::uint64_t>(rng() % 5000);
    };
    const auto secs = [&] { return rng() % 15 == 0 ? 0.0 : unit(rng) * 3.0; };
    WorkCost cost(buckets);
    std::vector<json> log = {{{"buckets", buckets}}};
    std::vector<json> answers;
    for (int i = 0; i < 3000; ++i) {
      const auto op = rng() % 9;
      json o;
      if (op == 0) {
        o = {{"op", "prefilled"}, {"tokens", count()}, {"seconds", secs()}};
        cost.prefilled(o["tokens"], o["seconds"]);
      } else if (op == 1) {
        o = {{"op", "restored"}, {"rows", count()}, {"seconds", secs()}};
        cost.restored(o["rows"], o["seconds"]);
      } else if (op == 2) {
        o = {{"op", "stepped"}, {"seconds", secs()}, {"tokens", count() % 40}, {"rows", count() % 70}};
        cost.stepped(o["seconds"], o["tokens"], o["rows"]);
      } else if (op == 3) {
        o = {{"op", "decoded"}, {"cached", rng() % 2 == 0}, {"seconds", secs()}};
        cost.decoded(o["cached"], o["seconds"]);
      } else if (op == 4 || op == 5) {
        // Few prompt sizes, so that some keys pass 8 and 32 durations and others stay short.
        o = {{"op", "observed"}, {"cached", rng() % 3 == 0}, {"tokens", 1 + rng() % 300}, {"seconds", secs() * 4}};
        cost.observed_decode(o["cached"], o["tokens"], o["seconds"]);
      } else if (op == 6) {
        o = {{"op", "seconds"}, {"n", rng() % 2 ? count() : 0}, {"r", rng() % 2 ? count() : 0}};
        answers.push_back(opt(cost.seconds(o["n"], o["r"])));
      } else if (op == 7) {
        o = {{"op", "decode_tail"}, {"cached", rng() % 3 == 0}, {"tokens", 1 + rng() % 300},
             {"elapsed", rng() % 4 == 0 ? 0.0 : unit(rng) * 10.0}};
        answers.push_back(opt(cost.decode_tail(o["cached"], o["tokens"], o["elapsed"])));
      } else {
        const std::optional<double> estimate =
            rng() % 3 == 0 ? std::nullopt : std::optional<double>(unit(rng) * 20.0);
        const std::uint64_t limit = 1 + rng() % 100;
        o = {{"op", "remaining"}, {"estimate", opt(estimate)}, {"elapsed", rng() % 4 == 0 ? 0.0 : unit(rng) * 5},
             {"generated", rng() % (limit + 2)}, {"limit", limit}, {"stopped", rng() % 6 == 0}};
        answers.push_back(opt(cost.remaining_decode(estimate, o["elapsed"], o["generated"],
                                                    o["limit"], o["stopped"])));
      }
      log.push_back(o);
      if (i % 500 == 499) {
        log.push_back({{"op", "state"}});
        answers.push_back(state_of(cost));
      }
    }
    char path[] = "/tmp/work_cost_logXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
      std::ofstream out(path);
      for (const json& line : log) out << line.dump() << "\n";
      ASSERT_TRUE(out.good());
    }
    const std::string text = run_python(path);
    if (std::getenv("KEEP_LOG") == nullptr) std::remove(path);
    std::vector<json> expected;
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t end = text.find('\n', from);
      expected.push_back(json::parse(text.substr(from, end - from)));
      from = end == std::string::npos ? text.size() : end + 1;
    }
    ASSERT_EQ(expected.size(), answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      expect_close(answers[i], expected[i], "answer " + std::to_string(i));
    }
  }
}

TEST(WorkCost, EdgeCasesWorkedOutByHand) {
  const std::pair<std::uint64_t, std::uint32_t> buckets[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2},
                                                             {4, 2}, {5, 3}, {8, 3}, {9, 4}};
  for (const auto& [n, k] : buckets) EXPECT_EQ(cost_bucket(n), k) << n;

  WorkCost cost(false);
  EXPECT_EQ(cost.seconds(0, 0), 0.0);
  EXPECT_FALSE(cost.seconds(10, 0));
  cost.prefilled(0, 1.0);
  cost.prefilled(100, 0.0);
  EXPECT_FALSE(cost.prefill_rate());
  cost.prefilled(100, 1.0);
  EXPECT_DOUBLE_EQ(*cost.prefill_rate(), 0.01);
  cost.prefilled(100, 2.0);
  EXPECT_DOUBLE_EQ(*cost.prefill_rate(), 0.0125);
  EXPECT_FALSE(cost.seconds(10, 5));  // no restore rate yet

  // 7 durations of one key fall back to the largest of all; the 8th switches to the percentile.
  WorkCost tails(false);
  EXPECT_FALSE(tails.decode_tail(false, 10, 0.0));
  for (int i = 1; i <= 7; ++i) tails.observed_decode(false, 10, i);
  tails.observed_decode(true, 10, 50.0);
  EXPECT_DOUBLE_EQ(*tails.decode_tail(false, 10, 2.0), 48.0);
  tails.observed_decode(false, 10, 8.0);
  // Above 2: 3..8 less 2 = 1..6, position ceil(6 x 0.95) = 6.
  EXPECT_DOUBLE_EQ(*tails.decode_tail(false, 10, 2.0), 6.0);
  EXPECT_DOUBLE_EQ(*tails.decode_tail(false, 10, 9.0), 9.0);
  EXPECT_DOUBLE_EQ(*tails.decode_tail(false, 10, 0.0), 8.0);
  for (int i = 0; i < 40; ++i) tails.observed_decode(false, 100, i);
  const auto& kept = tails.tails().at({false, cost_bucket(100)});
  ASSERT_EQ(kept.size(), 32U);
  EXPECT_EQ(kept.front(), 8.0);

  // One token produced: no extrapolation; two: elapsed x left / (generated - 1) + step.
  WorkCost r(false);
  EXPECT_EQ(r.remaining_decode(5.0, 1.0, 1, 10, false), 5.0);
  r.stepped(0.5, 1, 1);
  EXPECT_EQ(r.remaining_decode(5.0, 1.0, 1, 10, false), 5.0);
  EXPECT_DOUBLE_EQ(*r.remaining_decode(std::nullopt, 1.0, 2, 10, false), 8.5);
  EXPECT_DOUBLE_EQ(*r.remaining_decode(3.0, 1.0, 2, 10, false), 3.0);
  EXPECT_DOUBLE_EQ(*r.remaining_decode(3.0, 1.0, 10, 10, false), 0.5);
  EXPECT_DOUBLE_EQ(*r.remaining_decode(3.0, 1.0, 4, 10, true), 0.5);
}

}  // namespace
}  // namespace vorn::engine

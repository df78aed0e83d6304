#include "engine/scheduler/work_cost.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace vorn::engine {
namespace {

constexpr double kWeight = 0.25;
constexpr std::size_t kTailKeep = 32;
constexpr std::size_t kTailMinimum = 8;

void learn(std::optional<double>& value, double x) {
  value = value ? *value + kWeight * (x - *value) : x;
}

void learn(std::map<std::uint32_t, double>& table, std::uint32_t key, double x) {
  const auto [it, fresh] = table.emplace(key, x);
  if (!fresh) it->second += kWeight * (x - it->second);
}

}  // namespace

std::uint32_t cost_bucket(std::uint64_t n) {
  if (n <= 1) return 0;
  return static_cast<std::uint32_t>(std::bit_width(n - 1));
}

void WorkCost::prefilled(std::uint64_t tokens, double seconds) {
  if (tokens == 0 || !(seconds > 0)) return;
  const double rate = seconds / static_cast<double>(tokens);
  learn(prefill_rate_, rate);
  if (buckets_) learn(prefill_buckets_, cost_bucket(tokens), rate);
}

void WorkCost::restored(std::uint64_t rows, double seconds) {
  if (rows != 0 && seconds > 0) learn(restore_rate_, seconds / static_cast<double>(rows));
}

void WorkCost::stepped(double seconds, std::uint64_t tokens, std::uint64_t rows) {
  learn(step_time_, seconds);
  if (rows != 0 && tokens != 0 && seconds > 0 && buckets_) {
    learn(step_buckets_, cost_bucket(rows), seconds / static_cast<double>(tokens));
  }
}

void WorkCost::decoded(bool cached, double seconds) {
  learn(decode_time_[cached ? 1 : 0], seconds);
}

void WorkCost::observed_decode(bool cached, std::uint64_t tokens, double seconds) {
  std::deque<double>& queue = tails_[{cached, cost_bucket(tokens)}];
  queue.push_back(seconds);
  if (queue.size() > kTailKeep) queue.pop_front();
}

std::optional<double> WorkCost::seconds(std::uint64_t n, std::uint64_t r) const {
  if ((n != 0 && !prefill_rate_) || (r != 0 && !restore_rate_)) return std::nullopt;
  return static_cast<double>(n) * prefill_rate_.value_or(0.0) +
         static_cast<double>(r) * restore_rate_.value_or(0.0);
}

double WorkCost::decode_seconds(bool cached, double floor) const {
  const std::optional<double>& own = decode_time_[cached ? 1 : 0];
  const std::optional<double>& other = decode_time_[cached ? 0 : 1];
  const double v = own ? *own : other.value_or(0.0);
  return std::max(floor, v);
}

std::optional<double> WorkCost::decode_tail(bool cached, std::uint64_t tokens,
                                            double elapsed) const {
  const auto it = tails_.find({cached, cost_bucket(tokens)});
  if (it != tails_.end() && it->second.size() >= kTailMinimum) {
    std::vector<double> left;
    for (const double d : it->second) {
      if (d > elapsed) left.push_back(d - elapsed);
    }
    if (left.empty()) return std::max(elapsed, 0.001);
    std::sort(left.begin(), left.end());
    const auto rank = static_cast<std::size_t>(std::ceil(static_cast<double>(left.size()) * 0.95));
    return left.at(std::max<std::size_t>(rank, 1) - 1);
  }
  if (tails_.empty()) return std::nullopt;
  double m = 0.0;
  bool any = false;
  for (const auto& [key, queue] : tails_) {
    for (const double d : queue) {
      m = any ? std::max(m, d) : d;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return std::max(m - elapsed, elapsed);
}

std::optional<double> WorkCost::remaining_decode(std::optional<double> estimate, double elapsed,
                                                 std::uint64_t generated, std::uint64_t limit,
                                                 bool stopped) const {
  if (generated >= limit || stopped) return step_time_ ? step_time_ : estimate;
  if (elapsed > 0 && generated >= 2 && step_time_) {
    const double v = elapsed * static_cast<double>(limit - generated) /
                         static_cast<double>(generated - 1) +
                     *step_time_;
    return estimate ? std::min(v, *estimate) : v;
  }
  return estimate;
}

}  // namespace vorn::engine

// The work-cost model: running averages of prefill, cache-restore, decode-step and whole-decode
// times learned from the scheduler's own measurements, and the estimates admission orders
// waiting requests by. Every learned value starts unknown; the first observation becomes it,
// and each later observation x moves it by a quarter of (x - value). Recent decode durations
// are kept per (cached, size bucket), at most 32 each, for tail estimates. Nothing here throws.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace vorn::engine {

// The size bucket of a count: the smallest k with 2^k >= n (0 for 0 and 1).
std::uint32_t cost_bucket(std::uint64_t n);

class WorkCost {
 public:
  explicit WorkCost(bool buckets) : buckets_(buckets) {}

  void prefilled(std::uint64_t tokens, double seconds);
  void restored(std::uint64_t rows, double seconds);
  void stepped(double seconds, std::uint64_t tokens, std::uint64_t rows);
  void decoded(bool cached, double seconds);
  void observed_decode(bool cached, std::uint64_t tokens, double seconds);

  // Prefill of n tokens plus the restore of r rows; none while a needed rate is unknown.
  std::optional<double> seconds(std::uint64_t n, std::uint64_t r) const;
  double decode_seconds(bool cached, double floor) const;
  // The 95th percentile of the decode time left after `elapsed` seconds.
  std::optional<double> decode_tail(bool cached, std::uint64_t tokens, double elapsed) const;
  std::optional<double> remaining_decode(std::optional<double> estimate, double elapsed,
                                         std::uint64_t generated, std::uint64_t limit,
                                         bool stopped) const;

  bool buckets() const { return buckets_; }
  const std::optional<double>& prefill_rate() const { return prefill_rate_; }
  const std::optional<double>& restore_rate() const { return restore_rate_; }
  const std::optional<double>& step_time() const { return step_time_; }
  const std::optional<double>& decode_time(bool cached) const { return decode_time_[cached ? 1 : 0]; }
  const std::map<std::pair<bool, std::uint32_t>, std::deque<double>>& tails() const { return tails_; }
  const std::map<std::uint32_t, double>& prefill_buckets() const { return prefill_buckets_; }
  const std::map<std::uint32_t, double>& step_buckets() const { return step_buckets_; }

 private:
  bool buckets_;
  std::optional<double> prefill_rate_;
  std::optional<double> restore_rate_;
  std::optional<double> step_time_;
  std::optional<double> decode_time_[2];
  std::map<std::pair<bool, std::uint32_t>, std::deque<double>> tails_;
  std::map<std::uint32_t, double> prefill_buckets_;
  std::map<std::uint32_t, double> step_buckets_;
};

}  // namespace vorn::engine

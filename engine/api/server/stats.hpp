// The serving metrics: requests by outcome, tokens by kind, cache reuse per tenant,
// speculative-decoding work and latency and size histograms, written as Prometheus text.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

class Stats {
 public:
  struct Request {
    double accepted = 0;  // seconds on the monotonic clock
    bool cancelled = false;
    std::string tenant;
  };
  struct Histogram {
    std::vector<double> bounds;
    std::vector<std::uint64_t> counts;  // one more than the bounds
    double sum = 0;
    std::uint64_t count = 0;
  };

  Stats();

  // A worker envelope as the hub queues it (tokenize and draft envelopes do not count).
  void accept(const Json& envelope);
  // A worker event as the hub receives it. Numbers outside their type or range are left out
  // of the statistics, with one warning line for the event.
  void event(const Json& event);
  void cancel(const std::string& id);
  // One request answered with an error by the HTTP server.
  void failure();
  // A connection whose header block was cut off before a request could be read.
  void header_cut();
  // The worker failed: every tracked request counts as failed or cancelled.
  void abandon();
  std::string render(std::uint64_t slots) const;

 private:
  void observe(const std::string& name, double value);

  mutable std::mutex lock_;
  std::map<std::string, Request> tracked_;
  std::map<std::string, std::uint64_t> counters_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> tenants_;
  std::map<std::string, Histogram> histograms_;
};

// A count from the worker: a JSON integer, or a float with no fraction, from 0 to 2^64 - 1;
// nothing for any other value (a text, a negative or a huge number).
std::optional<std::uint64_t> worker_count(const Json& value);
// A measure from the worker: a finite JSON number; nothing for any other value.
std::optional<double> worker_number(const Json& value);

// Seconds on the monotonic clock.
double monotonic_seconds();

}  // namespace vorn::engine::api

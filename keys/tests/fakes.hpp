#pragma once
// Test doubles of the helper's seams: a virtual clock and recording platform facilities.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/jsonl/writer.hpp"
#include "keys/events.hpp"
#include "keys/platform/clipboard.hpp"
#include "keys/platform/front.hpp"
#include "keys/platform/status.hpp"
#include "keys/platform/typist.hpp"
#include "keys/platform/watch.hpp"

namespace vorn::keys::testing {

inline constexpr std::uint64_t kWallStart = 1'700'000'000'000;

class VirtualClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return now_.load(); }
  std::uint64_t wall_start_ms() const override { return kWallStart; }
  void set(std::uint64_t t) { now_.store(t); }
  void advance(std::uint64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> now_{0};
};

// Collects written lines.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  EventWriter writer{[this](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line.substr(0, line.size() - 1));
    return true;
  }};
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

}  // namespace vorn::keys::testing

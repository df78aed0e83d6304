#pragma once
// A product's input made inside the product's own crew run: the rank that starts a piece first
// makes it (a norm, a gated activation, a quantization: microseconds of serial work), while the
// ranks that start meanwhile ask for their first weight rows and wait for it. The serial step then
// overlaps the hand-off instead of preceding it with a run of its own. The step must not fail:
// it runs on buffers checked and sized before the run, so no rank can be left waiting.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/runtime/crew.hpp"

namespace vorn::backends::cpu {

class InputStep {
 public:
  using Make = void (*)(const void* context);

  // Ready at once when `make` is nullptr.
  InputStep(Make make, const void* context)
      : make_(make), context_(context), state_(make == nullptr ? kReady : kWaiting) {}
  InputStep(const InputStep&) = delete;
  InputStep& operator=(const InputStep&) = delete;

  // Called by every piece before it reads the input: the first caller makes it, the others fetch
  // up to `bytes` bytes from `weights` (the piece's first weight rows) into their caches while
  // they wait until it is made, so that the wait reads what the piece reads next anyway.
  void await(const void* weights, std::int64_t bytes) {
    if (state_.load(std::memory_order_acquire) == kReady) return;
    std::int32_t waiting = kWaiting;
    if (state_.compare_exchange_strong(waiting, kMaking, std::memory_order_acquire)) {
      make_(context_);
      state_.store(kReady, std::memory_order_release);
      return;
    }
    const auto* next = static_cast<const char*>(weights);
    const char* const end = next + std::min(bytes, kMostFetched);
    // A few microseconds of spinning cover the step; past them the making rank has lost its
    // processor, and a waiter that keeps spinning may be the one it waits for.
    for (std::uint32_t spins = 0; state_.load(std::memory_order_acquire) != kReady;) {
      if (next < end) {
        for (int line = 0; line < kLinesPerLook && next < end; ++line, next += 64) {
          __builtin_prefetch(next);
        }
      } else if (spins++ < kSpinsBeforeYielding) {
        runtime::cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  }

 private:
  static constexpr std::int32_t kWaiting = 0, kMaking = 1, kReady = 2;
  // Pauses a rank spends waiting for the input, once it has nothing left to fetch, before it
  // yields its processor.
  static constexpr std::uint32_t kSpinsBeforeYielding = 1U << 12;
  // Weight bytes a waiting rank fetches at most: well within its second-level cache.
  static constexpr std::int64_t kMostFetched = std::int64_t{1} << 18;
  // Cache lines asked for between two looks at the state.
  static constexpr int kLinesPerLook = 8;

  Make make_;
  const void* context_;
  std::atomic<std::int32_t> state_;
};

}  // namespace vorn::backends::cpu

#include "transcriber/pelko/team/team.hpp"

#include <sched.h>

#include <exception>

#include "transcriber/pelko/kernels/fatal.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorn::team {
namespace {

constexpr int kSpinRounds = 4096;

inline void spin_hint() {
#if defined(__x86_64__)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("isb" ::: "memory");
#endif
}

}  // namespace

void Ctx::barrier() const {
  if (size < 2) return;
  const std::uint64_t g = state.generation_.load(std::memory_order_acquire);
  const std::uint64_t a = state.arrived_.fetch_add(1, std::memory_order_acq_rel);
  if (a + 1 == state.total_) {
    state.arrived_.store(0, std::memory_order_relaxed);
    state.generation_.fetch_add(1, std::memory_order_release);
    return;
  }
  for (int step = 0;; ++step) {
    if (state.generation_.load(std::memory_order_acquire) != g) return;
    if (state.aborted_.load(std::memory_order_acquire)) throw Aborted();
    if (step < kSpinRounds) {
      spin_hint();
    } else {
      sched_yield();
    }
  }
}

Ctx::Range Ctx::split(std::uint64_t n) const {
  if (size == 0) kernels::fatal("attempt to divide by zero: a team of no members");
  return {rank * n / size, (rank + 1) * n / size};
}

void Team::run(const std::function<void(const Ctx&)>& body) {
  std::exception_ptr first;
  std::mutex first_lock;
  pool_.broadcast([&](std::size_t index) {
    try {
      body(Ctx{*this, index, total_});
    } catch (...) {
      aborted_.store(true, std::memory_order_release);
      std::lock_guard<std::mutex> lock(first_lock);
      // A member released by the abort is not the failure; the member that failed is.
      if (!first) {
        try {
          throw;
        } catch (const Aborted&) {
        } catch (...) {
          first = std::current_exception();
        }
      }
    }
  });
  // Every member has left: the counters start again from a clean state.
  arrived_.store(0, std::memory_order_relaxed);
  aborted_.store(false, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  if (first) std::rethrow_exception(first);
}

}  // namespace vorn::team

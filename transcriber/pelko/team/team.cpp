#include "transcriber/pelko/team/team.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <exception>

#include "transcriber/pelko/kernels/fatal.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorn::team {
namespace {

// About a tenth of a millisecond of pauses: long enough for the waits between two
// phases of a recognition on a quiet machine, short enough not to steal a preempted
// member's core for long.
constexpr int kSpinRounds = 4096;

// Sleeps while `word` still holds `seen`; returns at once when it does not.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

inline void spin_hint() {
#if defined(__x86_64__)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("isb" ::: "memory");
#endif
}

}  // namespace

void Team::advance() {
  generation_.fetch_add(1, std::memory_order_seq_cst);
  // A member counts itself asleep before it checks the word in the kernel: either it is
  // seen here, or it sees the new generation there.
  if (sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake_all(generation_);
}

void Ctx::barrier() const {
  if (size < 2) return;
  const std::uint32_t g = state.generation_.load(std::memory_order_acquire);
  const std::uint64_t a = state.arrived_.fetch_add(1, std::memory_order_acq_rel);
  if (a + 1 == state.total_) {
    state.arrived_.store(0, std::memory_order_relaxed);
    state.advance();
    return;
  }
  for (int step = 0;; ++step) {
    if (state.generation_.load(std::memory_order_acquire) != g) {
      if (state.aborted_.load(std::memory_order_acquire)) throw Aborted();
      return;
    }
    if (state.aborted_.load(std::memory_order_acquire)) throw Aborted();
    if (step < kSpinRounds) {
      spin_hint();
      continue;
    }
    state.sleepers_.fetch_add(1, std::memory_order_seq_cst);
    futex_wait(state.generation_, g);
    state.sleepers_.fetch_sub(1, std::memory_order_seq_cst);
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
      // Members asleep at a barrier wake to the abort.
      aborted_.store(true, std::memory_order_seq_cst);
      advance();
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

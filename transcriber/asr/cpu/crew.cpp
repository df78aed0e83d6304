#include "transcriber/asr/cpu/crew.hpp"

#include <algorithm>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorn::backends::cpu {
namespace {

constexpr int kSpinRounds = 4096;

inline void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins a while before blocking, so the many short operations of a decoder step do not
// each pay for a sleep and a wake-up.
template <class Pred>
void spin_then_wait(std::atomic<std::uint32_t>& cell, Pred keep_waiting) {
  for (int i = 0; i < kSpinRounds && keep_waiting(cell.load(std::memory_order_acquire)); ++i) {
    cpu_relax();
  }
  for (std::uint32_t v = cell.load(std::memory_order_acquire); keep_waiting(v);
       v = cell.load(std::memory_order_acquire)) {
    cell.wait(v, std::memory_order_acquire);
  }
}

}  // namespace

Crew::Crew(int ranks) : size_(ranks) {
  if (ranks < 1) throw std::invalid_argument("Crew: at least one rank");
  workers_.reserve(static_cast<std::size_t>(ranks - 1));
  try {
    for (int r = 1; r < ranks; ++r) {
      workers_.push_back(std::make_unique<Worker>());
      workers_.back()->thread = std::thread([this, r] { work(r); });
    }
  } catch (...) {
    stop_all();
    throw;
  }
}

Crew::~Crew() {
  stop_all();
}

void Crew::stop_all() {
  stop_.store(true, std::memory_order_seq_cst);
  for (auto& w : workers_) {
    w->epoch.fetch_add(1, std::memory_order_seq_cst);
    w->epoch.notify_one();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  workers_.clear();
}

void Crew::work(int rank) {
  Worker& w = *workers_[static_cast<std::size_t>(rank - 1)];
  std::uint32_t last = 0;
  for (;;) {
    spin_then_wait(w.epoch, [last](std::uint32_t v) { return v == last; });
    last = w.epoch.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    try {
      (*job_)(rank);
    } catch (...) {
      w.error = std::current_exception();
    }
    w.done.store(last, std::memory_order_seq_cst);
    w.done.notify_one();
  }
}

void Crew::run(const std::function<void(int)>& job) {
  job_ = &job;
  for (auto& w : workers_) {
    w->error = nullptr;
    w->epoch.fetch_add(1, std::memory_order_seq_cst);
    w->epoch.notify_one();
  }
  std::exception_ptr error;
  try {
    job(0);
  } catch (...) {
    error = std::current_exception();
  }
  for (auto& w : workers_) {
    const std::uint32_t target = w->epoch.load(std::memory_order_relaxed);
    spin_then_wait(w->done, [target](std::uint32_t v) { return v != target; });
    if (!error && w->error) error = w->error;
  }
  job_ = nullptr;
  if (error) std::rethrow_exception(error);
}

void Crew::split(std::int64_t total, std::int64_t grain,
                 const std::function<void(std::int64_t, std::int64_t)>& body) {
  const std::int64_t units = std::max<std::int64_t>(1, total / grain);
  const std::int64_t use = std::min<std::int64_t>(units, size_);
  if (use <= 1) {
    body(0, total);
    return;
  }
  const std::int64_t chunks = std::min(4 * use, units);
  std::atomic<std::int64_t> counter{0};
  run([&](int) {
    for (;;) {
      const std::int64_t c = counter.fetch_add(1);
      if (c >= chunks) return;
      body(c * total / chunks, (c + 1) * total / chunks);
    }
  });
}

}  // namespace vorn::backends::cpu

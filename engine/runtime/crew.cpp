#include "engine/runtime/crew.hpp"

#include <stdexcept>
#include <utility>

namespace vorn::runtime {
namespace {

// Loads before a waiting side gives up its time slice: long enough to catch the next job of a
// decoding step, short enough that an idle crew sleeps almost at once.
constexpr int kSpins = 4096;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

// Waits until `value` differs from `old` and returns the new value.
std::int32_t wait_for_change(const std::atomic<std::int32_t>& value, std::int32_t old) {
  for (int i = 0; i < kSpins; ++i) {
    const std::int32_t now = value.load(std::memory_order_acquire);
    if (now != old) return now;
    cpu_relax();
  }
  for (;;) {
    value.wait(old, std::memory_order_acquire);
    const std::int32_t now = value.load(std::memory_order_acquire);
    if (now != old) return now;
  }
}

// Waits until `value` equals `target`.
void wait_for(const std::atomic<std::int32_t>& value, std::int32_t target) {
  for (int i = 0; i < kSpins; ++i) {
    if (value.load(std::memory_order_acquire) == target) return;
    cpu_relax();
  }
  for (;;) {
    const std::int32_t now = value.load(std::memory_order_acquire);
    if (now == target) return;
    value.wait(now, std::memory_order_acquire);
  }
}

}  // namespace

Crew::Crew(std::int32_t ranks_, Job init) : ranks(ranks_) {
  if (ranks < 1) throw std::invalid_argument("Crew: at least one rank");
  workers.reserve(static_cast<std::size_t>(ranks - 1));
  for (std::int32_t r = 1; r < ranks; ++r) workers.push_back(std::make_unique<Worker>());
  try {
    for (std::int32_t r = 1; r < ranks; ++r) {
      workers[static_cast<std::size_t>(r - 1)]->thread = std::thread(&Crew::loop, this, r, init);
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws: the workers already started
    // must be stopped and joined here.
    stop_workers();
    throw;
  }
}

Crew::~Crew() {
  stop_workers();
}

void Crew::stop_workers() noexcept {
  stopping = true;
  for (auto& w : workers) {
    w->go.fetch_add(1, std::memory_order_release);
    w->go.notify_one();
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  workers.clear();
}

void Crew::run(const Job& job_) {
  job = &job_;
  for (auto& w : workers) {
    w->error = nullptr;
    w->go.fetch_add(1, std::memory_order_release);
    w->go.notify_one();
  }
  std::exception_ptr failure;
  try {
    job_(0);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every worker is waited for, even after a failure, so that no rank still runs the job
  // when it goes out of scope. Only this thread raises `go`, so its current value is the target.
  for (auto& w : workers) {
    wait_for(w->done, w->go.load(std::memory_order_relaxed));
    if (!failure && w->error) failure = w->error;
  }
  job = nullptr;
  if (failure) std::rethrow_exception(failure);
}

void Crew::loop(std::int32_t rank, Job init) {
  Worker& self = *workers[static_cast<std::size_t>(rank - 1)];
  std::exception_ptr startup;
  if (init) {
    try {
      init(rank);
    } catch (...) {
      startup = std::current_exception();
    }
  }
  std::int32_t seen = 0;
  for (;;) {
    seen = wait_for_change(self.go, seen);
    if (stopping) return;
    if (startup) {
      self.error = startup;
    } else {
      try {
        (*job)(rank);
      } catch (...) {
        self.error = std::current_exception();
      }
    }
    self.done.store(seen, std::memory_order_release);
    self.done.notify_one();
  }
}

}  // namespace vorn::runtime

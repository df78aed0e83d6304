#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace vorn::runtime {

// A fixed team of threads that works through one job at a time. Rank 0 is the thread that
// calls `run`; ranks 1 .. n-1 are worker threads started once and kept for the crew's life.
// Hand-offs are one atomic increment and one wake per worker, and both sides spin briefly
// before blocking, because a decoding step issues hundreds of short jobs.
class Crew {
 public:
  using Job = std::function<void(std::int32_t)>;

  // Starts ranks - 1 worker threads in rank order; each calls init(rank) once before its first
  // job. A failing init makes that worker report the same failure from every job.
  Crew(std::int32_t ranks, Job init);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs job(rank) once on every rank and returns when all have finished. Rethrows the first
  // failure: the caller's own first, then the workers' in rank order.
  void run(const Job& job);

  std::int32_t size() const { return ranks; }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<std::int32_t> go{0};
    std::atomic<std::int32_t> done{0};
    std::exception_ptr error;
  };

  void loop(std::int32_t rank, Job init);
  void stop_workers() noexcept;

  std::int32_t ranks;
  std::vector<std::unique_ptr<Worker>> workers;
  const Job* job = nullptr;
  bool stopping = false;
};

// Calls fn(begin, end) over half-open ranges that together cover 0 .. count-1 exactly once (a
// grain below 1 counts as 1).
// Work of fewer than two grains stays on the calling thread; otherwise it is cut into up to four
// pieces per rank (never below `grain` items) that the ranks claim from a shared counter, so ranks
// that finish early take more pieces.
template <typename Fn>
void split(Crew& crew, std::int64_t count, std::int64_t grain, Fn&& fn) {
  using Body = std::remove_reference_t<Fn>;
  std::int64_t wanted = grain > 0 ? count / grain : count;
  if (wanted < 1) wanted = 1;
  const std::int64_t p = std::min<std::int64_t>(wanted, crew.size());
  if (p <= 1) {
    fn(std::int64_t{0}, count);
    return;
  }
  // The job captures one pointer, so wrapping it in the crew's std::function never allocates.
  struct Shared {
    std::atomic<std::int64_t> next{0};
    std::int64_t pieces;
    std::int64_t count;
    Body* fn;
  } shared{{}, std::min<std::int64_t>(4 * p, wanted), count, &fn};
  crew.run([s = &shared](std::int32_t) {
    for (;;) {
      const std::int64_t k = s->next.fetch_add(1, std::memory_order_relaxed);
      if (k >= s->pieces) return;
      (*s->fn)((k * s->count) / s->pieces, (s->count + k * s->count) / s->pieces);
    }
  });
}

}  // namespace vorn::runtime

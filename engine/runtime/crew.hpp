#pragma once
// A fixed team of threads that works through one operation at a time.
//
// Rank 0 is the thread that calls in; ranks 1 .. n-1 are worker threads started once and kept for
// the crew's life. Two ways to hand out work:
// - `run` gives one job to every rank and waits for all of them;
// - `pieces` (and `split` on top of it) puts numbered pieces behind a shared counter. The caller
//   always works, workers join as they wake, and the caller waits only for pieces already
//   claimed, so a worker that the machine does not schedule delays one piece at most, never the
//   whole operation.
// Only as many ranks take pieces as the machine lets run: a rank preempted in the middle of a
// piece still holds up its run for a scheduler slice, so when the crew's threads keep waiting
// for a processor fewer ranks take part (see `Attendance`); the others block until they are
// wanted again. Which ranks take part never changes a result.
// Waiting sides spin for a few tens of microseconds (long enough to catch the next operation of a
// decoding step), then block in the kernel, so an idle crew leaves the cores to other processes.
// Failures inside a job are rethrown to the caller once every rank has let go of the job.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/runtime/platform/run_delay.hpp"

namespace vorn::runtime {

// Pieces of one run, at most.
inline constexpr std::int64_t kMostPieces = 0xFFFF;

// How many ranks take pieces. A rank that the machine preempts in the middle of a piece holds up
// its run for a scheduler slice (milliseconds, against pieces of tens of microseconds), and a
// preempted caller holds up everything, so the crew should use no more threads than the cores
// that other processes leave it. The kernel counts how long each thread has waited for a
// processor; over each window of kWindow, when the crew's threads together waited kLost of a
// core or more, that many ranks (rounded) stop taking pieces. Decoding is bound by memory, so a
// few ranks fewer cost little. Low-priority processes beside the crew hardly delay it and change
// nothing. Now and then one more rank is tried again; a try that brings the waits back waits
// twice as long before the next, from kFirstHold up to kLastHold.
// Times are nanoseconds given by the caller, so that the rule is testable.
class Attendance {
 public:
  explicit Attendance(std::int32_t ranks) : most(ranks), current(ranks) {}

  // True when a window has passed since the last reading.
  bool due(std::int64_t now) const { return !started || now - window_start >= kWindow; }
  // A reading at `now` (a steady clock) of the time the crew's threads have waited for a
  // processor since they started (-1 when unknown: nothing changes). Returns the ranks that take
  // the next pieces.
  std::int32_t observe(std::int64_t now, std::int64_t waited);
  // From now on `ranks` take part (clamped to 1 .. `size`); the rule above moves below it and
  // back, never above.
  void reset(std::int32_t ranks, std::int32_t size);
  std::int32_t ranks() const { return current; }

  static constexpr std::int64_t kWindow = 20'000'000;
  static constexpr double kLost = 0.5;
  static constexpr std::int64_t kFirstHold = 100'000'000;
  static constexpr std::int64_t kLastHold = 2'000'000'000;

 private:
  void decide(std::int64_t now, double lost);

  std::int32_t most;
  std::int32_t current;
  bool started = false;
  std::int64_t window_start = 0;
  std::int64_t waited_before = 0;
  bool trying = false;  // the last window ran with one rank more than the one before
  std::int64_t hold = kFirstHold;
  std::int64_t next_try = 0;
};

class Crew {
 public:
  using Job = std::function<void(std::int32_t)>;
  // Runs one numbered piece; `context` is the caller's state.
  using Piece = void (*)(void* context, std::int64_t piece);

  // Starts ranks - 1 worker threads in rank order; each calls init(rank) once before its first
  // job. A failing init makes that worker report the same failure from every run.
  Crew(std::int32_t rank_count, Job init);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs job(rank) once on every rank, each on its own thread, and returns when all have
  // finished. Rethrows the first failure: the caller's own first, then the workers' in rank
  // order.
  void run(const Job& task);

  // Runs piece(context, k) once for every k in 0 .. count-1 on whichever ranks are free, and
  // returns when all have finished. Rethrows the failure of the lowest failing piece, else the
  // first start-up failure of a worker by rank.
  void pieces(std::int64_t count, Piece piece, void* context);

  std::int32_t size() const { return ranks; }
  // Ranks that take the pieces of the next run (the caller always does). The crew lowers it on
  // its own while ranks come late and raises it back later, never above the last `attend`.
  std::int32_t attendance() const { return turnout.load(std::memory_order_relaxed); }
  // Lets `count` ranks (clamped to 1 .. size) take pieces from the next run on. Owner's thread,
  // between runs.
  void attend(std::int32_t count);

 private:
  enum class Kind : std::uint32_t { Ranks, Pieces };

  struct Worker {
    std::thread thread;
    // The last epoch whose job this worker finished (per-rank runs only).
    std::atomic<std::uint32_t> done{0};
    std::exception_ptr error;
    std::exception_ptr startup;
    RunDelay delay;  // opened by the worker's thread before the constructor returns
    // Raised to call the worker back while it stands by (it waits on this word alone, so that
    // ranks not called stay asleep).
    std::atomic<std::uint32_t> call{0};
  };

  void loop(std::int32_t rank, Job init);
  void stop_workers() noexcept;
  void publish(Kind kind);
  // Claims and runs pieces of the run `epoch` until none are left.
  void work_pieces(std::uint32_t epoch);
  // What the kernel counts of the time every rank has waited for a processor, or -1.
  std::int64_t waited() const;
  // Lets `count` ranks take pieces, waking the ones that join.
  void set_turnout(std::int32_t count);
  // Calls back the workers of ranks first .. last-1 that stand by.
  void call_back(std::int32_t first, std::int32_t last);
  // A worker left out of the run `epoch` blocks here until it is wanted again.
  void stand_by(Worker& self, std::int32_t rank, std::uint32_t epoch);
  void record(std::int64_t piece, std::exception_ptr error);

  std::int32_t ranks;
  std::vector<std::unique_ptr<Worker>> workers;

  // The run in progress. Its description is written before `epoch` is raised (release) and
  // checked again after reading: pieces by the claim below, per-rank jobs by `epoch` itself.
  std::atomic<std::uint32_t> epoch{0};
  std::atomic<Kind> kind{Kind::Ranks};
  std::atomic<const Job*> job{nullptr};
  const Job* pending_job = nullptr;  // the owner's copy, published by `publish`
  std::atomic<Piece> piece_fn{nullptr};
  std::atomic<void*> piece_context{nullptr};
  // (epoch << 32) | next piece; a claim succeeds only for the current epoch, so a worker that
  // wakes after its run has ended touches nothing of the next one.
  std::atomic<std::uint64_t> ticket{0};
  std::atomic<std::uint32_t> piece_count{0};
  std::atomic<std::uint32_t> finished{0};
  std::atomic<bool> stopping{false};
  // Ranks below `turnout` take pieces. Workers left out block on their `call`, which is raised
  // (after the change it announces) when they take part again, when a per-rank run starts and at
  // stop.
  std::atomic<std::int32_t> turnout;
  Attendance attendance_rule;

  std::mutex failure_lock;
  std::int64_t failed_piece = -1;
  std::exception_ptr failure;
};

// Calls fn(begin, end) over half-open ranges that together cover 0 .. count-1 exactly once (a
// grain below 1 counts as 1).
// Work of fewer than two grains stays on the calling thread; otherwise it is cut into up to four
// pieces per rank (never below `grain` items) that the ranks claim from a shared counter, so ranks
// that finish early take more pieces and a rank that is not scheduled holds up one piece at most.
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
  struct Shared {
    std::int64_t pieces;
    std::int64_t count;
    Body* fn;
  } shared{std::min<std::int64_t>(4 * p, wanted), count, &fn};
  crew.pieces(
      shared.pieces,
      [](void* context, std::int64_t k) {
        const auto* s = static_cast<const Shared*>(context);
        (*s->fn)((k * s->count) / s->pieces, (s->count + k * s->count) / s->pieces);
      },
      &shared);
}

}  // namespace vorn::runtime

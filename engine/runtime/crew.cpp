#include "engine/runtime/crew.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/platform/cores.hpp"

namespace vorn::runtime {
namespace {

// Pieces of one run are numbered in 16 bits of the claim word.
constexpr std::int64_t kMaxPieces = kMostPieces;

// Spins until done() holds or `time` has passed; true when it held.
template <typename Done>
bool spin(Done done, std::chrono::nanoseconds time) {
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 1;; ++i) {
    if (done()) return true;
    cpu_relax();
    if ((i & 63) == 0 && std::chrono::steady_clock::now() - start > time) return false;
  }
}

// As `spin`, for a worker that may give way: with `yields`, each look at the clock also offers the
// processor to whatever else waits for it (counted in `yields`). A rank out of work that spins
// beside other processes would otherwise spend the share of processor time the scheduler grants
// it on waiting, and get less of it back while it holds a piece the whole crew waits for; a CPU
// where nothing else waits returns from the offer at once.
// With `at_once`, it offers the processor before it first spins.
template <typename Done>
bool spin_giving_way(Done done, std::chrono::nanoseconds time, std::atomic<std::uint64_t>* yields,
                     bool at_once = false) {
  if (yields == nullptr) return spin(done, time);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = at_once ? 0 : 1;; ++i) {
    if (done()) return true;
    cpu_relax();
    if ((i & 63) != 0) continue;
    std::this_thread::yield();
    yields->fetch_add(1, std::memory_order_relaxed);
    if (done()) return true;
    if (std::chrono::steady_clock::now() - start > time) return false;
  }
}

// Blocks in the kernel while `value` holds `old`, counted in `blocked` meanwhile (and each time
// in `tally`). The count is raised before `value` is read again (both sequentially consistent),
// so a side that changes `value` and then finds no one counted knows no one sleeps on the old
// value: it may skip the notify, which is a system call.
void block_while(const std::atomic<std::uint32_t>& value, std::uint32_t old,
                 std::atomic<std::uint32_t>& blocked, std::atomic<std::uint64_t>& tally) {
  blocked.fetch_add(1, std::memory_order_seq_cst);
  if (value.load(std::memory_order_seq_cst) == old) {
    tally.fetch_add(1, std::memory_order_relaxed);
    value.wait(old, std::memory_order_acquire);
  }
  blocked.fetch_sub(1, std::memory_order_relaxed);
}

// Wakes the sides blocked on `value` after it changed, if any.
void wake(std::atomic<std::uint32_t>& value, const std::atomic<std::uint32_t>& blocked) {
  if (blocked.load(std::memory_order_seq_cst) != 0) value.notify_all();
}

// Waits until `value` equals `target`.
void wait_for(const std::atomic<std::uint32_t>& value, std::uint32_t target,
              std::atomic<std::uint32_t>& blocked, std::atomic<std::uint64_t>& tally,
              std::chrono::nanoseconds time) {
  if (spin([&] { return value.load(std::memory_order_acquire) == target; }, time)) return;
  for (;;) {
    const std::uint32_t now = value.load(std::memory_order_acquire);
    if (now == target) return;
    block_while(value, now, blocked, tally);
  }
}

std::int64_t clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes fetched ahead between two looks at whether the rank is still idle.
constexpr std::int64_t kFetchBurst = 512;
constexpr std::int64_t kLine = 64;

// Asks for the line at `address` in the second cache level. An instruction of its own: the
// compiler drops or moves the builtin in some loops, and a prefetch never faults.
inline void fetch_line(std::uintptr_t address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht1 (%0)" : : "r"(address));
#elif defined(__aarch64__)
  asm volatile("prfm pldl2keep, [%0]" : : "r"(address));
#else
  __builtin_prefetch(reinterpret_cast<const void*>(address), 0, 2);
#endif
}

// Reads a byte of the line at `address` into nowhere (see Crew::Range::by_loads). An instruction of
// its own, so that nothing counts it as a read of the program's data.
inline void load_line(std::uintptr_t address) {
#if defined(__x86_64__) || defined(__i386__)
  std::uint32_t byte = 0;
  asm volatile("movzbl (%1), %0" : "=r"(byte) : "r"(address));
#elif defined(__aarch64__)
  std::uint32_t byte = 0;
  asm volatile("ldrb %w0, [%1]" : "=r"(byte) : "r"(address));
#else
  __builtin_prefetch(reinterpret_cast<const void*>(address), 0, 2);
#endif
}

constexpr std::uint64_t claim_word(std::uint32_t epoch, std::uint64_t count, std::uint64_t next) {
  return (std::uint64_t{epoch} << 32) | (count << 16) | next;
}

// The fields of a run's word (see Crew::Run).
constexpr std::uint32_t run_epoch(std::uint64_t word) {
  return static_cast<std::uint32_t>(word >> 32);
}
constexpr std::uint64_t run_front(std::uint64_t word) {
  return (word >> 16) & kMaxPieces;
}
constexpr std::uint64_t run_end(std::uint64_t word) {
  return word & kMaxPieces;
}

// The CPUs the pinned crews of this process hold, so that no two of them share one.
std::mutex& held_lock() {
  static std::mutex lock;
  return lock;
}
std::set<std::int32_t>& held_cpus() {
  static std::set<std::int32_t> held;
  return held;
}

}  // namespace

Roster::Roster(std::int32_t workers)
    : seats(static_cast<std::size_t>(std::clamp<std::int32_t>(workers, 0, 63))),
      looked(std::numeric_limits<std::int64_t>::min() / 2) {
  tracked = seats.empty() ? 0 : (~std::uint64_t{0} >> (64 - seats.size()));
  called_mask = tracked;
}

Roster::Change Roster::look(std::int64_t now, std::span<const std::int64_t> waited,
                            std::int64_t caller) {
  Change change;
  const std::int64_t span = now - looked;
  // The share of the time since the last look spent waiting, 0 when unknown.
  const auto share = [&](std::int64_t before, std::int64_t after) {
    if (before < 0 || after < 0 || span <= 0) return 0.0;
    return static_cast<double>(after - before) / static_cast<double>(span);
  };
  double crowd = share(caller_waited, caller);
  const bool caller_waited_much = crowd >= kShare;
  caller_waited = caller;
  looked = now;
  std::int32_t most = -1;  // the called worker that waited most
  double most_share = 0;
  for (std::size_t w = 0; w < seats.size(); ++w) {
    const std::uint64_t bit = std::uint64_t{1} << w;
    Seat& seat = seats[w];
    const std::int64_t was = seat.waited;
    seat.waited = w < waited.size() ? waited[w] : -1;
    if ((called_mask & bit) == 0) {
      if (now >= seat.back_at) {
        called_mask |= bit;
        change.back |= bit;
        seat.calm_from = now;
        seat.trial = true;
      }
      continue;
    }
    const double mine = share(was, seat.waited);
    crowd += mine;
    if (mine >= kShare && mine > most_share) {
      most = static_cast<std::int32_t>(w);
      most_share = mine;
    }
    if (mine >= kShare) continue;
    // A worker back from its rest that keeps up at its first look has its next rest as it was;
    // later, each calm stretch halves it.
    if (seat.trial) {
      seat.trial = false;
      seat.level = std::max(seat.level - 1, 0);
      seat.calm_from = now;
    } else if (seat.level > 0 && now - seat.calm_from >= kCalm) {
      --seat.level;
      seat.calm_from = now;
    }
  }
  // Crowded twice in a row: one look alone may catch a burst of other work.
  const bool was_crowded = crowded;
  crowded = crowd >= kCrowd;
  if (!crowded || !was_crowded) return change;
  // A caller that waits holds up every run: one worker fewer leaves a CPU for the scheduler to
  // move it or its neighbour to.
  if (most < 0 && caller_waited_much) {
    for (std::size_t w = seats.size(); w-- > 0;) {
      if ((called_mask >> w) & 1) {
        most = static_cast<std::int32_t>(w);
        break;
      }
    }
  }
  if (most < 0) return change;
  Seat& seat = seats[static_cast<std::size_t>(most)];
  change.rest |= rest(most, now + (kFirstRest << seat.level)).rest;
  seat.level = std::min(seat.level + 1, kLevels);
  return change;
}

Roster::Change Roster::rest(std::int32_t w, std::int64_t until) {
  if (w < 0 || static_cast<std::size_t>(w) >= seats.size()) return {};
  const std::uint64_t bit = std::uint64_t{1} << w;
  Seat& seat = seats[static_cast<std::size_t>(w)];
  seat.back_at = until;
  seat.trial = false;
  const bool was = (called_mask & bit) != 0;
  called_mask &= ~bit;
  return {was ? bit : 0, 0};
}

std::uint64_t Roster::call_all() {
  const std::uint64_t back = tracked & ~called_mask;
  for (std::size_t w = 0; w < seats.size(); ++w) {
    if ((back >> w) & 1) seats[w].trial = true;
  }
  called_mask = tracked;
  return back;
}

Width::Width(std::int32_t rank_count, std::int32_t cpu_count)
    : ranks(std::max(rank_count, 1)),
      cpus(cpu_count),
      least(ranks - ranks / 2),  // half rounded up, also for a count the crew then refuses
      current(ranks),
      looked(std::numeric_limits<std::int64_t>::min() / 2) {}

std::int32_t Width::look(std::int64_t now, std::int64_t others, std::int64_t waited) {
  const std::int64_t span = now - looked;
  const std::int64_t before = others_then;
  const std::int64_t waited_before = waited_then;
  looked = now;
  others_then = others;
  waited_then = waited;
  if (others < 0 || before < 0 || span <= 0 || cpus <= 0) {
    taken = 0;
    current = ranks;
    return current;
  }
  // Bounded by the CPUs before it becomes an integer: a figure far past them (a counter that
  // jumped) would not fit one.
  const double share = std::min(static_cast<double>(others - before) / static_cast<double>(span),
                                static_cast<double>(cpus));
  const auto rounded = static_cast<std::int32_t>(std::max(share + 0.5, 0.0));
  if (rounded > taken || share <= taken - 0.75) taken = std::min(rounded, cpus);
  const bool narrowed = current < ranks;
  if (narrowed && waited >= 0 && waited_before >= 0 &&
      static_cast<double>(waited - waited_before) >= kStillWaiting * static_cast<double>(span)) {
    // The others took the CPUs left to them and still the crew's: a narrower crew gets fewer.
    hold = next_hold;
    next_hold = std::min(2 * next_hold, kLongestHold);
    current = ranks;
    return current;
  }
  if (narrowed && waited >= 0 && waited_before >= 0)
    next_hold = std::max(next_hold / 2, kFirstHold);
  if (hold > 0) {
    --hold;
    current = ranks;
    return current;
  }
  current = std::clamp(cpus - taken, least, ranks);
  return current;
}

Pace::Pace(std::int32_t rank_count)
    : ranks(std::max(rank_count, 1)),
      least(ranks - ranks / 2),  // half rounded up, as for Width
      current(ranks) {}

std::int32_t Pace::after_run(std::uint64_t late) {
  if (!counting || late < late_then) {
    counting = true;
    late_then = late;
    runs = 0;
  }
  if (++runs < kWindow) return current;
  const std::uint64_t seen = late - late_then;
  late_then = late;
  runs = 0;
  const bool after_widening = std::exchange(widened, false);
  if (seen >= kCrowded) {
    calm = 0;
    // The CPU tried again is still held: try it more seldom.
    if (after_widening) wait = std::min(2 * wait, kLongestWait);
    current = std::max(current - 1, least);
    return current;
  }
  if (seen >= kCalm) {
    calm = 0;
    return current;
  }
  if (after_widening) wait = std::max(wait / 2, kFirstWait);
  if (current < ranks && ++calm >= wait) {
    calm = 0;
    ++current;
    widened = true;
  }
  return current;
}

Crew::Crew(std::int32_t rank_count, Job init)
    : ranks(rank_count),
      roster(rank_count > 0 ? rank_count - 1 : 0),
      called_workers(rank_count > 0 ? rank_count - 1 : 0),
      widths(rank_count, rank_count),
      pace(rank_count) {
  if (ranks < 1) throw std::invalid_argument("Crew: at least one rank");
  if (ranks > kMostRanks) {
    throw std::invalid_argument("Crew: at most " + std::to_string(kMostRanks) + " ranks");
  }
  runs = std::make_unique<Run[]>(static_cast<std::size_t>(ranks));
  stages = std::make_unique<Stage[]>(kMostPasses);
  stage_finished = std::make_unique<Counter[]>(kMostPasses);
  stage_runs = std::make_unique<Run[]>(kMostPasses * static_cast<std::size_t>(ranks));
  stage_ahead = std::make_unique<StageAhead[]>(kMostPasses * static_cast<std::size_t>(ranks));
  ahead = std::make_unique<Ahead[]>(static_cast<std::size_t>(ranks));
  tallies = std::make_unique<Tally[]>(static_cast<std::size_t>(ranks));
  trace = std::make_unique<TracedSpan[]>(static_cast<std::size_t>(ranks));
  logged_pieces = std::make_unique<PieceLog[]>(static_cast<std::size_t>(ranks));
  pending_ahead.resize(static_cast<std::size_t>(ranks));
  noted_cpus = std::make_unique<NotedCpu[]>(static_cast<std::size_t>(ranks));
  sent_to_rest.assign(static_cast<std::size_t>(ranks - 1), 0);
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
  // Every start-up function has run before the crew is used, so runs can report their failures.
  for (auto& w : workers) wait_for(w->done, 1, caller_blocked, caller_blocks, spin_time());
  for (auto& w : workers) {
    if (w->startup) {
      startup_failure = w->startup;
      break;
    }
  }
  // Room for any thread's mask (a mask holds active CPUs only), so that neither a hand-over
  // inside a decoding step nor the start of a pinned pass takes heap memory.
  const auto cpus = static_cast<std::size_t>(std::max(1U, std::thread::hardware_concurrency()));
  handed_mask.reserve(cpus);
  handed_now.reserve(cpus);
  caller_mask.reserve(cpus);
  caller_now.reserve(cpus);
  hand_over(true);
}

Crew::~Crew() {
  unpin();
  stop_workers();
}

bool Crew::pin(Pinning how) {
  if (how == pinned) return how != Pinning::Off;
  unpin();
  if (how == Pinning::Off || ranks < 2) return false;
  std::lock_guard lock(held_lock());
  std::set<std::int32_t>& held = held_cpus();
  std::vector<std::int32_t> free;
  for (std::int32_t c : platform::process_cpus()) {
    if (held.count(c) == 0) free.push_back(c);
  }
  // Only a crew that covers every free CPU, or every free core, is pinned: two processes whose
  // smaller crews both took the first CPUs would share them and leave the rest idle.
  const auto n = static_cast<std::int32_t>(free.size());
  if (ranks != n && ranks != platform::distinct_cores(free)) return false;
  const auto quota = platform::cgroup_cpu_limit();
  if (quota && *quota < ranks) return false;
  std::vector<std::int32_t> chosen = platform::spread_over_cores(free);
  chosen.resize(static_cast<std::size_t>(ranks));
  // Each worker's mask is kept before it is bound, so a refusal part way gives them all back.
  const auto give_back = [&] {
    for (std::size_t i = 0; i < worker_masks.size(); ++i)
      platform::bind_thread(workers[i]->tid, worker_masks[i]);
    worker_masks.clear();
  };
  for (std::int32_t r = 1; r < ranks; ++r) {
    const std::int32_t tid = workers[static_cast<std::size_t>(r - 1)]->tid;
    std::vector<std::int32_t> mask = platform::thread_cpus(tid);
    if (mask.empty()) break;
    worker_masks.push_back(std::move(mask));
    if (!platform::bind_thread(tid, {&chosen[static_cast<std::size_t>(r)], 1})) break;
  }
  if (std::ssize(worker_masks) != ranks - 1) {
    give_back();
    return false;
  }
  held.insert(chosen.begin(), chosen.end());
  cpus = std::move(chosen);
  pinned = how;
  return true;
}

void Crew::enter() {
  if (entered++ > 0 || pinned != Pinning::All) return;
  const std::int32_t tid = platform::this_thread_id();
  // Only within the CPUs the caller may use: a mask someone narrowed since the crew was pinned
  // (`taskset -p` on a running process) stays a bound, as for the hand-over.
  if (platform::thread_cpus(tid, caller_mask) &&
      std::find(caller_mask.begin(), caller_mask.end(), cpus[0]) != caller_mask.end() &&
      platform::bind_thread(tid, {cpus.data(), 1})) {
    caller_tid = tid;
  } else {
    caller_mask.clear();
  }
}

void Crew::leave() noexcept {
  if (entered == 0 || --entered > 0) return;
  give_caller_back();
}

void Crew::give_caller_back() noexcept {
  // Given back only to the thread that entered (the owner calls both on one thread; another
  // thread's id may have gone to some other program), and only while it still has the one CPU
  // `enter` gave it: a mask someone set since (`taskset -p`) is the newer choice, kept.
  if (caller_tid != 0 && caller_tid == platform::this_thread_id() &&
      platform::thread_cpus(caller_tid, caller_now) && caller_now.size() == 1 &&
      caller_now[0] == cpus[0])
    platform::bind_thread(caller_tid, caller_mask);
  caller_tid = 0;
  caller_mask.clear();
}

bool Crew::set_slice(std::chrono::nanoseconds time) {
  bool all = platform::set_thread_slice(platform::this_thread_id(), time.count());
  for (const auto& w : workers) all = platform::set_thread_slice(w->tid, time.count()) && all;
  return all;
}

void Crew::unpin() noexcept {
  if (pinned == Pinning::Off) return;
  for (std::size_t i = 0; i < worker_masks.size(); ++i)
    platform::bind_thread(workers[i]->tid, worker_masks[i]);
  worker_masks.clear();
  give_caller_back();
  {
    std::lock_guard lock(held_lock());
    for (std::int32_t c : cpus) held_cpus().erase(c);
  }
  cpus.clear();
  pinned = Pinning::Off;
}

void Crew::stop_workers() noexcept {
  stopping.store(true, std::memory_order_relaxed);
  for (auto& w : workers) {
    w->resting.store(0, std::memory_order_release);
    w->resting.notify_one();
  }
  pending_job = nullptr;
  publish(Kind::Ranks);
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  workers.clear();
}

// Raises the epoch to an odd value while the run's description changes, then to the next even
// value: a reader that saw one even value and reads it again after the description knows the
// description belongs to that value.
void Crew::begin_traced_run() {
  for (std::int32_t r = 0; r < ranks; ++r) trace[static_cast<std::size_t>(r)] = {};
  traced_run = static_cast<std::uint32_t>(logged_runs.size());
  trace_began = clock_ns();
}

void Crew::publish(Kind k) {
  const std::uint32_t e = epoch.load(std::memory_order_relaxed);
  epoch.store(e + 1, std::memory_order_relaxed);
  // Release stores keep the odd value ahead of the description for every reader that sees it.
  job.store(pending_job, std::memory_order_release);
  kind.store(k, std::memory_order_release);
  epoch.store(e + 2, std::memory_order_seq_cst);
  // A rank still waiting inside an earlier sequence (one that woke late) looks at the epoch.
  open_gate();
  const Waking how = waking.load(std::memory_order_relaxed);
  // A sequence's later passes may wait for workers that are still asleep: it wakes them at once.
  const bool of_pieces = k == Kind::Pieces || k == Kind::Streams || k == Kind::Ranges;
  if (of_pieces && spreading.load(std::memory_order_relaxed)) spread(0, false, false);
  if (of_pieces && how == Waking::AfterFirst) return;
  // Read after the new epoch, as a blocking worker counts itself before it reads the epoch: a
  // worker not counted here sees this run without blocking, and wakes the others itself.
  const std::uint32_t blocked = workers_blocked.load(std::memory_order_seq_cst);
  if (of_pieces && how == Waking::Workers && blocked < static_cast<std::uint32_t>(called_workers)) {
    return;
  }
  woken.store(e + 2, std::memory_order_relaxed);
  if (blocked != 0 && sleepers_before(e + 2)) {
    caller_wakes.fetch_add(1, std::memory_order_relaxed);
    epoch.notify_all();
  }
}

void Crew::wake_run(std::uint32_t e, std::atomic<std::uint64_t>& tally) {
  if (woken.load(std::memory_order_relaxed) == e) return;
  if (woken.exchange(e, std::memory_order_seq_cst) == e) return;
  // Whoever calls has seen the run's epoch, so a worker that blocked on the one before is
  // counted by now (as in `block_while`).
  if (workers_blocked.load(std::memory_order_seq_cst) == 0 || !sleepers_before(e)) return;
  tally.fetch_add(1, std::memory_order_relaxed);
  epoch.notify_all();
}

bool Crew::sleepers_before(std::uint32_t e) const {
  if (!wake_once.load(std::memory_order_relaxed)) return true;
  const std::uint32_t before = e - 2;
  const std::uint64_t slot = sleepers[(before >> 1) & 1].load(std::memory_order_seq_cst);
  return static_cast<std::uint32_t>(slot >> 32) == before && (slot & 0xFFFFFFFF) != 0;
}

std::uint32_t Crew::wait_for_run(std::uint32_t old, Worker& self) {
  std::uint32_t now = old;
  const bool at_once = std::exchange(self.came_late, false);
  if (const std::int64_t tail = tail_spin_ns.load(std::memory_order_relaxed); tail > 0) {
    // The run of pieces this worker left is over once every piece has finished; until then the
    // next one cannot have started, and will start soon after.
    const auto pieces_left = [this, old] {
      const Kind k = kind.load(std::memory_order_relaxed);
      return (k == Kind::Pieces || k == Kind::Streams || k == Kind::Ranges) &&
             units_finished(old) != piece_count.load(std::memory_order_relaxed);
    };
    if (spin(
            [&] {
              now = epoch.load(std::memory_order_acquire);
              return now != old || !pieces_left();
            },
            std::chrono::nanoseconds(tail)) &&
        now != old)
      return now;
  }
  if (spin_giving_way([&] { return (now = epoch.load(std::memory_order_acquire)) != old; },
                      spin_time(), giving_way(self), at_once))
    return now;
  self.slept = true;
  std::atomic<std::uint64_t>& slot = sleepers[(old >> 1) & 1];
  for (;;) {
    // Counted in the slot of `old` before the epoch is read again, as in `block_while`: the
    // waker of the next run, which reads the slot after raising the epoch, then sees this count
    // unless this read sees the new epoch. A slot holding a later epoch means the epoch has
    // moved on already.
    std::uint64_t word = slot.load(std::memory_order_relaxed);
    for (;;) {
      const auto tag = static_cast<std::uint32_t>(word >> 32);
      if (tag != old && static_cast<std::int32_t>(tag - old) > 0) break;
      const std::uint64_t next = tag == old ? word + 1 : (std::uint64_t{old} << 32) | 1;
      if (slot.compare_exchange_weak(word, next, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
        // Counted here rather than once asleep: each count may cost the next run's waker one
        // wake-up, and no more.
        worker_blocks.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
    std::atomic<std::uint64_t> asleep{0};
    block_while(epoch, old, workers_blocked, asleep);
    now = epoch.load(std::memory_order_acquire);
    if (now != old) return now;
  }
}

void Crew::run(const Job& task) {
  // Every rank runs the job, resting or not: the roster calls its resting workers back, and those
  // past the width rest again from the next run of pieces. Nothing here reads a worker's line:
  // each read would wait for a line its worker wrote last, before the run is even published.
  roster.call_all();
  call_everyone();
  pending_job = &task;
  publish(Kind::Ranks);
  const std::uint32_t target = epoch.load(std::memory_order_relaxed);
  std::exception_ptr first;
  try {
    task(0);
  } catch (...) {
    first = std::current_exception();
  }
  // Every worker is waited for, even after a failure, so that no rank still runs the job when it
  // goes out of scope. All of them are looked at in each pass of the spin, so the lines their ends
  // are written on come over together rather than one after the other.
  std::size_t from = 0;
  const auto all_done = [&] {
    bool all = true;
    for (std::size_t w = from; w < workers.size(); ++w) {
      const bool done = workers[w]->done.load(std::memory_order_acquire) == target;
      if (done && all && w == from) ++from;
      all = all && done;
    }
    return all;
  };
  if (!spin(all_done, caller_spin_time())) {
    for (auto& w : workers) wait_for(w->done, target, caller_blocked, caller_blocks, {});
  }
  // Each worker set its own failure (or none) before its end.
  for (auto& w : workers) {
    if (!first && w->error) first = w->error;
  }
  seat();
  if (first) std::rethrow_exception(first);
}

void Crew::record(std::int64_t piece, std::exception_ptr error) {
  // Seen by the caller through the finished count the piece raises after this.
  failed.store(true, std::memory_order_relaxed);
  std::lock_guard lock(failure_lock);
  if (failed_piece < 0 || piece < failed_piece) {
    failed_piece = piece;
    failure = std::move(error);
  }
}

void Crew::rest(std::int32_t rank, std::chrono::nanoseconds time) {
  if (rank < 1 || rank >= ranks) throw std::invalid_argument("Crew: no such worker to rest");
  roster.rest(rank - 1, clock_ns() + time.count());
  seat();
}

void Crew::seat() {
  const std::int32_t called_ranks = width();
  called_workers = 0;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    Worker& worker = *workers[w];
    const bool called = static_cast<std::int32_t>(w) + 1 < called_ranks && roster.calls(w);
    // The owner's own record of whom it sent to rest: reading the workers' lines would wait for
    // each of them at the end of every run.
    const bool resting = sent_to_rest[w] != 0;
    called_workers += called ? 1 : 0;
    if (!called && !resting) {
      // Seen by the worker with the next run it is woken for, which is published after this.
      sent_to_rest[w] = 1;
      ++resting_workers;
      worker.resting.store(1, std::memory_order_relaxed);
      ++rolled.rests;
    } else if (called && resting) {
      sent_to_rest[w] = 0;
      --resting_workers;
      worker.resting.store(0, std::memory_order_release);
      worker.resting.notify_one();
    }
  }
}

void Crew::call_everyone() {
  if (resting_workers == 0) return;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    if (sent_to_rest[w] == 0) continue;
    sent_to_rest[w] = 0;
    workers[w]->resting.store(0, std::memory_order_release);
    workers[w]->resting.notify_one();
  }
  resting_workers = 0;
}

void Crew::set_resting(bool on) {
  resting_allowed = on;
  if (!on) roster.call_all();
  seat();
}

void Crew::follow_free_cpus(bool on) {
  if (on && !load) {
    std::vector<std::int32_t> cpus = platform::process_cpus();
    const auto count = static_cast<std::int32_t>(cpus.size());
    auto others = std::make_shared<platform::OthersTime>(std::move(cpus));
    follow_free_cpus(Load{clock_ns, [others] { return others->read(); }, count,
                          [this] { return threads_waited(); }});
    return;
  }
  following = on;
  seat();
}

void Crew::follow_free_cpus(Load given) {
  widths = Width(ranks, given.cpus);
  load = std::move(given);
  following = true;
  seat();
}

void Crew::follow_lateness(bool on) {
  pacing = on;
  seat();
}

Crew::Spread Crew::platform_spread() {
  Spread how;
  how.this_cpu = [] { return platform::this_cpu(); };
  how.move_to = [](std::int32_t cpu) {
    // Room kept by each thread for its own mask, so that a move takes no heap memory after the
    // first.
    thread_local std::vector<std::int32_t> mask;
    const std::int32_t tid = platform::this_thread_id();
    if (!platform::thread_cpus(tid, mask)) return false;
    // Only within the CPUs the thread may use: a mask someone narrowed stays a bound.
    if (std::find(mask.begin(), mask.end(), cpu) == mask.end()) return false;
    // The kernel moves a thread off a CPU its new mask leaves out before the call returns; the
    // mask given back then leaves it where it is.
    if (!platform::bind_thread(tid, {&cpu, 1})) return false;
    platform::bind_thread(tid, mask);
    return true;
  };
  how.cpus = platform::process_cpus();
  return how;
}

void Crew::spread_over_cpus(bool on) {
  if (on && !spread_how.move_to) {
    spread_over_cpus(platform_spread());
    return;
  }
  spreading.store(on, std::memory_order_relaxed);
}

void Crew::spread_over_cpus(Spread how) {
  if (spread_how.move_to) throw std::logic_error("Crew: the spread is given once");
  if (!how.this_cpu || !how.move_to) throw std::invalid_argument("Crew: a spread needs both calls");
  spread_how = std::move(how);
  // Released: a worker late to a run that began before this sees the spread once it sees it on.
  spreading.store(true, std::memory_order_release);
}

std::int32_t Crew::spread_target(std::span<const std::int32_t> at, std::int32_t rank,
                                 std::span<const std::int32_t> cpus) {
  const auto n = static_cast<std::int32_t>(at.size());
  if (rank < 0 || rank >= n || at[static_cast<std::size_t>(rank)] < 0) return -1;
  const auto noted = [&](std::int32_t r) { return at[static_cast<std::size_t>(r)]; };
  // Whether rank r shares its CPU with a lower rank.
  const auto crowded = [&](std::int32_t r) {
    if (noted(r) < 0) return false;
    for (std::int32_t q = 0; q < r; ++q) {
      if (noted(q) == noted(r)) return true;
    }
    return false;
  };
  if (!crowded(rank)) return -1;
  std::int32_t index = 0;
  for (std::int32_t r = 0; r < rank; ++r) index += crowded(r) ? 1 : 0;
  for (const std::int32_t cpu : cpus) {
    if (std::find(at.begin(), at.end(), cpu) != at.end()) continue;
    if (index-- == 0) return cpu;
  }
  return -1;
}

bool Crew::spread(std::int32_t rank, bool move, bool paused) {
  const std::int32_t cpu = spread_how.this_cpu();
  std::atomic<std::int32_t>& mine = noted_cpus[static_cast<std::size_t>(rank)].cpu;
  if (mine.load(std::memory_order_relaxed) != cpu) mine.store(cpu, std::memory_order_relaxed);
  // Crews larger than this are left where the scheduler put them: the look is over every rank.
  constexpr std::int32_t kMostSpread = 256;
  if (!move || cpu < 0 || ranks > kMostSpread) return false;
  // The caller hands out every run: a worker on its CPU (one the caller's hand-over moved there,
  // say) leaves it at once.
  if (paused && cpu != noted_cpus[0].cpu.load(std::memory_order_relaxed)) return false;
  std::int32_t at[kMostSpread];
  for (std::int32_t r = 0; r < ranks; ++r)
    at[r] = noted_cpus[static_cast<std::size_t>(r)].cpu.load(std::memory_order_relaxed);
  const std::int32_t target =
      spread_target({at, static_cast<std::size_t>(ranks)}, rank, spread_how.cpus);
  if (target < 0 || !spread_how.move_to(target)) return false;
  mine.store(target, std::memory_order_relaxed);
  spread_count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Crew::follow() {
  const std::int64_t now = load->now();
  if (!widths.due(now)) return;
  const std::int32_t was = widths.width();
  // The waits count only for a narrowed crew: read (a file per thread) only while it is narrowed,
  // or when this look narrows it, so that a crew at every rank pays for /proc/stat alone.
  const bool waits = static_cast<bool>(load->waited);
  const std::int32_t width =
      widths.look(now, load->others(), waits && was < ranks ? load->waited() : -1);
  if (waits && width < ranks && was >= ranks) widths.waits_from(load->waited());
  if (width != was && following) seat();
}

std::int64_t Crew::threads_waited() {
  std::int64_t all = 0;
  for (auto& worker : workers) {
    if (!worker->delay) worker->delay = std::make_unique<platform::RunDelay>(worker->tid);
    const std::int64_t waited = worker->delay->read();
    if (waited < 0) return -1;
    all += waited;
  }
  // The caller is whichever thread calls: its figure is read from its own file, and a new
  // caller's sum is unknown until the next look measures from it.
  const std::int32_t tid = platform::this_thread_id();
  if (tid != caller_delay_tid) {
    caller_delay = std::make_unique<platform::RunDelay>(tid);
    caller_delay_tid = tid;
    return -1;
  }
  const std::int64_t caller = caller_delay->read();
  return caller < 0 ? -1 : all + caller;
}

void Crew::look() {
  if (workers.empty()) return;
  if (load) follow();
  if (pacing) {
    const std::int32_t was = pace.width();
    if (pace.after_run(late_count.load(std::memory_order_relaxed)) != was) seat();
  }
  if (!resting_allowed) return;
  const std::int64_t now = clock_ns();
  if (!roster.due(now)) return;
  std::int64_t waited[64];
  const std::size_t n = std::min<std::size_t>(workers.size(), 64);
  for (std::size_t w = 0; w < n; ++w) {
    Worker& worker = *workers[w];
    if (!worker.delay) worker.delay = std::make_unique<platform::RunDelay>(worker.tid);
    waited[w] = worker.delay->read();
  }
  // The caller is whichever thread calls: its figure is read from its own file.
  const std::int32_t tid = platform::this_thread_id();
  if (tid != caller_delay_tid) {
    caller_delay = std::make_unique<platform::RunDelay>(tid);
    caller_delay_tid = tid;
  }
  const Roster::Change change = roster.look(now, {waited, n}, caller_delay->read());
  if ((change.rest | change.back) != 0) seat();
}

void Crew::work_pieces(std::int32_t rank, std::uint32_t e, bool caller,
                       std::atomic<std::uint32_t>* in_piece) {
  std::uint64_t word = ticket.load(std::memory_order_relaxed);
  bool first = caller;
  for (;;) {
    const std::uint64_t count = (word >> 16) & kMaxPieces;
    const std::uint64_t next = word & kMaxPieces;
    if (static_cast<std::uint32_t>(word >> 32) != e || next >= count) {
      // A caller that found every piece taken still owes the run its wake-up: a worker blocked
      // before it would otherwise sleep on, registered for a run no later waker looks at.
      if (first) wake_run(e, caller_wakes);
      return;
    }
    // A successful claim proves that the run is still open, so the description read after it is
    // this run's and stays valid until the piece is counted as finished.
    if (!ticket.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      continue;
    }
    const Piece fn = piece_fn.load(std::memory_order_relaxed);
    void* context = piece_context.load(std::memory_order_relaxed);
    if (in_piece != nullptr) in_piece->store(1, std::memory_order_relaxed);
    try {
      fn(context, static_cast<std::int64_t>(next));
    } catch (...) {
      record(static_cast<std::int64_t>(next), std::current_exception());
    }
    if (in_piece != nullptr) in_piece->store(0, std::memory_order_relaxed);
    count_finished(rank, e, 1);
    if (first) {
      first = false;
      wake_run(e, caller_wakes);
    }
    word = ticket.load(std::memory_order_relaxed);
  }
}

std::int64_t Crew::take_last(Run* set, std::uint32_t e, std::int32_t rank) {
  for (;;) {
    // The longest run left: taking its last piece splits the work that is left most evenly. The
    // search starts after the taker's own rank, so that takers of runs left equally long (those of
    // ranks that never started) spread over them instead of contending for the first one.
    std::int32_t longest = -1;
    std::uint64_t longest_word = 0, most = 0;
    const std::int32_t from = spread_takers ? rank + 1 : 0;
    for (std::int32_t i = 0; i < ranks; ++i) {
      const std::int32_t r = (from + i) % ranks;
      const std::uint64_t word =
          set[static_cast<std::size_t>(r)].word.load(std::memory_order_relaxed);
      if (run_epoch(word) != e || run_end(word) <= run_front(word)) continue;
      if (run_end(word) - run_front(word) > most) {
        most = run_end(word) - run_front(word);
        longest = r;
        longest_word = word;
      }
    }
    if (longest < 0) return -1;
    // Another claim in between fails this one; the search starts again from what is left.
    if (set[static_cast<std::size_t>(longest)].word.compare_exchange_strong(
            longest_word, longest_word - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return static_cast<std::int64_t>(run_end(longest_word) - 1);
    }
  }
}

namespace {

// The first piece of rank `rank`'s run of `count` pieces cut over the first `called` ranks.
std::uint64_t run_start(std::int64_t count, std::int64_t rank, std::int64_t called) {
  return static_cast<std::uint64_t>(rank >= called ? count : (count * rank + called - 1) / called);
}

}  // namespace

std::int64_t Crew::first_piece(std::int64_t count, std::int32_t rank) const {
  return static_cast<std::int64_t>(run_start(count, rank, width()));
}

void Crew::read_ahead(std::int32_t rank, std::span<const Range> ranges) {
  if (rank < 0 || rank >= ranks) throw std::invalid_argument("Crew: no such rank to read ahead");
  Fetching& f = pending_ahead[static_cast<std::size_t>(rank)];
  f = {};
  for (std::size_t i = 0; i < std::min(ranges.size(), kAheadRanges); ++i) {
    f.at[i] = reinterpret_cast<std::uintptr_t>(ranges[i].begin);
    f.left[i] = ranges[i].begin == nullptr ? 0 : std::max<std::int64_t>(ranges[i].bytes, 0);
    f.by_loads[i] = ranges[i].by_loads;
  }
}

std::vector<Crew::Range> Crew::handed_ahead(std::int32_t rank) const {
  if (rank < 0 || rank >= ranks) throw std::invalid_argument("Crew: no such rank to read ahead");
  std::vector<Range> handed;
  const Ahead& a = ahead[static_cast<std::size_t>(rank)];
  for (std::size_t i = 0; i < kAheadRanges; ++i) {
    const std::uintptr_t begin = a.begin[i].load(std::memory_order_relaxed);
    if (begin == 0) continue;
    handed.push_back({reinterpret_cast<const void*>(begin),
                      a.bytes[i].load(std::memory_order_relaxed),
                      a.by_loads[i].load(std::memory_order_relaxed)});
  }
  return handed;
}

void Crew::trace_streams(bool on) {
  tracing = on;
  marking.store(on, std::memory_order_relaxed);
  if (on && logged_runs.capacity() < kLoggedRuns) {
    // Written through once, so that its pages are in memory before the first traced run: a page
    // faulted in as the log grows would be timed as the caller's own work between the runs. At
    // most 64 MiB of spans, the log of tens of thousands of runs of a crew of eight; a huge crew
    // keeps the rest of its room untouched until it is used.
    const std::size_t spans = kLoggedRuns * static_cast<std::size_t>(ranks);
    logged_runs.resize(kLoggedRuns);
    logged_spans.reserve(spans);
    logged_spans.resize(std::min(spans, (std::size_t{64} << 20) / sizeof(Span)));
    logged_runs.clear();
    logged_spans.clear();
    for (std::int32_t r = 0; r < ranks; ++r) {
      std::vector<LoggedPiece>& list = logged_pieces[static_cast<std::size_t>(r)].list;
      list.resize(kLoggedPieces);
      list.clear();
    }
  }
}

std::vector<Crew::Span> Crew::streams_trace() const {
  if (!tracing) return {};
  return {trace.get(), trace.get() + ranks};
}

Crew::Fetching Crew::take_ahead(std::int32_t rank) const {
  // Written just after the run was published: a rank may see the previous run's range, or the
  // next run's when it comes late, which costs a few fetches and nothing else.
  const Ahead& a = ahead[static_cast<std::size_t>(rank)];
  Fetching f;
  for (std::size_t i = 0; i < kAheadRanges; ++i) {
    f.at[i] = a.begin[i].load(std::memory_order_relaxed);
    f.left[i] = a.bytes[i].load(std::memory_order_relaxed);
    f.by_loads[i] = a.by_loads[i].load(std::memory_order_relaxed);
  }
  return f;
}

template <typename Idle>
void Crew::fetch(Fetching& what, Idle idle) {
  for (; what.next < kAheadRanges; ++what.next) {
    std::uintptr_t& at = what.at[what.next];
    std::int64_t& left = what.left[what.next];
    const bool loads = what.by_loads[what.next];
    while (left > 0) {
      if (!idle()) return;
      const std::int64_t n = std::min(left, kFetchBurst);
      if (loads) {
        for (std::int64_t b = 0; b < n; b += kLine) load_line(at + static_cast<std::uintptr_t>(b));
      } else {
        for (std::int64_t b = 0; b < n; b += kLine) fetch_line(at + static_cast<std::uintptr_t>(b));
      }
      at += static_cast<std::uintptr_t>(n);
      left -= n;
    }
  }
}

void Crew::log_piece(std::int32_t rank, std::int64_t began, std::int64_t first, std::int64_t end,
                     bool taken, std::int64_t seen) {
  Span& span = trace[static_cast<std::size_t>(rank)];
  if (span.pieces++ == 0) {
    span.first = began;
    span.seen = seen;
  }
  span.last = clock_ns();
  std::vector<LoggedPiece>& list = logged_pieces[static_cast<std::size_t>(rank)].list;
  if (list.size() < kLoggedPieces && traced_run < kLoggedRuns) {
    list.push_back({began, span.last, traced_run, static_cast<std::uint16_t>(first),
                    static_cast<std::uint16_t>(end), taken});
  }
}

void Crew::count_finished(std::int32_t rank, std::uint32_t e, std::uint32_t n) {
  if (!run_tallies.load(std::memory_order_relaxed)) {
    const std::uint32_t count = piece_count.load(std::memory_order_relaxed);
    if (finished.fetch_add(n, std::memory_order_seq_cst) + n == count)
      wake(finished, caller_blocked);
    return;
  }
  // Only this rank writes its tally: a plain store on its own line, no claim on a line every
  // rank writes. Sequentially consistent, so that either a caller counting itself blocked after
  // it sees it, or this rank sees the caller counted and wakes it (as in `block_while`).
  std::atomic<std::uint64_t>& tally = tallies[static_cast<std::size_t>(rank)].word;
  const std::uint64_t word = tally.load(std::memory_order_relaxed);
  const std::uint64_t before = run_epoch(word) == e ? (word & 0xFFFFFFFF) : 0;
  tally.store((std::uint64_t{e} << 32) | (before + n), std::memory_order_seq_cst);
  if (caller_blocked.load(std::memory_order_seq_cst) != 0) {
    end_gate.fetch_add(1, std::memory_order_seq_cst);
    end_gate.notify_all();
  }
}

std::uint32_t Crew::units_finished(std::uint32_t e) const {
  if (!run_tallies.load(std::memory_order_relaxed)) return finished.load(std::memory_order_acquire);
  std::uint32_t sum = 0;
  // Every rank's line read in one pass, so that their transfers overlap.
  for (std::int32_t r = 0; r < ranks; ++r) {
    const std::uint64_t word =
        tallies[static_cast<std::size_t>(r)].word.load(std::memory_order_seq_cst);
    if (run_epoch(word) == e) sum += static_cast<std::uint32_t>(word & 0xFFFFFFFF);
  }
  return sum;
}

void Crew::wait_for_units(std::uint32_t e, std::uint32_t n, std::chrono::nanoseconds time) {
  if (!run_tallies.load(std::memory_order_relaxed)) {
    wait_for(finished, n, caller_blocked, caller_blocks, time);
    return;
  }
  if (spin([&] { return units_finished(e) == n; }, time)) return;
  for (;;) {
    const std::uint32_t gate_was = end_gate.load(std::memory_order_seq_cst);
    if (units_finished(e) == n) return;
    caller_blocked.fetch_add(1, std::memory_order_seq_cst);
    // Looked at again once counted: a rank that adds to its tally after this sees the count and
    // raises the gate, so the wait below returns.
    if (units_finished(e) != n && end_gate.load(std::memory_order_seq_cst) == gate_was) {
      caller_blocks.fetch_add(1, std::memory_order_relaxed);
      end_gate.wait(gate_was, std::memory_order_acquire);
    }
    caller_blocked.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::int64_t Crew::front_range(std::int64_t left, Chunks chunks, bool shared) {
  if (!shared || left > 2 * chunks.most) return std::min(left, chunks.most);
  if (left >= 2 * chunks.least) return left / 2;
  return std::min(left, chunks.most);
}

std::int64_t Crew::front_range(std::int64_t left, Chunks chunks, bool shared,
                               std::int64_t unfinished, std::int64_t working) {
  const std::int64_t own = front_range(left, chunks, shared);
  if (!shared) return own;
  const std::int64_t even =
      std::max(chunks.least, unfinished / (2 * std::max<std::int64_t>(working, 1)));
  if (own <= even) return own;
  // A remainder shorter than the least would be a range of its own: taken with this one.
  return left - even < chunks.least ? std::min(left, chunks.most) : even;
}

std::int64_t Crew::end_range(std::int64_t left, std::int64_t longest, std::int64_t working,
                             Chunks chunks) {
  return std::min(longest, std::clamp(left / (2 * std::max<std::int64_t>(working, 1)), chunks.least,
                                      chunks.most));
}

std::uint64_t Crew::take_end(std::uint32_t e, std::uint64_t most, std::uint64_t least) {
  for (;;) {
    // The longest run left, and the units left in all of them.
    std::int32_t longest = -1;
    std::uint64_t longest_word = 0, longest_left = 0, left = 0;
    for (std::int32_t i = 0; i < ranks; ++i) {
      const std::uint64_t word =
          runs[static_cast<std::size_t>(i)].word.load(std::memory_order_relaxed);
      if (run_epoch(word) != e || run_end(word) <= run_front(word)) continue;
      left += run_end(word) - run_front(word);
      if (run_end(word) - run_front(word) > longest_left) {
        longest_left = run_end(word) - run_front(word);
        longest = i;
        longest_word = word;
      }
    }
    if (longest < 0) return 0;
    const auto take = static_cast<std::uint64_t>(
        end_range(static_cast<std::int64_t>(left), static_cast<std::int64_t>(longest_left),
                  joined.load(std::memory_order_relaxed),
                  {static_cast<std::int64_t>(most), static_cast<std::int64_t>(least)}));
    // Another claim in between fails this one; the search starts again from what is left.
    if (runs[static_cast<std::size_t>(longest)].word.compare_exchange_strong(
            longest_word, longest_word - take, std::memory_order_acquire,
            std::memory_order_relaxed)) {
      return (run_end(longest_word) << 16) | take;
    }
  }
}

void Crew::work_ranges(std::int32_t rank, std::uint32_t e, std::int64_t first, Fetching& fetching,
                       std::int64_t seen) {
  std::atomic<std::uint32_t>* in_piece =
      rank > 0 ? &workers[static_cast<std::size_t>(rank - 1)]->in_piece : nullptr;
  const std::uint64_t most = chunk_most.load(std::memory_order_relaxed);
  const std::uint64_t least = chunk_least.load(std::memory_order_relaxed);
  // As in work_streams: a claim proves the run is open, so its description is this run's.
  const auto run_one = [&](std::uint64_t begin, std::uint64_t end, std::uint64_t next, bool taken) {
    const RangePiece fn = range_fn.load(std::memory_order_relaxed);
    void* context = piece_context.load(std::memory_order_relaxed);
    const std::int64_t began = tracing ? clock_ns() : 0;
    if (in_piece != nullptr) in_piece->store(1, std::memory_order_relaxed);
    try {
      fn(context, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end),
         static_cast<std::int64_t>(next));
    } catch (...) {
      record(static_cast<std::int64_t>(begin), std::current_exception());
    }
    if (in_piece != nullptr) in_piece->store(0, std::memory_order_relaxed);
    if (tracing) {
      log_piece(rank, began, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end),
                taken, seen);
    }
    count_finished(rank, e, static_cast<std::uint32_t>(end - begin));
  };
  std::atomic<std::uint64_t>& own = runs[static_cast<std::size_t>(rank)].word;
  // The caller joined before it published the run: a claim on a shared line here would wait for
  // the stores of the hand-out to leave its core.
  if (rank > 0) joined.fetch_add(1, std::memory_order_relaxed);
  if (first > 0) {
    run_one(0, static_cast<std::uint64_t>(first), run_end(own.load(std::memory_order_relaxed)),
            false);
    wake_run(e, caller_wakes);
  }
  const bool sharing = fronts_shared.load(std::memory_order_relaxed);
  const std::uint32_t count = piece_count.load(std::memory_order_relaxed);
  std::uint64_t word = own.load(std::memory_order_relaxed);
  while (run_epoch(word) == e && run_front(word) < run_end(word)) {
    const std::uint64_t front = run_front(word), end = run_end(word);
    const Chunks chunks{static_cast<std::int64_t>(most), static_cast<std::int64_t>(least)};
    const std::uint32_t working = joined.load(std::memory_order_relaxed);
    // The count is this run's once a claim on it succeeds; a size read from another run's only
    // sizes the range, and the claim below fails on a word of another epoch.
    const auto take = static_cast<std::uint64_t>(
        sharing ? front_range(static_cast<std::int64_t>(end - front), chunks, working > 1,
                              static_cast<std::int64_t>(count) - units_finished(e), working)
                : front_range(static_cast<std::int64_t>(end - front), chunks, working > 1));
    if (!own.compare_exchange_weak(word, word + (take << 16), std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      continue;
    }
    run_one(front, front + take, end, false);
    word = own.load(std::memory_order_relaxed);
  }
  for (;;) {
    const std::uint64_t taken = take_end(e, most, least);
    if (taken == 0) break;
    const std::uint64_t end = taken >> 16, size = taken & kMaxPieces;
    run_one(end - size, end, end, true);
  }
  // Looked up only now, when it is needed: the caller sets it after publishing the run.
  fetching = take_ahead(rank);
}

void Crew::ranges(std::int64_t count, Chunks chunks, RangePiece fn, void* context) {
  if (count <= 0) return;
  if (count > kMaxPieces) throw std::invalid_argument("Crew: too many pieces in one run");
  const auto least = static_cast<std::uint64_t>(std::clamp<std::int64_t>(chunks.least, 1, count));
  const auto most = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(chunks.most, static_cast<std::int64_t>(least), count));
  range_fn.store(fn, std::memory_order_relaxed);
  chunk_most.store(static_cast<std::uint32_t>(most), std::memory_order_relaxed);
  chunk_least.store(static_cast<std::uint32_t>(least), std::memory_order_relaxed);
  const std::uint32_t e = begin_pieces(count, context);
  joined.store(1, std::memory_order_relaxed);  // the caller
  const std::int32_t called = width();
  const auto start = [&](std::int32_t r) { return run_start(count, r, called); };
  // The caller's first range is its own before the run is published, as in `streams`.
  // Shared: the workers join as soon as they see the run.
  const auto first = static_cast<std::uint64_t>(
      front_range(static_cast<std::int64_t>(start(1)),
                  {static_cast<std::int64_t>(most), static_cast<std::int64_t>(least)}, ranks > 1));
  runs[0].word.store(claim_word(e, first, start(1)), std::memory_order_relaxed);
  for (std::int32_t r = 1; r < ranks; ++r) {
    Run& run = runs[static_cast<std::size_t>(r)];
    run.planned.store(static_cast<std::uint32_t>(start(r + 1)), std::memory_order_relaxed);
    run.word.store(claim_word(e, start(r), start(r + 1)), std::memory_order_relaxed);
  }
  if (tracing) begin_traced_run();
  publish(Kind::Ranges);
  if (tracing) trace_published = clock_ns();
  const std::exception_ptr unplanned = plan_published();
  hand_out_ahead(called);
  Fetching mine;
  work_ranges(0, e, static_cast<std::int64_t>(first), mine, trace_published);
  const std::int64_t out_of_pieces = end_clock();
  const auto n = static_cast<std::uint32_t>(count);
  fetch(mine, [&] { return units_finished(e) != n; });
  end_pieces(count, out_of_pieces);
  if (tracing && logged_runs.size() < kLoggedRuns) {
    logged_runs.push_back({trace_began, clock_ns(), count, logged_spans.size(), trace_published});
    logged_spans.insert(logged_spans.end(), trace.get(), trace.get() + ranks);
  }
  if (unplanned) std::rethrow_exception(unplanned);
}

void Crew::work_streams(std::int32_t rank, std::uint32_t e, std::int64_t first, Fetching& fetching,
                        std::int64_t seen) {
  // As in work_pieces: a claim proves the run is open, so its description is this run's.
  std::atomic<std::uint32_t>* in_piece =
      rank > 0 ? &workers[static_cast<std::size_t>(rank - 1)]->in_piece : nullptr;
  const auto run_one = [this, rank, in_piece, seen](std::int64_t k, std::int64_t next, bool taken) {
    const StreamPiece fn = stream_fn.load(std::memory_order_relaxed);
    void* context = piece_context.load(std::memory_order_relaxed);
    const std::int64_t began = tracing ? clock_ns() : 0;
    if (in_piece != nullptr) in_piece->store(1, std::memory_order_relaxed);
    try {
      fn(context, k, next);
    } catch (...) {
      record(k, std::current_exception());
    }
    if (in_piece != nullptr) in_piece->store(0, std::memory_order_relaxed);
    if (tracing) log_piece(rank, began, k, k + 1, taken, seen);
  };
  // Each piece is counted as finished as soon as it is done, its own run's too: a rank that the
  // machine preempts between two pieces then holds up nothing, since what is left of its run is
  // taken by the others (one add on a shared line per piece costs far less than a piece).
  std::atomic<std::uint64_t>& own = runs[static_cast<std::size_t>(rank)].word;
  std::uint64_t word = own.load(std::memory_order_relaxed);
  if (first >= 0) {
    run_one(first, static_cast<std::int64_t>(run_end(word)), false);
    count_finished(rank, e, 1);
    wake_run(e, caller_wakes);
    word = own.load(std::memory_order_relaxed);
  }
  while (run_epoch(word) == e && run_front(word) < run_end(word)) {
    if (!own.compare_exchange_weak(word, word + (std::uint64_t{1} << 16), std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      continue;
    }
    run_one(static_cast<std::int64_t>(run_front(word)), static_cast<std::int64_t>(run_end(word)),
            false);
    count_finished(rank, e, 1);
    word = own.load(std::memory_order_relaxed);
  }
  for (;;) {
    const std::int64_t k = take_last(runs.get(), e, rank);
    if (k < 0) break;
    run_one(k, k + 1, true);
    count_finished(rank, e, 1);
  }
  // Looked up only now, when it is needed: the caller sets it after publishing the run.
  fetching = take_ahead(rank);
}

void Crew::pieces(std::int64_t count, Piece fn, void* context) {
  if (count <= 0) return;
  if (count > kMaxPieces) throw std::invalid_argument("Crew: too many pieces in one run");
  piece_fn.store(fn, std::memory_order_relaxed);
  const std::uint32_t e = begin_pieces(count, context);
  ticket.store(claim_word(e, static_cast<std::uint64_t>(count), 0), std::memory_order_relaxed);
  publish(Kind::Pieces);
  work_pieces(0, e, true, nullptr);
  end_pieces(count, end_clock());
}

void Crew::streams(std::int64_t count, StreamPiece fn, void* context) {
  if (count <= 0) return;
  if (count > kMaxPieces) throw std::invalid_argument("Crew: too many pieces in one run");
  stream_fn.store(fn, std::memory_order_relaxed);
  const std::uint32_t e = begin_pieces(count, context);
  const auto r_count = static_cast<std::uint64_t>(ranks);
  // Runs start at ⌈count × r / called⌉, so the caller's is never empty; ranks past the width have
  // none. The caller's first piece is its own before the run is published: no claim to contend
  // for.
  const std::int32_t called = width();
  const auto start = [&](std::uint64_t r) {
    return run_start(count, static_cast<std::int64_t>(r), called);
  };
  runs[0].word.store(claim_word(e, 1, start(1)), std::memory_order_relaxed);
  for (std::uint64_t r = 1; r < r_count; ++r) {
    runs[r].planned.store(static_cast<std::uint32_t>(start(r + 1)), std::memory_order_relaxed);
    runs[r].word.store(claim_word(e, start(r), start(r + 1)), std::memory_order_relaxed);
  }
  if (tracing) begin_traced_run();
  publish(Kind::Streams);
  if (tracing) trace_published = clock_ns();
  const std::exception_ptr unplanned = plan_published();
  // The ranges to fetch ahead go out after the run: the ranks read them only once their pieces
  // are done, and their lines (each read by its rank) need not be owned again before the ranks
  // may start. A rank done before they arrive fetches the previous run's, a wrong guess that
  // costs bandwidth only.
  hand_out_ahead(called);
  Fetching mine;
  work_streams(0, e, 0, mine, trace_published);
  const std::int64_t out_of_pieces = end_clock();
  // The caller fetches its own range ahead only while the other ranks still work: it returns as
  // soon as the run is done.
  const auto n = static_cast<std::uint32_t>(count);
  fetch(mine, [&] { return units_finished(e) != n; });
  end_pieces(count, out_of_pieces);
  if (tracing && logged_runs.size() < kLoggedRuns) {
    logged_runs.push_back({trace_began, clock_ns(), count, logged_spans.size(), trace_published});
    logged_spans.insert(logged_spans.end(), trace.get(), trace.get() + ranks);
  }
  if (unplanned) std::rethrow_exception(unplanned);
}

std::exception_ptr Crew::plan_published() noexcept {
  // The run is out: a failure leaves it to end as any other before it is passed on.
  try {
    planned_now();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::uint32_t Crew::begin_pieces(std::int64_t count, void* context) {
  failed_piece = -1;
  ++rolled.runs;
  rolled.called += static_cast<std::uint64_t>(called_workers);
  piece_context.store(context, std::memory_order_relaxed);
  piece_count.store(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
  run_tallies.store(tallying, std::memory_order_relaxed);
  // The ranks' tallies need no clearing: each holds the epoch it counts for.
  if (!tallying) finished.store(0, std::memory_order_relaxed);
  return epoch.load(std::memory_order_relaxed) + 2;
}

std::int32_t Crew::hand_to_late(std::uint32_t count) {
  const std::uint32_t e = epoch.load(std::memory_order_relaxed);
  for (const auto& w : workers) {
    if (units_finished(e) == count) return 0;
    // A worker that has just ended its piece may still be moved: it gets its CPUs back all the
    // same, and its results are the same wherever it runs.
    if (w->in_piece.load(std::memory_order_relaxed) == 0 || !handover.stalled(w->tid)) continue;
    if (!handover.move_here(w->tid)) return 0;
    ++handed;
    return w->tid;
  }
  return 0;
}

void Crew::hand_over(bool on) {
  if (!on) {
    handing = false;
    return;
  }
  Handover own;
  own.stalled = [this](std::int32_t tid) {
    for (const auto& w : workers) {
      if (w->tid != tid) continue;
      const std::int64_t before = platform::thread_processor_ns(tid);
      if (before < 0) return false;
      // Long enough for a thread on a processor to be seen running, short beside the time
      // slice of another process that took its processor.
      spin([] { return false; }, std::chrono::microseconds(10));
      return platform::thread_processor_ns(tid) == before &&
             w->in_piece.load(std::memory_order_relaxed) != 0;
    }
    return false;
  };
  own.move_here = [this](std::int32_t tid) {
    const std::int32_t cpu = platform::this_cpu();
    if (cpu < 0) return false;
    if (!platform::thread_cpus(tid, handed_mask)) return false;
    handed_cpu = cpu;
    // Only within the CPUs the worker may use: a mask someone narrowed stays a bound. The crew's
    // own pinning is no such bound: the worker goes back to its CPU when the run ends.
    return (std::find(handed_mask.begin(), handed_mask.end(), cpu) != handed_mask.end() ||
            pinned_by_crew(tid, handed_mask)) &&
           platform::bind_thread(tid, {&cpu, 1});
  };
  own.give_back = [this](std::int32_t tid) {
    // A mask someone else set since the move (`taskset -p`, say) is the newer choice: kept.
    if (platform::thread_cpus(tid, handed_now) && handed_now.size() == 1 &&
        handed_now[0] == handed_cpu)
      platform::bind_thread(tid, handed_mask);
  };
  hand_over(std::move(own));
}

bool Crew::pinned_by_crew(std::int32_t tid, const std::vector<std::int32_t>& mask) const {
  if (pinned == Pinning::Off || mask.size() != 1) return false;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    if (workers[w]->tid == tid) return w + 1 < cpus.size() && cpus[w + 1] == mask[0];
  }
  return false;
}

void Crew::hand_over(Handover how) {
  handover = std::move(how);
  handing = handover.stalled && handover.move_here && handover.give_back;
}

std::int64_t Crew::end_clock() const {
  return tracing_ends ? clock_ns() : 0;
}

void Crew::end_pieces(std::int64_t count, std::int64_t out_of_pieces) {
  const auto n = static_cast<std::uint32_t>(count);
  // The owner's: the run it published.
  const std::uint32_t e = epoch.load(std::memory_order_relaxed);
  if (handing && (pinned == Pinning::Off || handing_pinned) && !workers.empty()) {
    // The last pieces of a run end within some tens of microseconds of each other unless their
    // rank lost its processor, so only a longer wait looks for such a rank.
    if (!spin([&] { return units_finished(e) == n; },
              std::max(caller_spin_time(), std::chrono::nanoseconds(kHandAfter)))) {
      const std::int32_t moved = hand_to_late(n);
      // Blocked at once when the CPU is the moved worker's now.
      wait_for_units(e, n, std::chrono::nanoseconds(0));
      if (moved != 0) handover.give_back(moved);
    }
  } else {
    wait_for_units(e, n, caller_spin_time());
  }
  if (tracing_ends && out_of_pieces != 0) {
    const std::int64_t waited = std::max<std::int64_t>(clock_ns() - out_of_pieces, 0);
    const std::size_t range = end_range(waited);
    ++ended.runs[range];
    ended.ns[range] += static_cast<std::uint64_t>(waited);
  }
  look();
  // The common end reads only the caller's own lines: the workers' lines are busy with their
  // fetching ahead, and the lock's with nothing.
  rethrow_failure();
}

void Crew::rethrow_failure() {
  if (failed.load(std::memory_order_relaxed)) {
    std::exception_ptr first;
    {
      std::lock_guard lock(failure_lock);
      first = std::exchange(failure, nullptr);
      failed.store(false, std::memory_order_relaxed);
    }
    if (first) std::rethrow_exception(first);
  }
  if (startup_failure) std::rethrow_exception(startup_failure);
}

void Crew::open_gate() {
  if (stage_blocked.load(std::memory_order_seq_cst) == 0) return;
  gate.fetch_add(1, std::memory_order_seq_cst);
  gate.notify_all();
}

bool Crew::await_stages(std::uint32_t e, std::uint32_t pass, std::int32_t rank) {
  // Sequentially consistent loads: a rank that finds a pass unfinished after counting itself as
  // blocked is seen counted by the rank that finishes it (see `open_gate`).
  const auto ready = [&] {
    for (std::uint32_t q = 0; q < pass; ++q) {
      if (stage_finished[q].n.load(std::memory_order_seq_cst) !=
          stages[q].count.load(std::memory_order_relaxed))
        return false;
    }
    return true;
  };
  const auto moved = [&] { return epoch.load(std::memory_order_seq_cst) != e; };
  if (ready()) return true;
  if (rank >= 0 && pass < kMostPasses) {
    const StageAhead& a =
        stage_ahead[pass * static_cast<std::size_t>(ranks) + static_cast<std::size_t>(rank)];
    Fetching f;
    f.at[0] = a.begin.load(std::memory_order_relaxed);
    f.left[0] = a.bytes.load(std::memory_order_relaxed);
    fetch(f, [&] { return !ready() && !moved(); });
  }
  // Only the workers give way: the caller returns to the owner, who hands out the next run.
  if (spin_giving_way(
          [&] { return ready() || moved(); }, spin_time(),
          rank > 0 ? giving_way(*workers[static_cast<std::size_t>(rank - 1)]) : nullptr))
    return !moved();
  for (;;) {
    const std::uint32_t g = gate.load(std::memory_order_seq_cst);
    if (moved()) return false;
    if (ready()) return true;
    stage_blocked.fetch_add(1, std::memory_order_seq_cst);
    // Looked at again once counted: whoever finishes a pass or starts a run after this sees the
    // count and raises the gate, so the wait below returns.
    if (!moved() && !ready() && gate.load(std::memory_order_seq_cst) == g) {
      stage_blocks.fetch_add(1, std::memory_order_relaxed);
      gate.wait(g, std::memory_order_acquire);
    }
    stage_blocked.fetch_sub(1, std::memory_order_relaxed);
  }
}

void Crew::work_sequence(std::int32_t rank, std::uint32_t e) {
  const std::uint32_t n = std::min<std::uint32_t>(stage_count.load(std::memory_order_relaxed),
                                                  static_cast<std::uint32_t>(kMostPasses));
  for (std::uint32_t p = 0; p < n; ++p) {
    const Stage& stage = stages[p];
    if (stage.after.load(std::memory_order_relaxed) && !await_stages(e, p, rank)) return;
    // The passes waited for are done, their failures recorded: what reads their output is not run.
    const bool skip =
        stage.after.load(std::memory_order_relaxed) && failed.load(std::memory_order_acquire);
    Run* set = &stage_runs[p * static_cast<std::size_t>(ranks)];
    // As in work_streams: a claim proves the sequence is open, so the pass read after it is this
    // sequence's.
    const auto run_one = [&](std::int64_t k, std::int64_t next) {
      if (!skip) {
        const StreamPiece fn = stage.fn.load(std::memory_order_relaxed);
        void* context = stage.context.load(std::memory_order_relaxed);
        try {
          fn(context, k, next);
        } catch (...) {
          record(k + stage.offset.load(std::memory_order_relaxed), std::current_exception());
        }
      }
      if (stage_finished[p].n.fetch_add(1, std::memory_order_seq_cst) + 1 ==
          stage.count.load(std::memory_order_relaxed))
        open_gate();
    };
    std::atomic<std::uint64_t>& own = set[static_cast<std::size_t>(rank)].word;
    std::uint64_t word = own.load(std::memory_order_relaxed);
    while (run_epoch(word) == e && run_front(word) < run_end(word)) {
      if (!own.compare_exchange_weak(word, word + (std::uint64_t{1} << 16),
                                     std::memory_order_acquire, std::memory_order_relaxed)) {
        continue;
      }
      run_one(static_cast<std::int64_t>(run_front(word)), static_cast<std::int64_t>(run_end(word)));
      word = own.load(std::memory_order_relaxed);
    }
    for (;;) {
      const std::int64_t k = take_last(set, e, rank);
      if (k < 0) break;
      run_one(k, k + 1);
    }
  }
}

void Crew::sequence(std::span<const Pass> passes) {
  for (const Pass& p : passes) {
    if (p.count > kMaxPieces) throw std::invalid_argument("Crew: too many pieces in one run");
  }
  for (std::size_t at = 0; at < passes.size(); at += kMostPasses) {
    sequence_group(passes.subspan(at, std::min(kMostPasses, passes.size() - at)));
  }
}

void Crew::hand_out_ahead(std::int32_t called) {
  for (std::size_t r = 0; r < static_cast<std::size_t>(ranks); ++r) {
    Fetching& f = pending_ahead[r];
    if (static_cast<std::int32_t>(r) >= called || (called < ranks && !narrowed_ahead)) f = {};
    for (std::size_t i = 0; i < kAheadRanges; ++i) {
      ahead[r].begin[i].store(f.at[i], std::memory_order_relaxed);
      ahead[r].bytes[i].store(f.left[i], std::memory_order_relaxed);
      ahead[r].by_loads[i].store(f.by_loads[i], std::memory_order_relaxed);
    }
    f = {};
  }
}

void Crew::sequence_group(std::span<const Pass> passes) {
  std::int64_t total = 0;
  for (const Pass& p : passes) total += std::max<std::int64_t>(p.count, 0);
  if (total == 0) return;
  failed_piece = -1;
  ++rolled.runs;
  rolled.called += static_cast<std::uint64_t>(called_workers);
  const std::uint32_t e = epoch.load(std::memory_order_relaxed) + 2;
  const std::int32_t called = width();
  const auto r_count = static_cast<std::size_t>(ranks);
  std::uint32_t offset = 0;
  for (std::size_t p = 0; p < passes.size(); ++p) {
    const Pass& pass = passes[p];
    const std::int64_t count = std::max<std::int64_t>(pass.count, 0);
    Stage& stage = stages[p];
    stage.count.store(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
    stage.offset.store(offset, std::memory_order_relaxed);
    stage.after.store(p > 0 && pass.after, std::memory_order_relaxed);
    stage.fn.store(pass.piece, std::memory_order_relaxed);
    stage.context.store(pass.context, std::memory_order_relaxed);
    stage_finished[p].n.store(0, std::memory_order_relaxed);
    offset += static_cast<std::uint32_t>(count);
    for (std::size_t r = 0; r < r_count; ++r) {
      const auto start = [&](std::size_t rank) {
        return run_start(count, static_cast<std::int64_t>(rank), called);
      };
      Run& run = stage_runs[p * r_count + r];
      run.planned.store(static_cast<std::uint32_t>(start(r + 1)), std::memory_order_relaxed);
      run.word.store(claim_word(e, start(r), start(r + 1)), std::memory_order_relaxed);
      StageAhead& a = stage_ahead[p * r_count + r];
      const bool named = r < pass.ahead.size() && static_cast<std::int32_t>(r) < called &&
                         (called == ranks || narrowed_ahead);
      a.begin.store(named ? reinterpret_cast<std::uintptr_t>(pass.ahead[r].begin) : 0,
                    std::memory_order_relaxed);
      a.bytes.store(named && pass.ahead[r].begin != nullptr
                        ? std::max<std::int64_t>(pass.ahead[r].bytes, 0)
                        : 0,
                    std::memory_order_relaxed);
    }
  }
  const auto n = static_cast<std::uint32_t>(passes.size());
  stage_count.store(n, std::memory_order_relaxed);
  publish(Kind::Sequence);
  // What to fetch after the last pass goes out as for `streams` (see there).
  hand_out_ahead(called);
  work_sequence(0, e);
  // The caller fetches its own range ahead only while the other ranks still work.
  Fetching mine = take_ahead(0);
  fetch(mine, [&] {
    for (std::uint32_t q = 0; q < n; ++q) {
      if (stage_finished[q].n.load(std::memory_order_acquire) !=
          stages[q].count.load(std::memory_order_relaxed))
        return true;
    }
    return false;
  });
  await_stages(e, n, -1);
  look();
  rethrow_failure();
}

void Crew::arrived(Worker& self, const Run* own, std::uint32_t e, bool missed) {
  if (!late_giving.load(std::memory_order_relaxed)) {
    self.late_runs = 0;
    return;
  }
  bool late = missed;
  if (own != nullptr && !late) {
    // The end is read before the word: a word of this run with an end below the one planned for
    // it means pieces taken by others. Ends of a later run, read with a word of this one, cost a
    // wrong guess for a few runs and nothing else.
    const std::uint32_t planned = own->planned.load(std::memory_order_relaxed);
    const std::uint64_t word = own->word.load(std::memory_order_relaxed);
    late = run_epoch(word) != e || run_end(word) < planned;
  }
  if (late) {
    self.late_runs = kLateRuns;
    self.came_late = true;
    late_count.fetch_add(1, std::memory_order_relaxed);
  } else if (self.late_runs > 0) {
    --self.late_runs;
  }
}

void Crew::loop(std::int32_t rank, Job init) {
  Worker& self = *workers[static_cast<std::size_t>(rank - 1)];
  self.tid = platform::this_thread_id();
  if (init) {
    try {
      init(rank);
    } catch (...) {
      self.startup = std::current_exception();
    }
  }
  self.done.store(1, std::memory_order_seq_cst);
  wake(self.done, caller_blocked);
  std::uint32_t seen = 0;
  for (;;) {
    const std::uint32_t e = wait_for_run(seen, self);
    const std::int64_t seen_at = marking.load(std::memory_order_relaxed) ? clock_ns() : 0;
    if (e & 1) {
      cpu_relax();
      continue;
    }
    const Kind k = kind.load(std::memory_order_acquire);
    const Job* j = job.load(std::memory_order_acquire);
    if (epoch.load(std::memory_order_relaxed) != e) continue;
    // Runs of pieces went by while this worker waited for a processor, unless it slept.
    const bool missed = e - seen > 2;
    const bool slept = std::exchange(self.slept, false);
    seen = e;
    if (stopping.load(std::memory_order_relaxed)) return;
    // Between runs a worker goes on with what it fetches ahead until the next run starts.
    const auto idle = [&] { return epoch.load(std::memory_order_relaxed) == e; };
    if (k != Kind::Ranks) {
      if (self.resting.load(std::memory_order_acquire) != 0) {
        // Asleep until called back; the runs meanwhile go to the others.
        while (self.resting.load(std::memory_order_acquire) != 0) self.resting.wait(1);
        self.slept = true;
        continue;
      }
    }
    if (k != Kind::Ranks && waking.load(std::memory_order_relaxed) == Waking::Workers)
      wake_run(e, worker_wakes);
    if (k != Kind::Ranks) {
      const Run* own = k == Kind::Streams || k == Kind::Ranges
                           ? &runs[static_cast<std::size_t>(rank)]
                       : k == Kind::Sequence ? &stage_runs[static_cast<std::size_t>(rank)]
                                             : nullptr;
      arrived(self, own, e, !slept && missed);
      // A worker woken from the kernel, or kept off its processor, may have landed beside
      // another rank.
      if (spreading.load(std::memory_order_acquire)) {
        const bool paused = self.spread_pause > 0;
        if (paused) --self.spread_pause;
        if (spread(rank, slept || self.came_late, paused)) self.spread_pause = kSpreadPause;
      }
    }
    if (k == Kind::Pieces) {
      if (!self.startup) work_pieces(rank, e, false, &self.in_piece);
      fetch(self.fetching, idle);
      continue;
    }
    if (k == Kind::Streams) {
      if (!self.startup) work_streams(rank, e, -1, self.fetching, seen_at);
      fetch(self.fetching, idle);
      continue;
    }
    if (k == Kind::Ranges) {
      if (!self.startup) work_ranges(rank, e, 0, self.fetching, seen_at);
      fetch(self.fetching, idle);
      continue;
    }
    if (k == Kind::Sequence) {
      if (!self.startup) {
        work_sequence(rank, e);
        self.fetching = take_ahead(rank);
      }
      fetch(self.fetching, idle);
      continue;
    }
    // This run's failure or none, on the line of its end: the caller reads it once it sees the end.
    if (self.startup) {
      self.error = self.startup;
    } else {
      try {
        (*j)(rank);
        if (self.error) self.error = nullptr;
      } catch (...) {
        self.error = std::current_exception();
      }
    }
    self.done.store(e, std::memory_order_seq_cst);
    wake(self.done, caller_blocked);
    fetch(self.fetching, idle);
  }
}

}  // namespace vorn::runtime

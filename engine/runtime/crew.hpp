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
// - `streams` hands out numbered pieces the same way, but each rank starts on its own run of
//   consecutive pieces and takes them in order, so that work laid out in memory in piece order
//   reaches each rank as one stream; ranks whose run is done take the other runs' last pieces.
// - `sequence` runs several such runs one after the other without returning in between: a rank
//   done with its share of one goes on to the next as soon as the pieces it depends on are done.
// - `read_ahead` names memory a rank fetches into its second cache level once it has no piece
//   left in the next `streams` run (the start of what it will stream in the run after, say), until
//   another run starts; fetching never faults and changes no result.
// - `pin` keeps each rank on a CPU of its own, so that the scheduler never stacks two ranks on one
//   CPU after a wake-up (a rank waiting behind another of its crew holds its piece for a whole
//   time slice while the other spins).
// - With resting on (`set_resting`), a worker that the machine keeps off its processor, when the
//   crew has more threads than the CPUs it gets, rests for a while: it is not woken for runs of
//   pieces, which the others take (see Roster).
// - Following the free CPUs (`follow_free_cpus`), the runs of pieces go to only as many ranks as
//   the CPUs other processes leave free (see Width); the others rest until CPUs come free again.
// - Following its late arrivals (`follow_lateness`), the same, with the width judged from how often
//   workers come late to their runs (see Pace).
// - Spreading over its CPUs (`spread_over_cpus`), a worker that wakes or comes late on a CPU where
//   another rank runs moves itself to one where none does, so that other processes share their
//   CPUs with ranks rather than ranks with each other.
// - A caller left waiting at the end of a run of pieces for a worker that lost its processor
//   inside a piece hands that worker its own CPU (`hand_over`) instead of waiting out another
//   process's time slice.
// - A worker that comes late to a run (whole runs went by while it spun, or the others took its
//   pieces) was kept off its processor, most likely by another rank of the crew: it gives way as
//   it waits for the next runs (`give_way_when_late`), so that the rank it shares a CPU with
//   goes on with the piece it holds.
// Waiting sides spin for a few tens of microseconds (long enough to catch the next operation of a
// decoding step), then block in the kernel, so an idle crew leaves the cores to other processes.
// Failures inside a job are rethrown to the caller once every rank has let go of the job.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/platform/cores.hpp"

namespace vorn::runtime {

// Pieces of one run, at most.
inline constexpr std::int64_t kMostPieces = 0xFFFF;

// A pause inside a spin-wait, so that the waiting core leaves its pipeline to a sibling.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

// Which workers of a crew are called to its runs of pieces. Every kLook nanoseconds the owner
// looks at how long each called worker, and the caller, waited for a processor while runnable.
// When together they waited kCrowd of that time or more at two looks in a row, the crew has more
// threads than the CPUs it gets: processes of its own weight hold some, and the scheduler goes on
// taking the processor from its ranks, inside pieces that the whole crew then waits for. Then one
// worker rests, not woken, so that the crew decodes on the CPUs it gets: the one that waited most
// (kShare at least), or for a caller that waited, the last one called; one per look, until the
// waiting stops. It rests kFirstRest, doubled each time it comes back and the crew is crowded again
// at its first look, halved for every kCalm it keeps up. The others take a resting worker's pieces,
// whose order never depends on who is called. Pure bookkeeping by the crew's owner on times it is
// given; workers past the 63rd are always called.
class Roster {
 public:
  static constexpr std::int64_t kLook = 8'000'000;
  static constexpr double kShare = 0.25;
  static constexpr double kCrowd = 1.5;
  static constexpr std::int64_t kFirstRest = 32'000'000;
  static constexpr std::int32_t kLevels = 3;  // kFirstRest << kLevels is the longest rest
  static constexpr std::int64_t kCalm = 64'000'000;

  explicit Roster(std::int32_t workers);

  // The workers called to the next run: bit w for worker w (rank w + 1).
  std::uint64_t called() const { return called_mask; }
  // Whether a look is due at `now` (nanoseconds on the owner's clock).
  bool due(std::int64_t now) const { return now - looked >= kLook; }

  struct Change {
    std::uint64_t rest = 0, back = 0;  // workers sent to rest, and called back
  };
  // A look at `now`: `waited` each worker's time off a processor while runnable, in all (negative
  // when unknown), `caller` the caller's. Returns whom to send to rest and whom to call back.
  Change look(std::int64_t now, std::span<const std::int64_t> waited, std::int64_t caller);
  // Sends worker w to rest until `until` (for tests and benchmarks).
  Change rest(std::int32_t w, std::int64_t until);
  // Calls every worker back now (their record kept); returns whom.
  std::uint64_t call_all();
  // Whether worker w is called (workers past the 63rd always are).
  bool calls(std::size_t w) const { return w >= seats.size() || ((called_mask >> w) & 1) != 0; }

 private:
  struct Seat {
    std::int64_t back_at = 0;    // while resting: when it is called back
    std::int64_t calm_from = 0;  // since when it has kept up
    std::int64_t waited = -1;    // its time off a processor at the last look; -1 unknown
    std::int32_t level = 0;      // its next rest is kFirstRest << level
    bool trial = false;          // called back, not yet judged
  };
  std::vector<Seat> seats;
  std::uint64_t tracked = 0;  // workers the roster may send to rest
  std::uint64_t called_mask = 0;
  std::int64_t looked = 0;          // when the last look was
  std::int64_t caller_waited = -1;  // the caller's time off a processor then
  bool crowded = false;             // at the last look
};

// How many ranks of a crew are called to its runs of pieces: as many as the crew's CPUs that other
// processes leave free. A CPU that a rank shares with a busy process gives each of them turns of
// milliseconds, and a rank waiting for its turn holds a piece that the whole crew then waits for;
// a crew on fewer CPUs of its own may lose less. Every kLook nanoseconds the owner gives the
// processor time other processes took on the crew's CPUs so far; the CPUs they hold are that
// time's share of the span rounded to whole CPUs, raised as soon as the share rounds higher and
// lowered only once it has fallen three quarters of a CPU below, so that the count does not flip
// between two values. Never fewer than half the ranks (rounded up): on a machine full of other
// work the crew still shares the CPUs rather than decoding on one.
// Others use the CPUs a narrowed crew leaves them whether they need them or not, so their time
// alone cannot tell steady work that a narrower crew steps aside from (two busy loops) from more
// work than the CPUs (builds, bursts of brief jobs), which takes the freed CPUs and goes on taking
// the narrowed crew's: there a narrower crew only gets fewer CPUs. When the owner also gives how
// long the crew's threads waited for a processor, a narrowed crew whose threads waited
// kStillWaiting of the span or more calls every rank again and holds that width for kFirstHold
// looks, doubled (up to kLongestHold) each time a narrowing fails so again, halved each look a
// narrowing holds with the threads hardly waiting. Pure bookkeeping by the owner on the figures it
// is given.
class Width {
 public:
  static constexpr std::int64_t kLook = 100'000'000;
  static constexpr double kStillWaiting = 0.5;
  static constexpr std::int32_t kFirstHold = 2;
  static constexpr std::int32_t kLongestHold = 32;

  // A crew of `ranks` on `cpus` CPUs.
  Width(std::int32_t ranks, std::int32_t cpus);

  std::int32_t width() const { return current; }
  // CPUs that other processes hold, as last judged.
  std::int32_t held() const { return taken; }
  // Whether a look is due at `now` (nanoseconds on the owner's clock).
  bool due(std::int64_t now) const { return now - looked >= kLook; }
  // Looks the width stays at every rank for, after a narrowing whose threads still waited.
  std::int32_t holding() const { return hold; }
  // A look at `now` with `others` the processor time other processes took so far (negative when
  // unknown, which calls every rank) and `waited` the crew's threads' time runnable off a
  // processor so far (negative when unknown: narrowings are then never undone for it). Returns
  // the width for the next runs.
  std::int32_t look(std::int64_t now, std::int64_t others, std::int64_t waited = -1);
  // The threads' waits at the look that just narrowed the crew, when the look was not given them:
  // the figure the next look measures from.
  void waits_from(std::int64_t waited) { waited_then = waited; }

 private:
  std::int32_t ranks, cpus, least;
  std::int32_t current;
  std::int32_t taken = 0;
  std::int64_t looked;
  std::int64_t others_then = -1;
  std::int64_t waited_then = -1;
  std::int32_t hold = 0;                // looks left at every rank
  std::int32_t next_hold = kFirstHold;  // after the next narrowing that fails
};

// How many ranks of a crew are called to its runs of pieces, judged from how often its workers
// come late to them (see Crew::give_way_when_late): a worker comes late only when the machine kept
// it off its processor, most often because the crew has more threads than the CPUs it gets, and
// then a rank waiting for a processor holds pieces the others must take from it. Every kWindow
// runs of pieces the owner gives the late arrivals counted so far. A window with kCrowded of them
// or more calls one rank fewer, never fewer than half the ranks (rounded up); a window with fewer
// than kCalm is calm, and after `wait` calm windows in a row one rank more is called again. The
// wait starts at kFirstWait windows and doubles (up to kLongestWait) when the window right after
// a widening is crowded, so that a crew beside steady other work tries the CPU it lacks only now
// and then; a widening that holds halves it again. Windows in between hold the width. A quiet
// machine's crew sees a few late arrivals a decoding step (of about a hundred runs), one beside
// busy processes tens. Pure bookkeeping by the owner on the counts it is given.
class Pace {
 public:
  static constexpr std::uint32_t kWindow = 128;
  static constexpr std::uint64_t kCrowded = 16;
  static constexpr std::uint64_t kCalm = 8;
  static constexpr std::uint32_t kFirstWait = 2;
  static constexpr std::uint32_t kLongestWait = 64;

  // A crew of `ranks`.
  explicit Pace(std::int32_t ranks);

  std::int32_t width() const { return current; }
  // The calm windows the next widening waits for.
  std::uint32_t waiting() const { return wait; }
  // After one more run of pieces, `late` the late arrivals counted so far (a count that went back
  // starts a new window). Returns the width for the next runs.
  std::int32_t after_run(std::uint64_t late);

 private:
  std::int32_t ranks, least, current;
  std::uint32_t runs = 0;       // of the window
  std::uint64_t late_then = 0;  // at the window's start
  bool counting = false;        // whether `late_then` holds a figure
  std::uint32_t calm = 0;       // calm windows in a row
  std::uint32_t wait = kFirstWait;
  bool widened = false;  // in the window right after a widening
};

class Crew {
 public:
  using Job = std::function<void(std::int32_t)>;
  // Runs one numbered piece; `context` is the caller's state.
  using Piece = void (*)(void* context, std::int64_t piece);
  // Runs one piece of `streams`: pieces piece+1 .. next-1 are the ones this rank expects to take
  // next, in order, so the piece may start reading them ahead (another rank may still take some of
  // them from the end: reading ahead is all it may do).
  using StreamPiece = void (*)(void* context, std::int64_t piece, std::int64_t next);

  // More ranks than any machine we run on has CPUs: a count above it is a mistake, refused before
  // any thread starts rather than met by starting threads until memory runs out.
  static constexpr std::int32_t kMostRanks = 1024;

  // Starts ranks - 1 worker threads in rank order; each calls init(rank) once before its first
  // job. A failing init makes that worker report the same failure from every run. Between 1 and
  // kMostRanks ranks.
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

  // Runs piece(context, k, next) once for every k in 0 .. count-1 and returns when all have
  // finished. Rank r starts on the run of pieces ⌈count × r / size⌉ .. ⌈count × (r + 1) / size⌉ - 1
  // and takes them in order (the caller, rank 0, always starts on piece 0); a rank without pieces
  // left in its run takes the last piece of the longest run left, so a rank that is not scheduled
  // still holds up one piece at most. Failures as in `pieces`.
  void streams(std::int64_t count, StreamPiece piece, void* context);

  // Runs one range of `ranges`: units begin .. end-1, with end .. next-1 the ones this rank
  // expects to take next, in order (reading them ahead is all it may do).
  using RangePiece = void (*)(void* context, std::int64_t begin, std::int64_t end,
                              std::int64_t next);
  // How `ranges` sizes what a rank takes at once, in units: at most `most`, and no range is cut
  // below `least` unless less is left.
  struct Chunks {
    std::int64_t most = 1, least = 1;
  };
  // Runs piece(context, begin, end, next) over ranges that together cover units 0 .. count-1
  // exactly once, and returns when all have finished. Rank r starts on the run of units that
  // `streams` would give it as pieces, and takes it from the front in ranges of `most` units that
  // halve (down to `least`) as its end nears, once another rank has joined the run (a rank alone
  // keeps taking `most`); a rank without units left takes a range from the
  // end of the longest run left, half of an even share of all that is left among the ranks that
  // have joined the run (within `least` .. `most`). So ranks that near the end together share it
  // down to ranges of `least` units, however late some of them start, while a rank left alone
  // still takes long ranges.
  // Failures as in `pieces`, by the first unit of the failing range.
  void ranges(std::int64_t count, Chunks chunks, RangePiece piece, void* context);
  // The units a rank of `ranges` takes from the front of its run with `left` units left (`shared`
  // once another rank has joined): `most` while more than twice that is left, then half of what
  // is left while that is at least twice `least`, then the rest up to `most`. Alone, a rank has
  // no one to share its run's end with, and each range costs a claim and a fresh start of the
  // work: it keeps taking `most`.
  static std::int64_t front_range(std::int64_t left, Chunks chunks, bool shared);
  // As above, for a crew that shares the fronts (see `share_fronts`): with `unfinished` units of
  // the whole run not yet finished and `working` ranks joined, a shared front range is also at
  // most half of an even share of them (at least `least`, and all of the run once less than
  // `least` would be left of it). A rank that fell behind the others then nears the run's end in
  // short ranges too, rather than in one of `most` units that the others wait for.
  static std::int64_t front_range(std::int64_t left, Chunks chunks, bool shared,
                                  std::int64_t unfinished, std::int64_t working);
  // Between runs, by the owner: whether the ranks of `ranges` take their own runs' fronts in
  // ranges that shrink with the units of the whole run not yet finished, as well as with what is
  // left of their own run (see the second front_range). Each such range reads the run's count of
  // finished units. Off by default; for benchmarks that weigh it. Every unit still runs once.
  void share_fronts(bool on) { fronts_shared.store(on, std::memory_order_relaxed); }
  bool sharing_fronts() const { return fronts_shared.load(std::memory_order_relaxed); }
  // The units a rank out of work takes from the end of the longest run left (`longest` units)
  // with `left` units left in all runs and `working` ranks joined: half of an even share of what
  // is left, within `least` .. `most`, at most the run's.
  static std::int64_t end_range(std::int64_t left, std::int64_t longest, std::int64_t working,
                                Chunks chunks);

  // The first piece of rank `rank`'s run when the next `streams` cuts `count` pieces over the
  // ranks it calls (see `width`): ⌈count × rank / width()⌉, and `count` for the ranks past the
  // width, which have no run of their own. By the owner, between runs: the width changes only
  // there.
  std::int64_t first_piece(std::int64_t count, std::int32_t rank) const;

  // Memory rank `rank` fetches ahead, `bytes` from `begin`, once it has no piece left in the next
  // run of `streams`, and keeps fetching while no other run starts (the caller: while other ranks
  // still work on that run). Each run of `streams` takes the ranges set before it and clears them.
  // The bytes are only fetched, never read into a result, so any address will do. They are meant
  // to be the starts of the runs the ranks called now take next (see `first_piece`): ranks past
  // the width get nothing, having no run of their own.
  void read_ahead(std::int32_t rank, const void* begin, std::int64_t bytes) {
    const Range range{begin, bytes};
    read_ahead(rank, {&range, 1});
  }
  // A range of memory to fetch ahead. With `by_loads`, the rank reads a byte of each of its lines
  // rather than asks for them: a run of prefetches far ahead of the memory is mostly dropped by
  // some processors (those asked in a burst of hundreds of kilobytes arrive no sooner than when
  // read cold), where loads surely bring the lines in. Only for memory that stays mapped for as
  // long as a rank may fetch it (until the crew ends: a rank may fetch a range handed to it after
  // the last run), such as the weights of the products the crew runs; a read byte goes nowhere.
  struct Range {
    const void* begin = nullptr;
    std::int64_t bytes = 0;
    bool by_loads = false;
  };
  // Ranges fetched ahead at most, one after the other.
  static constexpr std::size_t kAheadRanges = 2;
  // As above, with up to kAheadRanges ranges that the rank fetches in order (the start of the
  // operation after the next, say, when the next one reads little); more are ignored.
  void read_ahead(std::int32_t rank, std::span<const Range> ranges);
  // The ranges rank `rank` was handed to fetch ahead in the latest run of pieces, for tests; by
  // the owner between runs.
  std::vector<Range> handed_ahead(std::int32_t rank) const;
  // Between runs, by the owner, for benchmarks that weigh it: whether a crew that calls fewer
  // than all its ranks hands out the ranges to fetch ahead (on, the default) or none at all.
  void read_ahead_when_narrowed(bool on) { narrowed_ahead = on; }
  // Between runs, by the owner: a call the next run of `streams` or `ranges` makes on the
  // caller's thread as soon as it has published the run, before the caller's first piece, once
  // (a `sequence` leaves it). What it sets by `read_ahead` goes out with that run, as if set
  // before it: the ranks read their ranges only once their pieces are done, so working them out
  // need not hold up the run's start. `planned_now` makes the call at once when no run took it
  // (an operation that stayed on the calling thread). A failure of the call made by a run is
  // rethrown once the run is over (unless a piece failed: that failure is rethrown).
  using Planning = void (*)(void* context);
  void plan_when_published(Planning plan, void* context) {
    planning = plan;
    planning_context = context;
  }
  void planned_now() {
    if (const Planning plan = std::exchange(planning, nullptr)) plan(planning_context);
  }

  // One run of pieces in a `sequence`, cut over the ranks as `streams` cuts it and handed
  // piece(context, k, next) the same way. With `after`, no piece of it starts before every piece
  // of the runs before it in the sequence has finished (it reads what they made); without, its
  // pieces may start at once. `ahead` names, by rank, memory that rank fetches into its second
  // cache level while it waits to start this run (the first weights of its share, say); empty,
  // or ranks past its end or past the width, fetch nothing. Fetching changes no result.
  struct Pass {
    std::int64_t count = 0;
    StreamPiece piece = nullptr;
    void* context = nullptr;
    bool after = true;
    std::span<const Range> ahead;
  };
  // Runs handed to the ranks at once, at most; a longer sequence goes out in groups of this many,
  // each waiting for the one before.
  static constexpr std::size_t kMostPasses = 8;
  // Runs the passes in order, each piece once, and returns when every piece has finished: the
  // ranks go from one pass to the next without coming back to the caller, so a pass that waits
  // for the ones before starts as soon as their last piece is done, not after the caller has
  // seen that and handed it out. A rank that arrives at such a wait spins for the spin time (see
  // `set_spin_time`) fetching its `ahead` memory, then blocks in the kernel, so a rank the
  // machine does not schedule never holds the others spinning. Once a piece has failed, no piece
  // of a later pass that waits for it runs; the failure of the lowest failing piece in sequence
  // order is rethrown, else the first start-up failure of a worker by rank. The ranges set by
  // `read_ahead` are fetched once a rank has no piece left in the last pass, as in `streams`
  // (for the operation after the sequence). Counts above
  // kMostPieces are refused before anything runs. The passes and their `ahead` spans are copied
  // before the ranks see them.
  void sequence(std::span<const Pass> passes);
  // How often, since the crew started, a rank blocked in the kernel waiting inside a sequence.
  std::uint64_t sequence_blocks() const { return stage_blocks.load(std::memory_order_relaxed); }

  // What each rank did in a run of `streams`, for benchmarks: steady-clock nanoseconds when it
  // began its first piece and ended its last (both 0 when it ran none), and its pieces; when it
  // saw the run (a worker as it found the run published, the caller once it had published it;
  // 0 when it ran no piece), so that a late start tells a late sight from a slow way in.
  struct Span {
    std::int64_t first = 0, last = 0, pieces = 0, seen = 0;
  };
  // Between runs: whether `streams` records every rank's span. Off by default; on, each piece
  // reads the clock twice.
  void trace_streams(bool on);
  // The spans of the latest run of `streams` by rank, and when the caller began it.
  std::vector<Span> streams_trace() const;
  std::int64_t streams_began() const { return trace_began; }
  // While the runs are traced, each run of `streams` is also kept in order (up to kLoggedRuns
  // since the log was last cleared; later ones are left out rather than grow the log inside a
  // step): when the caller began it, published it and returned, its first span in
  // `streams_log_spans()` (one per rank) and its piece count.
  struct LoggedRun {
    std::int64_t began = 0, returned = 0, pieces = 0;
    std::size_t spans = 0;
    std::int64_t published = 0;
  };
  static constexpr std::size_t kLoggedRuns = 1 << 16;
  const std::vector<LoggedRun>& streams_log() const { return logged_runs; }
  const std::vector<Span>& streams_log_spans() const { return logged_spans; }
  // Every piece a rank ran in the logged runs, in its order: the run (an index into
  // `streams_log()`), the piece, when it began and ended, and whether the rank took it from the
  // end of another rank's run. Up to kLoggedPieces a rank; later ones are left out.
  struct LoggedPiece {
    std::int64_t began = 0, ended = 0;
    std::uint32_t run = 0;
    std::uint16_t piece = 0, end = 0;  // of `ranges`: its first unit and the one past its last
    bool taken = false;
  };
  static constexpr std::size_t kLoggedPieces = 1 << 17;
  std::span<const LoggedPiece> streams_log_pieces(std::int32_t rank) const {
    return logged_pieces[static_cast<std::size_t>(rank)].list;
  }
  void clear_streams_log() {
    logged_runs.clear();
    logged_spans.clear();
    for (std::int32_t r = 0; r < ranks; ++r)
      logged_pieces[static_cast<std::size_t>(r)].list.clear();
  }

  // How a crew that hands the caller's CPU to a late worker judges and moves it (tests give their
  // own): `stalled(tid)` whether worker thread `tid`, inside a piece, is off a processor;
  // `move_here(tid)` binds it to the calling thread's CPU (false when refused); `give_back(tid)`
  // gives it back the CPUs it had.
  struct Handover {
    std::function<bool(std::int32_t)> stalled;
    std::function<bool(std::int32_t)> move_here;
    std::function<void(std::int32_t)> give_back;
  };
  // Between runs, by the owner: whether a caller that has waited kHandAfter at the end of a run of
  // pieces while a worker still holds one, and finds that worker off a processor, moves it onto its
  // own CPU and blocks. A worker that lost its processor to another process inside a piece holds
  // up the whole crew until the scheduler gives it back, a time slice of that process or more;
  // moved, it goes on at once. It gets its CPUs back when the run ends, unless someone else set
  // them meanwhile. One worker per run, not while the crew is pinned (unless `hand_over_pinned`);
  // the pieces and their results are the same whoever runs them. On (the default: in single-step
  // pairs beside busy processes and under a loaded machine it was faster in slightly more than half
  // the pairs, and alike when quiet), a worker whose processor time stands still while it holds a
  // piece is judged off its processor.
  void hand_over(bool on);
  void hand_over(Handover how);
  // How long the caller waits at the end of a run before it looks for a late worker (at least its
  // own spin time).
  static constexpr std::chrono::microseconds kHandAfter{100};
  bool handing_over() const { return handing; }
  // Between runs, by the owner: whether the hand-over also runs while the crew is pinned, a worker
  // then moved off the CPU the crew pinned it to and given it back when the run ends. A pinned
  // rank that shares its CPU with a busy process otherwise holds its piece, and the run, through
  // that process's whole time slice. Off by default; `place_ranks` turns it on for the ranks it
  // pins.
  void hand_over_pinned(bool on) { handing_pinned = on; }
  bool handing_over_pinned() const { return handing_pinned; }
  // How often the caller handed its CPU to a worker, for benchmarks.
  std::uint64_t handovers() const { return handed; }

  // How long the caller waited at the end of the runs of pieces, for benchmarks: from finding no
  // piece left to take until the last one claimed was done, which is a piece still running on
  // another rank (one the machine took the processor from, say). The runs and the nanoseconds
  // waited by range of the wait, each range four times as long as the one before: under 4 µs,
  // 16, 64, 256, 1024, 4096 µs and longer. Counted while `trace_ends` is on (two clock reads a
  // run), by the owner between runs.
  struct Ends {
    static constexpr std::size_t kRanges = 7;
    std::uint64_t runs[kRanges] = {}, ns[kRanges] = {};
  };
  // The range of a wait of `ns` nanoseconds.
  static constexpr std::size_t end_range(std::int64_t ns) {
    std::size_t range = 0;
    for (std::int64_t limit = 4'000; range + 1 < Ends::kRanges && ns >= limit; limit *= 4) ++range;
    return range;
  }
  void trace_ends(bool on) { tracing_ends = on; }
  const Ends& ends() const { return ended; }

  std::int32_t size() const { return ranks; }

  // Where the ranks run. `Off` leaves them to the scheduler. `Workers` binds each worker to a CPU
  // of its own and keeps one more CPU free of them for the caller, which stays unbound. `All`
  // binds the caller to that CPU as well, from `enter` to `leave`: only then, since threads and
  // processes a bound thread starts inherit its binding.
  enum class Pinning { Off, Workers, All };
  // Between runs, by the owner. The CPUs come from the process's affinity mask, distinct cores
  // first, leaving out those another pinned crew of this process holds. Only a crew with as many
  // ranks as those CPUs, or as the cores they lie on, is pinned (a smaller one would leave CPUs
  // idle while another process's crew pinned the same ones); otherwise, when the cgroup's quota
  // grants fewer CPUs, or when the kernel refuses, nothing is bound and the crew stays unpinned.
  // Returns whether the ranks are pinned now. A crew of one rank never is.
  // Leaving a setting gives every worker back the mask it had.
  bool pin(Pinning how);
  Pinning pinning() const { return pinned; }
  // The CPU of each rank while pinned (rank 0's is kept free for the caller), else empty.
  const std::vector<std::int32_t>& pinned_cpus() const { return cpus; }

  // Under `All`, binds the calling thread to rank 0's CPU until `leave`, which gives it back its
  // own mask (two system calls: meant around a pass of many runs, not each run). Calls nest;
  // nothing happens under other pinnings, when the calling thread's mask leaves out that CPU
  // (someone narrowed it since), or when the kernel refuses. By the owner's thread.
  void enter();
  void leave() noexcept;

  // Between runs, by the owner: asks the scheduler for time slices of about `time` for every
  // worker and the calling thread (0: their default ones). A rank with short slices takes its
  // processor back as soon as it wakes instead of waiting out a whole slice of whatever ran there
  // meanwhile (where the kernel supports the request). Returns whether every thread took it.
  // The CPU backends ask for short slices only for ranks they pin (`place_ranks`); ranks left to
  // the scheduler keep their default ones.
  bool set_slice(std::chrono::nanoseconds time);

  // How often, since the crew started, a worker blocked in the kernel waiting for a run and the
  // caller blocked waiting for one to end, for benchmarks (each is a wake-up someone paid for).
  // With them, how often the caller and the workers paid the wake-up of blocked workers at the
  // start of a run.
  struct Blocks {
    std::uint64_t workers = 0, caller = 0;
    std::uint64_t caller_wakes = 0, worker_wakes = 0;
    std::uint64_t worker_yields = 0;  // offers of a processor while waiting (see `give_way`)
  };
  // How long a waiting side spins before it blocks, the workers between runs and the caller at
  // the end of one (for benchmarks that weigh the choice); any value is safe, the wait only
  // costs more processor time or more wake-ups.
  void set_spin_time(std::chrono::nanoseconds time) {
    spin_ns.store(time.count(), std::memory_order_relaxed);
  }
  std::chrono::nanoseconds spin_time() const {
    return std::chrono::nanoseconds(spin_ns.load(std::memory_order_relaxed));
  }
  // How long at most a worker out of pieces spins while the run it worked on is not finished yet,
  // before its spin time above starts (0, the default: it starts at once). A run's last pieces
  // may end tens of microseconds after a rank's own, and the caller hands out the next run as
  // soon as they do: a worker whose spin time ran out in the meantime sleeps through that
  // run's start and has to be woken. For benchmarks that weigh it; any value is safe.
  void set_tail_spin_time(std::chrono::nanoseconds time) {
    tail_spin_ns.store(time.count(), std::memory_order_relaxed);
  }
  void set_caller_spin_time(std::chrono::nanoseconds time) { caller_spin_ns = time.count(); }
  std::chrono::nanoseconds caller_spin_time() const {
    return std::chrono::nanoseconds(caller_spin_ns);
  }
  // Between runs, for benchmarks that weigh it: whether a rank out of pieces looks for the
  // longest run left from the rank after its own (on) or from rank 0 (off). Either way every
  // piece runs once; off, the takers of runs left equally long all contend for the first one.
  void set_spread_takers(bool on) { spread_takers = on; }
  // Between runs, by the owner: whether the ranks count the pieces they finish in runs of pieces
  // (`pieces`, `streams`, `ranges`) each on a line of its own, which the caller adds up as it
  // waits for the run's end (on), or all on one shared count (off, the default). The shared count
  // is claimed by every rank after every piece, a line that moves between the ranks' caches each
  // time; apart, a rank's count stays in its own cache until the caller reads it. Which pieces
  // run where, and their results, are the same either way.
  void count_ends_by_rank(bool on) { tallying = on; }
  bool counting_ends_by_rank() const { return tallying; }
  // Who wakes the workers blocked in the kernel when a run of pieces starts (a system call of a
  // few microseconds, during which nobody starts a piece):
  // - `Caller`: the caller, as soon as it has published the run (the default);
  // - `AfterFirst`: the caller, once its first piece is done, so that its own stream starts first;
  // - `Workers`: the first worker that sees the run while spinning; the caller wakes them itself
  //   at once when every called worker is blocked, and after its first piece when no worker has.
  // `run` and stopping always wake at once. Blocked workers only join late or not at all, so the
  // pieces and their results are the same whoever wakes them. Between runs, by the owner.
  enum class Waking : std::uint32_t { Caller, AfterFirst, Workers };
  // Whether a run's waker makes the system call only for workers that blocked on the run before
  // (on, the default), or whenever some worker is counted as blocked (off): a worker woken by an
  // earlier run stays counted until it gets a processor back, which on a loaded machine takes
  // several runs, each paying the call again for no one. For benchmarks that weigh it.
  void set_wake_once(bool on) { wake_once.store(on, std::memory_order_relaxed); }
  bool waking_once() const { return wake_once.load(std::memory_order_relaxed); }
  void set_waking(Waking how) { waking.store(how, std::memory_order_relaxed); }
  Waking waking_by() const { return waking.load(std::memory_order_relaxed); }
  Blocks blocks() const {
    return {worker_blocks.load(std::memory_order_relaxed),
            caller_blocks.load(std::memory_order_relaxed),
            caller_wakes.load(std::memory_order_relaxed),
            worker_wakes.load(std::memory_order_relaxed),
            worker_yields.load(std::memory_order_relaxed)};
  }

  // Between runs, by the owner: whether a worker that waits for work (for the next run, or inside
  // a sequence for the passes before) offers its processor to the scheduler every few
  // microseconds of its spin (`sched_yield`), so that beside busy processes the time it would
  // spend spinning goes to them now rather than being taken from it later while it holds a piece.
  // The caller never does: every rank waits for the runs it hands out. The pieces and their
  // results are the same whoever runs them. Off by default; for benchmarks that weigh it.
  void give_way(bool on) { yielding.store(on, std::memory_order_relaxed); }
  bool giving_way_on() const { return yielding.load(std::memory_order_relaxed); }
  // Between runs, by the owner: whether a worker that comes late to a run of pieces gives way at
  // once and as it waits through the next kLateRuns runs of pieces (as with `give_way`, for it
  // alone), again each time it comes late. It came late when whole runs went by since its last
  // one, or when it comes to its own run of `streams` or `ranges` (or of a `sequence`'s first
  // pass) and finds that the others took some of its pieces or that the run is over. Only a
  // worker the machine kept off its processor comes late (one woken from the kernel or back from
  // a rest is not counted): more threads than the CPUs the crew gets, where a rank spinning for the
  // next run keeps the processor from another rank that holds a piece. On a crew with processors to
  // itself no worker comes late and nothing changes. The pieces and their results are the same
  // whoever runs them. On by default: in single decoding steps taken in turn beside two busy
  // processes, and on a machine loaded by other work, steps were faster with it in 190 to 254
  // of 300 pairs (by 5 to 7 % at the median), bf16 and 4-bit alike.
  void give_way_when_late(bool on) { late_giving.store(on, std::memory_order_relaxed); }
  bool giving_way_when_late() const { return late_giving.load(std::memory_order_relaxed); }
  static constexpr std::uint32_t kLateRuns = 64;
  // How often, since the crew started, a worker came late to its own run, for benchmarks.
  std::uint64_t late_arrivals() const { return late_count.load(std::memory_order_relaxed); }

  // Between runs, by the owner: sends rank `rank` (a worker) to rest from the runs of pieces for
  // `time`, as the crew does itself with a worker that waits for a processor (see Roster). It is
  // called back at the first look after that while resting is on, and by `run`, which every rank
  // joins, or by `set_resting(false)`. For tests and benchmarks.
  void rest(std::int32_t rank, std::chrono::nanoseconds time);
  // Between runs, by the owner: whether workers may rest when the crew is crowded (see Roster).
  // Off by default: measured beside busy processes and under a loaded machine's builds, the
  // decode lost more to the resting workers (their runs taken from the end by the others) than
  // it won from the waits they spared. Off calls every worker back.
  void set_resting(bool on);
  bool resting_on() const { return resting_allowed; }
  // Runs of pieces since the crew started, the workers called to them summed over those runs, and
  // how often a worker was sent to rest, for benchmarks.
  struct Roll {
    std::uint64_t runs = 0, called = 0, rests = 0;
  };
  Roll roll() const { return rolled; }

  // Where a crew that follows its free CPUs gets its figures: a clock and the processor time other
  // processes took on its CPUs so far, both in nanoseconds, and how many CPUs it may use (see
  // Width).
  struct Load {
    std::function<std::int64_t()> now;
    std::function<std::int64_t()> others;
    std::int32_t cpus = 0;
    // The crew's threads' time runnable off a processor so far (see Width); none: unknown.
    std::function<std::int64_t()> waited = {};
  };
  // Between runs, by the owner: whether the runs of pieces go only to as many ranks as the CPUs
  // that other processes leave free (see Width), read every Width::kLook at the end of a run from
  // the process's CPUs in `/proc/stat` and the crew's threads' schedstat files, or from `load`
  // (tests, benchmarks). The ranks past the width rest, as
  // from the roster, and `run` still reaches them. The pieces and their results are the same
  // whoever runs them. Off (the default) calls every rank back; once on, the looks go on while it
  // is off again, so that switching it back on (a benchmark's rounds in turn) finds the width
  // already judged. Off by default: weighed in alternating steps on a machine others loaded (load
  // 15 to 40), judged from others' time alone it lost 3 to 12 % at load 11 to 19 (with and
  // without brief work beside) and went either way (-5 to +4 %) at load 25 to 40; with its
  // threads' waits weighed it stayed at every rank mostly, from 4 % slower to 4 % faster. Beside
  // busy processes on an otherwise quiet machine it won 3 to 4 % before the waits were weighed.
  void follow_free_cpus(bool on);
  void follow_free_cpus(Load load);
  bool following_free_cpus() const { return following; }
  // Ranks 0 .. width()-1 are called to the runs of pieces (less those the roster rests).
  std::int32_t width() const {
    const std::int32_t free = following ? widths.width() : ranks;
    return pacing ? std::min(free, pace.width()) : free;
  }
  // Between runs, by the owner: whether the runs of pieces go only to as many ranks as the crew's
  // own late arrivals allow (see Pace), judged at the end of every run of pieces while it is on
  // (from the count `give_way_when_late` keeps, so only while that is on too). The ranks past the
  // width rest, as with `follow_free_cpus` (the narrower of the two holds when both are on), and
  // `run` still reaches them. The pieces and their results are the same whoever runs them. Off
  // (the default) calls every rank back and keeps the width judged for when it is on again.
  void follow_lateness(bool on);
  bool following_lateness() const { return pacing; }
  // CPUs that other processes hold as last judged, while the crew has looked (0 before).
  std::int32_t others_cpus() const { return load ? widths.held() : 0; }

  // How a crew that spreads over its CPUs finds and moves its threads (tests give their own):
  // `this_cpu()` the CPU the calling thread runs on (-1 when unknown), `move_to(cpu)` moves the
  // calling thread onto `cpu` and leaves it free to run where it could before (false when
  // refused, or when `cpu` is not among those), and `cpus` the CPUs the crew spreads over.
  struct Spread {
    std::function<std::int32_t()> this_cpu;
    std::function<bool(std::int32_t)> move_to;
    std::vector<std::int32_t> cpus;
  };
  // Between runs, by the owner: whether a worker that wakes from the kernel, or comes late to a
  // run of pieces, on a CPU where a rank of its crew ran last moves itself to one of the
  // process's CPUs where none did. Ranks left to the scheduler wake onto the CPUs other
  // processes leave idle: beside steady other work they share those with each other while the
  // others keep theirs whole (beside 2 busy processes on 8 CPUs, 8 ranks on about 6 CPUs). Spread,
  // the others share their CPUs with ranks as well, and the crew has its fair share of the
  // machine. Each rank notes its CPU as it comes to a run (the caller as it hands one out); the
  // ranks that share a CPU with a lower rank, taken in rank order, go to the CPUs no rank noted,
  // in order, so that ranks that wake together do not all move to the same one. A worker that
  // moved looks again only after kSpreadPause more runs of its own, unless it finds itself on the
  // caller's CPU (where a hand-over puts it): where the scheduler keeps putting ranks together (a
  // machine crowded by others), the moves cost about one per worker a decoding step rather than
  // fight it at every run, and the caller, which hands out every run, is left alone. The pieces and
  // their results are the same wherever they run. Off by default; on, it reads the process's CPUs
  // and moves a thread by two changes of its mask (see Spread). The first `how` given (or taken
  // from the platform by the first `true`) holds for the crew's life: a worker late to a run may
  // still read it while the owner goes on; giving another throws std::logic_error.
  void spread_over_cpus(bool on);
  void spread_over_cpus(Spread how);
  // The platform's own, which `spread_over_cpus(true)` takes: the process's CPUs, and moves that
  // leave a thread's mask as it was.
  static Spread platform_spread();
  bool spreading_over_cpus() const { return spreading.load(std::memory_order_relaxed); }
  static constexpr std::uint32_t kSpreadPause = 128;
  // How often a worker moved itself so, since the crew started, for benchmarks.
  std::uint64_t spread_moves() const { return spread_count.load(std::memory_order_relaxed); }
  // The CPU that rank `rank` moves to when the ranks last ran on `at` (-1: unknown), or -1 when it
  // stays: a rank that shares its CPU with a lower rank is the i-th such rank (in rank order, over
  // ranks of known CPUs) and takes the i-th CPU of `cpus` that no rank ran on, if there is one.
  static std::int32_t spread_target(std::span<const std::int32_t> at, std::int32_t rank,
                                    std::span<const std::int32_t> cpus);

 private:
  enum class Kind : std::uint32_t { Ranks, Pieces, Streams, Sequence, Ranges };

  // One rank's run of `streams`: (epoch << 32) | (front << 16) | end. Its owner takes the front,
  // other ranks the last piece; a claim succeeds only for the current epoch.
  struct alignas(64) Run {
    std::atomic<std::uint64_t> word{0};
    // The end its owner was given, set with the word: an owner that finds a lower end when it
    // comes to the run knows the others took its pieces while it waited for a processor.
    std::atomic<std::uint32_t> planned{0};
  };

  // What one rank fetches ahead after its pieces of a `streams` run (see `read_ahead`).
  struct alignas(64) Ahead {
    std::atomic<std::uintptr_t> begin[kAheadRanges]{};
    std::atomic<std::int64_t> bytes[kAheadRanges]{};
    std::atomic<bool> by_loads[kAheadRanges]{};
  };
  // What is left of it to fetch, kept by the rank itself: the ranges from `next` on.
  struct Fetching {
    std::uintptr_t at[kAheadRanges] = {};
    std::int64_t left[kAheadRanges] = {};
    bool by_loads[kAheadRanges] = {};
    std::size_t next = 0;
  };

  struct alignas(64) Worker {
    std::thread thread;
    Fetching fetching;  // this worker's own
    // The last epoch whose job this worker finished (per-rank runs only).
    std::atomic<std::uint32_t> done{0};
    std::exception_ptr error;
    std::exception_ptr startup;
    std::int32_t tid = 0;  // kernel thread id, written before the first `done`
    // 1 while the roster rests this worker: it then sleeps on this word instead of spinning on
    // the next run. Written by the owner before the runs it concerns are published.
    std::atomic<std::uint32_t> resting{0};
    // Its time off a processor while runnable, for the owner; opened at the first look.
    std::unique_ptr<platform::RunDelay> delay;
    // 1 while it runs a piece, for a caller that may hand it its CPU.
    std::atomic<std::uint32_t> in_piece{0};
    // Its own: runs of pieces left during which it gives way as it waits, since it last came
    // late (see `give_way_when_late`), and whether it slept since its last run (in the kernel or
    // resting: a wake-up is late by nature, not for want of a processor).
    std::uint32_t late_runs = 0;
    bool slept = false;
    bool came_late = false;  // gives way before it first spins in its next wait
    // Its own: runs to come before it may move again (see `spread_over_cpus`).
    std::uint32_t spread_pause = 0;
  };

  void loop(std::int32_t rank, Job init);
  // Sends to rest the workers that neither the roster nor the width calls, and calls back the
  // others.
  void seat();
  // Calls every worker, for a run that every rank joins.
  void call_everyone();
  // The width's look, when one is due.
  void follow();
  // The crew's threads' time runnable off a processor so far, the caller's included; -1 when a
  // thread's figure cannot be read.
  std::int64_t threads_waited();
  // The roster's and the width's looks, when due, at the end of a run of pieces.
  void look();
  // At the end of a run, by the caller: rethrows the first failure of a piece (and forgets it),
  // else a worker's failure to start.
  void rethrow_failure();
  void stop_workers() noexcept;
  // Gives the pinned threads back their masks and the CPUs to the process.
  void unpin() noexcept;
  // Gives the thread bound by `enter` its mask back (see `leave`).
  void give_caller_back() noexcept;
  // Starts the run described and wakes the blocked workers, at once or (for runs of pieces, as
  // `waking` says) leaving it to whoever calls `wake_run` first for this run.
  void publish(Kind kind);
  // Clears the ranks' traces and marks where a traced run of pieces begins in the log.
  void begin_traced_run();
  // Wakes the workers blocked before run `epoch`, unless someone already did for it; counted in
  // `tally` when it makes the system call.
  void wake_run(std::uint32_t epoch, std::atomic<std::uint64_t>& tally);
  // Whether a worker blocked on the run before `epoch` and may still sleep (seq_cst, read after
  // `epoch` was seen).
  bool sleepers_before(std::uint32_t epoch) const;
  // A worker's wait for the run after `old` (an even epoch); returns the epoch that ended it.
  std::uint32_t wait_for_run(std::uint32_t old, Worker& self);
  // Claims and runs pieces of the run `epoch` until none are left; the caller (`caller`) sees
  // after its first piece, or on finding none left, that the blocked workers were woken.
  void work_pieces(std::int32_t rank, std::uint32_t epoch, bool caller,
                   std::atomic<std::uint32_t>* in_piece);
  // At the end of a run of pieces: moves a worker found off a processor inside a piece onto the
  // caller's CPU; returns its thread id, 0 when none was moved.
  std::int32_t hand_to_late(std::uint32_t count);
  // Whether `mask` is just the CPU the crew pinned worker thread `tid` to.
  bool pinned_by_crew(std::int32_t tid, const std::vector<std::int32_t>& mask) const;
  // The same for `streams`, as rank `rank`, starting with piece `first` of its own run when that
  // is not -1 (claimed before the run was published); `fetching` gets the rank's range to fetch
  // ahead once it is done.
  // `seen` is when the rank saw the run, for the trace (0 untraced).
  void work_streams(std::int32_t rank, std::uint32_t epoch, std::int64_t first, Fetching& fetching,
                    std::int64_t seen);
  // Rank `rank`'s range to fetch ahead in the run just published.
  Fetching take_ahead(std::int32_t rank) const;
  // Fetches what is left in `what` while idle() holds.
  template <typename Idle>
  static void fetch(Fetching& what, Idle idle);
  // The same for `ranges`; the caller (rank 0) starts with units 0 .. first-1, claimed before
  // the run was published.
  void work_ranges(std::int32_t rank, std::uint32_t epoch, std::int64_t first, Fetching& fetching,
                   std::int64_t seen);
  // Takes units from the end of the longest run of `ranges` left in `epoch`: half of an even
  // share of all that is left among the ranks at work, within `least` .. `most`. Returns
  // (end << 16) | units, 0 when none is left.
  std::uint64_t take_end(std::uint32_t epoch, std::uint64_t most, std::uint64_t least);
  // Counts `n` more pieces (units of `ranges`) of the run `epoch` as finished by rank `rank`.
  void count_finished(std::int32_t rank, std::uint32_t epoch, std::uint32_t n);
  // The pieces (units) of the run `epoch` counted as finished so far.
  std::uint32_t units_finished(std::uint32_t epoch) const;
  // The caller's wait until `n` pieces (units) of the run `epoch` have finished: spinning for
  // `time`, then blocked.
  void wait_for_units(std::uint32_t epoch, std::uint32_t n, std::chrono::nanoseconds time);
  // Logs a traced piece of rank `rank` that began at `began` (see `streams_log_pieces`), the
  // rank having seen the run at `seen`.
  void log_piece(std::int32_t rank, std::int64_t began, std::int64_t first, std::int64_t end,
                 bool taken, std::int64_t seen);
  // Takes the last piece of the longest run left of `epoch` in `set` (one per rank) for rank
  // `rank`; -1 when none is left.
  std::int64_t take_last(Run* set, std::uint32_t epoch, std::int32_t rank);
  // The call set by `plan_when_published`, for the run just published; its failure, if any.
  std::exception_ptr plan_published() noexcept;
  // Hands the ranges set by `read_ahead` to the ranks for the run just published (none to the
  // ranks past `called`) and clears them.
  void hand_out_ahead(std::int32_t called);
  // At most kMostPasses passes of `sequence`, as one run.
  void sequence_group(std::span<const Pass> passes);
  // Rank `rank`'s part in the sequence `epoch`.
  void work_sequence(std::int32_t rank, std::uint32_t epoch);
  // Waits until every piece of passes 0 .. pass-1 of the sequence `epoch` has finished (true), or
  // until another run has started (false: this one is over), fetching `rank`'s memory named for
  // `pass` meanwhile (nothing for a rank below 0).
  bool await_stages(std::uint32_t epoch, std::uint32_t pass, std::int32_t rank);
  // After a change that a rank waiting in a sequence may look for: wakes those blocked.
  void open_gate();
  // A run of pieces: its description before it is published (returns its epoch), and the wait
  // for its end with the failure to rethrow.
  std::uint32_t begin_pieces(std::int64_t count, void* context);
  // `out_of_pieces` is when the caller found no piece left (0 while the ends are not traced).
  void end_pieces(std::int64_t count, std::int64_t out_of_pieces);
  // The clock, when the ends are traced; 0 otherwise.
  std::int64_t end_clock() const;
  void record(std::int64_t piece, std::exception_ptr error);

  std::int32_t ranks;
  std::vector<std::unique_ptr<Worker>> workers;

  // The run in progress. Its description is written before `epoch` is raised (release) and
  // checked again after reading: pieces by the claim below, per-rank jobs by `epoch` itself.
  // `epoch` has a line of its own, which waiting workers spin on: the description's stores then
  // do not take it from them one by one, and a worker that sees a run finds the whole
  // description on the next line.
  alignas(64) std::atomic<std::uint32_t> epoch{0};
  alignas(64) std::atomic<Kind> kind{Kind::Ranks};
  std::atomic<const Job*> job{nullptr};
  std::atomic<Piece> piece_fn{nullptr};
  std::atomic<StreamPiece> stream_fn{nullptr};
  std::atomic<RangePiece> range_fn{nullptr};
  std::atomic<void*> piece_context{nullptr};
  std::atomic<std::uint32_t> chunk_most{1}, chunk_least{1};
  std::atomic<std::uint32_t> piece_count{0};
  // Whether the run in progress counts its finished pieces in the ranks' tallies (see
  // `count_ends_by_rank`).
  std::atomic<bool> run_tallies{false};
  alignas(64) const Job* pending_job = nullptr;  // the owner's copy, published by `publish`
  std::unique_ptr<Run[]> runs;                   // one per rank, for `streams`
  // The passes of the sequence in progress, copied by the owner before it is published. Read by
  // the ranks to find their pieces; what a piece is handed is read only after it was claimed.
  struct alignas(64) Stage {
    std::atomic<std::uint32_t> count{0};
    std::atomic<std::uint32_t> offset{0};  // pieces of the passes before it
    std::atomic<bool> after{false};
    std::atomic<StreamPiece> fn{nullptr};
    std::atomic<void*> context{nullptr};
  };
  struct alignas(64) Counter {
    std::atomic<std::uint32_t> n{0};
  };
  struct StageAhead {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::int64_t> bytes{0};
  };
  std::unique_ptr<Stage[]> stages;            // kMostPasses
  std::unique_ptr<Counter[]> stage_finished;  // kMostPasses: pieces finished
  std::unique_ptr<Run[]> stage_runs;          // kMostPasses × ranks, pass by pass
  std::unique_ptr<StageAhead[]> stage_ahead;  // kMostPasses × ranks
  std::atomic<std::uint32_t> stage_count{0};
  // The ranks that have joined the run of ranges in progress, on a line of its own: every rank
  // of the run writes it as it joins.
  alignas(64) std::atomic<std::uint32_t> joined{0};
  // Raised after each pass of a sequence is done, and on each new run, while a rank waiting
  // inside a sequence is blocked on it (counted in `stage_blocked`).
  alignas(64) std::atomic<std::uint32_t> gate{0};
  std::atomic<std::uint32_t> stage_blocked{0};
  std::atomic<std::uint64_t> stage_blocks{0};
  // Set by `read_ahead` (owner only), published to the ranks by `streams` in `ahead`.
  std::vector<Fetching> pending_ahead;
  // See `plan_when_published` (owner only).
  Planning planning = nullptr;
  void* planning_context = nullptr;
  std::unique_ptr<Ahead[]> ahead;  // one per rank
  // (epoch << 32) | next piece; a claim succeeds only for the current epoch, so a worker that
  // wakes after its run has ended touches nothing of the next one. This and the counters below
  // sit on lines of their own: claims and finished pieces write them, and the run's description
  // above is what joining ranks read first.
  alignas(64) std::atomic<std::uint64_t> ticket{0};
  alignas(64) std::atomic<std::uint32_t> finished{0};
  // Each rank's count of the pieces it finished in a run: (epoch << 32) | count, written by that
  // rank alone. Raised by a rank after its tally when it finds the caller blocked.
  struct alignas(64) Tally {
    std::atomic<std::uint64_t> word{0};
  };
  std::unique_ptr<Tally[]> tallies;
  alignas(64) std::atomic<std::uint32_t> end_gate{0};
  alignas(64) std::atomic<bool> stopping{false};
  // Threads blocked in the kernel: workers on `epoch`, the caller on `finished` or a worker's
  // `done`. Whoever changes those values notifies only when someone is counted here.
  std::atomic<std::uint32_t> workers_blocked{0};
  std::atomic<std::uint32_t> caller_blocked{0};
  std::atomic<std::uint64_t> worker_blocks{0};
  std::atomic<std::uint64_t> caller_blocks{0};
  std::atomic<std::uint64_t> caller_wakes{0};
  std::atomic<std::uint64_t> worker_wakes{0};
  // Whether waiting workers give way (see `give_way`, `give_way_when_late`), read in every wait;
  // on a line of their own, away from the counters every run writes and from their own counts,
  // which workers raise while others read the settings.
  alignas(64) std::atomic<bool> yielding{false};
  std::atomic<bool> late_giving{true};
  alignas(64) std::atomic<std::uint64_t> worker_yields{0};
  std::atomic<std::uint64_t> late_count{0};
  // The count a waiting worker raises when it gives way, or none.
  std::atomic<std::uint64_t>* giving_way(const Worker& w) {
    return yielding.load(std::memory_order_relaxed) || w.late_runs > 0 ? &worker_yields : nullptr;
  }
  // Notes whether worker `self` came late to run `epoch`: `missed` runs of pieces before it while
  // it spun, or found its own run `own` (none for `pieces`) taken (see `give_way_when_late`).
  void arrived(Worker& self, const Run* own, std::uint32_t epoch, bool missed);
  // The last run whose blocked workers someone woke (or chose to, finding none blocked). On a
  // line of its own: with `Workers`, every worker that sees a run reads it.
  alignas(64) std::atomic<std::uint32_t> woken{0};
  // The workers that blocked on an epoch: (epoch << 32) | count, in the slot of that epoch's
  // parity among the runs. The waker of the next run reads the slot of the epoch it ends; the
  // slot is used again two runs later, once that waker has read it.
  std::atomic<std::uint64_t> sleepers[2]{};
  // Settings the workers read in every run, on a line that no run writes: a line the caller
  // writes as it hands out a run is fetched again by every worker before its first piece.
  alignas(64) std::atomic<Waking> waking{Waking::Caller};
  std::atomic<bool> wake_once{true};
  std::atomic<bool> fronts_shared{false};
  // Long enough to catch the next operation of a decoding step, short enough that a crew
  // between steps soon leaves its cores to others.
  std::atomic<std::int64_t> spin_ns{40'000};
  std::int64_t caller_spin_ns = 40'000;  // the owner's alone
  std::atomic<std::int64_t> tail_spin_ns{0};
  // Whether the ranks spread over the crew's CPUs (see `spread_over_cpus`).
  std::atomic<bool> spreading{false};

  // The owner's alone: who is called to the runs of pieces, the caller's time off a processor
  // (for the thread `caller_delay_tid`), and the counts for benchmarks.
  Roster roster;
  bool resting_allowed = false;
  bool tallying = false;            // see `count_ends_by_rank`
  std::int32_t called_workers = 0;  // workers called to the runs of pieces now
  // Which workers the owner has sent to rest (their `resting` set), by worker, and how many.
  std::vector<std::uint8_t> sent_to_rest;
  std::int32_t resting_workers = 0;
  // Set once the crew has followed its free CPUs.
  std::optional<Load> load;
  Width widths;
  bool following = false;
  bool narrowed_ahead = true;
  // Set by the owner between runs while no rank spreads; read by the ranks that spread.
  Spread spread_how;
  // The CPU each rank noted as it last came to a run, -1 unknown (see `spread_over_cpus`).
  struct alignas(64) NotedCpu {
    std::atomic<std::int32_t> cpu{-1};
  };
  std::unique_ptr<NotedCpu[]> noted_cpus;
  alignas(64) std::atomic<std::uint64_t> spread_count{0};
  // Rank `rank` notes its CPU; with `move`, it moves to the CPU `spread_target` gives it and
  // returns whether it did (while `paused`, only off the caller's CPU).
  bool spread(std::int32_t rank, bool move, bool paused);
  Pace pace;
  bool pacing = false;
  std::unique_ptr<platform::RunDelay> caller_delay;
  std::int32_t caller_delay_tid = 0;
  Roll rolled;

  // Set between runs by the owner, read by the ranks after a run is published; away from the
  // counts the owner raises every run (as above).
  alignas(64) bool tracing = false;
  // The same, read by a worker as it sees a run, before a claim proves the run still open (a
  // worker that saw an old one may read it as the owner changes it).
  std::atomic<bool> marking{false};
  bool spread_takers = false;  // no gain measured on a quiet machine
  bool tracing_ends = false;
  alignas(64) Ends ended;
  bool handing = false;
  bool handing_pinned = false;
  Handover handover;
  std::uint64_t handed = 0;
  std::vector<std::int32_t> handed_mask;  // the CPUs the worker moved last had
  std::int32_t handed_cpu = -1;           // and the one it was moved to
  std::vector<std::int32_t> handed_now;   // its CPUs when they are given back
  std::int64_t trace_began = 0;
  std::int64_t trace_published = 0;
  std::uint32_t traced_run = 0;  // the log's index of the traced run in progress
  struct alignas(64) TracedSpan : Span {};
  std::unique_ptr<TracedSpan[]> trace;
  std::vector<LoggedRun> logged_runs;  // the owner's alone, reserved when tracing starts
  std::vector<Span> logged_spans;
  // Each rank's own, read by the owner between runs.
  struct alignas(64) PieceLog {
    std::vector<LoggedPiece> list;
  };
  std::unique_ptr<PieceLog[]> logged_pieces;

  std::mutex failure_lock;
  std::int64_t failed_piece = -1;
  std::exception_ptr failure;
  // Whether a piece of the run in progress failed (the caller clears it when it takes `failure`).
  std::atomic<bool> failed{false};
  // The first start-up failure of a worker by rank, known once the constructor returns.
  std::exception_ptr startup_failure;

  // The owner's alone: the pinning in effect, each rank's CPU, the masks the workers had before
  // (by worker) and the caller's when it is bound too.
  Pinning pinned = Pinning::Off;
  std::vector<std::int32_t> cpus;
  std::vector<std::vector<std::int32_t>> worker_masks;
  std::int32_t caller_tid = 0;  // the thread bound by `enter`, with its mask before
  std::vector<std::int32_t> caller_mask;
  // The caller's mask as its pass ends, read into room kept for it.
  std::vector<std::int32_t> caller_now;
  std::int32_t entered = 0;  // depth of `enter` calls
};

// The time slices CPU backends ask for when they pin their ranks (see place_ranks).
inline constexpr std::chrono::microseconds kPinnedSlice{100};

// How CPU backends run their crews when asked to pin them: every rank on a CPU of its own, the
// caller only within its passes (`enter` .. `leave`), so that the scheduler never stacks two ranks
// on one CPU after a wake-up; a pinned worker late in a run's last piece still handed the caller's
// CPU (`hand_over_pinned`), and short time slices (kPinnedSlice), so that a rank sharing its CPU
// with a busy process gets it back within a slice of its own rather than one of the other's.
// Beside two busy processes on a loaded machine, rounds in turn decoded with pinned ranks alone a
// fifth slower than unpinned at worst; with both, faster in every pair. On a quiet machine ranks
// left to the scheduler still decoded faster, quiet and beside busy processes, so pinning stays a
// setting (INFERENCE_PIN_THREADS=1) rather than the default. Returns whether the ranks
// are pinned; when they cannot be (see `pin`), nothing changes.
inline bool place_ranks(Crew& crew) {
  const bool pinned = crew.pin(Crew::Pinning::All);
  if (pinned) {
    crew.hand_over_pinned(true);
    crew.set_slice(kPinnedSlice);
  }
  return pinned;
}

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

// Where the time of an empty hand-off of the crew goes, run by run.
//
//   handoff_bench [--ranks N] [--runs N] [--kind run|pieces|streams|ranges|all] [--pieces N]
//                 [--work NS] [--gap NS] [--ab NAME=VALUE] [--pairs N]
//
// Each run hands out pieces that do nothing (or spin for --work NS nanoseconds each) and is
// timed on the time-stamp counter: the caller's whole call, and from the caller's start to each
// rank's first piece and from the last rank's last piece to the caller's return. The pieces note
// which rank ran them (each worker learns its rank at start), so nothing inside the crew is
// traced. Between runs the caller spins for --gap NS (a decoding step's serial work between its
// operations; 0 by default). Percentiles over --runs runs per kind (20000 by default), after a
// warm-up of a tenth as many. `run` gives one empty job to every rank; `pieces`, `streams` and
// `ranges` hand out --pieces pieces (4 a rank by default; `ranges` one unit each, in ranges of
// one). With --ab NAME=VALUE the runs alternate between the crew as it is and with the named
// setting, --pairs pairs of single runs (20000 by default), each side's percentiles printed and
// the ratio of their medians: spin=US (Crew::set_spin_time), late=0|1
// (Crew::give_way_when_late), yield=0|1 (Crew::give_way), tally=0|1 (Crew::count_ends_by_rank).
// The time-stamp counter of every CPU ticks alike here (constant, nonstop), so marks taken on
// different ranks compare.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backends/cpu/arch/neon/bench/count_arg.hpp"
#include "engine/runtime/crew.hpp"
#include "engine/runtime/platform/cores.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

using vorn::runtime::Crew;

std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// Ticks a nanosecond, measured against the steady clock over 20 ms.
double ticks_per_ns() {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t t0 = ticks();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20)) {
  }
  const std::uint64_t t1 = ticks();
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(t1 - t0) / ns;
}

void spin_ticks(std::uint64_t n) {
  if (n == 0) return;
  const std::uint64_t start = ticks();
  while (ticks() - start < n) vorn::runtime::cpu_relax();
}

thread_local std::int32_t my_rank = 0;

// What the ranks note of one run: each rank's first start and last end, on lines of their own.
struct alignas(64) Mark {
  std::atomic<std::uint64_t> first{0}, last{0};
};

struct Marks {
  explicit Marks(std::int32_t ranks) : by_rank(static_cast<std::size_t>(ranks)) {}
  std::vector<Mark> by_rank;
  std::uint64_t work = 0;  // ticks a piece spins
  void note_start() {
    Mark& m = by_rank[static_cast<std::size_t>(my_rank)];
    if (m.first.load(std::memory_order_relaxed) == 0)
      m.first.store(ticks(), std::memory_order_relaxed);
  }
  void note_end() { by_rank[static_cast<std::size_t>(my_rank)].last.store(ticks()); }
  void piece() {
    note_start();
    spin_ticks(work);
    note_end();
  }
  void clear() {
    for (Mark& m : by_rank) {
      m.first.store(0, std::memory_order_relaxed);
      m.last.store(0, std::memory_order_relaxed);
    }
  }
};

enum class Kind { Run, Pieces, Streams, Ranges };

const char* name(Kind k) {
  switch (k) {
    case Kind::Run:
      return "run";
    case Kind::Pieces:
      return "pieces";
    case Kind::Streams:
      return "streams";
    case Kind::Ranges:
      return "ranges";
  }
  return "?";
}

// One run's figures, in ticks.
struct Sample {
  std::uint64_t call = 0;         // the caller's whole call
  std::uint64_t first = 0;        // to the first worker's first piece
  std::uint64_t all = 0;          // to the last worker's first piece (ranks that ran one)
  std::uint64_t back = 0;         // from the last piece's end to the caller's return
  std::uint64_t own_end = 0;      // to the caller's last piece's end
  std::uint64_t workers_end = 0;  // to the workers' last piece's end (0: none ran one)
  std::int32_t joined = 0;        // workers that ran a piece
};

Sample one_run(Crew& crew, Kind kind, std::int64_t pieces, Marks& marks) {
  marks.clear();
  const Crew::Job job = [&marks](std::int32_t) { marks.piece(); };
  const std::uint64_t t0 = ticks();
  switch (kind) {
    case Kind::Run:
      crew.run(job);
      break;
    case Kind::Pieces:
      crew.pieces(
          pieces, [](void* c, std::int64_t) { static_cast<Marks*>(c)->piece(); }, &marks);
      break;
    case Kind::Streams:
      crew.streams(
          pieces, [](void* c, std::int64_t, std::int64_t) { static_cast<Marks*>(c)->piece(); },
          &marks);
      break;
    case Kind::Ranges:
      crew.ranges(
          pieces, {1, 1},
          [](void* c, std::int64_t, std::int64_t, std::int64_t) {
            static_cast<Marks*>(c)->piece();
          },
          &marks);
      break;
  }
  const std::uint64_t t1 = ticks();
  Sample s;
  s.call = t1 - t0;
  std::uint64_t first = ~std::uint64_t{0}, all = 0, last = 0;
  for (std::size_t r = 0; r < marks.by_rank.size(); ++r) {
    const std::uint64_t f = marks.by_rank[r].first.load(std::memory_order_relaxed);
    const std::uint64_t l = marks.by_rank[r].last.load(std::memory_order_relaxed);
    last = std::max(last, l);
    if (r == 0 && l != 0) s.own_end = l - t0;
    if (r == 0 || f == 0) continue;
    s.workers_end = std::max(s.workers_end, l - t0);
    ++s.joined;
    first = std::min(first, f - t0);
    all = std::max(all, f - t0);
  }
  s.first = s.joined > 0 ? first : 0;
  s.all = all;
  s.back = t1 > last ? t1 - last : 0;
  return s;
}

double pct(std::vector<std::uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]);
}

double median_ns(const std::vector<Sample>& samples, double tpn) {
  std::vector<std::uint64_t> calls;
  calls.reserve(samples.size());
  for (const Sample& s : samples) calls.push_back(s.call);
  return pct(calls, 0.5) / tpn;
}

void print(const char* label, const std::vector<Sample>& samples, double tpn) {
  std::vector<std::uint64_t> call, first, all, back, own_end, workers_end;
  double joined = 0;
  for (const Sample& s : samples) {
    call.push_back(s.call);
    if (s.joined > 0) {
      first.push_back(s.first);
      all.push_back(s.all);
      workers_end.push_back(s.workers_end);
    }
    own_end.push_back(s.own_end);
    back.push_back(s.back);
    joined += s.joined;
  }
  const auto row = [&](const char* what, const std::vector<std::uint64_t>& v) {
    std::printf("  %-28s p10 %7.2f  p50 %7.2f  p90 %7.2f us\n", what, pct(v, 0.1) / tpn / 1e3,
                pct(v, 0.5) / tpn / 1e3, pct(v, 0.9) / tpn / 1e3);
  };
  std::printf("%s (%zu runs, %.2f workers ran a piece a run)\n", label, samples.size(),
              joined / static_cast<double>(samples.size()));
  row("call", call);
  row("to the first worker's start", first);
  row("to the last worker's start", all);
  row("to the caller's last end", own_end);
  row("to the workers' last end", workers_end);
  row("last end to the return", back);
}

struct Setting {
  std::string name;
  long value = 0;
};

void apply(Crew& crew, const Setting& s, bool on) {
  if (s.name == "spin") {
    crew.set_spin_time(on ? std::chrono::microseconds(s.value) : std::chrono::microseconds(40));
  } else if (s.name == "late") {
    crew.give_way_when_late(on ? s.value != 0 : true);
  } else if (s.name == "yield") {
    crew.give_way(on && s.value != 0);
  } else if (s.name == "tally") {
    crew.count_ends_by_rank(on && s.value != 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::int32_t ranks = vorn::runtime::crew_size(0);
  long runs = 20000, pairs = 20000, pieces = -1;
  double work_ns = 0, gap_ns = 0;
  std::string kind_name = "all";
  Setting setting;
  try {
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string_view a = argv[i];
      const std::string v = argv[i + 1];
      if (a == "--ranks")
        ranks = vorn::bench::count_arg(v, "--ranks", 1);
      else if (a == "--runs")
        runs = vorn::bench::count_arg(v, "--runs", 1);
      else if (a == "--pairs")
        pairs = vorn::bench::count_arg(v, "--pairs", 1);
      else if (a == "--pieces")
        pieces = vorn::bench::count_arg(v, "--pieces", 0);
      else if (a == "--work")
        work_ns = vorn::bench::count_arg(v, "--work", 0);
      else if (a == "--gap")
        gap_ns = vorn::bench::count_arg(v, "--gap", 0);
      else if (a == "--kind")
        kind_name = v;
      else if (a == "--ab") {
        const auto eq = v.find('=');
        if (eq == std::string::npos) {
          std::fprintf(stderr, "--ab NAME=VALUE\n");
          return 2;
        }
        setting = {v.substr(0, eq), vorn::bench::count_arg(v.substr(eq + 1), "--ab", 0)};
        if (setting.name != "spin" && setting.name != "late" && setting.name != "yield" &&
            setting.name != "tally") {
          std::fprintf(stderr, "unknown setting %s\n", setting.name.c_str());
          return 2;
        }
      } else {
        std::fprintf(stderr, "unknown option %s\n", argv[i]);
        return 2;
      }
    }
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  if (ranks > Crew::kMostRanks) {
    std::fprintf(stderr, "--ranks takes at most %d\n", Crew::kMostRanks);
    return 2;
  }
  if (ranks < 1 || runs < 1 || pairs < 1) {
    std::fprintf(stderr, "bad counts\n");
    return 2;
  }
  if (pieces < 0) pieces = 4L * ranks;
  std::vector<Kind> kinds;
  for (Kind k : {Kind::Run, Kind::Pieces, Kind::Streams, Kind::Ranges}) {
    if (kind_name == "all" || kind_name == name(k)) kinds.push_back(k);
  }
  if (kinds.empty()) {
    std::fprintf(stderr, "unknown kind %s\n", kind_name.c_str());
    return 2;
  }
  const double tpn = ticks_per_ns();
  Crew crew(ranks, [](std::int32_t rank) { my_rank = rank; });
  Marks marks(ranks);
  marks.work = static_cast<std::uint64_t>(work_ns * tpn);
  const auto gap = static_cast<std::uint64_t>(gap_ns * tpn);
  std::printf("%d ranks, %ld pieces, work %.0f ns a piece, gap %.0f ns between runs\n", ranks,
              pieces, work_ns, gap_ns);
  for (Kind k : kinds) {
    for (long i = 0; i < runs / 10; ++i) one_run(crew, k, pieces, marks);
    const Crew::Blocks before = crew.blocks();
    const std::uint64_t late_before = crew.late_arrivals();
    const auto counts = [&](long n) {
      const Crew::Blocks after = crew.blocks();
      const auto per = [n](std::uint64_t a, std::uint64_t b) {
        return static_cast<double>(a - b) / static_cast<double>(n);
      };
      std::printf(
          "  a run: workers blocked %.3f, the caller %.3f; wake-ups by the caller %.3f, by "
          "workers %.3f; offers of a processor %.3f; late arrivals %.3f\n",
          per(after.workers, before.workers), per(after.caller, before.caller),
          per(after.caller_wakes, before.caller_wakes),
          per(after.worker_wakes, before.worker_wakes),
          per(after.worker_yields, before.worker_yields), per(crew.late_arrivals(), late_before));
    };
    if (setting.name.empty()) {
      std::vector<Sample> samples;
      samples.reserve(static_cast<std::size_t>(runs));
      for (long i = 0; i < runs; ++i) {
        spin_ticks(gap);
        samples.push_back(one_run(crew, k, pieces, marks));
      }
      print(name(k), samples, tpn);
      counts(runs);
      continue;
    }
    std::vector<Sample> a, b;
    for (long i = 0; i < pairs; ++i) {
      for (int side = 0; side < 2; ++side) {
        // Sides in turn, the first of each pair alternating, so that neither always follows
        // the other.
        const bool on = (side == 0) == (i % 2 == 1);
        apply(crew, setting, on);
        spin_ticks(gap);
        (on ? b : a).push_back(one_run(crew, k, pieces, marks));
      }
    }
    apply(crew, setting, false);
    const std::string label =
        std::string(name(k)) + ", " + setting.name + "=" + std::to_string(setting.value);
    print((std::string(name(k)) + ", as it is").c_str(), a, tpn);
    print(label.c_str(), b, tpn);
    counts(2 * pairs);
    std::printf("  median call as it is / with the setting: %.3f\n",
                median_ns(a, tpn) / median_ns(b, tpn));
  }
  return 0;
}

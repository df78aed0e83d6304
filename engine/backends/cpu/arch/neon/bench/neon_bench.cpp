// Decode speed of a Qwen3-0.6B-shaped model on the NEON backend from an I4 weight container,
// beside the portable backend on the model's bf16 safetensors, in one run, each against the
// machine's read bandwidth.
//
//   neon_bench [--model DIR] [--container DIR] [--threads N] [--decode N] [--contexts N,N,...]
//              [--busy N [--busy-rounds N] [--bound-rounds N]] [--profile] [--ab KIB] [--tail N]
//              [--spin US | --caller-spin US] [--pin-ab workers|all] [--slice-ab US] [--rest-ab]
//              [--cut-ab] [--spread-ab] [--width-ab] [--hand-ab] [--across-ab]
//              [--wake-ab after-first|workers|once] [--short-tail-ab ROWS]
//              [--short-span-ab BLOCKS] [--rows-ab N] [--lean-ab] [--yield-ab] [--placement]
//              [--pin-hand] [--runs-ahead-ab N] [--span-ab]
//              [--lanes-ab [--pairs N] [--prefills N]] [--brief N [--brief-seed S]]
//
// Without --model the dense benchmark's random-weight model is generated (or reused) in the
// build tree; without --container its I4 container (bf16 scales) is written beside it with
// tools/modelgen. A decoding step reads every weight once and the keys and values of every
// earlier position, so bandwidth ÷ (weight bytes + K/V bytes per token) is the most tokens per
// second a CPU backend can decode; each context (prompt length, 32 and 512 by default) is
// decoded from and measured on its own, against the mean of the bandwidth read just before and
// just after its decode (the host's bandwidth moves by tens of percent between minutes). The
// weights are copied into huge pages as the engine does by default (INFERENCE_HUGE_PAGES=0 maps
// them instead), and each backend's threads are left to the scheduler as the engine leaves them
// (INFERENCE_PIN_THREADS=1 pins them to CPUs as the engine then does). With --busy N the
// I4 decode runs in rounds without and beside N busy-loop processes in turn (alternating weighs the
// host's moves on both alike), and both kinds show their step times and how long the calling thread
// waited for a processor in them (--busy-rounds N rounds of each, 3 by default, with the median
// and quartiles of the pairs' ratios beside the figure over all rounds), and the bound memory reads
// set on that figure is read in --bound-rounds N rounds (9 by default, see busy_bound), with a
// second one: the crew narrowed to the ranks the busy processes leave CPUs for, quiet, against all
// its ranks in as many rounds in turn (see narrow_ratios); with
// --profile one more decode pass per context is timed operation by operation and its shares are
// printed. With --ab KIB each context's decode runs again in alternating rounds without and with
// KIB of read-ahead per rank at the end of each product (see PortableBackend::set_read_ahead), so
// that a loaded machine weighs on both alike; with --busy as well, once more beside the busy
// processes. With --tail N, N more steps per context are timed call by call and the slowest tenth
// of them is taken apart: which operations ran long, and the page faults and context switches of
// each. With --spin US each context's decode runs in alternating rounds with the crew's own spin
// time and with US microseconds (beside the busy processes too with --busy); --caller-spin US
// does the same for the caller's spin alone. With --pin-ab each context's decode runs in
// alternating rounds with the crew's ranks left to the scheduler and pinned to CPUs of their own
// (the workers alone, or the caller too), with the step times of each (and beside the busy
// processes with --busy); --slice-ab US does the same with the crew's threads asking for time
// slices of US microseconds against their default ones (with --pin-ab, pinned with such slices
// against neither; with --pin-hand, the pinned crew also hands the caller's CPU to a worker late
// in a run's last piece, Crew::hand_over_pinned). --rest-ab does the same with workers that may
// rest when the crew is crowded (see runtime::Roster) against workers that never do (the crew's
// default), with the workers called per run and the rests. --cut-ab runs each context's I4 decode
// again in alternating rounds with its packed products cut into equal pieces and as the backend
// cuts them (runs whose last pieces are short, fetched ahead across their pieces). --spread-ab does
// the same for both backends with the crew's ranks that run out of pieces looking for the longest
// run left from rank 0 and from the rank after their own. --width-ab does the same for both
// backends with a crew that calls every rank and one that follows the CPUs other processes leave
// free (see runtime::Width), quiet and beside the busy processes with --busy; --hand-ab with a
// caller that waits for a worker late in a run's last piece and one that hands it its CPU
// (Crew::hand_over).
// --brief N runs the whole bench beside N processes of brief work (random runs of 0.5 to 20 ms of
// processor time, sleeps of 1 to 50 ms, from --brief-seed S; see BriefProcesses), the busy
// processes of --busy joining them in the busy rounds. --busy and --brief take at most 64.
// --across-ab times single
// steps in pairs, the read-ahead at the end of each operation reaching the next one only and
// reaching past a short one into the one after it.
// --wake-ab runs each context's decode of both backends in alternating rounds with the blocked
// workers woken by the caller as soon as it publishes a run (the default) and after its first
// piece or by a spinning worker, with the blocks and wake-ups paid by the caller and the workers
// per step; --wake-ab once weighs the wake-ups made only for workers that blocked since the last
// one (the default) against wake-ups whenever a worker is still counted as blocked.
//
// --yield-ab runs each context's decode of both backends in alternating rounds with waiting
// workers that spin (the default) and that give way as they spin (Crew::give_way), beside the busy
// processes too with --busy; --placement samples, through the busy rounds, where this process's
// runnable threads and the busy processes sit (see Placements).
//
// --short-tail-ab ROWS runs each context's decode of both backends in alternating rounds with
// the attention's settings (short spans in pieces of blocks) and with a last span block of fewer
// than ROWS rows scored by the pieces of the blocks before it (see
// PortableBackend::AttentionTuning). --tail also prints the attention pieces' time per phase.
// --short-span-ab BLOCKS does the same with spans always cut into pieces of span blocks and spans
// of at most BLOCKS blocks cut by key/value heads alone, and --rows-ab N with N positions of a
// piece's keys scored together for each of its heads rather than the usual number. --lean-ab
// runs each context's I4 decode again in alternating rounds with the usual AVX-512 int4 tiles
// and the lean ones (see neon::set_lean_tiles). --runs-ahead-ab N does the same with the int4
// tiles fetching the next run of rows ahead (their own distance) and the run N ahead (see
// neon::set_fetch_runs).
//
// --span-ab times, at the longest context, each backend's products in single steps taken in turn
// behind attention over the shortest and the longest context's span, behind a plain read of the
// long span's keys and values by the crew (fetched as lines to keep and as lines read once), and
// behind no attention (see span_ab), and says how much of the first layer's key cache is in huge
// pages.
//
// --lanes-ab only decodes on the NEON backend, over the container's weights held in row order and
// over a second copy of them with the int4 matrices laid out in lane tiles in place (the engine's
// Residency::int4_lanes), N pairs of single steps from each context (300 by default) and M pairs
// of whole prompts of the first context's length (--prefills M, 20 by default), in turn (see
// lanes_ab); with --busy N, once more beside N busy processes.
//
// On x86 every step of the NEON backend runs natively (AVX2 or AVX-512) with the bits of the
// NEON code, so the figure says little about an Arm machine.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/arch/neon/bench/count_arg.hpp"
#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/bench/attention_phases.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/bench/bench_support.hpp"
#include "engine/runtime/bench/profiled_backend.hpp"
#include "engine/runtime/crew.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/runtime/platform/cores.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/spec/model_spec.hpp"
#include "engine/worker/platform/meminfo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::bench;

// Positions the benchmark's executors hold.
constexpr int kContext = 2048;
// Quiet and busy rounds decoded in turn for the busy figure, of each.
constexpr int kBusyPairs = 3;

fs::path generated_container(const fs::path& model) {
  const fs::path folder = model.string() + "-i4";
  if (!fs::exists(folder / "manifest.json")) {
    run(std::string("/usr/bin/python3 ") + VORN_SOURCE_DIR +
        "/tools/modelgen/modelgen.py container --from " + model.string() + " --out " +
        folder.string() + " --format I4 --scale-dtype bf16");
  }
  return folder;
}

// One context's decoding figures: tokens per second, quiet and beside busy processes.
struct Decode {
  int context = 0;
  double rate = 0;
  Beside read;  // the bandwidth read just before and after the quiet decode
  QuietAndBusy beside_busy;  // quiet and busy rounds in turn
  std::vector<double> narrow;  // a quiet crew on the ranks busy processes leave, against all
  std::string quiet_steps, busy_steps;  // the step traces of those rounds, described
};

struct Figures {
  double weight_bytes = 0, prefill = 0;
  std::vector<Decode> decodes;
};

// Steps read the last row's logits in place, as the engine's slots do: no copy of the
// vocabulary's row per step.
double greedy_decode(vorn::runtime::Executor& executor, const std::vector<float>& first, int tokens,
                     StepTrace* trace = nullptr) {
  std::span<const float> logits(first);
  const auto start = Clock::now();
  for (int i = 0; i < tokens; ++i) {
    const std::int32_t next[] = {
        static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin())};
    if (trace != nullptr) trace->begin();
    logits = executor.forward_last(next);
    if (trace != nullptr) trace->end();
  }
  return tokens / seconds_since(start);
}

// How span_ab's decoding steps make their attention: as the backend makes it, as a plain read of
// the same key and value bytes by the backend's crew (its lines asked for ahead as data to keep,
// or as data used once), or not at all (the heads' inputs are still normed, turned and stored).
enum class SpanStandIn { Attention, Read, ReadOnce, Nothing };

// The profiled wrapper with its attention replaceable by a stand-in, so that the products after
// it can be timed behind a long span's reads, behind the same bytes read plainly, and behind
// nothing. The stand-ins' outputs are left as they were: only the times mean anything then.
class SpanProfiled : public vorn::bench::ProfiledBackend {
 public:
  SpanProfiled(vorn::runtime::Backend& inner, vorn::runtime::Crew* crew)
      : ProfiledBackend(inner), inner_(inner), crew_(crew) {}

  SpanStandIn stand_in = SpanStandIn::Attention;
  double read_seconds = 0;  // in the plain reads since the last clear_reads()
  long reads = 0;
  std::uint64_t sink = 0;  // what the reads add up to, so that they are not left out

  void clear_reads() {
    read_seconds = 0;
    reads = 0;
  }

  void inputs_attention(const vorn::runtime::HeadInputs& in, vorn::runtime::View out,
                        vorn::runtime::View k, vorn::runtime::View v,
                        const vorn::runtime::AttentionShape& shape, std::int32_t count) override {
    if (stand_in == SpanStandIn::Attention || crew_ == nullptr || in.positions == nullptr ||
        count <= 0) {
      ProfiledBackend::inputs_attention(in, out, k, v, shape, count);
      return;
    }
    ProfiledBackend::attention_inputs(in, count);
    if (stand_in == SpanStandIn::Nothing) return;
    const auto start = Clock::now();
    const std::int64_t rows =
        std::min<std::int64_t>(std::int64_t{in.positions[count - 1]} + 1, shape.capacity);
    const std::int64_t floats = rows * shape.kv_heads * shape.head_dim;
    std::atomic<std::uint64_t> total{0};
    for (const vorn::runtime::View cache : {k, v}) {
      const auto* words = reinterpret_cast<const std::uint32_t*>(inner_.host(cache, floats));
      if (words == nullptr) continue;
      vorn::runtime::split(*crew_, floats / 16, 256, [&](std::int64_t begin, std::int64_t end) {
        std::uint32_t acc[16] = {};
        // Lines asked for 16 ahead: the hint decides in which caches they land.
        constexpr std::int64_t kAhead = 16;
        for (std::int64_t i = begin; i < end; ++i) {
          if (i + kAhead < end) {
            if (stand_in == SpanStandIn::ReadOnce) {
              __builtin_prefetch(words + (i + kAhead) * 16, 0, 0);
            } else {
              __builtin_prefetch(words + (i + kAhead) * 16, 0, 3);
            }
          }
          for (int j = 0; j < 16; ++j) acc[j] ^= words[i * 16 + j];
        }
        std::uint64_t s = 0;
        for (const std::uint32_t a : acc) s += a;
        total.fetch_add(s, std::memory_order_relaxed);
      });
    }
    sink += total.load();
    read_seconds += seconds_since(start);
    ++reads;
  }

 private:
  vorn::runtime::Backend& inner_;
  vorn::runtime::Crew* crew_;
};

// Kibibytes of the mapping holding `at` that are in transparent huge pages, and the mapping's
// size (from /proc/self/smaps); {-1, -1} when it is not found.
std::pair<long, long> huge_kib(const void* at) {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return {-1, -1};
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  char line[512];
  bool inside = false;
  long size = -1, huge = -1;
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && std::strchr(line, ':') != nullptr &&
        std::strchr(line, '-') < std::strchr(line, ' ')) {
      if (inside) break;
      inside = address >= lo && address < hi;
      continue;
    }
    if (!inside) continue;
    long kib = 0;
    if (std::sscanf(line, "Size: %ld kB", &kib) == 1) size = kib;
    if (std::sscanf(line, "AnonHugePages: %ld kB", &kib) == 1) huge = kib;
  }
  std::fclose(smaps);
  return {huge, size};
}

// The products of decoding steps timed behind attention over a short and over a long span, behind
// a plain read of the long span's keys and values (its lines fetched as data kept or as data used
// once), and behind no attention: single steps of the five in turn, each round in another order,
// so that the machine's moves weigh on all alike; the steps' calls traced. Per setting: the
// medians of the step, of its products' time, of their ranks' mean time in pieces (the streaming
// itself; of each call's last run), their late start and the attention's or the read's time, and
// the rounds' ratios of the products' time to the short span's; then per product its time and its
// last run's mean time in pieces, late start, time from the first rank's end to the last's, the
// call's time before the run is handed out and after its last rank's end, and the times the crew's
// workers blocked before it (per step).
void span_ab(const char* label, SpanProfiled& profiled, vorn::backends::cpu::PortableBackend* cpu,
             vorn::runtime::Executor& executor, const std::vector<float>& logits, int short_context,
             int long_context) {
  struct Setting {
    const char* name;
    int context;
    SpanStandIn stand_in;
  };
  const Setting settings[] = {
      {"attention, short span", short_context, SpanStandIn::Attention},
      {"attention, long span", long_context, SpanStandIn::Attention},
      {"plain read of the long span", long_context, SpanStandIn::Read},
      {"read once of the long span", long_context, SpanStandIn::ReadOnce},
      {"no attention at the long span", long_context, SpanStandIn::Nothing}};
  constexpr int kSettings = 5;
  constexpr int kRounds = 240;
  // Steps from each context before its position is set back.
  constexpr int kRun = 16;
  struct Taken {
    std::vector<double> step, products, work, lag, attention;
    std::map<std::string, std::vector<double>> by_label;
  };
  Taken taken[kSettings];
  std::int32_t next =
      static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kSettings; ++i) {
      // Each round starts from another setting, so that none always follows the same one.
      const int s = (i + round) % kSettings;
      profiled.stand_in = settings[s].stand_in;
      executor.set_position(settings[s].context + round % kRun);
      profiled.clear_reads();
      profiled.trace_steps(true, cpu != nullptr ? &cpu->team() : nullptr);
      const auto start = Clock::now();
      const std::span<const float> out = executor.forward_last({&next, 1});
      const double wall = seconds_since(start);
      next = static_cast<std::int32_t>(std::max_element(out.begin(), out.end()) - out.begin());
      double products = 0, work = 0, lag = 0, attention = profiled.read_seconds;
      std::map<std::string, double> by_label;
      for (const auto& call : profiled.traced_calls()) {
        const std::string name(call.op);
        if (call.rows >= 0) {
          products += call.seconds;
          work += call.work;
          lag += call.lag;
          const std::string shape =
              " " + std::to_string(call.rows) + "x" + std::to_string(call.cols);
          by_label[name + shape] += call.seconds;
          by_label[name + shape + " in pieces"] += call.work;
          by_label[name + shape + " late start"] += call.lag;
          by_label[name + shape + " ends apart"] += call.spread;
          by_label[name + shape + " before its run"] += call.before;
          by_label[name + shape + " after its run"] += call.after;
          // Counts, not seconds: the wake-ups of blocked workers the call paid for.
          by_label[name + shape + " workers blocked"] += 1e-3 * static_cast<double>(call.blocks);
        } else if (name == "inputs_attention" || name == "attention") {
          attention += call.seconds;
        }
      }
      profiled.trace_steps(false, nullptr);
      for (const auto& [name, seconds] : by_label) taken[s].by_label[name].push_back(1e3 * seconds);
      taken[s].step.push_back(1e3 * wall);
      taken[s].products.push_back(1e3 * products);
      taken[s].work.push_back(1e3 * work);
      taken[s].lag.push_back(1e3 * lag);
      taken[s].attention.push_back(1e3 * attention);
    }
  }
  profiled.stand_in = SpanStandIn::Attention;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf(
      "%-9s products behind attention spans (single steps of each in turn, medians of %d), "
      "load average %.2f:\n",
      label, kRounds, load_average());
  for (int s = 0; s < kSettings; ++s) {
    std::vector<double> ratios;
    int longer = 0;
    for (int q = 0; q < kRounds; ++q) {
      ratios.push_back(taken[s].products[static_cast<std::size_t>(q)] /
                       taken[0].products[static_cast<std::size_t>(q)]);
      longer += ratios.back() > 1.0 ? 1 : 0;
    }
    std::printf(
        "  %-30s context %4d  step %7.3f ms  products %7.3f ms (ranks in pieces %7.3f, "
        "late start %6.3f)  attention or read %7.3f ms; products over the short span's: "
        "median %.3f, longer in %d of %d\n",
        settings[s].name, settings[s].context, median(taken[s].step), median(taken[s].products),
        median(taken[s].work), median(taken[s].lag), median(taken[s].attention), median(ratios),
        longer, kRounds);
  }
  for (const auto& [name, values] : taken[0].by_label) {
    std::printf("  %-45s", name.c_str());
    for (int s = 0; s < kSettings; ++s) std::printf(" %7.3f", median(taken[s].by_label[name]));
    std::printf(name.ends_with(" blocked") ? " times/step\n" : " ms/step\n");
  }
}

struct Options {
  std::vector<int> contexts;
  // Steps per decode: a step held up by one descheduled rank costs a scheduler tick (4 ms here,
  // a whole step), so a figure over 16 steps moved by a tenth with a single one.
  int tokens = 64, busy = 0, ab = 0, tail = 0, spin = 0;
  int busy_rounds = kBusyPairs;  // --busy-rounds: quiet and busy rounds of each for the figure
  int bound_rounds = 9;          // --bound-rounds: rounds of reads for its bound (busy_bound)
  bool caller_spin = false;      // --spin applies to the caller alone
  // --pin-ab: the pinning held against none, if any; --slice-ab: the slice in microseconds held
  // against the default ones.
  std::optional<vorn::runtime::Crew::Pinning> pin_ab;
  int slice_ab = 0;
  bool profile = false;
  bool rest_ab = false;
  bool yield_ab = false;   // --yield-ab
  bool pin_hand = false;   // --pin-hand: the pinned side of --pin-ab hands over too
  bool placement = false;  // --placement: where the threads sit in the busy rounds
  bool width_ab = false;
  bool hand_ab = false;
  bool cut_ab = false, spread_ab = false, across_ab = false, lean_ab = false;
  bool span_ab = false;  // --span-ab
  int short_tail_ab = 0;
  int runs_ahead_ab = 0;  // --runs-ahead-ab: the runs ahead held against the tiles' own one
  // --short-span-ab: the span blocks up to which a span is cut by heads alone, held against never.
  int short_span_ab = 0;
  // --rows-ab: positions scored together, held against the backend's own number.
  int rows_ab = 0;
  // --wake-ab: who wakes the blocked workers, held against the caller at once, or (`wake_once`)
  // waking once per block against waking while any worker is counted as blocked.
  std::optional<vorn::runtime::Crew::Waking> wake_ab;
  bool wake_once = false;
};

// Rounds of `tokens` decoding steps alternating between two settings, set(false) and set(true);
// returns the median tokens per second of each and leaves the second setting on. With `traces`,
// each setting's steps are traced in traces[0] and traces[1].
template <typename Set>
std::pair<double, double> alternate(vorn::runtime::Executor& executor,
                                    const std::vector<float>& logits, int context, int tokens,
                                    Set set, StepTrace* traces = nullptr) {
  constexpr int kRounds = 12;
  std::vector<double> rates[2];
  for (int round = 0; round < kRounds; ++round) {
    const int on = round % 2;
    set(on != 0);
    executor.set_position(context);
    rates[on].push_back(
        greedy_decode(executor, logits, tokens, traces != nullptr ? &traces[on] : nullptr));
  }
  for (auto& r : rates) std::sort(r.begin(), r.end());
  return {rates[0][kRounds / 4], rates[1][kRounds / 4]};
}

// Rounds alternating between no read-ahead and `kib` KiB per rank; prints the median tokens per
// second of each, then leaves the read-ahead at `kib`.
void read_ahead_ab(const char* label, vorn::runtime::Backend& backend,
                   vorn::runtime::Executor& executor, const std::vector<float>& logits, int context,
                   int tokens, int kib) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  const auto [none, some] = alternate(executor, logits, context, tokens, [&](bool on) {
    cpu->set_read_ahead(on ? std::int64_t{kib} << 10 : 0);
  });
  std::printf(
      "%-9s context %4d  read ahead none %7.2f tokens/s, %d KiB %7.2f tokens/s (%+.1f %%, "
      "medians of 6 rounds)\n",
      label, context, none, kib, some, 100.0 * (some / none - 1.0));
}

// Rounds alternating between the backend's attention settings and a short last span block of
// fewer than `rows` rows scored by the pieces before it; prints the median tokens per second of
// each, then leaves the backend's settings.
void short_tail_ab(const char* label, vorn::runtime::Backend& backend,
                   vorn::runtime::Executor& executor, const std::vector<float>& logits, int context,
                   int tokens, int rows) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  const vorn::backends::cpu::PortableBackend::AttentionTuning usual;
  const auto [own, merged] = alternate(executor, logits, context, tokens, [&](bool on) {
    auto tuning = usual;
    // Short spans in pieces of blocks in both: cut by heads alone, they have no last block apart.
    tuning.short_span_blocks = 0;
    if (on) tuning.short_tail_rows = rows;
    cpu->set_attention_tuning(tuning);
  });
  cpu->set_attention_tuning(usual);
  std::printf(
      "%-9s context %4d  short last blocks as their own pieces %7.2f tokens/s, under %d rows "
      "with the blocks before %7.2f tokens/s (%+.1f %%, medians of 6 rounds)\n",
      label, context, own, rows, merged, 100.0 * (merged / own - 1.0));
}

// Rounds alternating between the attention's own number of positions scored together and `rows`;
// prints the median tokens per second of each, then leaves the backend's settings.
void rows_ab(const char* label, vorn::runtime::Backend& backend, vorn::runtime::Executor& executor,
             const std::vector<float>& logits, int context, int tokens, int rows) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  const vorn::backends::cpu::PortableBackend::AttentionTuning usual;
  const auto [own, other] = alternate(executor, logits, context, tokens, [&](bool on) {
    auto tuning = usual;
    if (on) tuning.scored_rows = rows;
    cpu->set_attention_tuning(tuning);
  });
  cpu->set_attention_tuning(usual);
  std::printf(
      "%-9s context %4d  %d positions scored together %7.2f tokens/s, %d %7.2f tokens/s "
      "(%+.1f %%, medians of 6 rounds)\n",
      label, context, usual.scored_rows, own, rows, other, 100.0 * (other / own - 1.0));
}

// Rounds alternating between attention spans always cut into pieces of span blocks and spans of
// at most `blocks` blocks cut by heads alone; prints the median tokens per second of each, then
// leaves the backend's settings.
void short_span_ab(const char* label, vorn::runtime::Backend& backend,
                   vorn::runtime::Executor& executor, const std::vector<float>& logits, int context,
                   int tokens, int blocks) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  const vorn::backends::cpu::PortableBackend::AttentionTuning usual;
  const auto [blocked, by_heads] = alternate(executor, logits, context, tokens, [&](bool on) {
    auto tuning = usual;
    tuning.short_span_blocks = on ? blocks : 0;
    cpu->set_attention_tuning(tuning);
  });
  cpu->set_attention_tuning(usual);
  std::printf(
      "%-9s context %4d  spans in pieces of blocks %7.2f tokens/s, of up to %d blocks by heads "
      "%7.2f tokens/s (%+.1f %%, medians of 6 rounds)\n",
      label, context, blocked, blocks, by_heads, 100.0 * (by_heads / blocked - 1.0));
}

// Rounds alternating between packed products cut into equal pieces and as the backend cuts them;
// prints the median tokens per second of each, then leaves the backend's cut.
void cut_ab(const char* label, vorn::runtime::Backend& backend, vorn::runtime::Executor& executor,
            const std::vector<float>& logits, int context, int tokens) {
  auto* neon = dynamic_cast<vorn::backends::cpu::NeonBackend*>(&backend);
  if (neon == nullptr) return;
  const auto [even, own] =
      alternate(executor, logits, context, tokens, [&](bool on) { neon->set_even_pieces(!on); });
  std::printf(
      "%-9s context %4d  equal pieces %7.2f tokens/s, short last pieces %7.2f tokens/s (%+.1f "
      "%%, medians of 6 rounds), load average %.2f\n",
      label, context, even, own, 100.0 * (own / even - 1.0), load_average());
}

// Rounds alternating between the usual int4 tiles and the lean ones; prints the median tokens per
// second of each, then leaves the lean ones.
void lean_ab(const char* label, vorn::runtime::Backend& backend, vorn::runtime::Executor& executor,
             const std::vector<float>& logits, int context, int tokens) {
  if (dynamic_cast<vorn::backends::cpu::NeonBackend*>(&backend) == nullptr) return;
  const auto [usual, lean] = alternate(executor, logits, context, tokens, [&](bool on) {
    vorn::backends::cpu::neon::set_lean_tiles(on);
  });
  std::printf(
      "%-9s context %4d  usual tiles %7.2f tokens/s, lean tiles %7.2f tokens/s (%+.1f %%, medians "
      "of 6 rounds), load average %.2f\n",
      label, context, usual, lean, 100.0 * (lean / usual - 1.0), load_average());
}

// Rounds alternating between the int4 tiles fetching the next run of rows and the run `runs`
// ahead; prints the median tokens per second of each, then leaves the tiles' own distance.
void runs_ahead_ab(const char* label, vorn::runtime::Backend& backend,
                   vorn::runtime::Executor& executor, const std::vector<float>& logits,
                   int context, int tokens, int runs) {
  if (dynamic_cast<vorn::backends::cpu::NeonBackend*>(&backend) == nullptr) return;
  const auto [next, farther] = alternate(executor, logits, context, tokens, [&](bool on) {
    vorn::backends::cpu::neon::set_fetch_runs(on ? runs : 1);
  });
  vorn::backends::cpu::neon::set_fetch_runs(1);
  std::printf(
      "%-9s context %4d  fetching the next run %7.2f tokens/s, %d runs ahead %7.2f tokens/s "
      "(%+.1f %%, medians of 6 rounds), load average %.2f\n",
      label, context, next, runs, farther, 100.0 * (farther / next - 1.0), load_average());
}

// Rounds alternating between the crew's takers looking for runs from rank 0 and from the rank after
// their own; prints the median tokens per second of each, then leaves the latter.
void spread_ab(const char* label, vorn::runtime::Backend& backend,
               vorn::runtime::Executor& executor, const std::vector<float>& logits, int context,
               int tokens) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  const auto [first, spread] = alternate(executor, logits, context, tokens,
                                         [&](bool on) { cpu->team().set_spread_takers(on); });
  std::printf(
      "%-9s context %4d  takers from rank 0 %7.2f tokens/s, from their own %7.2f tokens/s (%+.1f "
      "%%, medians of 6 rounds), load average %.2f\n",
      label, context, first, spread, 100.0 * (spread / first - 1.0), load_average());
}

// Single steps in pairs, one with set(false) and one with set(true) (which goes first alternating
// too), so that the machine's moves weigh on both alike; returns the median step of each, the
// median of the pairs' ratios (false over true) and the pairs where set(true) was faster. Leaves
// set(false).
struct Paired {
  double off_ms = 0, on_ms = 0, ratio = 0;
  double off_mean_ms = 0, on_mean_ms = 0;  // the means, which the rare long steps weigh on
  int wins = 0, pairs = 0;
};
template <typename Set>
Paired paired_steps(vorn::runtime::Executor& executor, const std::vector<float>& logits,
                    int context, Set set) {
  constexpr int kPairs = 200;
  constexpr int kRun = 16;  // steps before the position is set back
  std::vector<double> times[2], ratios;
  Paired p;
  p.pairs = kPairs;
  std::span<const float> last(logits);
  for (int pair = 0; pair < kPairs; ++pair) {
    if (pair % kRun == 0) {
      executor.set_position(context);
      last = logits;
    }
    double took[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const bool on = (turn == 0) == (pair % 2 == 0);
      set(on);
      const std::int32_t next[] = {
          static_cast<std::int32_t>(std::max_element(last.begin(), last.end()) - last.begin())};
      const auto start = Clock::now();
      last = executor.forward_last(next);
      took[on ? 1 : 0] = seconds_since(start);
    }
    times[0].push_back(took[0]);
    times[1].push_back(took[1]);
    ratios.push_back(took[0] / took[1]);
    p.wins += took[1] < took[0] ? 1 : 0;
  }
  set(false);
  for (auto& t : times) std::sort(t.begin(), t.end());
  std::sort(ratios.begin(), ratios.end());
  p.off_ms = 1e3 * times[0][kPairs / 2];
  p.on_ms = 1e3 * times[1][kPairs / 2];
  for (int side = 0; side < 2; ++side) {
    double sum = 0;
    for (const double t : times[side]) sum += t;
    (side == 0 ? p.off_mean_ms : p.on_mean_ms) = 1e3 * sum / kPairs;
  }
  p.ratio = ratios[kPairs / 2];
  return p;
}

// Pairs of steps without and with the read-ahead reaching past a short next operation into the
// one after it (see PortableBackend::set_read_ahead_across).
void across_ab(const char* label, vorn::runtime::Backend& backend,
               vorn::runtime::Executor& executor, const std::vector<float>& logits, int context) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  const Paired p =
      paired_steps(executor, logits, context, [&](bool on) { cpu->set_read_ahead_across(on); });
  std::printf(
      "%-9s context %4d  read ahead to the next operation %.3f ms, past it %.3f ms a step "
      "(medians of %d each); pairs: median ratio %.4f, past it faster in %d; load "
      "average %.2f\n",
      label, context, p.off_ms, p.on_ms, p.pairs, p.ratio, p.wins, load_average());
}

// A crew's counters (its Roll or its Blocks, every field named in `Fields`) kept apart for the two
// settings of alternating rounds: turn(on) before each round adds what the crew counted since the
// last turn to the setting that ran, and settle() does so after the last round.
template <typename Counts, auto... Fields>
class CountsApart {
 public:
  using Read = Counts (vorn::runtime::Crew::*)() const;
  CountsApart(const vorn::runtime::Crew& crew, Read read) : crew(crew), read(read) {
    mark = (crew.*read)();
  }
  void turn(bool on) {
    settle();
    current = on;
  }
  void settle() {
    const Counts now = (crew.*read)();
    Counts& side = sides[current ? 1 : 0];
    ((side.*Fields += now.*Fields - mark.*Fields), ...);
    mark = now;
  }
  const Counts& operator[](bool on) const { return sides[on ? 1 : 0]; }

 private:
  const vorn::runtime::Crew& crew;
  Read read;
  Counts mark{}, sides[2]{};
  bool current = false;
};
using RollsApart = CountsApart<vorn::runtime::Crew::Roll, &vorn::runtime::Crew::Roll::runs,
                               &vorn::runtime::Crew::Roll::called, &vorn::runtime::Crew::Roll::rests>;
using BlocksApart =
    CountsApart<vorn::runtime::Crew::Blocks, &vorn::runtime::Crew::Blocks::workers,
                &vorn::runtime::Crew::Blocks::caller, &vorn::runtime::Crew::Blocks::caller_wakes,
                &vorn::runtime::Crew::Blocks::worker_wakes>;

// Rounds alternating between workers that never rest (the crew's default) and workers that may;
// prints the median tokens per second of each, the workers called per run of pieces and the
// rests, then gives the crew its setting back.
void rest_ab(const char* label, vorn::runtime::Backend& backend, vorn::runtime::Executor& executor,
             const std::vector<float>& logits, int context, int tokens) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  vorn::runtime::Crew& crew = cpu->team();
  const bool own = crew.resting_on();
  RollsApart rolls(crew, &vorn::runtime::Crew::roll);
  const auto [never, may] = alternate(executor, logits, context, tokens, [&](bool on) {
    rolls.turn(on);
    crew.set_resting(on);
  });
  rolls.settle();
  crew.set_resting(own);
  const auto called = [](const vorn::runtime::Crew::Roll& r) {
    return r.runs > 0 ? static_cast<double>(r.called) / static_cast<double>(r.runs) : 0.0;
  };
  std::printf(
      "%-9s context %4d  workers never rest %7.2f tokens/s, may rest %7.2f tokens/s (%+.1f %%; "
      "%.2f of %d workers called per run, %llu rests), medians of 6 rounds\n",
      label, context, never, may, 100.0 * (may / never - 1.0), called(rolls[true]), crew.size() - 1,
      static_cast<unsigned long long>(rolls[true].rests));
}

// Rounds alternating between workers that spin for the next run (the default) and workers that
// give way as they spin (Crew::give_way); prints the median tokens per second of each and the
// offers made per step, then gives the crew its setting back.
void yield_ab(const char* label, vorn::runtime::Backend& backend, vorn::runtime::Executor& executor,
              const std::vector<float>& logits, int context, int tokens) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  vorn::runtime::Crew& crew = cpu->team();
  const bool own = crew.giving_way_on();
  const std::uint64_t before = crew.blocks().worker_yields;
  const auto [spinning, giving] =
      alternate(executor, logits, context, tokens, [&](bool on) { crew.give_way(on); });
  crew.give_way(own);
  const double steps = 6.0 * tokens;
  std::printf(
      "%-9s context %4d  workers spin %7.2f tokens/s, give way %7.2f tokens/s (%+.1f %%; %.1f "
      "offers a step), medians of 6 rounds, load average %.2f\n",
      label, context, spinning, giving, 100.0 * (giving / spinning - 1.0),
      static_cast<double>(crew.blocks().worker_yields - before) / steps, load_average());
}

// Rounds alternating between a crew that calls every rank (the default) and one that follows the
// CPUs other processes leave free; prints the median tokens per second of each and the ranks
// called per run, then gives the crew its setting back.
void width_ab(const char* label, vorn::runtime::Backend& backend, vorn::runtime::Executor& executor,
              const std::vector<float>& logits, int context, int tokens) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  vorn::runtime::Crew& crew = cpu->team();
  const bool own = crew.following_free_cpus();
  RollsApart rolls(crew, &vorn::runtime::Crew::roll);
  const auto [every, following] = alternate(executor, logits, context, tokens, [&](bool on) {
    rolls.turn(on);
    crew.follow_free_cpus(on);
  });
  rolls.settle();
  crew.follow_free_cpus(own);
  const auto called = [](const vorn::runtime::Crew::Roll& r) {
    return r.runs > 0 ? 1.0 + static_cast<double>(r.called) / static_cast<double>(r.runs) : 0.0;
  };
  std::printf(
      "%-9s context %4d  every rank %7.2f tokens/s, following the free CPUs %7.2f tokens/s "
      "(%+.1f %%; %.2f of %d ranks called per run), medians of 6 rounds, load average %.2f\n",
      label, context, every, following, 100.0 * (following / every - 1.0), called(rolls[true]),
      crew.size(), load_average());
}

// Single steps in pairs, with a caller that waits for a worker late in the last piece of a run (the
// default) and with one that hands it its CPU when it finds it off a processor; prints the mean
// step of each (the rare long steps are what the hand-over is about) and the hand-overs per step,
// then gives the crew its settings back. Both sides spin as long before they block at a run's end.
void hand_ab(const char* label, vorn::runtime::Backend& backend, vorn::runtime::Executor& executor,
             const std::vector<float>& logits, int context) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  vorn::runtime::Crew& crew = cpu->team();
  const bool own = crew.handing_over();
  const auto own_spin = crew.caller_spin_time();
  // A caller that hands over spins that long before it looks: both sides spin alike, so that the
  // pairs weigh the hand-over alone.
  crew.set_caller_spin_time(
      std::max(own_spin, std::chrono::nanoseconds(vorn::runtime::Crew::kHandAfter)));
  const std::uint64_t before = crew.handovers();
  const Paired p = paired_steps(executor, logits, context, [&](bool on) { crew.hand_over(on); });
  crew.hand_over(own);
  crew.set_caller_spin_time(own_spin);
  std::printf(
      "%-9s context %4d  caller waits %.3f ms a step, hands its CPU over %.3f ms (means of %d "
      "each: %+.1f %%; medians %.3f, %.3f); pairs: median ratio %.4f, handing faster in %d; "
      "%.3f hand-overs a step; load average %.2f\n",
      label, context, p.off_mean_ms, p.on_mean_ms, p.pairs,
      100.0 * (p.off_mean_ms / p.on_mean_ms - 1.0), p.off_ms, p.on_ms, p.ratio, p.wins,
      static_cast<double>(crew.handovers() - before) / p.pairs, load_average());
}

// Rounds alternating between the crew's own spin times and `us` microseconds, for the workers
// and the caller or (with `caller_only`) for the caller alone; prints the median tokens per second
// of each and the blocks per step, then restores the crew's own.
void spin_ab(const char* label, vorn::runtime::Backend& backend, vorn::runtime::Executor& executor,
             const std::vector<float>& logits, int context, int tokens, int us, bool caller_only) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  vorn::runtime::Crew& crew = cpu->team();
  const auto own = crew.spin_time();
  const auto own_caller = crew.caller_spin_time();
  BlocksApart blocks(crew, &vorn::runtime::Crew::blocks);
  const auto [before, after] = alternate(executor, logits, context, tokens, [&](bool on) {
    blocks.turn(on);
    const auto time = std::chrono::microseconds(us);
    crew.set_spin_time(on && !caller_only ? time : own);
    crew.set_caller_spin_time(on ? std::chrono::nanoseconds(time) : own_caller);
  });
  blocks.settle();
  crew.set_spin_time(own);
  crew.set_caller_spin_time(own_caller);
  const double steps = 6.0 * tokens;
  std::printf(
      "%-9s context %4d  spin %s%lld us %7.2f tokens/s (blocks a step: workers %.1f, caller %.2f), "
      "%d us %7.2f tokens/s (%.1f, %.2f): %+.1f %%, medians of 6 rounds\n",
      label, context, caller_only ? "of the caller " : "",
      static_cast<long long>(own_caller.count() / 1000), before,
      static_cast<double>(blocks[false].workers) / steps,
      static_cast<double>(blocks[false].caller) / steps, us, after,
      static_cast<double>(blocks[true].workers) / steps,
      static_cast<double>(blocks[true].caller) / steps, 100.0 * (after / before - 1.0));
}

// Rounds alternating between blocked workers woken by the caller at once (the default) and as
// `how` says; prints the median tokens per second of each with the blocks and the wake-ups paid
// per step, then gives the crew its setting back.
void wake_ab(const char* label, vorn::runtime::Backend& backend, vorn::runtime::Executor& executor,
             const std::vector<float>& logits, int context, int tokens,
             vorn::runtime::Crew::Waking how, bool once) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  vorn::runtime::Crew& crew = cpu->team();
  const auto own = crew.waking_by();
  const bool own_once = crew.waking_once();
  BlocksApart blocks(crew, &vorn::runtime::Crew::blocks);
  const auto [caller, other] = alternate(executor, logits, context, tokens, [&](bool on) {
    blocks.turn(on);
    if (once) {
      crew.set_wake_once(on);
    } else {
      crew.set_waking(on ? how : vorn::runtime::Crew::Waking::Caller);
    }
  });
  blocks.settle();
  crew.set_waking(own);
  crew.set_wake_once(own_once);
  const double steps = 6.0 * tokens;
  const auto per = [&](std::uint64_t n) { return static_cast<double>(n) / steps; };
  std::printf(
      "%-9s context %4d  woken %s %7.2f tokens/s (a step: %.1f worker blocks, wakes by caller "
      "%.1f / workers %.1f), %s %7.2f tokens/s (%.1f, %.1f / %.1f): %+.1f %%, medians of 6 "
      "rounds, load average %.2f\n",
      label, context, once ? "while any is counted" : "by the caller at once", caller,
      per(blocks[false].workers), per(blocks[false].caller_wakes), per(blocks[false].worker_wakes),
      once                                               ? "once per block"
      : how == vorn::runtime::Crew::Waking::AfterFirst ? "after its first piece"
                                                         : "by workers",
      other, per(blocks[true].workers), per(blocks[true].caller_wakes), per(blocks[true].worker_wakes),
      100.0 * (other / caller - 1.0), load_average());
}

const char* pinning_name(vorn::runtime::Crew::Pinning how) {
  using P = vorn::runtime::Crew::Pinning;
  return how == P::All ? "all ranks pinned" : how == P::Workers ? "workers pinned" : "unpinned";
}

// Rounds alternating between the crew's ranks left to the scheduler and pinned `how` (with time
// slices of `us` microseconds too when above 0); prints the median tokens per second and the step
// times of each, then leaves the crew as it was.
void pin_ab(const char* label, vorn::runtime::Backend& backend, vorn::runtime::Executor& executor,
            const std::vector<float>& logits, int context, int tokens,
            vorn::runtime::Crew::Pinning how, int us, bool hand) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  vorn::runtime::Crew& crew = cpu->team();
  const auto own = crew.pinning();
  bool took = true;
  StepTrace traces[2];
  const auto [off, on] = alternate(
      executor, logits, context, tokens,
      [&](bool pinned) {
        crew.pin(vorn::runtime::Crew::Pinning::Off);
        crew.set_slice(std::chrono::microseconds(pinned ? us : 0));
        crew.hand_over_pinned(pinned && hand);
        if (pinned) took = crew.pin(how) && took;
      },
      traces);
  crew.pin(vorn::runtime::Crew::Pinning::Off);
  crew.set_slice(std::chrono::microseconds(0));
  crew.hand_over_pinned(false);
  if (own != vorn::runtime::Crew::Pinning::Off) vorn::runtime::place_ranks(crew);
  char slices[64] = "";
  if (us > 0) std::snprintf(slices, sizeof slices, " with %d us slices", us);
  if (hand) std::strncat(slices, ", handing over", sizeof slices - std::strlen(slices) - 1);
  std::printf("%-9s context %4d  unpinned %7.2f tokens/s, %s%s %7.2f tokens/s%s: %+.1f %%, "
              "medians of 6 rounds\n    unpinned: %s\n    pinned:   %s\n",
              label, context, off, pinning_name(how), slices, on, took ? "" : " (not taken)",
              100.0 * (on / off - 1.0), traces[0].describe().c_str(), traces[1].describe().c_str());
}

// Rounds alternating between the default time slices and `us` microseconds for the crew's
// threads; prints the median tokens per second and the step times of each, then gives the
// threads back their default slices.
void slice_ab(const char* label, vorn::runtime::Backend& backend,
              vorn::runtime::Executor& executor, const std::vector<float>& logits, int context,
              int tokens, int us) {
  auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  if (cpu == nullptr) return;
  vorn::runtime::Crew& crew = cpu->team();
  bool took = true;
  StepTrace traces[2];
  const auto [off, on] = alternate(
      executor, logits, context, tokens,
      [&](bool shorter) {
        if (!crew.set_slice(shorter ? std::chrono::microseconds(us) : std::chrono::microseconds(0)))
          took = false;
      },
      traces);
  crew.set_slice(std::chrono::microseconds(0));
  std::printf("%-9s context %4d  default slices %7.2f tokens/s, %d us slices %7.2f tokens/s%s: "
              "%+.1f %%, medians of 6 rounds\n    default: %s\n    %d us:  %s\n",
              label, context, off, us, on, took ? "" : " (refused)", 100.0 * (on / off - 1.0),
              traces[0].describe().c_str(), us, traces[1].describe().c_str());
}

// Greedy decoding on one backend: per context a prefill of that many tokens (the first one
// timed), then `tokens` single-token steps; with `busy` above 0 the steps run once more beside
// that many busy-loop processes, and with `profile` once more operation by operation.
Figures measure(const char* label, vorn::runtime::Backend& backend,
                const vorn::runtime::WeightSet& weights, const vorn::spec::ModelSpec& spec,
                const Options& options, BandwidthProbe& probe) {
  auto start = Clock::now();
  auto* crew_of = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
  SpanProfiled profiled(backend, crew_of != nullptr ? &crew_of->team() : nullptr);
  profiled.enable(false);
  vorn::runtime::Executor executor(spec, weights, profiled, {kContext, 128, 1});
  std::printf("%-9s prepared in %.2f s, %.3f GB of weights\n", label, seconds_since(start),
              static_cast<double>(executor.weight_bytes()) / 1e9);
  Figures f;
  f.weight_bytes = static_cast<double>(executor.weight_bytes());
  const int longest = *std::max_element(options.contexts.begin(), options.contexts.end());
  std::vector<std::int32_t> prompt(static_cast<std::size_t>(longest));
  for (int i = 0; i < longest; ++i)
    prompt[static_cast<std::size_t>(i)] = (i * 7919) % spec.vocab_size;
  executor.forward(std::span<const std::int32_t>(prompt.data(), 8), false);  // warm
  for (const int context : options.contexts) {
    executor.set_position(0);
    start = Clock::now();
    const auto logits =
        executor.forward(std::span<const std::int32_t>(prompt.data(), context), false);
    if (f.decodes.empty()) f.prefill = context / seconds_since(start);
    Decode d{context, 0, {}, {}, {}, {}, {}};
    d.read = beside(probe, [&] { d.rate = greedy_decode(executor, logits, options.tokens); });
    if (options.ab > 0) {
      // The profiled wrapper passes every call on to the backend itself.
      read_ahead_ab(label, backend, executor, logits, context, options.tokens, options.ab);
    }
    if (options.spin > 0) {
      spin_ab(label, backend, executor, logits, context, options.tokens, options.spin,
              options.caller_spin);
    }
    if (options.rest_ab) rest_ab(label, backend, executor, logits, context, options.tokens);
    if (options.yield_ab) yield_ab(label, backend, executor, logits, context, options.tokens);
    if (options.width_ab) width_ab(label, backend, executor, logits, context, options.tokens);
    if (options.hand_ab) hand_ab(label, backend, executor, logits, context);
    if (options.cut_ab) cut_ab(label, backend, executor, logits, context, options.tokens);
    if (options.lean_ab) lean_ab(label, backend, executor, logits, context, options.tokens);
    if (options.runs_ahead_ab > 1) {
      runs_ahead_ab(label, backend, executor, logits, context, options.tokens,
                    options.runs_ahead_ab);
    }
    if (options.span_ab && context == options.contexts.back() && options.contexts.size() > 1) {
      const vorn::runtime::KvCache& cache = executor.caches().front();
      const auto [huge, size] = huge_kib(backend.host(vorn::runtime::View{cache.key_buffer, 0}, 1));
      std::printf("%-9s keys of the first layer: %ld of %ld KiB in huge pages\n", label, huge,
                  size);
      span_ab(label, profiled, crew_of, executor, logits, options.contexts.front(), context);
    }
    if (options.short_tail_ab > 0) {
      short_tail_ab(label, backend, executor, logits, context, options.tokens,
                    options.short_tail_ab);
    }
    if (options.rows_ab > 0) {
      rows_ab(label, backend, executor, logits, context, options.tokens, options.rows_ab);
    }
    if (options.short_span_ab > 0) {
      short_span_ab(label, backend, executor, logits, context, options.tokens,
                    options.short_span_ab);
    }
    if (options.spread_ab) spread_ab(label, backend, executor, logits, context, options.tokens);
    if (options.wake_ab) {
      wake_ab(label, backend, executor, logits, context, options.tokens, *options.wake_ab,
              options.wake_once);
    }
    if (options.across_ab) across_ab(label, backend, executor, logits, context);
    if (options.pin_ab) {
      pin_ab(label, backend, executor, logits, context, options.tokens, *options.pin_ab,
             options.slice_ab, options.pin_hand);
    } else if (options.slice_ab > 0) {
      slice_ab(label, backend, executor, logits, context, options.tokens, options.slice_ab);
    }
    if (options.busy > 0) {
      BusyProcesses others(options.busy);
      const std::string busy_label = std::string(label) + " busy";
      if (options.pin_ab) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pin_ab(busy_label.c_str(), backend, executor, logits, context, options.tokens,
               *options.pin_ab, options.slice_ab, options.pin_hand);
      } else if (options.slice_ab > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        slice_ab(busy_label.c_str(), backend, executor, logits, context, options.tokens,
                 options.slice_ab);
      }
      if (options.rest_ab) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rest_ab(busy_label.c_str(), backend, executor, logits, context, options.tokens);
      }
      if (options.yield_ab) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        yield_ab(busy_label.c_str(), backend, executor, logits, context, options.tokens);
      }
      if (options.width_ab) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        width_ab(busy_label.c_str(), backend, executor, logits, context, options.tokens);
      }
      if (options.hand_ab) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hand_ab(busy_label.c_str(), backend, executor, logits, context);
      }
      if (options.spin > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        spin_ab(busy_label.c_str(), backend, executor, logits, context, options.tokens,
                options.spin, options.caller_spin);
      }
      if (options.ab > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        read_ahead_ab(busy_label.c_str(), backend, executor, logits, context, options.tokens,
                      options.ab);
      }
    }
    if (options.busy > 0) {
      StepTrace traces[2];
      EndWaits ends[2];
      auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
      d.beside_busy = quiet_and_busy(
          options.busy, options.busy_rounds,
          [&](bool busy) {
            executor.set_position(context);
            const auto run = [&] {
              return greedy_decode(executor, logits, options.tokens, &traces[busy ? 1 : 0]);
            };
            const double rate = cpu != nullptr ? ends[busy ? 1 : 0].take(cpu->team(), run) : run();
            return Round{static_cast<double>(options.tokens), options.tokens / rate};
          },
          options.placement);
      if (cpu != nullptr && options.busy < cpu->team().size()) {
        d.narrow =
            narrow_ratios(cpu->team(), cpu->team().size() - options.busy, options.busy_rounds, [&] {
              executor.set_position(context);
              const double rate = greedy_decode(executor, logits, options.tokens);
              return Round{static_cast<double>(options.tokens), options.tokens / rate};
            });
      }
      d.quiet_steps = traces[0].describe();
      d.busy_steps = traces[1].describe();
      if (cpu != nullptr) {
        const double tokens = static_cast<double>(options.busy_rounds) * options.tokens;
        d.quiet_steps += "\n         " + ends[0].describe(tokens);
        d.busy_steps += "\n         " + ends[1].describe(tokens);
      }
    }
    if (options.profile) {
      executor.set_position(context);
      profiled.enable(true);
      start = Clock::now();
      greedy_decode(executor, logits, options.tokens);
      const double wall = seconds_since(start);
      profiled.enable(false);
      std::printf("profile of one %s decoding step at context %d (%d steps, %.3f ms each):\n",
                  label, context, options.tokens, 1e3 * wall / options.tokens);
      profiled.print(wall, options.tokens);
    }
    // With --short-tail-ab the steps are traced once more with the short last blocks merged.
    for (int merged = 0; options.tail > 0 && merged < (options.short_tail_ab > 0 ? 2 : 1);
         ++merged) {
      executor.set_position(context);
      auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&backend);
      if (cpu != nullptr) {
        vorn::backends::cpu::PortableBackend::AttentionTuning tuning;
        if (merged != 0) {
          tuning.short_tail_rows = options.short_tail_ab;
          tuning.short_span_blocks = 0;
        }
        cpu->set_attention_tuning(tuning);
        if (merged != 0) std::printf("with short last blocks merged:\n");
      }
      profiled.trace_steps(true, cpu != nullptr ? &cpu->team() : nullptr);
      vorn::backends::cpu::PortableBackend::trace_attention_phases(true);
      std::span<const float> last(logits);
      for (int i = 0; i < options.tail; ++i) {
        const std::int32_t next[] = {
            static_cast<std::int32_t>(std::max_element(last.begin(), last.end()) - last.begin())};
        last = executor.forward_last(next);
        profiled.end_step();
      }
      std::printf("slowest tenth of %d %s decoding steps at context %d, call by call:\n",
                  options.tail, label, context);
      profiled.print_tail();
      vorn::bench::print_attention_phases();
      vorn::backends::cpu::PortableBackend::trace_attention_phases(false);
      profiled.trace_steps(false, nullptr);
      if (cpu != nullptr) cpu->set_attention_tuning({});
    }
    f.decodes.push_back(d);
  }
  return f;
}

// Single decoding steps of the NEON backend in pairs, one over the container's weights held in row
// order and one over the same weights with the int4 matrices laid out in lane tiles in place
// (`rows` and `lanes`: two weight sets, two executors on the one backend and its crew), which goes
// first taking turns, each after an untimed step of its own, from each context (positions
// context .. context + 15 in turn): per context the median step of each, the median of the pairs'
// ratios (rows over lanes) and how many pairs the lanes won; the same for `prefills` pairs of a
// whole prompt of the first context's length. `pairs` pairs.
void lanes_ab(vorn::backends::cpu::NeonBackend& backend, const vorn::runtime::WeightSet& rows,
              const vorn::runtime::WeightSet& lanes, const vorn::spec::ModelSpec& spec,
              const std::vector<int>& contexts, int pairs, int prefills, int busy) {
  const auto preparing = Clock::now();
  vorn::runtime::Executor by_rows(spec, rows, backend, {kContext, 128, 1});
  vorn::runtime::Executor by_lanes(spec, lanes, backend, {kContext, 128, 1});
  vorn::runtime::Executor* executors[2] = {&by_rows, &by_lanes};
  std::printf(
      "neon-i4   prepared in %.2f s, %.3f GB of weights each; %.3f GB of the copy in lane "
      "tiles, %.3f GB in row order\n",
      seconds_since(preparing), static_cast<double>(by_rows.weight_bytes()) / 1e9,
      static_cast<double>(lanes.lane_bytes()) / 1e9, static_cast<double>(rows.lane_bytes()) / 1e9);
  const int longest = *std::max_element(contexts.begin(), contexts.end());
  std::vector<std::int32_t> prompt(static_cast<std::size_t>(longest) + 16);
  for (std::size_t i = 0; i < prompt.size(); ++i)
    prompt[i] = static_cast<std::int32_t>((i * 7919) % static_cast<std::size_t>(spec.vocab_size));
  // The caches filled up to every position the steps start from; both give the same logits.
  const std::vector<float> first = by_rows.forward(prompt, false);
  if (by_lanes.forward(prompt, false) != first) {
    throw std::runtime_error("the lane tiles' logits differ from the rows'");
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const auto report = [&](const char* what, int context, int beside, std::vector<double>* took) {
    std::vector<double> ratios;
    int lanes_faster = 0;
    for (std::size_t p = 0; p < took[0].size(); ++p) {
      ratios.push_back(took[0][p] / took[1][p]);
      lanes_faster += took[1][p] < took[0][p] ? 1 : 0;
    }
    std::printf(
        "neon-i4   %s %4d  beside %d busy  rows %8.3f ms, lanes %8.3f ms (medians); "
        "rows / lanes median %.3f, lanes faster in %d of %zu pairs; load average %.2f\n",
        what, context, beside, median(took[0]), median(took[1]), median(ratios), lanes_faster,
        took[0].size(), load_average());
  };
  for (int beside : {0, busy}) {
    std::optional<BusyProcesses> others;
    if (beside > 0) others.emplace(beside);
    for (const int context : contexts) {
      std::vector<double> took[2];
      std::int32_t next = prompt[static_cast<std::size_t>(context)];
      // A few steps of each first, untimed.
      for (int warm = 0; warm < 8; ++warm) {
        executors[warm % 2]->set_position(context);
        executors[warm % 2]->forward_last({&next, 1});
      }
      for (int p = 0; p < pairs; ++p) {
        for (int i = 0; i < 2; ++i) {
          const int which = (i + p) % 2;
          vorn::runtime::Executor& e = *executors[which];
          // One untimed step first: the ranks' fetches ahead of each product follow the runs its
          // last step read.
          e.set_position(context + p % 16);
          e.forward_last({&next, 1});
          e.set_position(context + p % 16);
          const auto start = Clock::now();
          const std::span<const float> out = e.forward_last({&next, 1});
          took[which].push_back(1e3 * seconds_since(start));
          if (i == 1)
            next =
                static_cast<std::int32_t>(std::max_element(out.begin(), out.end()) - out.begin());
        }
      }
      report("context", context, beside, took);
    }
    // Whole prompts of the first context's length from position 0.
    const int length = contexts.front();
    std::vector<double> took[2];
    for (int p = 0; p < prefills; ++p) {
      for (int i = 0; i < 2; ++i) {
        const int which = (i + p) % 2;
        vorn::runtime::Executor& e = *executors[which];
        e.set_position(0);
        const auto start = Clock::now();
        e.forward({prompt.data(), static_cast<std::size_t>(length)}, false);
        took[which].push_back(1e3 * seconds_since(start));
      }
    }
    if (prefills > 0) report("prefill", length, beside, took);
    if (busy == 0) break;
  }
}

// The crew placed as the engine places it: pinned when INFERENCE_PIN_THREADS is "1".
void place(vorn::backends::cpu::PortableBackend& backend) {
  const char* pin = std::getenv("INFERENCE_PIN_THREADS");
  if (pin != nullptr && std::strcmp(pin, "1") == 0) vorn::runtime::place_ranks(backend.team());
}

// The engine's default residency: huge-page copies within the memory available now, unless
// INFERENCE_HUGE_PAGES is "0", with the 4-bit matrices in lane tiles unless INFERENCE_INT4_LANES
// is "0".
vorn::runtime::Residency residency() {
  const char* huge = std::getenv("INFERENCE_HUGE_PAGES");
  vorn::runtime::Residency r{huge == nullptr || std::strcmp(huge, "0") != 0, 0, 8};
  if (const auto memory = vorn::engine::platform::meminfo("/proc/meminfo")) {
    r.budget = static_cast<std::int64_t>(std::min<std::uint64_t>(memory->available, 1ULL << 62));
  }
  const char* lanes = std::getenv("INFERENCE_INT4_LANES");
  r.int4_lanes = lanes == nullptr || std::strcmp(lanes, "0") != 0;
  return r;
}

// Key and value bytes one decoding step reads at a context (every layer's cache rows up to the
// step's position, in floats), taken at the middle of the steps measured.
double kv_bytes(const vorn::spec::ModelSpec& spec, int context, int tokens) {
  double per_position = 0;
  for (const vorn::spec::Layer& layer : spec.layers) {
    const auto& a = std::get<vorn::spec::Gqa>(layer.mixer);
    const int value_dim = a.value_dim > 0 ? a.value_dim : a.head_dim;
    per_position += 4.0 * a.kv_heads * (a.head_dim + value_dim);
  }
  return per_position * (context + 0.5 * tokens);
}

void print_residency(const char* label, const vorn::runtime::WeightSet& weights) {
  if (weights.copied_bytes() > 0) {
    std::printf("%-9s weights copied into huge pages: %.3f GB in %.2f s\n", label,
                static_cast<double>(weights.copied_bytes()) / 1e9, weights.copy_seconds());
  } else {
    std::printf("%-9s weights mapped\n", label);
  }
}

// Comma-separated prompt lengths, each with room for the decoding steps after it.
std::vector<int> parse_contexts(const std::string& text, int tokens) {
  std::vector<int> contexts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const int c = count_arg(text.substr(at, comma - at), "--contexts", 8);
    if (c > kContext - tokens) {
      throw std::invalid_argument("--contexts: " + std::to_string(c) + " tokens and " +
                                  std::to_string(tokens) + " decoding steps exceed the " +
                                  std::to_string(kContext) + " positions");
    }
    contexts.push_back(c);
    at = comma + 1;
  }
  return contexts;
}

}  // namespace

int main(int argc, char** argv) {
  brief_child(argc, argv);
  try {
    const std::string model_arg = arg(argc, argv, "--model", "");
    const fs::path model =
        model_arg.empty() ? generated_model(VORN_SOURCE_DIR, VORN_BINARY_DIR) : fs::path(model_arg);
    const std::string container_arg = arg(argc, argv, "--container", "");
    const fs::path container =
        container_arg.empty() ? generated_container(model) : fs::path(container_arg);
    const int threads = count_arg(arg(argc, argv, "--threads", "0"), "--threads", 0);
    Options options;
    options.tokens = count_arg(arg(argc, argv, "--decode", "64"), "--decode", 1);
    options.contexts = parse_contexts(arg(argc, argv, "--contexts", "32,512"), options.tokens);
    options.busy = load_count(arg(argc, argv, "--busy", "0"), "--busy");
    const int brief = load_count(arg(argc, argv, "--brief", "0"), "--brief");
    const auto brief_seed = static_cast<std::uint64_t>(
        count_arg(arg(argc, argv, "--brief-seed", "1"), "--brief-seed", 0));
    if (brief == 0 && std::any_of(argv + 1, argv + argc, [](const char* a) {
          return std::strcmp(a, "--brief-seed") == 0;
        })) {
      throw std::invalid_argument("--brief-seed is read only with --brief N");
    }
    options.busy_rounds =
        count_arg(arg(argc, argv, "--busy-rounds", std::to_string(kBusyPairs)), "--busy-rounds", 1);
    options.bound_rounds = count_arg(arg(argc, argv, "--bound-rounds", "9"), "--bound-rounds", 1);
    options.ab = count_arg(arg(argc, argv, "--ab", "0"), "--ab", 0);
    options.short_tail_ab =
        count_arg(arg(argc, argv, "--short-tail-ab", "0"), "--short-tail-ab", 0);
    options.runs_ahead_ab =
        count_arg(arg(argc, argv, "--runs-ahead-ab", "0"), "--runs-ahead-ab", 0);
    options.short_span_ab =
        count_arg(arg(argc, argv, "--short-span-ab", "0"), "--short-span-ab", 0);
    options.rows_ab = count_arg(arg(argc, argv, "--rows-ab", "0"), "--rows-ab", 0);
    options.tail = count_arg(arg(argc, argv, "--tail", "0"), "--tail", 0);
    options.spin = count_arg(arg(argc, argv, "--spin", "0"), "--spin", 0);
    const int caller_spin = count_arg(arg(argc, argv, "--caller-spin", "0"), "--caller-spin", 0);
    if (caller_spin > 0) {
      options.spin = caller_spin;
      options.caller_spin = true;
    }
    for (int i = 1; i < argc; ++i) {
      options.profile = options.profile || std::string(argv[i]) == "--profile";
      options.rest_ab = options.rest_ab || std::string(argv[i]) == "--rest-ab";
      options.yield_ab = options.yield_ab || std::string(argv[i]) == "--yield-ab";
      options.pin_hand = options.pin_hand || std::string(argv[i]) == "--pin-hand";
      options.placement = options.placement || std::string(argv[i]) == "--placement";
      options.cut_ab = options.cut_ab || std::string(argv[i]) == "--cut-ab";
      options.lean_ab = options.lean_ab || std::string(argv[i]) == "--lean-ab";
      options.span_ab = options.span_ab || std::string(argv[i]) == "--span-ab";
      options.spread_ab = options.spread_ab || std::string(argv[i]) == "--spread-ab";
      options.width_ab = options.width_ab || std::string(argv[i]) == "--width-ab";
      options.hand_ab = options.hand_ab || std::string(argv[i]) == "--hand-ab";
      options.across_ab = options.across_ab || std::string(argv[i]) == "--across-ab";
    }
    if (const std::string how = arg(argc, argv, "--wake-ab", ""); !how.empty()) {
      if (how != "after-first" && how != "workers" && how != "once") {
        throw std::invalid_argument("--wake-ab: after-first, workers or once");
      }
      options.wake_ab = how == "workers" ? vorn::runtime::Crew::Waking::Workers
                                         : vorn::runtime::Crew::Waking::AfterFirst;
      options.wake_once = how == "once";
    }
    options.slice_ab = count_arg(arg(argc, argv, "--slice-ab", "0"), "--slice-ab", 0);
    if (const std::string how = arg(argc, argv, "--pin-ab", ""); !how.empty()) {
      if (how != "workers" && how != "all") throw std::invalid_argument("--pin-ab: workers or all");
      options.pin_ab = how == "all" ? vorn::runtime::Crew::Pinning::All
                                    : vorn::runtime::Crew::Pinning::Workers;
    }
    const auto spec = vorn::spec::load(model / "config.json");
    const std::int32_t ranks = vorn::runtime::crew_size(threads);
    // With --brief N, every figure of the run beside N processes of brief work.
    std::optional<BriefProcesses> brief_others;
    if (brief > 0) brief_others.emplace(brief, brief_seed);
    std::printf(
        "kernels %s, integer products %s, load average %.2f at start\n",
        vorn::backends::cpu::arch::set_name(vorn::backends::cpu::arch::kernels().set).c_str(),
        vorn::backends::cpu::neon::form_name(vorn::backends::cpu::neon::active_form()),
        load_average());

    if (std::any_of(argv + 1, argv + argc,
                    [](const char* a) { return std::strcmp(a, "--lanes-ab") == 0; })) {
      vorn::runtime::Residency held = residency();
      held.int4_lanes = false;
      const vorn::runtime::WeightSet rows({model}, container, held);
      held.int4_lanes = true;
      const vorn::runtime::WeightSet lanes({model}, container, held);
      print_residency("rows", rows);
      print_residency("lanes", lanes);
      if (lanes.lane_bytes() == 0) throw std::runtime_error("--lanes-ab: no matrix in lane tiles");
      vorn::backends::cpu::NeonBackend backend(threads);
      place(backend);
      lanes_ab(backend, rows, lanes, spec, options.contexts,
               count_arg(arg(argc, argv, "--pairs", "300"), "--pairs", 1),
               count_arg(arg(argc, argv, "--prefills", "20"), "--prefills", 0), options.busy);
      return 0;
    }
    // The bound each decode is held against is read right beside it, before and after.
    BandwidthProbe probe(ranks);
    Figures portable, neon;
    {
      const vorn::runtime::WeightSet weights({model}, std::nullopt, residency());
      print_residency("portable", weights);
      vorn::backends::cpu::PortableBackend backend(threads);
      place(backend);
      Options quiet = options;
      quiet.busy = 0;
      portable = measure("portable", backend, weights, spec, quiet, probe);
    }
    {
      const vorn::runtime::WeightSet weights({model}, container, residency());
      print_residency("neon-i4", weights);
      vorn::backends::cpu::NeonBackend backend(threads);
      place(backend);
      neon = measure("neon-i4", backend, weights, spec, options, probe);
    }
    // Read once the models are gone, with the buffer of a probe of its own.
    const BusyBound bound =
        options.busy > 0 ? busy_bound(ranks, options.busy, options.bound_rounds) : BusyBound{};
    std::printf(
        "bandwidth %.2f GB/s read at best, %d threads; %zu reads in this run from %.2f to "
        "%.2f GB/s (%.1f %% apart); each decode is held against the mean of the reads "
        "just before and after it\n",
        probe.best() / 1e9, ranks, probe.reads(), probe.lowest() / 1e9, probe.best() / 1e9,
        100.0 * (probe.best() / probe.lowest() - 1.0));
    print_busy_bound("busy ", bound, ranks, options.busy);
    for (const auto& [label, f] :
         {std::pair{"portable bf16", portable}, std::pair{"neon I4", neon}}) {
      std::printf("%-13s prefill %7.2f tokens/s at context %d\n", label, f.prefill,
                  options.contexts.front());
      for (const Decode& d : f.decodes) {
        const double kv = kv_bytes(spec, d.context, options.tokens);
        const double bound = d.read.mean() / (f.weight_bytes + kv);
        std::printf(
            "%-13s context %4d  decode %7.3f tokens/s  bound %7.2f tokens/s (%.3f GB "
            "weights + %.3f GB K/V per token)  decode/bound %5.1f %% (bandwidth %s; %.1f %% of "
            "the best read)\n",
            label, d.context, d.rate, bound, f.weight_bytes / 1e9, kv / 1e9,
            100.0 * d.rate / bound, d.read.describe().c_str(),
            100.0 * d.rate * (f.weight_bytes + kv) / probe.best());
      }
    }
    for (std::size_t i = 0; i < neon.decodes.size(); ++i) {
      const Decode& d = neon.decodes[i];
      std::printf("neon I4 / portable bf16 decode at context %d: %.2fx\n", d.context,
                  d.rate / portable.decodes[i].rate);
      if (options.busy > 0) {
        const QuietAndBusy& b = d.beside_busy;
        std::printf(
            "neon I4 decode at context %d beside %d busy processes: %.3f tokens/s = "
            "%.1f %% of the quiet figure %.3f tokens/s (%d quiet and busy rounds in turn; the "
            "pairs %.1f to %.1f %%, %s)\n",
            d.context, options.busy, b.busy_rate, 100.0 * b.ratio(), b.quiet_rate,
            options.busy_rounds, 100.0 * b.lowest, 100.0 * b.highest,
            describe_ratios(b.pairs).c_str());
        if (!d.narrow.empty()) {
          std::printf(
              "  bound: a quiet crew calling %d of its %d ranks decodes %s of all of them\n",
              ranks - options.busy, ranks, describe_ratios(d.narrow).c_str());
          std::printf("  %s\n", beyond_bounds(b, bound, d.narrow, ranks - options.busy).c_str());
        }
        std::printf("  %s\n", b.describe_cpus(options.busy).c_str());
        if (b.placed) std::printf("  %s\n", Placements::describe(*b.placed).c_str());
        std::printf("  quiet: %s\n  busy:  %s\n", d.quiet_steps.c_str(), d.busy_steps.c_str());
      }
    }
    std::printf("neon I4 / portable bf16 prefill: %.2fx\n", neon.prefill / portable.prefill);
    std::printf("load average %.2f at the end\n", load_average());
    check_output();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "neon_bench: %s\n", e.what());
    return 1;
  }
}

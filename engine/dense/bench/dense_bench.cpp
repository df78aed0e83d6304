// Decode and prefill speed of the dense model on the portable backend, against the machine's
// own memory read bandwidth, in one run.
//
//   dense_bench [--model DIR] [--threads N] [--decode N] [--prompt N] [--passes N]
//               [--busy N [--busy-rounds N] [--bound-rounds N]] [--bound-only]
//               [--profile N] [--ledger N [--container DIR] [--pieces FILE]] [--handouts N]
//               [--width-ab auto|N|late]
//               [--ab NAME=VALUE [--pairs N]] [--brief N [--brief-seed S]] [--account N]
//               [--placement]
//               [--placement-ab [--slice US]]
//
// Without --model a Qwen3-0.6B-shaped bf16 model with random weights is generated with
// tools/reference/tinymodel.py into the build tree (about 1.2 GB; kept for the next run). A
// decoding step reads every weight once, so bandwidth ÷ weight bytes is the most tokens per
// second any CPU backend can decode; the bench prints its decode speed as a fraction of that,
// and its prefill against the fp32 multiply-add peak of the active kernels, both measured in
// the same run. The bandwidth is read just before and just after each decode and the decode held
// against the mean of the two (the host's bandwidth moves by tens of percent from one minute to
// the next); every read of the run is summed up, best and lowest. Decoding is timed from
// contexts of 32 and 512 tokens; the keys and values the timed steps read (their spans grow by a
// position a step) are counted into a second bound. With --busy N it decodes in rounds without and
// beside N busy-loop processes in turn (so that the host's moves weigh on both alike), with where
// the extra time went: how long the calling thread and the others waited for a processor, step by
// step, the read bandwidth the remaining cores give (what bounds a decode that reads memory), and
// the CPUs this process and the busy processes had (--busy-rounds N rounds of each, 3 by default,
// with the median and quartiles of the pairs' ratios beside the figure over all rounds; the bound
// memory reads set on the figure read in --bound-rounds N rounds, 9 by default, see busy_bound);
// --placement samples where their runnable threads sat meanwhile. A second bound follows: the
// crew narrowed to the ranks the busy processes leave CPUs for, on the quiet machine, against all
// its ranks, in as many rounds in turn (see narrow_ratios). --bound-only only reads the first
// bound, beside --busy N busy processes (1 without). --profile N only decodes N steps from each
// context through a backend that times every operation and prints each one's share of a step. The
// weights are copied into huge pages as the model does by default; INFERENCE_HUGE_PAGES=0 maps them
// instead. INFERENCE_PIN_THREADS=1 pins the ranks as the engine then does; INFERENCE_TILED_BF16
// ("1" or "0"; unset, the engine's default) holds the bf16 matrices of the copy in tiles of rows or
// not; INFERENCE_INT4_LANES=0 keeps a container's 4-bit matrices in row order rather than the
// engine's lane tiles.
// --ledger N only decodes N steps from each context traced call by call and run by run, and
// splits a step's time into reading its bytes at the bandwidth read beside them and where the
// rest went (see `ledger`); with --ab NAME=VALUE as well, the steps alternate between the
// backend's own setting and the named one, a table each. With --container DIR the steps run on
// the NEON backend over that 4-bit weight container (the products' bytes then its own). A table
// of what the tails are made of follows (see tail_causes), and one of how the runs start (see
// start_causes); --pieces FILE also writes every traced run piece by piece to FILE (see
// write_pieces).
// --handouts N only times N passes over one decoding step's products (random weights of the
// model's shapes) handed out to the ranks two ways, pass by pass in turn (see compare_handouts).
// --width-ab only decodes from each context in rounds that alternate between a crew that calls
// every rank and one that follows the CPUs other processes leave free, quiet and (with --busy N)
// beside N busy processes (see compare_widths); with a number N, one that takes N CPUs as held by
// others whatever they hold; with "others", one that follows them judged from others' time alone
// (as --ab free=2); with "late", one that follows its workers' late arrivals
// (Crew::follow_lateness). Six rounds of each, or --busy-rounds N when more.
// --ab NAME=VALUE only decodes N pairs of single steps (200 by default) from each context, one
// with the backend's own setting and one with the named one, in turn (with --container DIR, on
// the NEON backend over that 4-bit container): piece=KIB (streamed pieces
// of at most KIB), ahead=KIB (read-ahead per rank), across=1 (read-ahead past a short next
// operation), fetch=KIB (the tiles' fetch distance), chain=1 (the products between one attention
// and the next handed to the crew as one sequence), hand=0 (no hand-over of the caller's CPU to a
// late worker), span=BLOCKS (an attention span of at most BLOCKS blocks cut by heads alone, 0
// never), shrink=N (each piece of a rank's run 1/N of what is left of it), spin=US (how long the
// crew's waiting sides spin before they block), maxima=0|1 (attention's block maxima and sums kept
// head by head or block by block), yield=1 (waiting workers offer their processor as they spin,
// Crew::give_way), late=0|1 (workers that come late to a run give way as they wait, on by default,
// Crew::give_way_when_late), pace=1 (only as many ranks called as the workers' late arrivals allow,
// Crew::follow_lateness), width=N (only N ranks called, as when the crew follows the CPUs others
// leave free and they hold the rest), free=1 (the crew follows its free CPUs,
// Crew::follow_free_cpus; free=2 judged from the time others take alone, a narrowing never undone
// for the crew's own waits for a processor; the crew's looks span steps of both sides, so the
// waits it weighs include the own side's: --width-ab weighs it in rounds), noahead=N, allcut=N,
// asbefore=N (both sides with only N ranks called, the other one with no read-ahead for them, its
// pieces laid out for all ranks, or
// both, as a narrowed crew had them before; Crew::read_ahead_when_narrowed,
// PortableBackend::set_layouts_by_width), tail=US (workers out of pieces spin up to US microseconds
// while their run still has pieces working before their spin time starts), byrow=0|1 (a decoding
// step's product kernels read the weights one row at a time, in address order, or in tiles of rows
// side by side), rows=N (attention's positions scored together for each head), interleave=1 (a
// second executor whose bf16 matrices are copied interleaved in tiles of eight rows,
// set_interleave_bf16, its steps in turn with the first's; 2: both in row order; 3: as 1, the
// tiles fetching ahead, set_packed_fetch), ranged=1 (the bf16 products' pieces sized as the ranks
// take them, Crew::ranges), dots=0|1 (attention's scores by linear_f32 or its short-row form,
// linear_f32_short),
// ranged=2 (as ranged=1, the ranks' own fronts shrinking with the whole run's units left as well,
// Crew::share_fronts: the backend's own; ranged=0 the pieces cut ahead), group=ROWS (the bf16
// products cut in whole groups of ROWS rows, set_bf16_row_group), inside=0|1 (the MLP's
// activation made block by block inside the gate and up pass, set_bf16_gated_inside), tfetch=1
// (the bf16 tiles the weights are held in fetch their lines the tiles' fetch distance ahead,
// arch::set_packed_fetch),
// order=0|1 (attention's rows read next asked for in address order or head by head),
// fuse=BLOCKS (a decoding token's span of at most BLOCKS blocks attended to inside the pass of its
// query, key and value products, head by head as their rows are made, set_fused_attention_blocks),
// inputs=0|1 (each rank of a 4-bit product asks at once for every line of its input and of the
// buffers it makes it in, NeonBackend::set_fetch_inputs), alongside=0|1 (attention's pieces of
// whole rows ask for a block's values and the next block's keys as the block's keys are scored),
// balance=KIB (attention's pieces of fewer key/value heads where they shorten the longest rank's
// run, each piece reckoned KIB beside its bytes), shared=0|1 (a 4-bit product's input
// made once by its first rank and read by the ranks that start after it, the others making their
// own, NeonBackend::set_shared_inputs), lanefetch=TILES (how many lane tiles ahead a 4-bit
// product's tiles fetch, neon::set_lane_fetch_tiles), lanepairs=0|1 (a 4-bit product's lane
// tiles multiplied two at a time, neon::set_lane_pairs), pairsteps=0|1 (the steps of those
// pairs' inner loop, neon::set_lane_pair_steps), pairahead=HALVES (how many halves of a
// pair's bytes ahead they fetch, neon::set_lane_pair_halves), perrank=N (how many pieces a 4-bit
// product cuts each rank's share into, NeonBackend::set_pieces_per_rank), gseq=0|1 (a 4-bit MLP's
// two passes handed to the crew as one sequence, NeonBackend::set_gated_sequence); tally=0|1 (the
// ranks count the pieces they finish each on a line of its own, Crew::count_ends_by_rank);
// loads=0|1 (the weights read ahead by loads or by prefetches,
// PortableBackend::set_read_ahead_by_loads); lateplan=1 (a bf16 product's read-ahead worked out
// once its run is published, PortableBackend::set_plan_when_published); spread=1 (a worker that
// wakes or comes late on the CPU of another rank moves to a CPU none runs on,
// Crew::spread_over_cpus: where the ranks were moved stays for the other side's steps, so that
// pairs weigh the cost of the looks; --placement-ab weighs the placement in rounds); with --busy N,
// beside N busy processes.
// --brief N (with --ab or --width-ab) runs every pair or round beside N processes of brief work
// as well, each running for a random 0.5 to 20 ms of processor time and then sleeping for a random
// 1 to 50 ms, again and again, from --brief-seed S (1 by default; see BriefProcesses): the short
// jobs of a shared machine that come and go faster than a crew can follow them. --busy and
// --brief take at most 64 processes.
// --account N only decodes from each context in N rounds that take the figure's tokens three
// ways in turn and tells where their time beyond the bytes went (see `account`).
// --placement-ab only decodes from each context in rounds taken in turn, quiet and beside the
// --busy N busy processes (1 without), with the ranks left to the scheduler and pinned as
// INFERENCE_PIN_THREADS=1 pins them (with --slice US, time slices of US microseconds instead of the
// placement's own), left to the scheduler with the ranks spreading over the CPUs
// (Crew::spread_over_cpus), and beside the busy processes pinned with the busy processes bound to
// the CPUs other than the caller's too (what spreading the ranks could gain at best), and prints
// each placement's busy figure.
// Single steps in turn weigh a loaded machine's moves on both alike, where rounds of many steps
// do not.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/arch/neon/bench/count_arg.hpp"
#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/bench/bench_support.hpp"
#include "engine/dense/model.hpp"
#include "engine/dense/options.hpp"
#include "engine/dense/sample.hpp"
#include "engine/dense/slots.hpp"
#include "engine/runtime/bench/profiled_backend.hpp"
#include "engine/runtime/crew.hpp"
#include "engine/runtime/platform/cores.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/spec/model_spec.hpp"
#include "engine/worker/platform/meminfo.hpp"
#include "engine/worker/progress.hpp"

namespace {

using namespace vorn::bench;

struct Decoded {
  double tokens_per_second = 0;
  int produced = 0;
  RunDelays::Spent waited;  // over the timed steps
  std::string steps;        // the step trace, described
};

// Contexts a decoding step is timed from: a short chat turn and a longer one.
constexpr int kContexts[] = {32, 512};
// Quiet and busy rounds decoded in turn for the busy figure, of each.
constexpr int kBusyPairs = 3;
// Rounds of reads for the bound on the busy figure (see busy_bound).
constexpr int kBoundRounds = 9;

// Greedy single-token steps through the decoding slot, after a prompt of `context` tokens.
// With `shared`, the steps are added to that trace (and described from it) instead of one of
// their own.
// Prefills `context` tokens of the prompt into slot 0 and starts a greedy decode of `tokens`
// tokens from there, its first step taken untimed to warm up.
void begin_decode(vorn::engine::dense::Slots& slots, const std::vector<std::int32_t>& prompt,
                  int tokens, int context) {
  slots.reset(0);
  std::vector<std::int64_t> wide(prompt.begin(), prompt.begin() + context);
  slots.logits(wide);
  vorn::runtime::Decode request;
  request.token = 1;
  request.length = slots.length(0);
  request.limit = tokens + 2;
  slots.begin(0, request);
  slots.step({vorn::engine::StepInput{}}, 0, 0);
}

Decoded decode(vorn::engine::dense::Slots& slots, const std::vector<std::int32_t>& prompt,
               int tokens, int context, StepTrace* shared = nullptr) {
  begin_decode(slots, prompt, tokens, context);
  Decoded d;
  StepTrace own;
  StepTrace& trace = shared != nullptr ? *shared : own;
  const RunDelays delays;
  const auto start = Clock::now();
  while (slots.decoding(0) && d.produced < tokens) {
    trace.begin();
    slots.step({vorn::engine::StepInput{}}, 0, 0);
    trace.end();
    ++d.produced;
  }
  d.tokens_per_second = d.produced / seconds_since(start);
  d.waited = delays.since();
  d.steps = trace.describe();
  slots.finish(0);
  return d;
}

// Key and value bytes one decoding step reads at `context` positions (every layer that keeps its
// own cache, fp32 rows).
double kv_bytes(const vorn::spec::ModelSpec& spec, int context) {
  double bytes = 0;
  for (const auto& layer : spec.layers) {
    const auto& a = std::get<vorn::spec::Gqa>(layer.mixer);
    if (a.kv_source >= 0) continue;
    const int span = a.sliding_window > 0 ? std::min(context, a.sliding_window) : context;
    bytes += 2.0 * 4.0 * span * a.kv_heads * a.head_dim;
  }
  return bytes;
}

// Key and value bytes a timed decode from `context` reads per token on average: `decode` warms
// with one step, then its `tokens` steps read spans of context + 2 up to context + tokens + 1
// positions (at context 32, twice the positions the context alone counts).
double decoded_kv_bytes(const vorn::spec::ModelSpec& spec, int context, int tokens) {
  double bytes = 0;
  for (int i = 0; i < tokens; ++i) bytes += kv_bytes(spec, context + 2 + i);
  return tokens > 0 ? bytes / tokens : 0;
}

// Whether the huge-page copy holds the bf16 matrices in tiles of rows, as the engine takes it:
// INFERENCE_TILED_BF16 "1" or "0", unset when the kernel gives huge pages on advice.
bool tiled_bf16() {
  const char* on = std::getenv("INFERENCE_TILED_BF16");
  if (on != nullptr) return std::strcmp(on, "1") == 0;
  return vorn::engine::platform::huge_pages_on_advice();
}

// The weights held as the engine holds them (INFERENCE_HUGE_PAGES, INFERENCE_TILED_BF16, and
// for a container's NEON backend INFERENCE_INT4_LANES), within the memory available now.
vorn::runtime::Residency held_as_served(bool huge_pages) {
  vorn::runtime::Residency residency{huge_pages, 0, 8};
  residency.tiled_bf16 = huge_pages && tiled_bf16();
  const char* lanes = std::getenv("INFERENCE_INT4_LANES");
  residency.int4_lanes = lanes == nullptr || std::strcmp(lanes, "0") != 0;
  if (const auto memory = vorn::engine::platform::meminfo("/proc/meminfo")) {
    residency.budget = static_cast<std::int64_t>(memory->available);
  }
  return residency;
}

// A 4-bit container runs on the backend made for it, which shares the portable one's crew.
std::unique_ptr<vorn::backends::cpu::PortableBackend> backend_for(
    const std::optional<std::filesystem::path>& container, int threads) {
  if (container) return std::make_unique<vorn::backends::cpu::NeonBackend>(threads);
  return std::make_unique<vorn::backends::cpu::PortableBackend>(threads);
}

// Share of time per operation of `steps` decoding steps from each context, on the portable
// backend behind a timing wrapper.
void profile(const std::filesystem::path& folder, int threads, int steps,
             const std::vector<std::int32_t>& prompt, bool huge_pages) {
  const auto spec = vorn::spec::load(folder / "config.json");
  const vorn::runtime::Residency residency = held_as_served(huge_pages);
  const vorn::runtime::WeightSet weights({folder}, std::nullopt, residency);
  std::printf("weights      %s\n", weights.copied_bytes() > 0 ? "copied into huge pages" : "mapped");
  vorn::backends::cpu::PortableBackend portable(threads);
  // The ranks placed as the engine places them: pinned when INFERENCE_PIN_THREADS is "1".
  const char* pin = std::getenv("INFERENCE_PIN_THREADS");
  const bool pinned =
      pin != nullptr && std::strcmp(pin, "1") == 0 && vorn::runtime::place_ranks(portable.team());
  std::printf("placement    %s\n", pinned ? "every rank on a CPU of its own" : "left to the scheduler");
  vorn::bench::ProfiledBackend backend(portable);
  vorn::runtime::Executor executor(spec, weights, backend, {2048, 128, 1});
  for (const int context : kContexts) {
    executor.set_position(0);
    executor.forward(std::span<const std::int32_t>(prompt.data(), static_cast<std::size_t>(context)),
                     false);
    // Steps as the engine's slots run them: the logits read in place, not copied out.
    std::int32_t token = 1;
    executor.forward_last(std::span<const std::int32_t>(&token, 1));  // warm
    backend.clear();
    const auto start = Clock::now();
    for (int i = 0; i < steps; ++i) {
      token = static_cast<std::int32_t>((token * 7919 + 13) % spec.vocab_size);
      executor.forward_last(std::span<const std::int32_t>(&token, 1));
    }
    const double total = seconds_since(start);
    std::printf("profile      %d steps from context %d: %.2f ms per step\n", steps, context,
                1e3 * total / steps);
    backend.print(total, steps);
  }
}

// Settings a decoding step may be weighed with (--ab NAME=VALUE), each against the backend's own.
struct Setting {
  std::string name;
  std::int64_t value = 0;
};
void apply(vorn::backends::cpu::PortableBackend& backend, const Setting& s, bool on);

// Key and value bytes the attention of layer `layer` reads over a span of `span` positions: its
// own cache's rows, or those of the layer it shares them with, as far back as its window reaches.
double attention_bytes(const vorn::spec::ModelSpec& spec, std::size_t layer, int span) {
  const auto& a = std::get<vorn::spec::Gqa>(spec.layers.at(layer).mixer);
  const int read = a.sliding_window > 0 ? std::min(span, a.sliding_window) : span;
  return 2.0 * 4.0 * read * a.kv_heads * a.head_dim;
}

// Weight bytes per weight of the model's matrices as the executor prepared them: 2 for bfloat16,
// about half a byte and the scales' share for a 4-bit container (the norm vectors, a few hundred
// kilobytes, counted in as well).
double bytes_per_weight(const vorn::runtime::Executor& executor) {
  const vorn::spec::ModelSpec& spec = executor.model();
  const double hidden = spec.hidden_size;
  double weights = 0;
  for (const auto& w : executor.layer_weights()) {
    for (const vorn::runtime::Matrix* m : {&w.q, &w.k, &w.v, &w.o, &w.gate, &w.up, &w.down}) {
      weights += static_cast<double>(m->rows) * static_cast<double>(m->cols);
    }
  }
  const bool tied = spec.tensor("head", -1) == spec.tensor("embed", -1);
  weights += (tied ? 1.0 : 2.0) * spec.vocab_size * hidden;
  return static_cast<double>(executor.weight_bytes()) / weights;
}

// Weight (or key and value) bytes one traced call reads, from its label: the products' matrices
// at `per_weight` bytes a weight; a gated MLP's label counts its gate and up rows and the down
// matrix's rows over the model's width, and its down matrix is as wide as half the gate and up
// rows. Attention reads the keys and values of `span` positions of the layer it is the
// `attention`th attention call of the step for.
double call_bytes(const vorn::bench::ProfiledBackend::TracedCall& c,
                  const vorn::spec::ModelSpec& spec, int span, std::size_t attention,
                  double per_weight) {
  const std::string op = c.op;
  if (op == "inputs_attention" || op == "attention") return attention_bytes(spec, attention, span);
  if (op.rfind("norm_linears_attention", 0) == 0) {
    return per_weight * static_cast<double>(c.rows) * static_cast<double>(c.cols) +
           attention_bytes(spec, attention, span);
  }
  if (c.rows < 0) return 0;
  if (op.rfind("norm_gated_linear", 0) == 0) {
    const double inter = 0.5 * static_cast<double>(c.rows - c.cols);
    return per_weight * 3.0 * inter * static_cast<double>(c.cols);
  }
  return per_weight * static_cast<double>(c.rows) * static_cast<double>(c.cols);
}

// The ledger's runs piece by piece (--pieces FILE), appended to FILE as lines of text:
//   run CONTEXT STEP CALL RUN PIECES BEGAN RETURNED PUBLISHED CALL_START CALL_END CALL_INDEX AT
//   span RUN RANK SEEN FIRST LAST PIECES
//   piece RUN RANK PIECE BEGAN ENDED TAKEN END
// CALL is the call's label, RUN an index into the runs of the context, times nanoseconds from
// the run's hand-out (the caller's start on it, before it is published; CALL_START is before
// it), CALL_INDEX the call's among the context's (the runs of one call share it), AT the hand-out
// from the context's first run's, TAKEN 1 for a piece taken from another rank's run, END the
// piece's end (the unit past its last for ranged runs, else PIECE + 1). A span is a rank's part in
// a run: when it saw the run, began its first piece and ended its last, and its pieces (no line for
// a rank without any).
void write_pieces(const std::string& file, int context,
                  const std::vector<vorn::bench::ProfiledBackend::TracedCall>& calls,
                  const std::vector<std::size_t>& ends, const vorn::runtime::Crew& crew) {
  std::FILE* out = std::fopen(file.c_str(), "a");
  if (out == nullptr) throw std::runtime_error("--pieces: cannot open " + file);
  const auto& runs = crew.streams_log();
  std::size_t run = 0;
  for (std::size_t s = 0; s < ends.size(); ++s) {
    for (std::size_t i = s == 0 ? 0 : ends[s - 1]; i < ends[s]; ++i) {
      const auto& c = calls[i];
      std::string label = c.op;
      if (c.rows >= 0) label += ":" + std::to_string(c.rows) + "x" + std::to_string(c.cols);
      for (; run < c.runs_end && run < runs.size(); ++run) {
        const std::int64_t at = runs[run].began;
        std::fprintf(out, "run %d %zu %s %zu %lld 0 %lld %lld %lld %lld %zu %lld\n", context, s,
                     label.c_str(), run, static_cast<long long>(runs[run].pieces),
                     static_cast<long long>(runs[run].returned - at),
                     static_cast<long long>(runs[run].published - at),
                     static_cast<long long>(c.start_ns - at), static_cast<long long>(c.end_ns - at),
                     i, static_cast<long long>(at - runs.front().began));
        for (std::int32_t r = 0; r < crew.size(); ++r) {
          const auto& sp = crew.streams_log_spans()[runs[run].spans + static_cast<std::size_t>(r)];
          if (sp.pieces == 0) continue;
          std::fprintf(out, "span %zu %d %lld %lld %lld %lld\n", run, r,
                       static_cast<long long>(sp.seen - at), static_cast<long long>(sp.first - at),
                       static_cast<long long>(sp.last - at), static_cast<long long>(sp.pieces));
        }
      }
    }
  }
  for (std::int32_t r = 0; r < crew.size(); ++r) {
    for (const auto& p : crew.streams_log_pieces(r)) {
      if (p.run >= runs.size()) continue;
      const std::int64_t at = runs[p.run].began;
      std::fprintf(out, "piece %u %d %u %lld %lld %d %u\n", p.run, r,
                   static_cast<unsigned>(p.piece), static_cast<long long>(p.began - at),
                   static_cast<long long>(p.ended - at), p.taken ? 1 : 0,
                   static_cast<unsigned>(p.end));
    }
  }
  if (std::fclose(out) != 0) throw std::runtime_error("--pieces: cannot write " + file);
}

// What the ledger's tails are made of, by kind of call over every traced run that more than one
// rank worked on: the tail (the last rank's end after the mean end), how far the last rank ended
// after the one before it (one late rank, or ends spread over many), the last rank's last piece
// against the median piece of the run (a long piece, or a slow one), how often that piece was
// taken from another rank's run and how often the last rank was the caller, and how late the last
// rank started against the mean start. Means over the runs, microseconds.
void tail_causes(const std::vector<vorn::bench::ProfiledBackend::TracedCall>& calls,
                 const vorn::runtime::Crew& crew) {
  const auto& runs = crew.streams_log();
  const auto ranks = static_cast<std::size_t>(crew.size());
  // Each rank's last piece of each run, and every piece's length by run.
  std::vector<std::vector<const vorn::runtime::Crew::LoggedPiece*>> last(
      runs.size(), std::vector<const vorn::runtime::Crew::LoggedPiece*>(ranks, nullptr));
  std::vector<std::vector<double>> lengths(runs.size());
  for (std::size_t r = 0; r < ranks; ++r) {
    for (const auto& p : crew.streams_log_pieces(static_cast<std::int32_t>(r))) {
      if (p.run >= runs.size()) continue;
      const auto*& l = last[p.run][r];
      if (l == nullptr || p.ended > l->ended) l = &p;
      lengths[p.run].push_back(1e-3 * static_cast<double>(p.ended - p.began));
    }
  }
  struct Sums {
    double runs = 0, tail = 0, gap = 0, piece = 0, median = 0, taken = 0, caller = 0, late = 0;
  };
  std::map<std::string, Sums> kinds;
  std::size_t run = 0;
  for (const auto& c : calls) {
    std::string label = c.op;
    if (c.rows >= 0) label += " " + std::to_string(c.rows) + "x" + std::to_string(c.cols);
    for (; run < c.runs_end && run < runs.size(); ++run) {
      const auto& spans = crew.streams_log_spans();
      double latest = 0, second = 0, mean_end = 0, mean_start = 0, n = 0;
      std::size_t who = 0;
      for (std::size_t k = 0; k < ranks; ++k) {
        const auto& sp = spans[runs[run].spans + k];
        if (sp.pieces == 0) continue;
        const double end = 1e-3 * static_cast<double>(sp.last - runs[run].began);
        mean_end += end;
        mean_start += 1e-3 * static_cast<double>(sp.first - runs[run].began);
        n += 1;
        if (end > latest) {
          second = latest;
          latest = end;
          who = k;
        } else {
          second = std::max(second, end);
        }
      }
      const auto* p = last[run][who];
      if (n < 2 || p == nullptr || lengths[run].empty()) continue;
      std::vector<double>& l = lengths[run];
      std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(l.size() / 2), l.end());
      const auto& sp = spans[runs[run].spans + who];
      Sums& s = kinds[label];
      s.runs += 1;
      s.tail += latest - mean_end / n;
      s.gap += latest - second;
      s.piece += 1e-3 * static_cast<double>(p->ended - p->began);
      s.median += l[l.size() / 2];
      s.taken += p->taken ? 1 : 0;
      s.caller += who == 0 ? 1 : 0;
      s.late += 1e-3 * static_cast<double>(sp.first - runs[run].began) - mean_start / n;
    }
  }
  std::printf(
      "  %-28s %6s %7s %7s %7s %7s %7s %7s %7s   (tails, us a run: the last rank's end after "
      "the mean and after the one before it; its last piece and the run's median piece; runs "
      "where that piece was taken, where the caller was last; its start after the mean)\n",
      "call", "runs", "tail", "gap", "last", "median", "taken", "caller", "late");
  for (const auto& [label, s] : kinds) {
    const double n = s.runs;
    std::printf("  %-28s %6.0f %7.2f %7.2f %7.2f %7.2f %6.0f%% %6.0f%% %7.2f\n", label.c_str(), n,
                s.tail / n, s.gap / n, s.piece / n, s.median / n, 100 * s.taken / n,
                100 * s.caller / n, s.late / n);
  }
}

// How the ledger's runs start, by kind of call over every traced run that more than one rank
// worked on: from the call's start to the hand-out (a call's first run), the caller's publishing
// of the run, when the workers saw it after the hand-out (their mean, and the last of them), from
// a worker's sight of the run to its first piece (the mean), and when the caller began its own
// first piece. Medians over the runs, microseconds.
void start_causes(const std::vector<vorn::bench::ProfiledBackend::TracedCall>& calls,
                  const vorn::runtime::Crew& crew) {
  const auto& runs = crew.streams_log();
  const auto& spans = crew.streams_log_spans();
  const auto ranks = static_cast<std::size_t>(crew.size());
  enum Part { Before, Publish, Seen, LastSeen, WayIn, Caller, Parts };
  std::map<std::string, std::array<std::vector<double>, Parts>> kinds;
  std::size_t run = 0;
  for (const auto& c : calls) {
    std::string label = c.op;
    if (c.rows >= 0) label += " " + std::to_string(c.rows) + "x" + std::to_string(c.cols);
    const std::size_t first_run = run;
    for (; run < c.runs_end && run < runs.size(); ++run) {
      const auto& r = runs[run];
      double seen = 0, last_seen = 0, way_in = 0, n = 0;
      for (std::size_t k = 1; k < ranks; ++k) {
        const auto& sp = spans[r.spans + k];
        if (sp.pieces == 0) continue;
        seen += 1e-3 * static_cast<double>(sp.seen - r.began);
        last_seen = std::max(last_seen, 1e-3 * static_cast<double>(sp.seen - r.began));
        way_in += 1e-3 * static_cast<double>(sp.first - sp.seen);
        n += 1;
      }
      if (n == 0) continue;
      auto& k = kinds[label];
      if (run == first_run) k[Before].push_back(1e-3 * static_cast<double>(r.began - c.start_ns));
      k[Publish].push_back(1e-3 * static_cast<double>(r.published - r.began));
      k[Seen].push_back(seen / n);
      k[LastSeen].push_back(last_seen);
      k[WayIn].push_back(way_in / n);
      if (spans[r.spans].pieces > 0) {
        k[Caller].push_back(1e-3 * static_cast<double>(spans[r.spans].first - r.began));
      }
    }
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "  %-28s %6s %7s %7s %7s %7s %7s %7s   (starts, us a run, medians: the call's start to the "
      "hand-out; publishing; the workers' sight of the run after the hand-out, mean and last; "
      "their way in from it to their first piece; the caller's first piece after the hand-out)\n",
      "call", "runs", "before", "publish", "seen", "last", "way in", "caller");
  for (const auto& [label, k] : kinds) {
    std::printf("  %-28s %6zu %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n", label.c_str(), k[Seen].size(),
                median(k[Before]), median(k[Publish]), median(k[Seen]), median(k[LastSeen]),
                median(k[WayIn]), median(k[Caller]));
  }
}

// One decoding step taken apart (--ledger N): N steps from each context traced call by call and
// each crew run rank by rank, held against the read bandwidth measured just before and after.
// A step's time is split into reading its bytes at that bandwidth and what the rest went to: the
// caller's serial work inside the calls (before the hand-out, between runs, after the last),
// the ranks' late start (mean first piece after the hand-out), their work beyond the bytes'
// time, the tail (the last rank's end after the mean end), the return after the last piece, and
// the time between calls. Medians over the fastest fifth of the steps, by kind of call. Beside
// the tail, the caller's idle time: from its own last piece to the run's last.
// With a setting, the steps alternate between the backend's own and the setting, and each
// side gets its table.
void ledger(const std::filesystem::path& folder,
            const std::optional<std::filesystem::path>& container, int threads, int steps,
            const std::vector<std::int32_t>& prompt, bool huge_pages, const Setting* setting,
            const std::string& pieces_file) {
  const auto spec = vorn::spec::load(folder / "config.json");
  const vorn::runtime::Residency residency = held_as_served(huge_pages);
  const vorn::runtime::WeightSet weights({folder}, container, residency);
  const auto own = backend_for(container, threads);
  vorn::backends::cpu::PortableBackend& portable = *own;
  vorn::bench::ProfiledBackend backend(portable);
  // Both sides of a fused attention reach the backend as one operation, so that one side may
  // fuse it; their tables then show it as one call.
  backend.set_whole_attention(setting != nullptr && setting->name == "fuse");
  vorn::runtime::Executor executor(spec, weights, backend, {2048, 128, 1});
  const double per_weight = bytes_per_weight(executor);
  std::printf(
      "ledger       %s, %.3f bytes a weight\n",
      container ? ("neon, 4-bit container " + container->string()).c_str() : "portable, bf16",
      per_weight);
  BandwidthProbe probe(portable.team().size());
  vorn::runtime::Crew& crew = portable.team();
  for (const int context : kContexts) {
    executor.set_position(0);
    executor.forward(
        std::span<const std::int32_t>(prompt.data(), static_cast<std::size_t>(context)), false);
    std::int32_t token = 1;
    executor.forward_last(std::span<const std::int32_t>(&token, 1));  // warm
    executor.set_position(context);
    crew.clear_streams_log();
    std::vector<double> step_seconds;
    vorn::runtime::Crew::Blocks blocks_before{}, blocks_after{};
    // The process's page faults and voluntary and involuntary context switches over the steps.
    const auto usage = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return std::array<long, 3>{u.ru_minflt + u.ru_majflt, u.ru_nvcsw, u.ru_nivcsw};
    };
    std::array<long, 3> usage_before{}, usage_after{};
    const Beside read = beside(probe, [&] {
      blocks_before = crew.blocks();
      backend.trace_steps(true, &crew);
      crew.clear_streams_log();
      usage_before = usage();
      for (int i = 0; i < steps; ++i) {
        // Each step from the same context, so that every step reads the same span.
        executor.set_position(context);
        if (setting != nullptr) apply(portable, *setting, i % 2 == 1);
        token = static_cast<std::int32_t>((token * 7919 + 13) % spec.vocab_size);
        const auto start = Clock::now();
        executor.forward_last(std::span<const std::int32_t>(&token, 1));
        step_seconds.push_back(seconds_since(start));
        backend.end_step();
      }
      blocks_after = crew.blocks();
      usage_after = usage();
      if (setting != nullptr) apply(portable, *setting, false);
    });
    const double bandwidth = read.mean();
    const auto& calls = backend.traced_calls();
    const auto ends = backend.traced_step_ends();
    const auto& runs = crew.streams_log();
    const auto& spans = crew.streams_log_spans();
    const auto ranks = static_cast<std::size_t>(crew.size());
    // Cells of the ledger, by kind of call: seconds per step, one entry per step.
    enum Cell { Time, Ideal, Serial, Start, Work, Tail, Idle, Return, Calls, Bytes, CellCount };
    static constexpr const char* kRunMark = ", run ";
    // By step: a kind that some steps lack (a run the full log left out, or a call that one
    // side of --ab makes in fewer runs) has no cell for them.
    std::map<std::string, std::vector<std::optional<std::array<double, CellCount>>>> kinds;
    std::vector<double> outside, steps_total;
    // The crew logs at most kLoggedRuns runs and leaves later ones out: a step whose calls end
    // at a full log lost some of its runs, and their time would count as the caller's serial
    // work. Only the steps before it are taken apart.
    std::size_t logged = 0;
    while (logged < ends.size() && ends[logged] > 0 &&
           calls[ends[logged] - 1].runs_end < vorn::runtime::Crew::kLoggedRuns) {
      ++logged;
    }
    if (logged < ends.size()) {
      std::printf(
          "ledger       context %d: the crew's run log holds %zu runs, which the first %zu of "
          "the %zu steps filled; the ledger below takes only those (ask for at most %zu steps)\n",
          context, vorn::runtime::Crew::kLoggedRuns, logged, ends.size(), logged);
    }
    if (logged == 0) throw std::runtime_error("--ledger: no step fits the crew's run log");
    std::size_t run = 0;
    for (std::size_t s = 0; s < logged; ++s) {
      const std::size_t begin = s == 0 ? 0 : ends[s - 1];
      std::map<std::string, std::array<double, CellCount>> cells;
      double in_calls = 0;
      std::size_t attention = 0;  // the layer of the step's next attention call
      for (std::size_t i = begin; i < ends[s]; ++i) {
        const auto& c = calls[i];
        std::string label = c.op;
        if (c.rows >= 0) label += " " + std::to_string(c.rows) + "x" + std::to_string(c.cols);
        auto& cell = cells.try_emplace(label, std::array<double, CellCount>{}).first->second;
        const double bytes = call_bytes(c, spec, context + 1, attention, per_weight);
        if (std::string_view(c.op).find("attention") != std::string_view::npos) ++attention;
        cell[Time] += c.seconds;
        cell[Ideal] += bytes / bandwidth;
        cell[Calls] += 1;
        cell[Bytes] += bytes;
        in_calls += c.seconds;
        // The caller alone: from the call's start to the first run, between runs, and after the
        // last one's return.
        std::int64_t caller_alone = 0, at = c.start_ns;
        double work = 0;
        const std::size_t first_run = run;
        for (; run < c.runs_end; ++run) {
          const auto& r = runs[run];
          caller_alone += std::max<std::int64_t>(r.began - at, 0);
          at = r.returned;
          double first = 0, last = 0, latest = 0, n = 0;
          // The caller's own last piece: it waits from there to the run's latest one.
          const double caller_last =
              spans[r.spans].pieces > 0 ? static_cast<double>(spans[r.spans].last - r.began) : 0;
          for (std::size_t k = 0; k < ranks; ++k) {
            const auto& sp = spans[r.spans + k];
            if (sp.pieces == 0) continue;
            first += static_cast<double>(sp.first - r.began);
            last += static_cast<double>(sp.last - r.began);
            latest = std::max(latest, static_cast<double>(sp.last - r.began));
            n += 1;
          }
          if (n == 0) continue;
          cell[Start] += 1e-9 * first / n;
          work += 1e-9 * (last - first) / n;
          cell[Tail] += 1e-9 * (latest - last / n);
          cell[Idle] += 1e-9 * (latest - caller_last);
          cell[Return] += 1e-9 * (static_cast<double>(r.returned - r.began) - latest);
          // A call of several runs gets a row per run as well (not added into the sums).
          if (c.runs_end - first_run > 1) {
            auto& part = cells
                             .try_emplace(label + kRunMark + std::to_string(run - first_run + 1),
                                          std::array<double, CellCount>{})
                             .first->second;
            part[Start] += 1e-9 * first / n;
            part[Work] += 1e-9 * (last - first) / n;
            part[Tail] += 1e-9 * (latest - last / n);
            part[Idle] += 1e-9 * (latest - caller_last);
            part[Return] += 1e-9 * (static_cast<double>(r.returned - r.began) - latest);
            part[Time] += 1e-9 * static_cast<double>(r.returned - r.began);
            part[Calls] += 1;
          }
        }
        caller_alone += std::max<std::int64_t>(c.end_ns - at, 0);
        cell[Serial] += 1e-9 * static_cast<double>(caller_alone);
        cell[Work] += work;
      }
      for (auto& [label, cell] : cells) {
        auto& by_step = kinds[label];
        by_step.resize(s + 1);
        by_step[s] = cell;
      }
      outside.push_back(step_seconds[s] - in_calls);
      steps_total.push_back(step_seconds[s]);
    }
    // Read before tracing stops, which clears the calls.
    if (!pieces_file.empty()) write_pieces(pieces_file, context, calls, ends, crew);
    tail_causes(calls, crew);
    start_causes(calls, crew);
    backend.trace_steps(false, nullptr);
    const auto median = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    for (int side = 0; side < (setting != nullptr ? 2 : 1); ++side) {
      // The fastest fifth of the steps (of this side) as well: on a loaded machine, those that
      // other processes disturbed least.
      std::vector<std::size_t> order;
      for (std::size_t i = 0; i < steps_total.size(); ++i) {
        if (setting == nullptr || static_cast<int>(i % 2) == side) order.push_back(i);
      }
      std::sort(order.begin(), order.end(),
                [&](std::size_t a, std::size_t b) { return steps_total[a] < steps_total[b]; });
      const double side_median = steps_total[order[order.size() / 2]];
      const auto side_steps = static_cast<int>(order.size());
      order.resize(std::max<std::size_t>(1, order.size() / 5));
      using ByStep = std::vector<std::optional<std::array<double, CellCount>>>;
      const auto cell_median = [&](const ByStep& v, Cell k) {
        std::vector<double> x;
        // A kind missing from some steps counts the steps it has.
        for (const std::size_t i : order) {
          if (i < v.size() && v[i]) x.push_back((*v[i])[k]);
        }
        return median(x);
      };
      const auto fastest = [&](const std::vector<double>& v) {
        std::vector<double> x;
        for (const std::size_t i : order) x.push_back(v[i]);
        return median(x);
      };
      double all_bytes = 0;
      for (const auto& [label, v] : kinds) all_bytes += cell_median(v, Bytes);
      const double step = fastest(steps_total);
      std::string side_name = "backend's own";
      if (setting != nullptr && side == 1) {
        side_name = setting->name + "=" + std::to_string(setting->value);
      }
      std::printf(
          "ledger       context %d, %s: step %.3f ms (median of the fastest fifth of %d "
          "steps; %.3f ms the median of all); %.3f GB read at %.1f GB/s (%s) = %.3f ms, "
          "%.1f %% of the step; load average %.2f\n",
          context, side_name.c_str(), 1e3 * step, side_steps, 1e3 * side_median, all_bytes / 1e9,
          bandwidth / 1e9, read.describe().c_str(), 1e3 * all_bytes / bandwidth,
          100.0 * all_bytes / bandwidth / step, load_average());
      std::printf(
          "  %-28s %5s %8s %8s %8s %8s %8s %8s %8s %8s %8s   (ms a step, medians; work = the "
          "ranks' mean time in pieces, beyond = work - bytes' time, idle = the caller's last "
          "piece to the run's last)\n",
          "call", "calls", "time", "bytes", "serial", "start", "work", "beyond", "tail", "idle",
          "return");
      double sums[CellCount] = {};
      for (const auto& [label, v] : kinds) {
        // A kind this side's steps never met (a run the other side's calls make) is left out.
        if (std::none_of(order.begin(), order.end(),
                         [&v](std::size_t i) { return i < v.size() && v[i].has_value(); })) {
          continue;
        }
        double m[CellCount];
        const bool part = label.find(kRunMark) != std::string::npos;
        for (int k = 0; k < CellCount; ++k) {
          m[k] = cell_median(v, static_cast<Cell>(k));
          if (!part) sums[k] += m[k];
        }
        if (part) {
          std::printf("  %-28s %5.0f %8.3f %8s %8s %8.3f %8.3f %8s %8.3f %8.3f %8.3f\n",
                      label.c_str(), m[Calls], 1e3 * m[Time], "", "", 1e3 * m[Start], 1e3 * m[Work],
                      "", 1e3 * m[Tail], 1e3 * m[Idle], 1e3 * m[Return]);
          continue;
        }
        std::printf("  %-28s %5.0f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f\n",
                    label.c_str(), m[Calls], 1e3 * m[Time], 1e3 * m[Ideal], 1e3 * m[Serial],
                    1e3 * m[Start], 1e3 * m[Work], 1e3 * (m[Work] - m[Ideal]), 1e3 * m[Tail],
                    1e3 * m[Idle], 1e3 * m[Return]);
      }
      std::printf("  %-28s %5.0f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f\n",
                  "(all calls)", sums[Calls], 1e3 * sums[Time], 1e3 * sums[Ideal],
                  1e3 * sums[Serial], 1e3 * sums[Start], 1e3 * sums[Work],
                  1e3 * (sums[Work] - sums[Ideal]), 1e3 * sums[Tail], 1e3 * sums[Idle],
                  1e3 * sums[Return]);
      std::printf("  %-28s       %8.3f\n", "(between calls)", 1e3 * fastest(outside));
    }
    // Each block is a wake-up some run start paid for (a system call, and a rank late to start).
    const double n = steps;
    std::printf(
        "  a step: workers blocked %.2f times, the caller %.2f; wake-ups paid by the "
        "caller %.2f, by workers %.2f (means over all steps)\n",
        static_cast<double>(blocks_after.workers - blocks_before.workers) / n,
        static_cast<double>(blocks_after.caller - blocks_before.caller) / n,
        static_cast<double>(blocks_after.caller_wakes - blocks_before.caller_wakes) / n,
        static_cast<double>(blocks_after.worker_wakes - blocks_before.worker_wakes) / n);
    std::printf(
        "  a step: %.2f page faults, %.2f voluntary and %.2f involuntary context switches (the "
        "process's, means over all steps)\n",
        static_cast<double>(usage_after[0] - usage_before[0]) / n,
        static_cast<double>(usage_after[1] - usage_before[1]) / n,
        static_cast<double>(usage_after[2] - usage_before[2]) / n);
  }
}

Setting setting_arg(const std::string& text) {
  const auto eq = text.find('=');
  Setting s{text.substr(0, eq), 0};
  if (eq != std::string::npos) s.value = count_arg(text.substr(eq + 1), "--ab", 0);
  if (s.name != "tally" && s.name != "piece" && s.name != "ahead" && s.name != "across" &&
      s.name != "loads" && s.name != "lateplan" && s.name != "fetch" && s.name != "chain" &&
      s.name != "hand" && s.name != "span" && s.name != "shrink" && s.name != "spin" &&
      s.name != "maxima" && s.name != "yield" && s.name != "tail" && s.name != "byrow" &&
      s.name != "rows" && s.name != "interleave" && s.name != "ranged" && s.name != "dots" &&
      s.name != "order" && s.name != "late" && s.name != "fuse" && s.name != "inputs" &&
      s.name != "pace" && s.name != "alongside" && s.name != "balance" && s.name != "group" &&
      s.name != "inside" && s.name != "tfetch" && s.name != "shared" && s.name != "lanefetch" &&
      s.name != "lanepairs" && s.name != "gseq" && s.name != "width" && s.name != "free" &&
      s.name != "noahead" && s.name != "allcut" && s.name != "asbefore" && s.name != "pairsteps" &&
      s.name != "pairahead" && s.name != "perrank" && s.name != "spread") {
    throw std::invalid_argument(
        "--ab: piece=KIB, ahead=KIB, across=1, fetch=KIB, chain=1, hand=0|1, span=BLOCKS, "
        "shrink=N, spin=US, maxima=0|1, yield=1, tail=US, byrow=0|1, rows=N, interleave=1|2|3, "
        "ranged=0|1|2, group=ROWS, inside=0|1, tfetch=1, dots=0|1, order=0|1, late=0|1, "
        "fuse=BLOCKS, inputs=0|1, shared=0|1, lanefetch=TILES, lanepairs=0|1, gseq=0|1, pace=1, "
        "alongside=0|1, balance=KIB, width=N, free=1, noahead=N, allcut=N, asbefore=N, "
        "pairsteps=0|1, pairahead=HALVES, perrank=N, loads=0|1, lateplan=1, spread=1 or tally=0|1");
  }
  return s;
}

// Calls `width` ranks of `crew` to its runs of pieces (on) or every rank (off): others seem to
// hold the CPUs past `width` from the first on, on a clock of their own that moves a look's span
// at every reading, so the width holds from the first run of pieces after it was given.
void narrow_to(vorn::runtime::Crew& crew, std::int32_t width, bool on) {
  static const vorn::runtime::Crew* narrowed = nullptr;
  if (on && narrowed != &crew) {
    auto clock = std::make_shared<std::int64_t>(0);
    const std::int64_t held = crew.size() - std::clamp(width, 1, crew.size());
    crew.follow_free_cpus({[clock] { return *clock += vorn::runtime::Width::kLook; },
                           [clock, held] { return *clock * held; }, crew.size()});
    narrowed = &crew;
    // Two looks judge the width; a run of every rank's job makes none, so two runs of pieces.
    const vorn::runtime::Crew::Piece nothing = [](void*, std::int64_t) {};
    for (int i = 0; i < 2; ++i) crew.pieces(crew.size(), nothing, nullptr);
  }
  crew.follow_free_cpus(on);
}

// Has `crew` follow its free CPUs (on) or call every rank (off) judged from the time other
// processes take alone, as it did before it weighed its threads' waits for a processor too: a
// narrowing is never undone for the waits.
void follow_others_alone(vorn::runtime::Crew& crew, bool on) {
  static const vorn::runtime::Crew* following = nullptr;
  if (on && following != &crew) {
    std::vector<std::int32_t> cpus = vorn::platform::process_cpus();
    const auto count = static_cast<std::int32_t>(cpus.size());
    auto others = std::make_shared<vorn::platform::OthersTime>(std::move(cpus));
    crew.follow_free_cpus({[] {
                             return std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        Clock::now().time_since_epoch())
                                 .count();
                           },
                           [others] { return others->read(); }, count});
    following = &crew;
  }
  crew.follow_free_cpus(on);
}

// Applies `s` (on) or the backend's own setting (off).
void apply(vorn::backends::cpu::PortableBackend& backend, const Setting& s, bool on) {
  if (s.name == "piece") backend.set_bf16_piece_bytes(on ? s.value << 10 : 0);
  if (s.name == "ahead") backend.set_read_ahead(on ? s.value << 10 : std::int64_t{512} << 10);
  if (s.name == "across") backend.set_read_ahead_across(on);
  if (s.name == "lateplan") backend.set_plan_when_published(on && s.value != 0);
  if (s.name == "loads") {
    static const bool kOwnLoads = vorn::backends::cpu::PortableBackend(1).reading_ahead_by_loads();
    backend.set_read_ahead_by_loads(on ? s.value != 0 : kOwnLoads);
  }
  if (s.name == "fetch") vorn::backends::cpu::arch::set_fetch_ahead(on ? s.value << 10 : 0);
  // The kernels take a decoding step's weights in tiles of rows side by side by default.
  if (s.name == "byrow") vorn::backends::cpu::arch::set_stream_by_row(on && s.value != 0);
  // Tiles of interleaved weights leave the fetching to the processor by default.
  if (s.name == "interleave") vorn::backends::cpu::arch::set_packed_fetch(on && s.value == 3);
  if (s.name == "tfetch") vorn::backends::cpu::arch::set_packed_fetch(on && s.value != 0);
  if (s.name == "chain") backend.set_chaining(on && s.value != 0);
  if (s.name == "fuse") backend.set_fused_attention_blocks(on ? s.value : 0);
  if (s.name == "shrink") backend.set_bf16_shrink(on ? s.value : 0);
  if (s.name == "group") backend.set_bf16_row_group(on ? s.value : 0);
  // Whether the MLP makes its activation inside the gate and up pass, as the backend's own
  // setting says.
  if (s.name == "inside") {
    static const bool kOwnInside = vorn::backends::cpu::PortableBackend(1).bf16_gating_inside();
    backend.set_bf16_gated_inside(on ? s.value != 0 : kOwnInside);
  }
  if (s.name == "ranged") {
    // Off: the backend's own setting, its crew's fronts shared or not as it sets them.
    static const bool kOwnRanged = vorn::backends::cpu::PortableBackend(1).bf16_ranging();
    static const bool kOwnShared = vorn::backends::cpu::PortableBackend(1).team().sharing_fronts();
    backend.set_bf16_ranged(on ? s.value != 0 : kOwnRanged);
    backend.team().share_fronts(on ? s.value == 2 : kOwnShared);
    if (auto* neon = dynamic_cast<vorn::backends::cpu::NeonBackend*>(&backend))
      neon->set_ranged(on && s.value != 0);
  }
  // Ranks of packed products ask for their input's lines before they make it, as the backend's
  // own setting says.
  if (s.name == "inputs") {
    if (auto* neon = dynamic_cast<vorn::backends::cpu::NeonBackend*>(&backend)) {
      static const bool kOwnInputs = vorn::backends::cpu::NeonBackend(1).fetching_inputs();
      neon->set_fetch_inputs(on ? s.value != 0 : kOwnInputs);
    }
  }
  // Packed products make their input once for the ranks that start late, as the backend's own
  // setting says.
  if (s.name == "shared") {
    if (auto* neon = dynamic_cast<vorn::backends::cpu::NeonBackend*>(&backend)) {
      static const bool kOwnShared = vorn::backends::cpu::NeonBackend(1).sharing_inputs();
      neon->set_shared_inputs(on ? s.value != 0 : kOwnShared);
    }
  }
  // Int4 lane tiles fetch the next tile by default.
  if (s.name == "lanefetch") {
    vorn::backends::cpu::neon::set_lane_fetch_tiles(on ? static_cast<int>(s.value) : 1);
  }
  // The 4-bit MLP's two passes go to the crew apart by default.
  if (s.name == "gseq") {
    if (auto* neon = dynamic_cast<vorn::backends::cpu::NeonBackend*>(&backend)) {
      neon->set_gated_sequence(on && s.value != 0);
    }
  }
  // Int4 lane tiles go two at a time by default.
  if (s.name == "lanepairs") vorn::backends::cpu::neon::set_lane_pairs(on ? s.value != 0 : true);
  // Int4 lane tile pairs multiply their high nibbles where they lie and fetch half a pair ahead by
  // default.
  if (s.name == "pairsteps") {
    vorn::backends::cpu::neon::set_lane_pair_steps(on ? static_cast<int>(s.value) : 1);
  }
  if (s.name == "pairahead") {
    vorn::backends::cpu::neon::set_lane_pair_halves(on ? static_cast<int>(s.value) : 1);
  }
  // A 4-bit product cuts each rank's share in two by default.
  if (s.name == "perrank") {
    if (auto* neon = dynamic_cast<vorn::backends::cpu::NeonBackend*>(&backend)) {
      neon->set_pieces_per_rank(on ? static_cast<std::int32_t>(s.value) : 2);
    }
  }
  // The crew hands its CPU to a late worker by default.
  if (s.name == "hand") backend.team().hand_over(on ? s.value != 0 : true);
  if (s.name == "spin") {
    // Both waiting sides, workers between runs and the caller at a run's end.
    static const std::chrono::nanoseconds kOwnSpin = vorn::runtime::Crew(1, {}).spin_time();
    const std::chrono::nanoseconds time = on ? std::chrono::microseconds(s.value) : kOwnSpin;
    backend.team().set_spin_time(time);
    backend.team().set_caller_spin_time(time);
  }
  // Workers out of pieces start their spin time at once by default.
  if (s.name == "tail") {
    backend.team().set_tail_spin_time(std::chrono::microseconds(on ? s.value : 0));
  }
  // Waiting workers do not give way by default.
  if (s.name == "yield") backend.team().give_way(on && s.value != 0);
  // The ranks count their finished pieces on one shared line by default.
  if (s.name == "tally") backend.team().count_ends_by_rank(on && s.value != 0);
  // Whether workers that come late to a run give way, as the crew's own setting says.
  if (s.name == "late") {
    static const bool kOwnLate = vorn::runtime::Crew(1, {}).giving_way_when_late();
    backend.team().give_way_when_late(on ? s.value != 0 : kOwnLate);
  }
  // The ranks stay where the scheduler puts them by default.
  if (s.name == "spread") backend.team().spread_over_cpus(on && s.value != 0);
  // The crew calls every rank by default.
  if (s.name == "pace") backend.team().follow_lateness(on && s.value != 0);
  if (s.name == "free" && s.value == 2) {
    follow_others_alone(backend.team(), on);
  } else if (s.name == "free") {
    backend.team().follow_free_cpus(on && s.value != 0);
  }
  if (s.name == "width") narrow_to(backend.team(), static_cast<std::int32_t>(s.value), on);
  // Both sides narrowed; the other one without what a narrowed crew gets now.
  if (s.name == "noahead" || s.name == "allcut" || s.name == "asbefore") {
    narrow_to(backend.team(), static_cast<std::int32_t>(s.value), true);
    backend.team().read_ahead_when_narrowed(!on || s.name == "allcut");
    backend.set_layouts_by_width(!on || s.name == "noahead");
  }
  if (s.name == "span" || s.name == "maxima" || s.name == "rows" || s.name == "dots" ||
      s.name == "order" || s.name == "alongside" || s.name == "balance") {
    vorn::backends::cpu::PortableBackend::AttentionTuning tuning;
    if (on && s.name == "span") tuning.short_span_blocks = s.value;
    if (on && s.name == "dots") tuning.short_kernel = s.value != 0;
    if (on && s.name == "order") tuning.fetch_in_order = s.value != 0;
    if (on && s.name == "alongside") tuning.fetch_alongside = s.value != 0;
    if (on && s.name == "balance") tuning.balance_piece_bytes = s.value << 10;
    if (on && s.name == "maxima") tuning.maxima_by_block = s.value != 0;
    if (on && s.name == "rows") tuning.scored_rows = static_cast<std::int32_t>(s.value);
    backend.set_attention_tuning(tuning);
  }
}

// Decoding steps from each context, one with the backend's own setting and one with `s` in turn
// (which goes first alternating too), so that the machine's moves weigh on both alike; prints the
// median step of each, the median of the pairs' ratios and in how many pairs `s` was faster.
void weigh_setting(const std::filesystem::path& folder,
                   const std::optional<std::filesystem::path>& container, int threads, int pairs,
                   const std::vector<std::int32_t>& prompt, const Setting& s, bool huge_pages) {
  const auto spec = vorn::spec::load(folder / "config.json");
  // A setting is weighed on the layout that will be served.
  const vorn::runtime::Residency residency = held_as_served(huge_pages);
  const vorn::runtime::WeightSet weights({folder}, container, residency);
  std::printf("ab weights   %.3f GB copied into huge pages, %.3f GB of it bf16 in tiles of rows\n",
              static_cast<double>(weights.copied_bytes()) / 1e9,
              static_cast<double>(weights.tiled_bytes()) / 1e9);
  const auto own = backend_for(container, threads);
  vorn::backends::cpu::PortableBackend& backend = *own;
  vorn::runtime::Executor executor(spec, weights, backend, {2048, 128, 1});
  // interleave=1: a second executor on the same backend whose bf16 matrices were copied
  // interleaved at prepare (the setting acts there), its steps taken in turn with the first's;
  // interleave=2: the second executor in row order too, what two executors weigh alone;
  // interleave=3: as 1, its tiles fetching ahead (arch::set_packed_fetch).
  std::optional<vorn::runtime::Executor> interleaved;
  if (s.name == "interleave" && s.value != 0 && weights.tiled_bytes() > 0) {
    // Both executors would read the same tiles: the pair would weigh nothing.
    throw std::runtime_error(
        "--ab interleave weighs tiles against row order: the weights are already held in tiles "
        "(set INFERENCE_TILED_BF16=0)");
  }
  if (s.name == "interleave" && s.value != 0) {
    backend.set_interleave_bf16(s.value == 1 || s.value == 3);
    interleaved.emplace(spec, weights, backend, vorn::runtime::ExecutorOptions{2048, 128, 1});
    backend.set_interleave_bf16(false);
  }
  // Steps from the context before the position is set back: the span each reads stays close.
  constexpr int kRun = 16;
  for (const int context : kContexts) {
    for (vorn::runtime::Executor* e : {&executor, interleaved ? &*interleaved : nullptr}) {
      if (e == nullptr) continue;
      e->set_position(0);
      e->forward(std::span<const std::int32_t>(prompt.data(), static_cast<std::size_t>(context)),
                 false);
    }
    std::vector<double> times[2], ratios;
    int wins = 0;
    std::int32_t token = 1;
    // What the crew's waiting workers did on each side: offers of their processor, and comings
    // late to a run (counted while give_way_when_late is on).
    double yields[2] = {0, 0}, late[2] = {0, 0};
    // The ranks called to the runs of pieces after each step, and the CPUs the crew judged others
    // to hold (while it follows its free CPUs), summed.
    double called[2] = {0, 0}, held[2] = {0, 0};
    vorn::runtime::Crew& crew = backend.team();
    for (int pair = 0; pair < pairs; ++pair) {
      if (pair % kRun == 0) {
        executor.set_position(context);
        if (interleaved) interleaved->set_position(context);
      }
      double took[2] = {0, 0};
      for (int turn = 0; turn < 2; ++turn) {
        const bool on = (turn == 0) == (pair % 2 == 0);
        apply(backend, s, on);
        token = static_cast<std::int32_t>((token * 7919 + 13) % spec.vocab_size);
        vorn::runtime::Executor& e = on && interleaved ? *interleaved : executor;
        const std::uint64_t yields_before = crew.blocks().worker_yields;
        const std::uint64_t late_before = crew.late_arrivals();
        const auto start = Clock::now();
        e.forward_last(std::span<const std::int32_t>(&token, 1));
        took[on ? 1 : 0] = seconds_since(start);
        yields[on ? 1 : 0] += static_cast<double>(crew.blocks().worker_yields - yields_before);
        late[on ? 1 : 0] += static_cast<double>(crew.late_arrivals() - late_before);
        called[on ? 1 : 0] += crew.width();
        held[on ? 1 : 0] += crew.others_cpus();
      }
      times[0].push_back(took[0]);
      times[1].push_back(took[1]);
      ratios.push_back(took[0] / took[1]);
      wins += took[1] < took[0] ? 1 : 0;
    }
    apply(backend, s, false);
    for (auto& t : times) std::sort(t.begin(), t.end());
    std::sort(ratios.begin(), ratios.end());
    const double own = times[0][times[0].size() / 2], other = times[1][times[1].size() / 2];
    std::printf(
        "ab           context %4d: own %.3f ms, %s=%lld %.3f ms a step (medians of %d "
        "steps each); pairs: median own/other %.4f, other faster in %d of %d; load "
        "average %.2f\n",
        context, 1e3 * own, s.name.c_str(), static_cast<long long>(s.value), 1e3 * other, pairs,
        ratios[ratios.size() / 2], wins, pairs, load_average());
    if (yields[0] + yields[1] + late[0] + late[1] > 0) {
      std::printf(
          "ab           context %4d: per step own / other: workers gave way %.1f / %.1f "
          "times, came late to a run %.2f / %.2f times\n",
          context, yields[0] / pairs, yields[1] / pairs, late[0] / pairs, late[1] / pairs);
    }
    if (called[0] != called[1]) {
      std::printf(
          "ab           context %4d: ranks called after a step own / other: %.2f / %.2f; CPUs "
          "others held as judged %.2f / %.2f\n",
          context, called[0] / pairs, called[1] / pairs, held[0] / pairs, held[1] / pairs);
    }
  }
}

// Where the 64-token decode's time goes beyond the bytes it reads (--account N): N rounds from
// each context, each decoding the figure's tokens three ways in turn (the order rotating from
// round to round): through the slot as the figure does (sampling and all), through the executor
// alone with the positions moving as in the figure, and through the executor from the same
// position every step as the ledger does. Each way is read beside the bandwidth before and
// after; per step its wall time, the page faults and switches of the whole process and how long
// the caller waited for a processor, so that the slow steps show what they had in common.
struct AccountStep {
  double ms = 0, caller_wait_ms = 0;
  double end_wait_ms = 0;  // the caller's waits at the runs' ends for pieces still running
  double wakes = 0;        // wake-ups of blocked workers the runs' starts paid
  long faults = 0, switches = 0, preempted = 0;  // minor faults, voluntary and involuntary
};
struct AccountRusage {
  long faults = 0, switches = 0, preempted = 0;
};
AccountRusage account_rusage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_minflt + u.ru_majflt, u.ru_nvcsw, u.ru_nivcsw};
}

void account(vorn::engine::dense::Slots& slots, vorn::runtime::Executor& executor,
             vorn::runtime::Crew* crew, const std::vector<std::int32_t>& prompt, int tokens,
             int rounds, std::int32_t ranks) {
  const auto end_waits_ms = [&] {
    if (crew == nullptr) return 0.0;
    double ns = 0;
    for (const std::uint64_t n : crew->ends().ns) ns += static_cast<double>(n);
    return ns / 1e6;
  };
  const auto wakes = [&] {
    if (crew == nullptr) return 0.0;
    const auto b = crew->blocks();
    return static_cast<double>(b.caller_wakes + b.worker_wakes);
  };
  if (crew != nullptr) crew->trace_ends(true);
  const auto& spec = executor.model();
  const double weight_bytes = static_cast<double>(executor.weight_bytes());
  BandwidthProbe probe(ranks);
  static constexpr const char* kWays[] = {"slot (the figure)", "executor, moving",
                                          "executor, fixed"};
  constexpr int kWayCount = 3;
  const int caller_fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  const auto caller_delay_ms = [&] {
    char text[96] = {};
    if (caller_fd < 0 || ::pread(caller_fd, text, sizeof text - 1, 0) <= 0) return 0.0;
    unsigned long long cpu = 0, delay = 0;
    if (std::sscanf(text, "%llu %llu", &cpu, &delay) != 2) return 0.0;
    return static_cast<double>(delay) / 1e6;
  };
  // The greedy pick alone, over a row of the model's logits.
  {
    std::vector<float> row(static_cast<std::size_t>(spec.vocab_size));
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>((i * 7919) % 1000);
    vorn::runtime::Sampling greedy;
    std::int64_t sink = 0;
    constexpr int kPicks = 200;
    const auto start = Clock::now();
    for (int i = 0; i < kPicks; ++i) {
      row[static_cast<std::size_t>(i)] += 1.0F;
      sink += vorn::engine::dense::sample(row, greedy, i);
    }
    std::printf("account      greedy pick over %lld logits: %.4f ms (mean of %d; %lld)\n",
                static_cast<long long>(spec.vocab_size), 1e3 * seconds_since(start) / kPicks,
                kPicks, static_cast<long long>(sink % 2));
  }
  for (const int context : kContexts) {
    std::vector<AccountStep> steps[kWayCount];
    std::vector<double> by_index[kWayCount];
    double wall[kWayCount] = {}, step_bytes[kWayCount] = {}, probe_mean[kWayCount] = {},
           probe_best[kWayCount] = {}, probe_pass_mean[kWayCount] = {};
    for (auto& v : by_index) v.assign(static_cast<std::size_t>(tokens), 0.0);
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < kWayCount; ++turn) {
        const int way = (turn + round) % kWayCount;
        // Every way starts from the same prefilled context, the prefill outside the timing.
        begin_decode(slots, prompt, tokens, context);
        std::int32_t token = 1;
        const std::int64_t from = executor.position();
        double spent = 0;
        const Beside read = beside(probe, [&] {
          const auto start = Clock::now();
          for (int i = 0; i < tokens; ++i) {
            const AccountRusage u0 = account_rusage();
            const double d0 = caller_delay_ms();
            const double e0 = end_waits_ms();
            const double w0 = wakes();
            const auto t0 = Clock::now();
            if (way == 0) {
              slots.step({vorn::engine::StepInput{}}, 0, 0);
            } else {
              if (way == 2) executor.set_position(from);
              token = static_cast<std::int32_t>((token * 7919 + 13) % spec.vocab_size);
              executor.forward_last(std::span<const std::int32_t>(&token, 1));
            }
            const double ms = 1e3 * seconds_since(t0);
            const AccountRusage u1 = account_rusage();
            steps[way].push_back({ms, caller_delay_ms() - d0, end_waits_ms() - e0, wakes() - w0,
                                  u1.faults - u0.faults, u1.switches - u0.switches,
                                  u1.preempted - u0.preempted});
            by_index[way][static_cast<std::size_t>(i)] += ms;
            // Bytes this step read: every weight and the keys and values of its span.
            const int span = static_cast<int>(way == 2 ? from + 1 : from + 1 + i);
            step_bytes[way] += weight_bytes + kv_bytes(spec, span);
          }
          spent = seconds_since(start);
        });
        slots.finish(0);
        wall[way] += spent;
        // The bytes' time at this round's bandwidth (the mean of the reads before and after).
        probe_mean[way] += read.mean();
        probe_best[way] = std::max(probe_best[way], std::max(read.before, read.after));
        // The read after this way's tokens.
        probe_pass_mean[way] += probe.mean_of_last() / probe.best_of_last();
      }
    }
    std::printf("account      context %d: %d rounds of %d tokens each way; load average %.2f\n",
                context, rounds, tokens, load_average());
    std::printf("  %-20s %8s %8s %8s %8s %8s %8s %7s %7s %7s %7s\n", "way", "mean", "median",
                "fifth", "slow10", "bytes", "bound%", "faults", "vcsw", "ivcsw", "waited");
    for (int way = 0; way < kWayCount; ++way) {
      auto sorted = steps[way];
      std::sort(sorted.begin(), sorted.end(),
                [](const AccountStep& a, const AccountStep& b) { return a.ms < b.ms; });
      const std::size_t n = sorted.size();
      const double mean = 1e3 * wall[way] / static_cast<double>(n);
      const double median = sorted[n / 2].ms;
      std::vector<double> fifth;
      for (std::size_t i = 0; i < std::max<std::size_t>(1, n / 5); ++i)
        fifth.push_back(sorted[i].ms);
      const double fastest = fifth[fifth.size() / 2];
      const std::size_t tenth = std::max<std::size_t>(1, n / 10);
      double slow = 0;
      for (std::size_t i = n - tenth; i < n; ++i) slow += sorted[i].ms;
      double faults = 0, vcsw = 0, ivcsw = 0, waited = 0;
      for (const auto& st : sorted) {
        faults += static_cast<double>(st.faults);
        vcsw += static_cast<double>(st.switches);
        ivcsw += static_cast<double>(st.preempted);
        waited += st.caller_wait_ms;
      }
      const double bandwidth = probe_mean[way] / rounds;
      const double bytes_ms = 1e3 * step_bytes[way] / static_cast<double>(n) / bandwidth;
      std::printf("  %-20s %8.3f %8.3f %8.3f %8.3f %8.3f %8.1f %7.2f %7.2f %7.2f %7.3f\n",
                  kWays[way], mean, median, fastest, slow / static_cast<double>(tenth), bytes_ms,
                  100.0 * bytes_ms / mean, faults / static_cast<double>(n),
                  vcsw / static_cast<double>(n), ivcsw / static_cast<double>(n),
                  waited / static_cast<double>(n));
      // The slowest tenth against the rest: what the slow steps had more of.
      double s_f = 0, s_v = 0, s_i = 0, s_w = 0, s_e = 0, all_e = 0, s_k = 0, all_k = 0;
      for (const auto& st : sorted) {
        all_e += st.end_wait_ms;
        all_k += st.wakes;
      }
      for (std::size_t i = n - tenth; i < n; ++i) {
        s_e += sorted[i].end_wait_ms;
        s_k += sorted[i].wakes;
        s_f += static_cast<double>(sorted[i].faults);
        s_v += static_cast<double>(sorted[i].switches);
        s_i += static_cast<double>(sorted[i].preempted);
        s_w += sorted[i].caller_wait_ms;
      }
      const double t = static_cast<double>(tenth);
      std::printf(
          "  %-20s slowest tenth: faults %.2f, vcsw %.2f, ivcsw %.2f, caller waited %.3f "
          "ms; mean beyond the median %.3f ms a token; bandwidth %.1f GB/s (mean of the "
          "rounds), best read %.1f; a read's passes average %.1f %% of its best\n",
          "", s_f / t, s_v / t, s_i / t, s_w / t, mean - median, bandwidth / 1e9,
          probe_best[way] / 1e9, 100.0 * probe_pass_mean[way] / rounds);
      // A rank that lost its processor inside a piece shows as a long wait at a run's end; a
      // slow memory or a caller off its processor does not.
      std::printf(
          "  %-20s waits at the runs' ends: %.3f ms a step, %.3f ms in the slowest "
          "tenth; wake-ups of blocked workers %.2f a step, %.2f in the slowest tenth\n",
          "", all_e / static_cast<double>(n), s_e / t, all_k / static_cast<double>(n), s_k / t);
      // Whether slow steps come together (the machine or its memory busy for a while) or alone
      // (an event inside one step): how often a slow step follows a slow one, in the order run.
      const double slow_from = sorted[n - tenth].ms;
      int slow_pairs = 0, slow_before = 0;
      for (std::size_t i = 1; i < n; ++i) {
        if (steps[way][i - 1].ms < slow_from) continue;
        ++slow_before;
        if (steps[way][i].ms >= slow_from) ++slow_pairs;
      }
      std::printf(
          "  %-20s bytes' time / step: %.1f %% of the fastest fifth, %.1f %% of the "
          "median, %.1f %% of the mean; a slow step follows a slow one %.0f %% of the "
          "time (%.0f %% alike by chance)\n",
          "", 100.0 * bytes_ms / fastest, 100.0 * bytes_ms / median, 100.0 * bytes_ms / mean,
          slow_before > 0 ? 100.0 * slow_pairs / slow_before : 0.0,
          100.0 * static_cast<double>(tenth) / static_cast<double>(n));
      std::string index_line;
      char part[32];
      for (int i = 0; i < tokens; i += std::max(1, tokens / 8)) {
        std::snprintf(part, sizeof part, " %d:%.3f", i,
                      by_index[way][static_cast<std::size_t>(i)] / rounds);
        index_line += part;
      }
      std::printf("  %-20s by step index (ms):%s\n", "", index_line.c_str());
    }
  }
  if (caller_fd >= 0) ::close(caller_fd);
  if (crew != nullptr) crew->trace_ends(false);
}

struct Passes {
  double one_row = 0;
  double eight_rows = 0;
  // Processor time of the whole process (every rank, spinning included): with one thread, a
  // figure that other processes on the machine distort far less than the wall clock.
  double one_row_cpu = 0;
  double eight_rows_cpu = 0;
};

double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Median seconds of a 1-row and an 8-row pass of one sequence at position `at`, the two
// alternating so that a change in the machine's load falls on both alike.
Passes passes(vorn::runtime::Executor& executor, const std::vector<std::int32_t>& ids,
              std::int64_t at, int repeats) {
  std::vector<double> one, eight, one_cpu, eight_cpu;
  auto once = [&](int rows, std::vector<double>* wall, std::vector<double>* cpu) {
    executor.set_position(at);
    const double cpu_start = process_seconds();
    const auto start = Clock::now();
    executor.forward(std::span<const std::int32_t>(ids.data(), static_cast<std::size_t>(rows)),
                     false);
    if (wall != nullptr) wall->push_back(seconds_since(start));
    if (cpu != nullptr) cpu->push_back(process_seconds() - cpu_start);
  };
  once(1, nullptr, nullptr);  // warm
  once(8, nullptr, nullptr);
  for (int i = 0; i < repeats; ++i) {
    once(1, &one, &one_cpu);
    once(8, &eight, &eight_cpu);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
  };
  return {median(one), median(eight), median(one_cpu), median(eight_cpu)};
}

// One decoding step's products (every layer's bf16 matrices of the model's shapes, then its head;
// random weights, read from memory) handed out two ways in alternate passes: the backend's, where
// each rank streams a run of consecutive pieces and fetches ahead across them, against equal
// pieces claimed from one shared counter whose tiles fetch ahead only to each piece's end (the
// hand-out before the runs). Prints the best and median rate of each shape's products.
void compare_handouts(std::int32_t ranks, int passes) {
  struct Shape {
    const char* name;
    std::int64_t rows, cols;
    int copies;
  };
  const Shape shapes[] = {{"q,k,v", 4096, 1024, 28},
                          {"o", 1024, 2048, 28},
                          {"gate,up", 6144, 1024, 28},
                          {"down", 1024, 3072, 28},
                          {"head", 151936, 1024, 1}};
  vorn::backends::cpu::PortableBackend backend(ranks);
  vorn::runtime::Crew crew(ranks, {});
  const auto& kernels = vorn::backends::cpu::arch::kernels();
  constexpr std::int64_t kWidest = 3072, kTallest = 151936;
  std::vector<float> x(kWidest, 0.5F), out(kTallest);
  const auto in = backend.alloc(kWidest);
  const auto result = backend.alloc(kTallest);
  backend.write({in, 0}, x.data(), kWidest);
  struct Weights {
    std::vector<std::uint16_t> codes;
    std::vector<vorn::runtime::Matrix> matrices;
  };
  std::vector<Weights> weights;
  for (const Shape& shape : shapes) {
    Weights w;
    const std::int64_t each = shape.rows * shape.cols;
    w.codes.resize(static_cast<std::size_t>(each * shape.copies));
    for (std::size_t i = 0; i < w.codes.size(); ++i) {
      w.codes[i] = static_cast<std::uint16_t>(0x3c00 + ((i * 2654435761U) >> 24));
    }
    for (int c = 0; c < shape.copies; ++c) {
      vorn::runtime::StoredMatrix m;
      m.name = shape.name;
      m.format = "BF16";
      m.rows = shape.rows;
      m.cols = shape.cols;
      m.codes = reinterpret_cast<const std::uint8_t*>(w.codes.data() + c * each);
      m.code_bytes = each * 2;
      w.matrices.push_back(backend.prepare(m));
    }
    weights.push_back(std::move(w));
  }
  // Equal pieces as the backend cut them before the runs: at most 1 MiB and a quarter of a
  // rank's share, at least 32 KiB, in whole groups of 16 rows.
  struct Counter {
    const std::uint16_t* codes;
    std::int64_t cols, rows, groups, pieces;
    const float* x;
    float* out;
    vorn::backends::cpu::arch::LinearBf16 kernel;
  };
  const auto shared_counter = [&](const std::uint16_t* codes, std::int64_t rows,
                                  std::int64_t cols) {
    const std::int64_t groups = (rows + 15) / 16, group_bytes = 32 * cols;
    const std::int64_t most = std::min((std::int64_t{1} << 20) / group_bytes, groups / (4 * ranks));
    const std::int64_t per =
        std::max(most, ((std::int64_t{1} << 15) + group_bytes - 1) / group_bytes);
    Counter c{codes,
              cols,
              rows,
              groups,
              (groups + per - 1) / per,
              x.data(),
              out.data(),
              kernels.linear_bf16};
    crew.pieces(
        c.pieces,
        [](void* context, std::int64_t k) {
          const auto& c = *static_cast<const Counter*>(context);
          const std::int64_t begin = k * c.groups / c.pieces * 16;
          const std::int64_t end = std::min((k + 1) * c.groups / c.pieces * 16, c.rows);
          c.kernel(c.codes + begin * c.cols, c.cols, end - begin, c.x, c.cols, 1, c.cols,
                   c.out + begin, c.rows);
        },
        &c);
  };
  const std::size_t kinds = std::size(shapes);
  std::vector<std::vector<double>> runs_seconds(kinds), counter_seconds(kinds);
  for (int pass = 0; pass < passes; ++pass) {
    for (int turn = 0; turn < 2; ++turn) {
      // Each way goes first in every other pass, so neither always follows the other.
      const bool runs = (turn == 0) == (pass % 2 == 0);
      for (std::size_t s = 0; s < kinds; ++s) {
        const Shape& shape = shapes[s];
        const auto start = Clock::now();
        for (int c = 0; c < shape.copies; ++c) {
          if (runs) {
            backend.linear({result, 0}, shape.rows,
                           weights[s].matrices[static_cast<std::size_t>(c)], {in, 0}, shape.cols,
                           1);
          } else {
            shared_counter(weights[s].codes.data() + c * shape.rows * shape.cols, shape.rows,
                           shape.cols);
          }
        }
        (runs ? runs_seconds : counter_seconds)[s].push_back(seconds_since(start));
      }
    }
  }
  const auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (std::size_t s = 0; s < kinds; ++s) {
    const double bytes =
        2.0 * static_cast<double>(shapes[s].rows * shapes[s].cols) * shapes[s].copies;
    std::printf(
        "handouts     %-8s %6.1f MB  runs %6.1f GB/s best %6.1f median   shared counter %6.1f "
        "best %6.1f median\n",
        shapes[s].name, bytes / 1e6, bytes / best(runs_seconds[s]) / 1e9,
        bytes / median(runs_seconds[s]) / 1e9, bytes / best(counter_seconds[s]) / 1e9,
        bytes / median(counter_seconds[s]) / 1e9);
  }
}

// The busy figure of the placements: rounds from each context taken in turn, quiet and beside
// `busy` busy processes, each with the ranks left to the scheduler and placed as place_ranks
// places them (pinned, the hand-over kept), which goes first alternating; beside the busy
// processes a third placement as well, pinned with the busy processes bound to the CPUs other than
// the caller's, and a fourth, left to the scheduler with the ranks spreading over the CPUs
// (Crew::spread_over_cpus). Ranks left to the scheduler wake onto the CPUs the busy processes
// leave idle and share them with each other (about 6 of 8 CPUs beside 2 busy ones); pinned ones
// make the busy processes share CPUs with them (up to 7), but a busy process on the caller's CPU
// stalls every run it hands out, which the third placement rules out: what spreading the ranks
// could gain at best. Prints each placement's rates, its busy/quiet ratio (the third against the
// pinned quiet rounds) and the CPUs this process had. Gives the crew its placement back.
void compare_placements(vorn::engine::dense::Slots& slots, vorn::runtime::Crew& crew,
                        const std::vector<std::int32_t>& prompt, int tokens, int busy,
                        int slice_us) {
  constexpr int kPairs = 3;
  enum Placement { Left, Pinned, Spreading, Apart, Placements };
  const bool own = crew.pinning() != vorn::runtime::Crew::Pinning::Off;
  const std::vector<std::int32_t> all_cpus = vorn::platform::process_cpus();
  const auto place = [&](int placement, const BusyProcesses& others) {
    crew.pin(vorn::runtime::Crew::Pinning::Off);
    crew.hand_over_pinned(false);
    crew.set_slice(std::chrono::microseconds(0));
    crew.spread_over_cpus(placement == Spreading);
    // The busy processes may run anywhere again, unless kept off the caller's CPU below.
    for (const pid_t pid : others.ids()) vorn::platform::bind_thread(pid, all_cpus);
    if (placement == Left || placement == Spreading) return true;
    const bool placed = vorn::runtime::place_ranks(crew);
    if (slice_us > 0) crew.set_slice(std::chrono::microseconds(slice_us));
    if (placement == Apart && placed && !crew.pinned_cpus().empty()) {
      std::vector<std::int32_t> rest;
      for (const std::int32_t c : all_cpus)
        if (c != crew.pinned_cpus()[0]) rest.push_back(c);
      for (const pid_t pid : others.ids())
        if (rest.empty() || !vorn::platform::bind_thread(pid, rest)) return false;
    }
    return placed;
  };
  struct Sum {
    double tokens = 0, seconds = 0;  // decoded, and the decodes' own time
    double wall = 0, cpu = 0;        // the rounds' (prompts included), for the CPUs had
    double rate() const { return seconds > 0 ? tokens / seconds : 0; }
    double cpus() const { return wall > 0 ? cpu / wall : 0; }
  };
  static constexpr const char* kNames[Placements] = {
      "left to the scheduler:", "pinned:", "spreading:", "pinned, busy apart:"};
  for (const int context : kContexts) {
    Sum sums[Placements][2];  // [placement][beside the busy processes]
    bool taken = true;
    for (int pair = 0; pair < kPairs; ++pair) {
      for (const bool loaded : {false, true}) {
        BusyProcesses others(loaded ? busy : 0);
        if (loaded) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Quiet, the busy processes kept apart leave the pinned placement: only beside them.
        const int count = loaded ? Placements : Apart;
        for (int turn = 0; turn < count; ++turn) {
          const int placement = (turn + pair) % count;
          taken = place(placement, others) && taken;
          const double cpu = own_processor_seconds();
          const auto start = Clock::now();
          const Decoded d = decode(slots, prompt, tokens, context);
          Sum& sum = sums[placement][loaded ? 1 : 0];
          sum.wall += seconds_since(start);
          sum.cpu += own_processor_seconds() - cpu;
          sum.tokens += d.produced;
          sum.seconds += d.produced / d.tokens_per_second;
        }
      }
    }
    for (int placement = Left; placement < Placements; ++placement) {
      const Sum& q = sums[placement == Apart ? Pinned : placement][0];
      const Sum& b = sums[placement][1];
      std::printf(
          "placement    context %3d %-22s quiet %7.2f tokens/s, beside %d busy %7.2f = %.1f %% "
          "(CPUs had %.2f quiet, %.2f busy; %d rounds of each in turn)%s\n",
          context, kNames[placement], q.rate(), busy, b.rate(),
          q.rate() > 0 ? 100.0 * b.rate() / q.rate() : 0.0, q.cpus(), b.cpus(), kPairs,
          (placement == Pinned || placement == Apart) && !taken ? " (not pinned)" : "");
    }
    const auto slice = slice_us > 0 ? slice_us : vorn::runtime::kPinnedSlice.count();
    std::printf(
        "placement    context %3d pinned (handing over, %lld us slices) / left: quiet %+.1f %%, "
        "busy %+.1f %%, busy apart %+.1f %%; spreading / left: quiet %+.1f %%, busy %+.1f %% "
        "(%llu moves); load average %.2f\n",
        context, static_cast<long long>(slice),
        100.0 * (sums[Pinned][0].rate() / sums[Left][0].rate() - 1.0),
        100.0 * (sums[Pinned][1].rate() / sums[Left][1].rate() - 1.0),
        100.0 * (sums[Apart][1].rate() / sums[Left][1].rate() - 1.0),
        100.0 * (sums[Spreading][0].rate() / sums[Left][0].rate() - 1.0),
        100.0 * (sums[Spreading][1].rate() / sums[Left][1].rate() - 1.0),
        static_cast<unsigned long long>(crew.spread_moves()), load_average());
  }
  const BusyProcesses none(0);
  place(own ? Pinned : Left, none);
}

// Decoding rounds from each context, alternating between a crew that calls every rank and one that
// follows its free CPUs (the second setting of each pair), without and beside `busy` busy
// processes; prints the median rates, their ratio and the ranks the following crew called.
void compare_widths(vorn::engine::dense::Slots& slots, vorn::runtime::Crew& crew,
                    const std::vector<std::int32_t>& prompt, int tokens, int busy,
                    const std::string& held, int rounds) {
  // Rounds of both settings together, taken in turn.
  const int total = 2 * rounds;
  const bool own = crew.following_free_cpus();
  // "late": the crew follows its workers' late arrivals instead (Crew::follow_lateness).
  const bool late = held == "late";
  const auto follow = [&](bool on) {
    if (late) {
      crew.follow_lateness(on);
    } else {
      crew.follow_free_cpus(on);
    }
  };
  if (held == "others") {
    // Judged from others' time alone, as the crew did before it weighed its own waits.
    follow_others_alone(crew, true);
    crew.follow_free_cpus(false);
  } else if (held != "auto" && !late) {
    // Others always seem to hold `held` CPUs: their time grows that fast on a clock of its own.
    const auto cpus = static_cast<std::int64_t>(count_arg(held, "--width-ab", 0));
    auto clock = std::make_shared<std::int64_t>(0);
    crew.follow_free_cpus({[clock] { return *clock += vorn::runtime::Width::kLook; },
                           [clock, cpus] { return *clock * cpus; }, crew.size()});
  }
  for (int c = 0; c < 2; ++c) {
    // Without busy processes, the quiet rounds once.
    for (const int others : busy > 0 ? std::vector<int>{0, busy} : std::vector<int>{0}) {
      if (others == 0 && c > 0 && busy > 0) continue;  // one quiet check is enough
      std::vector<double> rates[2];
      vorn::runtime::Crew::Roll rolls[2];
      RunDelays::Spent waited[2];  // per token
      int produced[2] = {};
      {
        BusyProcesses processes(others);
        if (others > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int round = 0; round < total; ++round) {
          const int on = round % 2;
          follow(on != 0);
          const vorn::runtime::Crew::Roll before = crew.roll();
          const Decoded d = decode(slots, prompt, tokens, kContexts[c]);
          rates[on].push_back(d.tokens_per_second);
          produced[on] += d.produced;
          waited[on].caller_ms += d.waited.caller_ms;
          waited[on].others_ms += d.waited.others_ms;
          const vorn::runtime::Crew::Roll after = crew.roll();
          rolls[on].runs += after.runs - before.runs;
          rolls[on].called += after.called - before.called;
        }
      }
      for (auto& r : rates) std::sort(r.begin(), r.end());
      const double all = rates[0][total / 4], followed = rates[1][total / 4];
      std::printf(
          "width ab     context %3d beside %d busy: every rank %7.2f tokens/s, following the "
          "%s %7.2f tokens/s (%+.1f %%, medians of %d rounds; %.2f of %d ranks "
          "called per run), load average %.2f\n",
          kContexts[c], others, all, late ? "late arrivals" : "free CPUs", followed,
          100.0 * (followed / all - 1.0), total / 2,
          rolls[1].runs > 0
              ? 1.0 + static_cast<double>(rolls[1].called) / static_cast<double>(rolls[1].runs)
              : 0.0,
          crew.size(), load_average());
      std::printf(
          "width ab     runnable off a processor per token: caller %.3f ms and other "
          "threads %.3f ms in all (every rank), caller %.3f ms and others %.3f ms "
          "(following)\n",
          waited[0].caller_ms / std::max(produced[0], 1),
          waited[0].others_ms / std::max(produced[0], 1),
          waited[1].caller_ms / std::max(produced[1], 1),
          waited[1].others_ms / std::max(produced[1], 1));
    }
  }
  crew.follow_free_cpus(own);
  crew.follow_lateness(false);
}

}  // namespace

int main(int argc, char** argv) {
  brief_child(argc, argv);
  try {
    const int threads = vorn::bench::count_arg(arg(argc, argv, "--threads", "0"), "--threads", 0);
    const int decode_tokens =
        vorn::bench::count_arg(arg(argc, argv, "--decode", "64"), "--decode", 1);
    const int prompt_tokens =
        vorn::bench::count_arg(arg(argc, argv, "--prompt", "512"), "--prompt", 1);
    const int busy = load_count(arg(argc, argv, "--busy", "0"), "--busy");
    const int brief = load_count(arg(argc, argv, "--brief", "0"), "--brief");
    const auto brief_seed = static_cast<std::uint64_t>(
        vorn::bench::count_arg(arg(argc, argv, "--brief-seed", "1"), "--brief-seed", 0));
    const int busy_rounds = vorn::bench::count_arg(
        arg(argc, argv, "--busy-rounds", std::to_string(kBusyPairs)), "--busy-rounds", 1);
    const int bound_rounds = vorn::bench::count_arg(
        arg(argc, argv, "--bound-rounds", std::to_string(kBoundRounds)), "--bound-rounds", 1);
    bool placement = false;     // where the threads sit in the busy rounds (see Placements)
    bool placement_ab = false;  // the busy figure of both placements (see compare_placements)
    for (int i = 1; i < argc; ++i) {
      placement = placement || std::string(argv[i]) == "--placement";
      placement_ab = placement_ab || std::string(argv[i]) == "--placement-ab";
    }
    // Timed repeats of the 1-row and 8-row passes (more for profiling them); medians are shown.
    const int repeats = vorn::bench::count_arg(arg(argc, argv, "--passes", "9"), "--passes", 1);
    const int profile_steps =
        vorn::bench::count_arg(arg(argc, argv, "--profile", "0"), "--profile", 0);
    const int ledger_steps =
        vorn::bench::count_arg(arg(argc, argv, "--ledger", "0"), "--ledger", 0);
    const std::string ab_arg = arg(argc, argv, "--ab", "");
    const int ab_rounds = vorn::bench::count_arg(arg(argc, argv, "--pairs", "200"), "--pairs", 1);
    const int handout_passes =
        vorn::bench::count_arg(arg(argc, argv, "--handouts", "0"), "--handouts", 0);
    const std::string width_ab = arg(argc, argv, "--width-ab", "");
    const int account_rounds =
        vorn::bench::count_arg(arg(argc, argv, "--account", "0"), "--account", 0);
    if (!width_ab.empty() && width_ab != "auto" && width_ab != "late" && width_ab != "others")
      vorn::bench::count_arg(width_ab, "--width-ab", 0);
    // Brief load is started only for the pairs and rounds that weigh settings against each other.
    for (int i = 1; i < argc; ++i) {
      const bool brief_option =
          std::strcmp(argv[i], "--brief") == 0 || std::strcmp(argv[i], "--brief-seed") == 0;
      if (brief_option && (ab_arg.empty() || ledger_steps > 0) && width_ab.empty()) {
        throw std::invalid_argument(std::string(argv[i]) +
                                    " is read only with --ab NAME=VALUE or --width-ab");
      }
      if (std::strcmp(argv[i], "--brief-seed") == 0 && brief == 0) {
        throw std::invalid_argument("--brief-seed is read only with --brief N");
      }
    }
    // A container's steps are only taken apart by the ledger or weighed by --ab; the other modes
    // run the bf16 model.
    const bool ab_given = std::any_of(argv + 1, argv + argc,
                                      [](const char* a) { return std::strcmp(a, "--ab") == 0; });
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--container") == 0 && ledger_steps == 0 && !ab_given) {
        throw std::invalid_argument("--container DIR is read only with --ledger N or --ab NAME=VALUE");
      }
    }
    // The options are read before a model is generated, so that a wrong one fails at once.
    const std::string model_arg = arg(argc, argv, "--model", "");
    const std::filesystem::path folder = model_arg.empty()
                                             ? generated_model(VORN_SOURCE_DIR, VORN_BINARY_DIR)
                                             : std::filesystem::path(model_arg);
    // "0" maps the weight files as they are, to compare with the huge-page copy.
    const char* huge_env = std::getenv("INFERENCE_HUGE_PAGES");
    const std::string huge_pages = huge_env != nullptr ? huge_env : "1";

    // "1" holds the bf16 matrices in tiles of rows in the huge-page copy, "0" in row order, as the
    // engine then does.
    const char* tiled_env = std::getenv("INFERENCE_TILED_BF16");
    // The ranks are pinned as the engine pins them when INFERENCE_PIN_THREADS is "1".
    const char* pin_env = std::getenv("INFERENCE_PIN_THREADS");
    std::map<std::string, std::string> env{
        {"INFERENCE_MODEL", folder.string()},
        {"INFERENCE_BACKEND", "portable"},
        {"INFERENCE_THREADS", std::to_string(threads)},
        {"INFERENCE_CAPACITY", "2048"},
        {"INFERENCE_HUGE_PAGES", huge_pages},
        {"INFERENCE_PIN_THREADS", pin_env != nullptr ? pin_env : "0"}};
    // Unset, the engine's own default.
    if (tiled_env != nullptr) env["INFERENCE_TILED_BF16"] = tiled_env;
    const auto options = vorn::engine::dense::options(env);
    const std::int32_t ranks = vorn::runtime::crew_size(threads);
    std::printf(
        "kernels      %s\nload average %.2f at start (1 minute)\n",
        vorn::backends::cpu::arch::set_name(vorn::backends::cpu::arch::kernels().set).c_str(),
        load_average());
    if (std::any_of(argv + 1, argv + argc,
                    [](const char* a) { return std::strcmp(a, "--bound-only") == 0; })) {
      print_busy_bound("", busy_bound(ranks, std::max(busy, 1), bound_rounds), ranks,
                       std::max(busy, 1));
      std::printf("load average %.2f at the end\n", load_average());
      check_output();
      return 0;
    }
    if (handout_passes > 0) {
      compare_handouts(ranks, handout_passes);
      std::printf("load average %.2f at the end\n", load_average());
      return 0;
    }
    if (!ab_arg.empty() && ledger_steps == 0) {
      const Setting setting = setting_arg(ab_arg);
      std::vector<std::int32_t> ids(1024);
      for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(i * 7 % 1000);
      // With --busy N, both sides of every pair decode beside N busy processes; with --brief N,
      // beside N processes of brief work.
      std::optional<BusyProcesses> others;
      if (busy > 0) others.emplace(busy);
      std::optional<BriefProcesses> brief_others;
      if (brief > 0) brief_others.emplace(brief, brief_seed);
      const std::string container = arg(argc, argv, "--container", "");
      weigh_setting(
          folder,
          container.empty() ? std::nullopt : std::optional<std::filesystem::path>(container),
          threads, ab_rounds, ids, setting, huge_pages != "0");
      check_output();
      return 0;
    }
    if (ledger_steps > 0) {
      std::vector<std::int32_t> ids(1024);
      for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(i * 7 % 1000);
      const std::optional<Setting> setting =
          ab_arg.empty() ? std::nullopt : std::optional<Setting>(setting_arg(ab_arg));
      const std::string container = arg(argc, argv, "--container", "");
      ledger(folder,
             container.empty() ? std::nullopt : std::optional<std::filesystem::path>(container),
             threads, ledger_steps, ids, huge_pages != "0", setting ? &*setting : nullptr,
             arg(argc, argv, "--pieces", ""));
      std::printf("load average %.2f at the end\n", load_average());
      check_output();
      return 0;
    }
    if (profile_steps > 0) {
      std::vector<std::int32_t> ids(1024);
      for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(i * 7 % 1000);
      profile(folder, threads, profile_steps, ids, huge_pages != "0");
      std::printf("load average %.2f at the end\n", load_average());
      check_output();
      return 0;
    }
    auto load_start = Clock::now();
    vorn::engine::dense::Model model(options);
    const double load_seconds = seconds_since(load_start);
    auto& executor = model.executor();
    const double weight_bytes = static_cast<double>(executor.weight_bytes());
    const auto& spec = executor.model();
    std::printf("model        %s\nbackend      %s\nweights      %.3f GB (loaded in %.2f s)\n",
                folder.c_str(), model.description().c_str(), weight_bytes / 1e9, load_seconds);
    std::printf("placement    %s\n", options.env.at("INFERENCE_PIN_THREADS") == "1"
                                         ? "ranks pinned where they cover the CPUs "
                                           "(INFERENCE_PIN_THREADS=1)"
                                         : "left to the scheduler (INFERENCE_PIN_THREADS=1 pins them)");
    const Resident loaded = resident();
    if (model.weights().copied_bytes() > 0) {
      std::printf("huge pages   %.3f GB copied in %.2f s; %.1f MB resident, %.1f MB of it in huge "
                  "pages (INFERENCE_HUGE_PAGES=0 maps the files instead)\n",
                  static_cast<double>(model.weights().copied_bytes()) / 1e9,
                  model.weights().copy_seconds(), loaded.bytes / 1e6, loaded.huge_bytes / 1e6);
      std::printf("tiled bf16   %.3f GB of the copy in tiles of rows (INFERENCE_TILED_BF16 %s)\n",
                  static_cast<double>(model.weights().tiled_bytes()) / 1e9,
                  tiled_env != nullptr ? tiled_env
                                       : "unset: tiles where huge pages are given on advice");
    } else {
      std::printf("huge pages   off: files mapped; %.1f MB resident\n", loaded.bytes / 1e6);
    }

    std::vector<std::int32_t> prompt(static_cast<std::size_t>(std::max(prompt_tokens, 520)));
    for (std::size_t i = 0; i < prompt.size(); ++i)
      prompt[i] = static_cast<std::int32_t>((static_cast<std::int64_t>(i) * 7919) % spec.vocab_size);
    // Warm the mappings and caches once, then time a fresh prefill.
    executor.forward(std::span<const std::int32_t>(prompt.data(), 8), false);
    executor.set_position(0);
    auto start = Clock::now();
    executor.forward(std::span<const std::int32_t>(prompt.data(), static_cast<std::size_t>(prompt_tokens)), false);
    const double prefill = prompt_tokens / seconds_since(start);
    // Draft verification: 8 rows against 1 row of one sequence at context 512.
    const Passes pass = passes(executor, prompt, 512, repeats);
    const double one_row = pass.one_row;
    const double eight_rows = pass.eight_rows;

    vorn::engine::Progress progress;
    vorn::engine::dense::Slots slots(executor, progress, options.capacity, options.chunk);
    if (account_rounds > 0) {
      auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&model.backend());
      account(slots, executor, cpu != nullptr ? &cpu->team() : nullptr, prompt, decode_tokens,
              account_rounds, ranks);
      std::printf("load average %.2f at the end\n", load_average());
      check_output();
      return 0;
    }
    if (placement_ab) {
      auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&model.backend());
      if (cpu == nullptr) throw std::runtime_error("--placement-ab needs a CPU backend");
      compare_placements(slots, cpu->team(), prompt, decode_tokens, std::max(busy, 1),
                         count_arg(arg(argc, argv, "--slice", "0"), "--slice", 0));
      std::printf("load average %.2f at the end\n", load_average());
      check_output();
      return 0;
    }
    if (!width_ab.empty()) {
      auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&model.backend());
      if (cpu == nullptr) throw std::runtime_error("--width-ab needs a CPU backend");
      // With --brief N, every round beside N processes of brief work.
      std::optional<BriefProcesses> brief_others;
      if (brief > 0) brief_others.emplace(brief, brief_seed);
      compare_widths(slots, cpu->team(), prompt, decode_tokens, busy, width_ab,
                     std::max(6, busy_rounds));
      std::printf("load average %.2f at the end\n", load_average());
      return 0;
    }
    // Resident memory is taken before the bandwidth probe's buffer exists.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The bound each decode is held against is read right beside it, before and after.
    BandwidthProbe probe(ranks);
    Decoded quiet[2];
    Beside read[2];
    for (int c = 0; c < 2; ++c) {
      read[c] = beside(probe, [&] { quiet[c] = decode(slots, prompt, decode_tokens, kContexts[c]); });
    }
    const Handoff quiet_handoff = handoff(ranks);

    const double peak = fma_peak(ranks);
    // Matrix weights a prompt token passes through: every bf16 weight but the embedding table
    // (the head runs for the last token only).
    const double embed = static_cast<double>(spec.vocab_size) * spec.hidden_size;
    const double linear_flops = 2.0 * (weight_bytes / 2.0 - (spec.tie_word_embeddings ? 1 : 2) * embed);

    std::printf("bandwidth    %.2f GB/s read at best (all ranks); %zu reads in this run from %.2f "
                "to %.2f GB/s (%.1f %% apart)\n",
                probe.best() / 1e9, probe.reads(), probe.lowest() / 1e9, probe.best() / 1e9,
                100.0 * (probe.best() / probe.lowest() - 1.0));
    std::printf("fma peak     %.1f GFLOP/s fp32 (kernel tiles in L1, all ranks)\n", peak / 1e9);
    std::printf(
        "prefill      %.1f tokens/s (%d-token prompt); linear layers at least %.1f %% of the fma "
        "peak\n",
        prefill, prompt_tokens, 100.0 * prefill * linear_flops / peak);
    for (int c = 0; c < 2; ++c) {
      const double bound = read[c].mean() / weight_bytes;
      // The keys and values of the spans the timed steps read, not of the context they start
      // from; the latter, as counted before, follows for comparison.
      const double with_kv =
          read[c].mean() / (weight_bytes + decoded_kv_bytes(spec, kContexts[c], quiet[c].produced));
      const double at_context = read[c].mean() / (weight_bytes + kv_bytes(spec, kContexts[c]));
      std::printf(
          "decode %-5d %.2f tokens/s (%d tokens from context %d); %.1f %% of the bound "
          "%.2f, %.1f %% of %.2f counting the keys and values the steps read (%.1f %% "
          "counting the context's alone) (bandwidth %s, the passes of those reads "
          "%.1f %% of their best on average; %.1f %% of the best read)\n",
          kContexts[c], quiet[c].tokens_per_second, quiet[c].produced, kContexts[c],
          100.0 * quiet[c].tokens_per_second / bound, bound,
          100.0 * quiet[c].tokens_per_second / with_kv, with_kv,
          100.0 * quiet[c].tokens_per_second / at_context, read[c].describe().c_str(),
          100.0 * read[c].passes, 100.0 * quiet[c].tokens_per_second * weight_bytes / probe.best());
    }
    std::printf("8-row pass   %.2f ms vs 1-row %.2f ms at context 512 (medians): %.2fx\n",
                eight_rows * 1e3, one_row * 1e3, eight_rows / one_row);
    std::printf(
        "pass cpu     %.2f ms vs %.2f ms: %.2fx (processor time of every rank, spinning "
        "included)\n",
        pass.eight_rows_cpu * 1e3, pass.one_row_cpu * 1e3, pass.eight_rows_cpu / pass.one_row_cpu);
    std::printf(
        "crew handoff %.2f us per run to every rank, %.2f us per split (empty); per run "
        "workers blocked %.2f times, the caller %.2f\n",
        quiet_handoff.run_us, quiet_handoff.split_us, quiet_handoff.run_crew_worker_blocks,
        quiet_handoff.run_crew_caller_blocks);
    std::printf("peak memory  %.1f MB resident (mapped weights included)\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    if (busy > 0) {
      // N busy processes take about N cores' time from the ranks; a decode bound by memory reads
      // keeps what the remaining cores read, so that fraction bounds the busy figure.
      // Both read back to back: on a shared machine the figure from minutes ago may not hold.
      BusyBound read_bound;
      if (busy < ranks) {
        const double all = probe.read();
        const double fewer = read_bandwidth(ranks - busy);
        std::printf(
            "busy %d       bound: %.2f GB/s read with %d ranks = %.1f %% of %.2f GB/s "
            "with all %d (quiet, one after the other)\n",
            busy, fewer / 1e9, ranks - busy, 100.0 * fewer / all, all / 1e9, ranks);
        const std::string prefix = "busy " + std::to_string(busy) + "       ";
        read_bound = busy_bound(ranks, busy, bound_rounds);
        print_busy_bound(prefix.c_str(), read_bound, ranks, busy);
      }
      auto* cpu = dynamic_cast<vorn::backends::cpu::PortableBackend*>(&model.backend());
      for (int c = 0; c < 2; ++c) {
        // Quiet and busy rounds in turn; the busy processes run during the busy ones only.
        StepTrace traces[2];
        RunDelays::Spent waited;  // in the busy rounds
        double produced = 0;      // tokens of the busy rounds
        double tokens_of[2] = {0, 0};
        EndWaits ends[2];
        std::string steps[2];
        const QuietAndBusy b = quiet_and_busy(
            busy, busy_rounds,
            [&](bool on) {
              const auto run = [&] {
                return decode(slots, prompt, decode_tokens, kContexts[c], &traces[on ? 1 : 0]);
              };
              const Decoded d = cpu != nullptr ? ends[on ? 1 : 0].take(cpu->team(), run) : run();
              tokens_of[on ? 1 : 0] += d.produced;
              if (on) {
                produced += d.produced;
                waited.caller_ms += d.waited.caller_ms;
                waited.others_ms += d.waited.others_ms;
                waited.others_blocked += d.waited.others_blocked;
              }
              steps[on ? 1 : 0] = d.steps;
              return Round{static_cast<double>(d.produced), d.produced / d.tokens_per_second};
            },
            placement);
        std::printf(
            "busy %d       decode %.2f tokens/s from context %d = %.1f %% of the quiet "
            "figure %.2f tokens/s (%d quiet and busy rounds in turn; the pairs %.1f to "
            "%.1f %%, %s)\n",
            busy, b.busy_rate, kContexts[c], 100.0 * b.ratio(), b.quiet_rate, busy_rounds,
            100.0 * b.lowest, 100.0 * b.highest, describe_ratios(b.pairs).c_str());
        // Where the longer steps went: the caller runs the serial work and hands out every
        // operation, so while it waits for a processor every rank waits with it.
        const double tokens = std::max(1.0, produced);
        std::printf("busy %d       per token %.3f ms vs %.3f ms quiet; runnable off a processor "
                    "per token: caller %.3f ms, other threads %.3f ms in all (spinning ranks "
                    "included); other threads blocked %.1f times per token\n",
                    busy, 1e3 / b.busy_rate, 1e3 / b.quiet_rate, waited.caller_ms / tokens,
                    waited.others_ms / tokens, waited.others_blocked / tokens);
        if (cpu != nullptr && busy < ranks) {
          const std::vector<double> narrow =
              narrow_ratios(cpu->team(), ranks - busy, busy_rounds, [&] {
                const Decoded d = decode(slots, prompt, decode_tokens, kContexts[c]);
                return Round{static_cast<double>(d.produced), d.produced / d.tokens_per_second};
              });
          std::printf(
              "busy %d       bound: a quiet crew calling %d of its %d ranks decodes %s of "
              "all of them\n",
              busy, ranks - busy, ranks, describe_ratios(narrow).c_str());
          std::printf("busy %d       %s\n", busy,
                      beyond_bounds(b, read_bound, narrow, ranks - busy).c_str());
        }
        std::printf("busy %d       %s\n", busy, b.describe_cpus(busy).c_str());
        if (b.placed)
          std::printf("busy %d       %s\n", busy, Placements::describe(*b.placed).c_str());
        std::printf("busy %d       %s\n", busy, steps[1].c_str());
        std::printf("quiet        %s\n", steps[0].c_str());
        if (cpu != nullptr) {
          std::printf("busy %d       %s\n", busy, ends[1].describe(tokens_of[1]).c_str());
          std::printf("quiet        %s\n", ends[0].describe(tokens_of[0]).c_str());
        }
      }
      BusyProcesses others(busy);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const Handoff busy_handoff = handoff(ranks);
      std::printf("busy %d       crew handoff %.2f us per run, %.2f us per split; per run waiting "
                  "for a processor: caller %.2f us, other threads %.2f us in all; they blocked "
                  "%.3f times\n",
                  others.size(), busy_handoff.run_us, busy_handoff.split_us,
                  busy_handoff.run_caller_wait_us, busy_handoff.run_workers_wait_us,
                  busy_handoff.run_workers_blocked);
    }
    std::printf("load average %.2f at the end\n", load_average());
    check_output();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dense_bench: %s\n", e.what());
    return 1;
  }
}

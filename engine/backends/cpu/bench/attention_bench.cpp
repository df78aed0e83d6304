// A decoding step's attention on the portable backend, alone: one token against the keys and
// values of every layer of a Qwen3-0.6B-shaped model (16 query heads, 8 key/value heads of 128
// columns, 28 layers, each layer its own cache so that a step reads them from memory as a model
// does), at contexts of 32, 512 and 2048 positions. Prints the median time per step and per
// call, the key/value bytes read per second, and as a floor the median time the same crew takes
// to read the same bytes straight through, alternating with the attention so that a change in
// the machine's load falls on both alike.
//
//   attention_bench [--threads N] [--steps N] [--layers N] [--context N] [--cold 1] [--read 0]
//                   [--inputs 1] [--trace 1] [--prompt N] [--chunk N] [--ab-pieces N]
//                   [--ab-rows N] [--ab-least KIB] [--ab-level N] [--ab-fetch-inputs 1]
//                   [--ab-fetch-piece KIB] [--ab-short-tail N] [--ab-store-late 1]
//                   [--ab-short-span N] [--ab-value-fetch N] [--ab-key-fetch N]
//                   [--ab-by-block 0|1] [--ab-value-rows N] [--ab-value-level N]
//                   [--ab-in-turn 1] [--ab-short-kernel 1] [--ab-in-order 1]
//                   [--ab-alongside 1] [--ab-balance KIB] [--product 1]
//
// Beside each median the fastest step is printed per call, which a busy machine disturbs less.
//
// --read 0 leaves out the straight read (and its floor), so that a profiler samples the
// attention alone.
//
// At short contexts every layer's keys and values together fit the processor's caches, where a
// model's weights would have pushed them out; --cold 1 reads 256 MB of other memory before each
// timed step so that its rows come from memory as they do in a model.
//
// --inputs 1 puts before each layer's attention what a model's step does there: the crew writes
// the token's queries, keys and values (as the products leave them, in other ranks' caches), and
// they are normed, turned and the keys and values stored into the caches. Steps alternate
// between `attention_inputs` before `attention` and `inputs_attention`, which leaves those steps
// to the attention's pieces, and both are printed with their ratio. With --product 1 as well, the
// queries, keys and values are each layer's bfloat16 products of a 1024-wide input instead (8 MB
// of weights per layer streamed from memory), as in a model's step.
//
// --trace 1 takes each call of the last step apart instead, from the crew's record of its run
// (medians over the steps): how long the ranks took to begin their first piece after the call
// handed the pieces out, how long they worked, how far apart the first and the last rank
// finished, and how long the call took after the last one finished (the join). With --inputs 1
// the heads are made before each call is timed, so the call is the attention's own.
//
// --ab-pieces N and --ab-rows N time each step's attention calls twice instead (without the
// making of their heads), in alternating order, with the backend's attention settings and with N
// pieces per rank or N positions scored together (see PortableBackend::AttentionTuning), or
// with --ab-least KIB (pieces of at least that many key and value bytes), --ab-level N (the
// keys and values read next fetched into cache level N, 0 not at all), --ab-fetch-inputs 1
// (each piece asking for its heads' input lines first) or --ab-fetch-piece KIB (pieces of up to
// that many key and value bytes asking for all of them as they start), --ab-short-tail N (a
// last span block of fewer than N rows scored by the pieces of the block before it),
// --ab-store-late 1 (a piece scoring the rows before its token's own before storing it),
// --ab-short-span N (a span of at most N blocks cut by heads alone, a piece per rank),
// --ab-value-fetch N (the next block's keys fetched N rows at a time between the sums of N value
// rows), --ab-key-fetch N (keys fetched up to N rows past those being scored; with --ab-rows,
// both), --ab-by-block 0|1 (the block maxima and sums kept head by head or block by block),
// --ab-value-rows N (N value rows of every head summed in turn, 0 each head's block at once) or
// --ab-value-level N (the values of the rows being scored fetched into cache level N as they go,
// 0 not at all) or --ab-in-turn 1 (each head scored, weighed and its values summed in turn) or
// --ab-short-kernel 1 (the scores by linear_f32's short-row form) or --ab-in-order 1
// (the rows read next asked for in address order, whole rows of the piece's heads) or
// --ab-alongside 1 (pieces of whole rows asking for a block's values and the next block's keys
// a line at a time as the block's keys are scored) or --ab-balance KIB (pieces of fewer key/value
// heads where they shorten the longest rank's run, each piece reckoned KIB beside its bytes), and
// print both with their ratio. Each form runs one untimed step first, since what a call fetches
// ahead for the next was planned in the step before. With --trace 1 the decoding pieces' time per
// phase is printed as well (see PortableBackend::trace_attention_phases), and with one of these
// settings as well, the trace is of the other form alone.
//
// --prompt N times a prompt of N tokens instead (in calls of --chunk tokens, 512 by default, as
// the executor passes them): every layer's attention over the causal spans 1 .. N.
//
// The backend asks for huge pages for its large buffers; the bench prints how much of its
// memory the kernel gave in them, since the rows' page walks are part of what a step costs.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/backends/cpu/arch/neon/bench/count_arg.hpp"
#include "engine/backends/cpu/bench/attention_phases.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/runtime/crew.hpp"
#include "engine/spec/rope.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::runtime::Buffer;

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

// A whole-number option of at least `least`, or the refusal naming it.
int number(int argc, char** argv, const char* name, const char* fallback, int least) {
  return vorn::bench::count_arg(arg(argc, argv, name, fallback), name, least);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor seconds of every thread of the process so far.
double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::int64_t nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

using vorn::bench::print_attention_phases;

// Where one call's time went, in microseconds, from the crew's record of its last streamed run.
struct CallTrace {
  std::vector<double> call, start, work, spread, join;

  void add(vorn::runtime::Crew& crew, Clock::time_point begun, Clock::time_point ended) {
    std::int64_t first_end = std::numeric_limits<std::int64_t>::max(), last_end = 0;
    std::int64_t lag = 0, busy = 0, ranks = 0;
    for (const auto& span : crew.streams_trace()) {
      if (span.pieces == 0) continue;
      first_end = std::min(first_end, span.last);
      last_end = std::max(last_end, span.last);
      lag += span.first - crew.streams_began();
      busy += span.last - span.first;
      ++ranks;
    }
    if (ranks == 0) return;  // the call ran on the caller alone
    call.push_back(static_cast<double>(nanoseconds(ended) - nanoseconds(begun)) / 1e3);
    start.push_back(static_cast<double>(lag) / static_cast<double>(ranks) / 1e3);
    work.push_back(static_cast<double>(busy) / static_cast<double>(ranks) / 1e3);
    spread.push_back(static_cast<double>(last_end - first_end) / 1e3);
    join.push_back(static_cast<double>(nanoseconds(ended) - last_end) / 1e3);
  }
};

// The backend with its crew in reach, so that the straight read runs on the same ranks.
struct Backend : vorn::backends::cpu::PortableBackend {
  using PortableBackend::PortableBackend;
  using PortableBackend::team;
};

// The layers' caches, each keys then values.
struct Caches {
  std::vector<Buffer> keys, values;
};

Caches make_caches(Backend& backend, int layers, std::int64_t floats) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> value(-1.0F, 1.0F);
  std::vector<float> fill(static_cast<std::size_t>(floats));
  Caches caches;
  for (int l = 0; l < layers; ++l) {
    for (auto* list : {&caches.keys, &caches.values}) {
      for (auto& f : fill) f = value(gen);
      list->push_back(backend.alloc(floats));
      backend.write({list->back(), 0}, fill.data(), floats);
    }
  }
  return caches;
}

// Bytes of the process's anonymous memory in huge pages (the caches are nearly all of it), or -1
// when the kernel does not say.
std::int64_t huge_page_bytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    long long kb = 0;
    if (std::sscanf(line.c_str(), "AnonHugePages: %lld kB", &kb) == 1) return kb * 1024;
  }
  return -1;
}

std::atomic<int> sink{0};

// Seconds the crew takes to read the first `floats` of every cache once.
double read_step(Backend& backend, const Caches& caches, std::int64_t floats) {
  const auto start = Clock::now();
  for (std::size_t l = 0; l < caches.keys.size(); ++l) {
    for (const Buffer b : {caches.keys[l], caches.values[l]}) {
      const float* data = backend.host({b, 0}, floats);
      vorn::runtime::split(
          backend.team(), floats / 16, 1024, [&](std::int64_t lo, std::int64_t hi) {
            float acc[16] = {};
            for (std::int64_t i = lo * 16; i < hi * 16; i += 16) {
              for (int k = 0; k < 16; ++k) acc[k] += data[i + k];
            }
            sink.fetch_add(acc[0] + acc[15] > 1e30F ? 1 : 0, std::memory_order_relaxed);
          });
    }
  }
  return seconds_since(start);
}

int run(int argc, char** argv) {
  const int threads = number(argc, argv, "--threads", "8", 0);
  const int steps = std::max(3, number(argc, argv, "--steps", "60", 1));
  const int layers = std::max(1, number(argc, argv, "--layers", "28", 1));
  const int only = number(argc, argv, "--context", "0", 0);
  const bool read = number(argc, argv, "--read", "1", 0) != 0;
  vorn::runtime::AttentionShape shape;
  shape.heads = 16;
  shape.kv_heads = 8;
  shape.head_dim = 128;
  const int prompt = number(argc, argv, "--prompt", "0", 0);
  shape.capacity = std::max({2048, only, prompt});
  shape.scale = 0.088F;
  const std::int64_t token = std::int64_t{shape.heads} * shape.head_dim;
  const std::int64_t row = std::int64_t{shape.kv_heads} * shape.head_dim;

  // Refused before anything is taken: caches larger than the machine's memory would be written
  // until the kernel ends the process.
  const double cache_bytes = 2.0 * layers * static_cast<double>(shape.capacity * row) * 4;
  const double memory =
      static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  if (memory > 0 && cache_bytes > memory) {
    throw std::invalid_argument("keys and values of " + std::to_string(layers) + " layers of " +
                                std::to_string(shape.capacity) + " positions take " +
                                std::to_string(static_cast<long long>(cache_bytes / 1e6)) +
                                " MB, more than this machine's " +
                                std::to_string(static_cast<long long>(memory / 1e6)) + " MB");
  }
  Backend backend(threads);
  const Caches caches = make_caches(backend, layers, shape.capacity * row);
  std::printf("huge pages   %.1f MB of the process's memory (caches of %.1f MB)\n",
              static_cast<double>(huge_page_bytes()) / 1e6, cache_bytes / 1e6);
  // Other memory that a cold step's caches are pushed out with, read through by the crew.
  Caches evict;
  if (number(argc, argv, "--cold", "0", 0) != 0) evict = make_caches(backend, 1, 32 << 20);
  std::vector<float> query(static_cast<std::size_t>(token), 0.25F);
  const Buffer q = backend.alloc(token);
  const Buffer out = backend.alloc(token);
  backend.write({q, 0}, query.data(), token);

  if (prompt > 0) {
    const int chunk = std::max(1, number(argc, argv, "--chunk", "512", 1));
    std::vector<float> queries(static_cast<std::size_t>(chunk * token));
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> value(-0.5F, 0.5F);
    for (float& f : queries) f = value(gen);
    const Buffer qs = backend.alloc(chunk * token);
    const Buffer outs = backend.alloc(chunk * token);
    backend.write({qs, 0}, queries.data(), chunk * token);
    std::vector<std::int32_t> positions(static_cast<std::size_t>(prompt));
    for (int i = 0; i < prompt; ++i) positions[static_cast<std::size_t>(i)] = i;
    std::vector<double> times;
    for (int s = 0; s < steps; ++s) {
      const auto start = Clock::now();
      for (std::size_t l = 0; l < caches.keys.size(); ++l) {
        for (int t0 = 0; t0 < prompt; t0 += chunk) {
          backend.attention({outs, 0}, {qs, 0}, {caches.keys[l], 0}, {caches.values[l], 0}, shape,
                            positions.data() + t0, std::min(chunk, prompt - t0));
        }
      }
      times.push_back(seconds_since(start));
    }
    const double fastest = *std::min_element(times.begin(), times.end());
    std::printf(
        "prompt %-5d %.3f ms for every layer (%.1f us per layer, fastest %.1f), calls of %d "
        "tokens\n",
        prompt, median(times) * 1e3, median(times) * 1e6 / layers, fastest * 1e6 / layers, chunk);
    return 0;
  }
  const bool inputs = number(argc, argv, "--inputs", "0", 0) != 0;
  const Buffer k_row = backend.alloc(row), v_row = backend.alloc(row), ones = backend.alloc(128);
  const std::vector<float> unit(128, 1.0F);
  backend.write({ones, 0}, unit.data(), 128);
  vorn::spec::Rope rope;
  rope.theta = 1e6;
  rope.dim = shape.head_dim;
  // With --product 1, each layer's heads come from its bfloat16 query, key and value products
  // of a 1024-wide input, streamed from memory as a model's step streams them: the attention
  // then follows a product, and its keys and values come from memory.
  const bool products = number(argc, argv, "--product", "0", 0) != 0;
  constexpr std::int64_t kHidden = 1024;
  std::vector<std::uint16_t> weights;
  std::vector<std::vector<vorn::runtime::Product>> layer_products;
  const Buffer x = backend.alloc(kHidden);
  if (products) {
    weights.resize(static_cast<std::size_t>(layers * (token + 2 * row) * kHidden));
    std::mt19937 gen(5);
    for (auto& w : weights) w = static_cast<std::uint16_t>(0x3C00 + gen() % 0x200);
    std::vector<float> input(kHidden, 0.01F);
    backend.write({x, 0}, input.data(), kHidden);
    std::int64_t used = 0;
    const auto make = [&](std::int64_t rows, Buffer to) {
      vorn::runtime::StoredMatrix m;
      m.name = "w";
      m.format = "BF16";
      m.rows = rows;
      m.cols = kHidden;
      m.codes = reinterpret_cast<const std::uint8_t*>(weights.data() + used);
      m.code_bytes = rows * kHidden * 2;
      used += rows * kHidden;
      return vorn::runtime::Product{{to, 0}, rows, backend.prepare(m)};
    };
    for (int l = 0; l < layers; ++l) {
      layer_products.push_back({make(token, q), make(row, k_row), make(row, v_row)});
    }
  }
  // The token's heads made afresh on the crew's ranks, as the products leave them.
  auto make_heads = [&](std::size_t l) {
    if (products) {
      backend.linears(layer_products[l], {x, 0}, kHidden, 1);
      return;
    }
    float* heads[] = {backend.span({q, 0}, token), backend.span({k_row, 0}, row),
                      backend.span({v_row, 0}, row)};
    vorn::runtime::split(backend.team(), token + 2 * row, 256,
                         [&](std::int64_t lo, std::int64_t hi) {
                           for (std::int64_t i = lo; i < hi; ++i) {
                             const std::int64_t at = i < token ? i : (i - token) % row;
                             heads[i < token ? 0 : 1 + (i - token) / row][at] =
                                 0.25F + static_cast<float>(i % 7) * 0.01F;
                           }
                         });
  };
  // The steps between the products and attention for layer l at `position` and the attention,
  // apart or `together`, on heads made before (`made`) or made first.
  auto head_inputs = [&](std::size_t l, const std::int32_t* position, bool together,
                         bool made = false) {
    if (!made) make_heads(l);
    vorn::runtime::HeadInputs in;
    in.q = {q, 0};
    in.heads = shape.heads;
    in.q_norm = vorn::runtime::View{ones, 0};
    in.keys = true;
    in.k = {k_row, 0};
    in.v = {v_row, 0};
    in.kv_heads = shape.kv_heads;
    in.k_norm = vorn::runtime::View{ones, 0};
    in.key_cache = {caches.keys[l], 0};
    in.value_cache = {caches.values[l], 0};
    const std::int32_t slot = *position % static_cast<std::int32_t>(shape.capacity);
    in.rows_at = &slot;
    in.head_dim = shape.head_dim;
    in.eps = 1e-6F;
    in.positions = position;
    in.rope = &rope;
    if (together) {
      backend.inputs_attention(in, {out, 0}, {caches.keys[l], 0}, {caches.values[l], 0}, shape, 1);
    } else {
      backend.attention_inputs(in, 1);
      backend.attention({out, 0}, {q, 0}, {caches.keys[l], 0}, {caches.values[l], 0}, shape,
                        position, 1);
    }
  };
  const std::vector<std::int32_t> contexts =
      only > 0 ? std::vector<std::int32_t>{only} : std::vector<std::int32_t>{32, 512, 2048};
  const bool trace = number(argc, argv, "--trace", "0", 0) != 0;
  const int ab_pieces = number(argc, argv, "--ab-pieces", "0", 0);
  const vorn::backends::cpu::PortableBackend::AttentionTuning usual;
  vorn::backends::cpu::PortableBackend::AttentionTuning other = usual;
  if (ab_pieces > 0) other.pieces_per_rank = ab_pieces;
  const int ab_rows = number(argc, argv, "--ab-rows", "0", 0);
  if (ab_rows > 0) other.scored_rows = ab_rows;
  const int ab_least = number(argc, argv, "--ab-least", "0", 0);
  if (ab_least > 0) other.least_piece_bytes = std::int64_t{ab_least} << 10;
  const int ab_level = number(argc, argv, "--ab-level", "-1", -1);
  if (ab_level >= 0) other.fetch_level = ab_level;
  const bool ab_inputs = number(argc, argv, "--ab-fetch-inputs", "0", 0) != 0;
  if (ab_inputs) other.fetch_inputs = true;
  const int ab_whole = number(argc, argv, "--ab-fetch-piece", "0", 0);
  if (ab_whole > 0) other.fetch_piece_bytes = std::int64_t{ab_whole} << 10;
  const int ab_tail = number(argc, argv, "--ab-short-tail", "0", 0);
  if (ab_tail > 0) other.short_tail_rows = ab_tail;
  const bool ab_late = number(argc, argv, "--ab-store-late", "0", 0) != 0;
  if (ab_late) other.store_row_late = true;
  const int ab_short = number(argc, argv, "--ab-short-span", "0", 0);
  if (ab_short > 0) other.short_span_blocks = ab_short;
  const int ab_value_fetch = number(argc, argv, "--ab-value-fetch", "0", 0);
  if (ab_value_fetch > 0) other.value_fetch_rows = ab_value_fetch;
  const int ab_key_fetch = number(argc, argv, "--ab-key-fetch", "0", 0);
  if (ab_key_fetch > 0) other.key_fetch_rows = ab_key_fetch;
  const int ab_by_block = number(argc, argv, "--ab-by-block", "-1", -1);
  if (ab_by_block >= 0) other.maxima_by_block = ab_by_block != 0;
  const int ab_value_rows = number(argc, argv, "--ab-value-rows", "-1", -1);
  if (ab_value_rows >= 0) other.value_rows = ab_value_rows;
  const int ab_value_level = number(argc, argv, "--ab-value-level", "-1", -1);
  if (ab_value_level >= 0) other.value_level = ab_value_level;
  const bool ab_in_turn = number(argc, argv, "--ab-in-turn", "0", 0) != 0;
  if (ab_in_turn) other.heads_in_turn = true;
  const bool ab_short_kernel = number(argc, argv, "--ab-short-kernel", "0", 0) != 0;
  if (ab_short_kernel) other.short_kernel = true;
  const bool ab_in_order = number(argc, argv, "--ab-in-order", "0", 0) != 0;
  if (ab_in_order) other.fetch_in_order = true;
  const bool ab_alongside = number(argc, argv, "--ab-alongside", "0", 0) != 0;
  if (ab_alongside) other.fetch_alongside = true;
  const int ab_balance = number(argc, argv, "--ab-balance", "0", 0);
  if (ab_balance > 0) other.balance_piece_bytes = std::int64_t{ab_balance} << 10;
  const bool ab = ab_balance > 0 || ab_alongside || ab_in_order || ab_short_kernel || ab_in_turn ||
                  ab_value_rows >= 0 || ab_value_level >= 0 || ab_by_block >= 0 ||
                  ab_key_fetch > 0 || ab_short > 0 || ab_value_fetch > 0 || ab_late ||
                  ab_tail > 0 || ab_whole > 0 || ab_inputs || ab_level >= 0 || ab_pieces > 0 ||
                  ab_rows > 0 || ab_least > 0;
  for (const std::int32_t context : contexts) {
    const std::int32_t position = context - 1;
    if (trace) {
      // With a setting to weigh, the trace is of the other form.
      backend.set_attention_tuning(ab ? other : usual);
      backend.team().trace_streams(true);
      vorn::backends::cpu::PortableBackend::trace_attention_phases(true);
      CallTrace calls;
      for (int s = 0; s < steps; ++s) {
        for (std::size_t l = 0; l < caches.keys.size(); ++l) {
          // The heads are made before the call is timed: its time is the attention's own.
          if (inputs) make_heads(l);
          const auto begun = Clock::now();
          if (inputs) {
            head_inputs(l, &position, true, true);
          } else {
            backend.attention({out, 0}, {q, 0}, {caches.keys[l], 0}, {caches.values[l], 0}, shape,
                              &position, 1);
          }
          calls.add(backend.team(), begun, Clock::now());
        }
      }
      backend.team().trace_streams(false);
      backend.set_attention_tuning(usual);
      print_attention_phases();
      vorn::backends::cpu::PortableBackend::trace_attention_phases(false);
      if (calls.call.empty()) {
        std::printf("context %-5d every call on the caller alone\n", context);
        continue;
      }
      std::printf(
          "context %-5d %.1f us/call: ranks began %.1f after the hand-out, worked %.1f, "
          "ended %.1f apart, the call returned %.1f after the last\n",
          context, median(calls.call), median(calls.start), median(calls.work),
          median(calls.spread), median(calls.join));
      continue;
    }
    if (ab) {
      // Beside the time, the processor time the whole crew spent (spinning included), which a
      // machine crowded by other processes disturbs less: with one thread, the attention's own.
      std::vector<double> times[2], busy[2];
      for (int s = 0; s < steps; ++s) {
        for (const int form : {s % 2, 1 - s % 2}) {
          backend.set_attention_tuning(form == 0 ? usual : other);
          // One step untimed first: what each call fetches ahead for the next was planned by the
          // calls of the step before, which must be this form's own.
          for (std::size_t l = 0; l < caches.keys.size(); ++l) {
            if (inputs) {
              head_inputs(l, &position, true);
            } else {
              backend.attention({out, 0}, {q, 0}, {caches.keys[l], 0}, {caches.values[l], 0}, shape,
                                &position, 1);
            }
          }
          if (!evict.keys.empty()) read_step(backend, evict, 32 << 20);
          // The calls alone: the making of each layer's heads (its products) is not timed.
          double time = 0, cpu = 0;
          for (std::size_t l = 0; l < caches.keys.size(); ++l) {
            if (inputs) make_heads(l);
            const double cpu0 = process_seconds();
            const auto start = Clock::now();
            if (inputs) {
              head_inputs(l, &position, true, true);
            } else {
              backend.attention({out, 0}, {q, 0}, {caches.keys[l], 0}, {caches.values[l], 0}, shape,
                                &position, 1);
            }
            time += seconds_since(start);
            cpu += process_seconds() - cpu0;
          }
          times[form].push_back(time);
          busy[form].push_back(cpu);
        }
      }
      backend.set_attention_tuning(usual);
      std::printf(
          "context %-5d usual %.2f us/call (fastest %.2f), other %.2f us/call (fastest "
          "%.2f), usual/other %.3f; processor time usual/other %.3f\n",
          context, median(times[0]) * 1e6 / layers,
          *std::min_element(times[0].begin(), times[0].end()) * 1e6 / layers,
          median(times[1]) * 1e6 / layers,
          *std::min_element(times[1].begin(), times[1].end()) * 1e6 / layers,
          median(times[0]) / median(times[1]), median(busy[0]) / median(busy[1]));
      continue;
    }
    std::vector<double> times, reads, together_times;
    for (int s = 0; s < steps; ++s) {
      // Each form goes first in every other step: the second of a step runs a little slower.
      const bool first = s % 2 == 1;
      for (const bool together : {first, !first}) {
        if (together && !inputs) continue;
        if (!evict.keys.empty()) read_step(backend, evict, 32 << 20);
        const auto start = Clock::now();
        for (std::size_t l = 0; l < caches.keys.size(); ++l) {
          if (inputs) {
            head_inputs(l, &position, together);
          } else {
            backend.attention({out, 0}, {q, 0}, {caches.keys[l], 0}, {caches.values[l], 0}, shape,
                              &position, 1);
          }
        }
        (together ? together_times : times).push_back(seconds_since(start));
      }
      if (read) reads.push_back(read_step(backend, caches, context * row));
    }
    const double step = median(times);
    const double bytes = 2.0 * context * static_cast<double>(row) * 4 * layers;
    // The fastest step too: on a shared machine it shows the attention itself, less the steps
    // that other processes' work slowed.
    const double fastest = *std::min_element(times.begin(), times.end());
    std::printf(
        "context %-5d %.3f ms/step (%.2f us/call, fastest %.2f), %.1f GB/s of keys and values",
        context, step * 1e3, step * 1e6 / layers, fastest * 1e6 / layers, bytes / step / 1e9);
    if (read) {
      std::printf("; read alone %.3f ms/step (%.1f GB/s)", median(reads) * 1e3,
                  bytes / median(reads) / 1e9);
    }
    std::printf("\n");
    if (inputs) {
      const double joint = median(together_times);
      const double fastest_joint = *std::min_element(together_times.begin(), together_times.end());
      std::printf(
          "  inputs_attention %.3f ms/step (%.2f us/call, fastest %.2f), %.1f GB/s; "
          "apart/together %.3f\n",
          joint * 1e3, joint * 1e6 / layers, fastest_joint * 1e6 / layers, bytes / joint / 1e9,
          step / joint);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "attention_bench: %s\n", e.what());
    return 1;
  }
}

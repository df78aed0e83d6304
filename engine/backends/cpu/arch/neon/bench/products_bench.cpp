// The packed products of one decoding step through the NEON backend's crew, shape by shape: a
// Qwen3-0.6B-sized stack of random int4 matrices (28 layers: q, k and v in one pass, o, gate and
// up in one pass, down; then the head) multiplied by one input row, in the order a decoding step
// does, so that every matrix comes from memory as it would. Prints the time per call, the
// weight bytes per second it reaches, and what the call costs beyond its bytes at the bandwidth
// measured in the same run.
//
//   products_bench [--threads N] [--steps N] [--layers N] [--small-pages] [--read-ahead KIB]
//                  [--ab | --cut-ab | --runs-ab] [--gap US] [--hot] [--trace] [--lanes]
//                  [--plain-ab N] [--pairs-ab]
//
// The weights sit in huge pages, as the engine copies them by default; with --small-pages in
// pages of 4 KiB, as a mapped file's are. --read-ahead sets how much of its next run each rank
// fetches ahead at the end of a product (0: none); with --ab the steps alternate between none
// and that much in one process, and both are printed, so that the machine's load falls on both.
// --gap keeps the calling thread busy that many microseconds between products (untimed), as a
// decoding step's norms and attention do. With --hot every product runs twice and the second is
// timed: what a call costs when its weights come from the caches (each rank's run is the same
// both times), which is what a call costs beyond its bytes. --cut-ab alternates the steps between
// products cut into equal pieces (the backend's cut) and into runs whose last pieces are short;
// --runs-ab between the backend's cut and equal pieces in a whole number per rank; --pairs-ab
// between lane tiles multiplied one and two at a time (with --lanes, neon::set_lane_pairs).
// --lanes holds the int4 matrices in lane tiles, as the engine's copies do by default.
// --plain-ab N only times N pairs of the head's product and a plain read of the same bytes by
// the same crew, in turn: a run long enough that its hand-out and tail hardly count, so the ratio
// says how near the products stream to what the ranks read plainly; then N pairs of whole steps
// of products and of plain reads of each product's bytes in a crew run of its own, whose
// difference per run is what a product run costs beyond reading its bytes.
// --trace prints, per shape, how long
// the call takes to hand out its work, when the ranks start their first piece and end their
// last from that moment, and how often the caller's is the last piece to end.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/backends/cpu/arch/neon/bench/count_arg.hpp"
#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/dense/bench/bench_support.hpp"
#include "engine/runtime/platform/cores.hpp"

namespace {

using namespace vorn::bench;
using vorn::runtime::at;

// Anonymous memory in transparent huge pages (or in small ones), filled with random bytes.
class HugeBytes {
 public:
  HugeBytes(std::size_t bytes, bool huge) : size(bytes) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("products_bench: out of memory");
    madvise(p, size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    data = static_cast<std::uint8_t*>(p);
    std::mt19937 gen(7);
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
      const std::uint32_t v = gen();
      std::memcpy(data + i, &v, 4);
    }
  }
  ~HugeBytes() { munmap(data, size); }
  HugeBytes(const HugeBytes&) = delete;
  HugeBytes& operator=(const HugeBytes&) = delete;

  std::size_t size;
  std::uint8_t* data = nullptr;
};

struct Shape {
  const char* label;
  std::vector<std::int64_t> rows;  // one pass over these matrices
  std::int64_t cols;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const int threads = count_arg(arg(argc, argv, "--threads", "0"), "--threads", 0);
    const int steps = count_arg(arg(argc, argv, "--steps", "32"), "--steps", 1);
    const int layers = count_arg(arg(argc, argv, "--layers", "28"), "--layers", 1);
    const std::vector<Shape> shapes = {{"qkv 4096x1024", {2048, 1024, 1024}, 1024},
                                       {"o 1024x2048", {1024}, 2048},
                                       {"gate+up 6144x1024", {3072, 3072}, 1024},
                                       {"down 1024x3072", {1024}, 3072}};
    const Shape head{"head 151936x1024", {151936}, 1024};

    std::int64_t total = 0;
    auto bytes_of = [](std::int64_t rows, std::int64_t cols) {
      return rows * cols / 2 + rows * (cols / 128) * 2;
    };
    for (const Shape& s : shapes) {
      for (std::int64_t r : s.rows) total += layers * bytes_of(r, s.cols);
    }
    for (std::int64_t r : head.rows) total += bytes_of(r, head.cols);
    bool small_pages = false, ab = false, cut_ab = false, runs_ab = false, pairs_ab = false,
         hot = false, trace = false, lanes = false;
    for (int i = 1; i < argc; ++i) {
      small_pages = small_pages || std::strcmp(argv[i], "--small-pages") == 0;
      ab = ab || std::strcmp(argv[i], "--ab") == 0;
      cut_ab = cut_ab || std::strcmp(argv[i], "--cut-ab") == 0;
      runs_ab = runs_ab || std::strcmp(argv[i], "--runs-ab") == 0;
      pairs_ab = pairs_ab || std::strcmp(argv[i], "--pairs-ab") == 0;
      hot = hot || std::strcmp(argv[i], "--hot") == 0;
      trace = trace || std::strcmp(argv[i], "--trace") == 0;
      lanes = lanes || std::strcmp(argv[i], "--lanes") == 0;
    }
    const int plain_pairs = count_arg(arg(argc, argv, "--plain-ab", "0"), "--plain-ab", 0);
    const int gap_us = count_arg(arg(argc, argv, "--gap", "0"), "--gap", 0);
    const int ahead_kib = count_arg(arg(argc, argv, "--read-ahead", "512"), "--read-ahead", 0);
    HugeBytes memory(static_cast<std::size_t>(total), !small_pages);
    vorn::backends::cpu::NeonBackend backend(threads);
    const std::int64_t ahead = std::int64_t{ahead_kib} << 10;
    backend.set_read_ahead(ahead);
    std::size_t used = 0;
    auto make = [&](std::int64_t rows, std::int64_t cols) {
      const std::int64_t code_bytes = rows * cols / 2, scale_bytes = rows * (cols / 128) * 2;
      std::uint8_t* codes = memory.data + used;
      std::uint8_t* scales = codes + code_bytes;
      for (std::int64_t i = 0; i < scale_bytes; i += 2) {
        scales[i] = 0x80;  // bf16 1.0
        scales[i + 1] = 0x3f;
      }
      used += static_cast<std::size_t>(code_bytes + scale_bytes);
      vorn::runtime::StoredMatrix m{"w",   "I4",       "bf16", rows,        cols,
                                    codes, code_bytes, scales, scale_bytes, {}};
      // Random codes read in lane tiles are as good as in rows for timing.
      m.lanes = lanes;
      return backend.prepare(m);
    };
    // mats[layer][shape] = the matrices of one pass.
    std::vector<std::vector<std::vector<vorn::runtime::Matrix>>> mats(layers);
    for (auto& layer : mats) {
      for (const Shape& s : shapes) {
        layer.emplace_back();
        for (std::int64_t r : s.rows) layer.back().push_back(make(r, s.cols));
      }
    }
    const vorn::runtime::Matrix head_matrix = make(head.rows[0], head.cols);

    std::vector<float> x(3072);
    std::mt19937 gen(3);
    std::normal_distribution<float> normal;
    for (float& v : x) v = normal(gen);
    const auto in = backend.alloc(3072);
    backend.write(at(in), x.data(), 3072);
    const auto out = backend.alloc(151936);
    std::vector<vorn::runtime::Buffer> outs;
    for (int i = 0; i < 3; ++i) outs.push_back(backend.alloc(3072));

    if (plain_pairs > 0) {
      // A matrix's codes and then its scales, and the matrices of one pass, lie one after the
      // other (see make).
      const auto start_of = [&](const vorn::runtime::Matrix& m) {
        return backend.packed_entry(m.id).codes;
      };
      const std::uint8_t* head_first = start_of(head_matrix);
      const std::int64_t head_bytes = bytes_of(head.rows[0], head.cols);
      std::atomic<std::uint64_t> sink{0};
      const auto read = [&](const std::uint8_t* first, std::int64_t bytes) {
        vorn::runtime::split(backend.team(), bytes / 64, 1024,
                             [&](std::int64_t begin, std::int64_t end) {
                               // As the bandwidth probe reads: sixteen sums side by side.
                               const auto* at = reinterpret_cast<const std::uint32_t*>(first);
                               std::uint32_t acc[16] = {};
                               for (std::int64_t i = 16 * begin; i < 16 * end; i += 16) {
                                 for (int j = 0; j < 16; ++j) acc[j] += at[i + j];
                               }
                               std::uint32_t total = 0;
                               for (std::uint32_t a : acc) total += a;
                               sink.fetch_add(total, std::memory_order_relaxed);
                             });
      };
      // A step's passes in order, each as the product and as a plain read of its bytes in a crew
      // run of its own.
      std::vector<std::pair<std::function<void()>, std::function<void()>>> passes;
      for (int l = 0; l < layers; ++l) {
        for (std::size_t sh = 0; sh < shapes.size(); ++sh) {
          const auto& ms = mats[static_cast<std::size_t>(l)][sh];
          std::int64_t bytes = 0;
          std::vector<vorn::runtime::Product> products;
          for (std::size_t i = 0; i < ms.size(); ++i) {
            bytes += bytes_of(ms[i].rows, ms[i].cols);
            products.push_back({at(outs[i]), ms[i].rows, ms[i]});
          }
          const std::uint8_t* first = start_of(ms[0]);
          passes.emplace_back(
              [&backend, &in, products, ms] {
                if (products.size() == 1) {
                  backend.linear(products[0].out, products[0].out_stride, ms[0], at(in), 0, 1);
                } else {
                  backend.linears(products, at(in), 0, 1);
                }
              },
              [&read, first, bytes] { read(first, bytes); });
        }
      }
      passes.emplace_back([&] { backend.linear(at(out), head.rows[0], head_matrix, at(in), 0, 1); },
                          [&] { read(head_first, head_bytes); });
      const auto mid = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      // The head alone (one long run), then whole steps.
      for (const bool whole : {false, true}) {
        const auto side = [&](bool reading) {
          const auto start = Clock::now();
          for (std::size_t i = whole ? 0 : passes.size() - 1; i < passes.size(); ++i) {
            if (reading) {
              passes[i].second();
            } else {
              passes[i].first();
            }
          }
          return seconds_since(start);
        };
        side(false);
        side(true);
        std::vector<double> took[2], ratios;
        for (int pair = 0; pair < plain_pairs; ++pair) {
          double t[2];
          // Every other pair starts with the plain read, so that neither side always follows it.
          const bool read_first = pair % 2 == 0;
          t[read_first ? 1 : 0] = side(read_first);
          t[read_first ? 0 : 1] = side(!read_first);
          took[0].push_back(t[0]);
          took[1].push_back(t[1]);
          ratios.push_back(t[1] / t[0]);
        }
        const double bytes = static_cast<double>(whole ? total : head_bytes);
        const auto runs = static_cast<double>(whole ? passes.size() : 1);
        std::printf(
            "%s, %s pages, %s, %d threads: %.1f MB in %.0f runs, product %.1f us (%.1f GB/s), "
            "plain read %.1f us (%.1f GB/s) (medians of %d pairs), %.2f us a run beyond the plain "
            "read; pairs: median plain/product %.3f; load average %.2f\n",
            whole ? "step" : "head", small_pages ? "small" : "huge", lanes ? "lane tiles" : "rows",
            backend.ranks(), bytes / 1e6, runs, 1e6 * mid(took[0]), bytes / mid(took[0]) / 1e9,
            1e6 * mid(took[1]), bytes / mid(took[1]) / 1e9, plain_pairs,
            1e6 * (mid(took[0]) - mid(took[1])) / runs, mid(ratios), load_average());
      }
      return sink.load() == 1 ? 1 : 0;
    }
    // Per call of a shape: its bytes and every time it took.
    struct Tally {
      double bytes = 0;
      std::vector<double> seconds;
    };
    std::map<std::string, Tally> tallies;
    // Per shape, microseconds from handing out the work: the caller's first piece, the median
    // and the last worker's first piece, the first and the last rank's end, the call's return;
    // and the ranks that ran no piece.
    struct Traced {
      std::vector<double> caller, median_start, last_start, first_end, last_end, returned, idle;
      std::vector<double> before;  // from the call to the hand-out
      int caller_last = 0;         // calls whose last piece to end was the caller's
    };
    // With --cut-ab or --runs-ab, the traces of the other cut's steps are kept apart.
    std::map<std::string, Traced> traces;
    std::string trace_prefix;
    backend.team().trace_streams(trace);
    const auto now_ns = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    std::vector<double> step_seconds;
    double step_sum = 0;
    auto timed = [&](const std::string& label, double bytes, auto&& call) {
      if (gap_us > 0) {
        const auto until = Clock::now() + std::chrono::microseconds(gap_us);
        while (Clock::now() < until) {
        }
      }
      if (hot) call();
      const std::int64_t called = trace ? now_ns() : 0;
      const auto start = Clock::now();
      call();
      Tally& t = tallies[label];
      const double took = seconds_since(start);
      if (trace) {
        const std::int64_t back = now_ns();
        const std::int64_t began = backend.team().streams_began();
        const auto spans = backend.team().streams_trace();
        std::vector<double> starts, ends;
        double idle = 0;
        std::size_t last_rank = 0;
        for (std::size_t r = 0; r < spans.size(); ++r) {
          if (spans[r].pieces == 0) {
            idle += 1;
            continue;
          }
          if (spans[r].last > spans[last_rank].last) last_rank = r;
          if (r > 0) starts.push_back(1e-3 * static_cast<double>(spans[r].first - began));
          ends.push_back(1e-3 * static_cast<double>(spans[r].last - began));
        }
        Traced& tr = traces[trace_prefix + label];
        if (!starts.empty() && !ends.empty()) {
          std::sort(starts.begin(), starts.end());
          std::sort(ends.begin(), ends.end());
          tr.caller.push_back(1e-3 * static_cast<double>(spans[0].first - began));
          tr.median_start.push_back(starts[starts.size() / 2]);
          tr.last_start.push_back(starts.back());
          tr.first_end.push_back(ends.front());
          tr.last_end.push_back(ends.back());
          tr.returned.push_back(1e-3 * static_cast<double>(back - began));
          tr.idle.push_back(idle);
          tr.before.push_back(1e-3 * static_cast<double>(began - called));
          tr.caller_last += last_rank == 0 ? 1 : 0;
        }
      }
      t.seconds.push_back(took);
      step_sum += took;
      t.bytes = bytes;
    };
    // A step's time leaves out the gaps: it is the sum of its calls.
    auto step = [&] {
      step_sum = 0;
      for (int l = 0; l < layers; ++l) {
        for (std::size_t s = 0; s < shapes.size(); ++s) {
          const auto& ms = mats[static_cast<std::size_t>(l)][s];
          double bytes = 0;
          std::vector<vorn::runtime::Product> products;
          for (std::size_t i = 0; i < ms.size(); ++i) {
            bytes += static_cast<double>(bytes_of(ms[i].rows, ms[i].cols));
            products.push_back({at(outs[i]), ms[i].rows, ms[i]});
          }
          timed(shapes[s].label, bytes, [&] {
            if (products.size() == 1) {
              backend.linear(products[0].out, products[0].out_stride, ms[0], at(in), 0, 1);
            } else {
              backend.linears(products, at(in), 0, 1);
            }
          });
        }
      }
      timed(head.label, static_cast<double>(bytes_of(head.rows[0], head.cols)),
            [&] { backend.linear(at(out), head.rows[0], head_matrix, at(in), 0, 1); });
      step_seconds.push_back(step_sum);
    };
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    // Per setting of the read-ahead: every call of every shape, and every step.
    struct Run {
      std::map<std::string, Tally> all;
      std::vector<double> steps;
    };
    std::map<std::int64_t, Run> runs;
    step();  // warm
    for (int round = 0; round < steps; ++round) {
      // Setting -1 stands for runs whose last pieces are short (--cut-ab), -2 for equal pieces in
      // a whole number per rank (--runs-ab), -3 for lane tiles in pairs (--pairs-ab), all with the
      // read-ahead as given.
      const bool other = round % 2 == 0;
      const std::int64_t setting = ab && other         ? 0
                                   : cut_ab && other   ? -1
                                   : runs_ab && other  ? -2
                                   : pairs_ab && other ? -3
                                                       : ahead;
      backend.set_read_ahead(setting < 0 ? ahead : setting);
      backend.set_even_pieces(setting != -1);
      backend.set_whole_runs(setting == -2);
      if (pairs_ab) vorn::backends::cpu::neon::set_lane_pairs(setting == -3);
      trace_prefix = setting == -1   ? "short "
                     : setting == -2 ? "whole "
                     : setting == -3 ? "pairs "
                                     : "";
      tallies.clear();
      step_seconds.clear();
      step();
      Run& run = runs[setting];
      for (auto& [label, t] : tallies) {
        Tally& sum = run.all[label];
        sum.bytes = t.bytes;
        sum.seconds.insert(sum.seconds.end(), t.seconds.begin(), t.seconds.end());
      }
      run.steps.push_back(step_seconds.front());
    }
    const double bandwidth = read_bandwidth(backend.ranks());
    std::printf(
        "%s pages, %d threads, %.3f GB of weights per step, bandwidth %.1f GB/s, load average "
        "%.2f\n",
        small_pages ? "small" : "huge", backend.ranks(), static_cast<double>(total) / 1e9,
        bandwidth / 1e9, load_average());
    for (const auto& [setting, run] : runs) {
      const double wall = median(run.steps);
      const double fastest = *std::min_element(run.steps.begin(), run.steps.end());
      std::printf(
          "%sread ahead %lld KiB per rank: median of %zu steps %.3f ms (%.1f GB/s), fastest %.3f "
          "ms (%.1f GB/s)\n",
          setting == -1   ? "short-ended runs, "
          : setting == -2 ? "whole runs, "
          : setting == -3 ? "lane tiles in pairs, "
                          : "",
          static_cast<long long>((setting < 0 ? ahead : setting) >> 10), run.steps.size(),
          1e3 * wall, static_cast<double>(total) / wall / 1e9, 1e3 * fastest,
          static_cast<double>(total) / fastest / 1e9);
      for (const auto& [label, t] : run.all) {
        const double per_call = median(t.seconds);
        std::printf("  %-18s %8.1f us/call %7.1f GB/s  %6.1f us beyond its bytes (medians)\n",
                    label.c_str(), 1e6 * per_call, t.bytes / per_call / 1e9,
                    1e6 * (per_call - t.bytes / bandwidth));
      }
    }
    for (const auto& [label, tr] : traces) {
      if (tr.returned.empty()) continue;
      std::printf(
          "  trace %-18s hand-out %4.1f us after the call; then first piece: caller %5.1f, "
          "workers %5.1f (median) %5.1f (last); last piece ends %5.1f (first rank) %5.1f (last); "
          "returns %5.1f us; ranks idle %.0f (medians); the caller's piece ends last in %.0f %% of "
          "calls\n",
          label.c_str(), median(tr.before), median(tr.caller), median(tr.median_start),
          median(tr.last_start), median(tr.first_end), median(tr.last_end), median(tr.returned),
          median(tr.idle), 100.0 * tr.caller_last / static_cast<double>(tr.returned.size()));
    }
    check_output();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "products_bench: %s\n", e.what());
    return 1;
  }
}

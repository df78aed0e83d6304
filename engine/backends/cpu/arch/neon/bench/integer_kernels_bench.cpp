// One core's speed on the NEON backend's integer kernels in every form this processor has: the
// activation quantization of one input row, and the packed products of a decoding step (one
// input row), a draft check (eight input rows) and a slice of a prompt (64 input rows) over int4
// and int8 weights, the best of many repeats so that other processes on the machine distort the
// figures little.
//
//   integer_kernels_bench [--rows N] [--cols N] [--repeats N] [--lean-ab [--levels 1|2]]
//                         [--lanes-ab [--inputs N] [--levels 1|2]]
//   integer_kernels_bench --stream [--rounds N] [--ab NAME=VALUE]
//
// The weights exceed the second cache level by default, as a model's do. With --lean-ab the int4
// product of a decoding step (one input row, two levels) runs in the best form alone, repeats
// alternating between the usual tiles and the lean ones (see neon::set_lean_tiles), and the best
// of each is printed, so that the load of the machine weighs on both alike. --lanes-ab does the
// same for the int4 product over N input rows (1 by default, at most 64) from the rows in row
// order and from their lane tiles (quant/int4_lanes.hpp).
//
// With --stream, what one core's int4 product of a decoding step (one input row, two levels, from
// lane tiles as the engine holds them) takes beside what the memory gives it: 1, 4 and 8 threads
// at once, each over 32 MiB of its own in huge pages, in rounds taken in turn between a plain read
// of the same bytes, the product, and the product over a slice of 256 KiB that stays in the second
// cache level, multiplied again until as many bytes are. A kernel that runs from the caches not
// much faster than from memory is what bounds the product; one well above it leaves the bound to
// the memory. --ab NAME=VALUE adds both products again under a kernel setting (lanepairs=0|1,
// lanefetch=TILES, pairsteps=0|1, pairahead=HALVES), in the same rounds. Medians of the rounds,
// in all, a thread, and a thread's processor second (which a busy machine's waits for a processor
// do not count).
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/backends/cpu/arch/neon/bench/count_arg.hpp"
#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/dense/bench/bench_support.hpp"
#include "engine/quant/int4_lanes.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace neon = vorn::backends::cpu::neon;

using vorn::bench::arg;
using vorn::bench::load_average;

template <typename Fn>
double best(int repeats, Fn&& fn) {
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    fn();
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

// A kernel setting of --ab: sets it (on) or puts back its default (off).
struct Setting {
  std::string name;
  int value = 0;
  void apply(bool on) const {
    if (name == "lanepairs") neon::set_lane_pairs(on ? value != 0 : true);
    if (name == "lanefetch") neon::set_lane_fetch_tiles(on ? value : 1);
    if (name == "pairsteps") neon::set_lane_pair_steps(on ? value : 1);
    if (name == "pairahead") neon::set_lane_pair_halves(on ? value : 1);
  }
};

Setting parse_setting(const std::string& text) {
  const std::size_t eq = text.find('=');
  Setting s{text.substr(0, eq == std::string::npos ? text.size() : eq), 0};
  if (eq == std::string::npos || (s.name != "lanepairs" && s.name != "lanefetch" &&
                                  s.name != "pairsteps" && s.name != "pairahead")) {
    throw std::invalid_argument(
        "--ab takes lanepairs=0|1, lanefetch=TILES, pairsteps=0|1 or pairahead=HALVES, not '" +
        text + "'");
  }
  s.value = vorn::bench::count_arg(text.substr(eq + 1), "--ab", 0);
  return s;
}

// The int4 product of a decoding step beside a plain read of its bytes (see --stream above).
int stream(int argc, char** argv) {
  const int rounds = vorn::bench::count_arg(arg(argc, argv, "--rounds", "9"), "--rounds", 1);
  const std::string ab = arg(argc, argv, "--ab", "");
  const Setting setting = ab.empty() ? Setting{} : parse_setting(ab);
  constexpr std::int64_t kCols = 1024, kRows = std::int64_t{64} << 10;  // 32 MiB of codes a thread
  constexpr std::int64_t kBlocks = kCols / neon::kBlock;
  constexpr std::int64_t kCodeBytes = kRows * kCols / 2, kScaleBytes = kRows * kBlocks * 2;
  constexpr std::int64_t kCachedRows = 512;  // 256 KiB of codes
  constexpr int kMost = 8;
  constexpr std::int32_t kLevels = 2;
  const auto bytes = static_cast<std::size_t>(kMost * (kCodeBytes + kScaleBytes));
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  ::madvise(mapped, bytes, MADV_HUGEPAGE);
  auto* memory = static_cast<std::uint8_t*>(mapped);
  // Random codes read in lane tiles are as good as any for timing; scales of bf16 1.0.
  std::mt19937 gen(5);
  for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
    const std::uint32_t v = gen();
    std::memcpy(memory + i, &v, 4);
  }
  const auto weights = [&](int t) {
    std::uint8_t* codes = memory + static_cast<std::size_t>(t) * (kCodeBytes + kScaleBytes);
    auto* scales = reinterpret_cast<std::uint16_t*>(codes + kCodeBytes);
    for (std::int64_t i = 0; i < kRows * kBlocks; ++i) scales[i] = 0x3f80;
    return neon::Weights{neon::Encoding::Int4, codes, kCols / 2, scales, -8, codes, scales, kRows};
  };
  std::vector<neon::Weights> w;
  for (int t = 0; t < kMost; ++t) w.push_back(weights(t));
  std::vector<float> x(kCols);
  std::normal_distribution<float> normal;
  for (float& v : x) v = normal(gen);
  std::vector<std::int8_t> codes(static_cast<std::size_t>(kLevels * kCols));
  std::vector<float> scales(static_cast<std::size_t>(kBlocks * 4));
  std::vector<std::int32_t> sums(static_cast<std::size_t>(kBlocks * 4));
  const neon::Activations acts{codes.data(), scales.data(), sums.data(), 4};
  neon::quantize_activations(x.data(), kCols, kCols, kLevels, neon::BlockOrder::EvenOdd, acts, 0,
                             1);

  // Ways: a plain read, the product from memory, from the caches; then both under the setting.
  const int ways = setting.name.empty() ? 3 : 5;
  const char* names[] = {"plain read", "product", "product from caches", "product, setting",
                         "from caches, setting"};
  std::vector<std::vector<float>> outs(static_cast<std::size_t>(ways * kMost),
                                       std::vector<float>(kRows));
  std::atomic<std::uint64_t> sink{0};
  const auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  std::vector<double> busy(kMost);
  const auto once = [&](int way, int threads, double& cpu_rate) {
    std::barrier sync(threads);
    std::vector<Clock::time_point> begin(static_cast<std::size_t>(threads)),
        end(static_cast<std::size_t>(threads));
    setting.apply(way >= 3);
    {
      std::vector<std::jthread> crew;
      for (int t = 0; t < threads; ++t) {
        crew.emplace_back([&, t] {
          const auto at = static_cast<std::size_t>(t);
          float* out = outs[static_cast<std::size_t>(way * kMost + t)].data();
          sync.arrive_and_wait();
          begin[at] = Clock::now();
          const double cpu = cpu_now();
          if (way == 0) {
            // As the bandwidth probe reads: sixteen sums side by side.
            const auto* p = reinterpret_cast<const std::uint32_t*>(w[at].codes);
            std::uint32_t acc[16] = {};
            for (std::int64_t i = 0; i < (kCodeBytes + kScaleBytes) / 4; i += 16) {
              for (int j = 0; j < 16; ++j) acc[j] += p[i + j];
            }
            std::uint32_t total = 0;
            for (std::uint32_t a : acc) total += a;
            sink.fetch_add(total, std::memory_order_relaxed);
          } else if (way == 2 || way == 4) {
            for (std::int64_t r = 0; r < kRows; r += kCachedRows) {
              neon::multiply_packed(w[at], kBlocks, acts, kLevels, kLevels, out + r, kRows, 0,
                                    kCachedRows, kCachedRows);
            }
          } else {
            neon::multiply_packed(w[at], kBlocks, acts, kLevels, kLevels, out, kRows, 0, kRows,
                                  kRows);
          }
          busy[at] = cpu_now() - cpu;
          end[at] = Clock::now();
        });
      }
    }
    setting.apply(false);
    const double seconds =
        std::chrono::duration<double>(*std::max_element(end.begin(), end.end()) -
                                      *std::min_element(begin.begin(), begin.end()))
            .count();
    const auto moved = static_cast<double>(threads * (kCodeBytes + kScaleBytes));
    double cpu = 0;
    for (int t = 0; t < threads; ++t) cpu += busy[static_cast<std::size_t>(t)];
    cpu_rate = moved / cpu;
    return moved / seconds;
  };
  std::printf(
      "int4 lane tiles, decoding product (one input, two levels) vs plain read, %s, %d rounds%s%s, "
      "load %.2f\n",
      neon::form_name(neon::active_form()), rounds, ab.empty() ? "" : ", setting ", ab.c_str(),
      load_average());
  for (const int threads : {1, 4, 8}) {
    std::vector<double> rates[5], cpu_rates[5];
    for (int round = 0; round < rounds; ++round) {
      // Which way goes first turns round, so the machine's moves weigh alike.
      for (int turn = 0; turn < ways; ++turn) {
        const int way = (turn + round) % ways;
        double cpu_rate = 0;
        rates[way].push_back(once(way, threads, cpu_rate));
        cpu_rates[way].push_back(cpu_rate);
      }
    }
    // Every product's outputs against the first's, and the cached slice against its rows.
    for (int way = 3; way < ways; way += 1) {
      const auto& got = outs[static_cast<std::size_t>(way * kMost)];
      const auto& want = outs[static_cast<std::size_t>((way - 2) * kMost)];
      if (std::memcmp(got.data(), want.data(), (way == 3 ? kRows : kCachedRows) * 4) != 0) {
        throw std::runtime_error("the products differ under the setting");
      }
    }
    if (std::memcmp(outs[2 * kMost].data(), outs[kMost].data(), kCachedRows * 4) != 0) {
      throw std::runtime_error("the products from the caches differ from memory's");
    }
    double medians[5] = {}, cpu_medians[5] = {};
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    for (int way = 0; way < ways; ++way) {
      medians[way] = median(rates[way]);
      cpu_medians[way] = median(cpu_rates[way]);
      std::printf(
          "  %d threads  %-22s %6.1f GB/s, %5.1f a thread, %5.1f a thread's processor second\n",
          threads, names[way], medians[way] / 1e9, medians[way] / 1e9 / threads,
          cpu_medians[way] / 1e9);
    }
    std::printf(
        "  %d threads  product/plain read %.3f; from caches/from memory %.3f (processor time "
        "%.3f)\n",
        threads, medians[1] / medians[0], medians[2] / medians[1], cpu_medians[2] / cpu_medians[1]);
    if (ways == 5) {
      std::printf(
          "  %d threads  setting/product: from memory %.3f (processor time %.3f), from caches "
          "%.3f (processor time %.3f)\n",
          threads, medians[3] / medians[1], cpu_medians[3] / cpu_medians[1],
          medians[4] / medians[2], cpu_medians[4] / cpu_medians[2]);
    }
  }
  std::printf("load average %.2f at the end\n", load_average());
  ::munmap(mapped, bytes);
  return sink.load() == 1 ? 1 : 0;
}

}  // namespace

namespace {
int run(int argc, char** argv) {
  if (std::any_of(argv + 1, argv + argc,
                  [](const char* a) { return std::strcmp(a, "--stream") == 0; })) {
    return stream(argc, argv);
  }
  const std::int64_t rows = std::stoll(arg(argc, argv, "--rows", "8192"));
  const std::int64_t cols =
      std::stoll(arg(argc, argv, "--cols", "1024")) / neon::kBlock * neon::kBlock;
  const int repeats = std::max(1, std::stoi(arg(argc, argv, "--repeats", "100")));
  if (rows < 1 || cols < neon::kBlock) {
    std::fprintf(stderr, "integer_kernels_bench: --rows at least 1, --cols at least 128\n");
    return 2;
  }
  const std::int64_t blocks = cols / neon::kBlock;
  constexpr std::int32_t kLevels = 2;
  constexpr std::int32_t kMaxInputs = 64;
  std::mt19937 gen(1);
  std::normal_distribution<float> normal;
  std::vector<float> x(static_cast<std::size_t>(kMaxInputs * cols));
  for (float& v : x) v = normal(gen);
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(rows * cols));
  for (auto& b : codes) b = static_cast<std::uint8_t>(gen());
  std::vector<std::uint16_t> scales(static_cast<std::size_t>(rows * blocks), 0x3c00);
  std::vector<std::int8_t> act_codes(static_cast<std::size_t>(kMaxInputs * kLevels * cols));
  std::vector<float> act_scales(static_cast<std::size_t>(blocks * kMaxInputs * kLevels));
  std::vector<std::int32_t> act_sums(static_cast<std::size_t>(blocks * kMaxInputs * kLevels));
  // The activations of `count` input rows.
  auto acts_for = [&](std::int32_t count) {
    const std::int64_t f = (std::int64_t{count} * kLevels + 3) / 4 * 4;
    std::fill(act_scales.begin(), act_scales.end(), 0.0F);
    std::fill(act_sums.begin(), act_sums.end(), 0);
    return neon::Activations{act_codes.data(), act_scales.data(), act_sums.data(), f};
  };
  std::vector<float> out(static_cast<std::size_t>(rows * kMaxInputs));
  if (std::any_of(argv + 1, argv + argc,
                  [](const char* a) { return std::strcmp(a, "--lean-ab") == 0; })) {
    const neon::Weights w{neon::Encoding::Int4, codes.data(), cols / 2, scales.data(), -8};
    const double bytes = static_cast<double>(rows * (cols / 2) + rows * blocks * 2);
    const std::int32_t levels = std::stoi(arg(argc, argv, "--levels", "2")) == 1 ? 1 : kLevels;
    const neon::Activations acts = acts_for(1);
    neon::quantize_activations(x.data(), cols, cols, levels, neon::BlockOrder::EvenOdd, acts, 0, 1);
    double fastest[2] = {1e30, 1e30};
    for (int i = 0; i < 2 * repeats; ++i) {
      const int lean = i % 2;
      neon::set_lean_tiles(lean != 0);
      fastest[lean] = std::min(fastest[lean], best(1, [&] {
                                 neon::multiply_packed(w, blocks, acts, levels, levels, out.data(),
                                                       rows, 0, rows);
                               }));
    }
    std::printf("%s i4 x1: usual %8.1f us (%5.1f GB/s), lean %8.1f us (%5.1f GB/s), %+.1f %%\n",
                neon::form_name(neon::active_form()), fastest[0] * 1e6, bytes / fastest[0] / 1e9,
                fastest[1] * 1e6, bytes / fastest[1] / 1e9, 100.0 * (fastest[0] / fastest[1] - 1));
    return 0;
  }
  if (std::any_of(argv + 1, argv + argc,
                  [](const char* a) { return std::strcmp(a, "--lanes-ab") == 0; })) {
    const std::int64_t tiles = rows / neon::kLaneRows;
    std::vector<std::uint8_t> lane_codes(codes.size());
    std::vector<std::uint16_t> lane_scales(scales.size());
    const double packing = best(3, [&] {
      vorn::quant::pack_int4_lanes(
          codes.data(), reinterpret_cast<const std::uint8_t*>(scales.data()), cols,
          lane_codes.data(), reinterpret_cast<std::uint8_t*>(lane_scales.data()), 0, tiles);
    });
    std::printf("lane tiles of %lld rows made in %.1f us\n", static_cast<long long>(rows),
                packing * 1e6);
    const neon::Weights w{neon::Encoding::Int4, codes.data(), cols / 2, scales.data(), -8};
    // The rows past the whole tiles stay in row order, where the lane copy has them too.
    const neon::Weights laid{neon::Encoding::Int4,
                             lane_codes.data(),
                             cols / 2,
                             lane_scales.data(),
                             -8,
                             lane_codes.data(),
                             lane_scales.data(),
                             tiles * neon::kLaneRows};
    const std::int32_t inputs =
        std::clamp(std::stoi(arg(argc, argv, "--inputs", "1")), 1, kMaxInputs);
    const double bytes = static_cast<double>(rows * (cols / 2) + rows * blocks * 2);
    const std::int32_t levels = std::stoi(arg(argc, argv, "--levels", "2")) == 1 ? 1 : kLevels;
    const neon::Activations acts = acts_for(inputs);
    neon::quantize_activations(x.data(), cols, cols, levels, neon::BlockOrder::EvenOdd, acts, 0,
                               inputs);
    const std::int64_t e = std::int64_t{inputs} * levels;
    double fastest[2] = {1e30, 1e30};
    std::vector<float> first(out.size());
    // --lane-pairs: both sides read the lane tiles, one at a time against two at a time.
    const bool pairs = std::any_of(
        argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--lane-pairs") == 0; });
    for (int i = 0; i < 2 * repeats; ++i) {
      const int lanes = i % 2;
      if (pairs) neon::set_lane_pairs(lanes != 0);
      fastest[lanes] = std::min(fastest[lanes], best(1, [&] {
                                  neon::multiply_packed(lanes != 0 || pairs ? laid : w, blocks,
                                                        acts, e, levels, out.data(), rows, 0, rows);
                                }));
      if (i == 0) first = out;
      if (i == 1 && first != out) {
        std::fprintf(stderr, "integer_kernels_bench: the lane tiles' outputs differ\n");
        return 1;
      }
    }
    std::printf("%s i4 x%d: rows %8.1f us (%5.1f GB/s), lanes %8.1f us (%5.1f GB/s), %+.1f %%\n",
                neon::form_name(neon::active_form()), inputs, fastest[0] * 1e6,
                bytes / fastest[0] / 1e9, fastest[1] * 1e6, bytes / fastest[1] / 1e9,
                100.0 * (fastest[0] / fastest[1] - 1));
    return 0;
  }
  std::printf("weights %lld x %lld, two activation levels, best of %d\n",
              static_cast<long long>(rows), static_cast<long long>(cols), repeats);
  for (neon::IntegerForm form :
       {neon::IntegerForm::Neon, neon::IntegerForm::Avx2, neon::IntegerForm::Vnni}) {
    if (!neon::form_available(form)) continue;
    neon::force_form(form);
    const neon::Activations one = acts_for(1);
    const double q = best(repeats, [&] {
      neon::quantize_activations(x.data(), cols, cols, kLevels, neon::BlockOrder::EvenOdd, one, 0,
                                 1);
    });
    std::printf("%-12s quantize %7.2f us per row", neon::form_name(form), q * 1e6);
    for (neon::Encoding encoding : {neon::Encoding::Int4, neon::Encoding::Int8}) {
      const bool int4 = encoding == neon::Encoding::Int4;
      const std::int64_t row_bytes = int4 ? cols / 2 : cols;
      const neon::Weights w{encoding, codes.data(), row_bytes, scales.data(), int4 ? -8 : 0};
      const double bytes = static_cast<double>(rows * row_bytes + rows * blocks * 2);
      for (std::int32_t count : {1, 8, kMaxInputs}) {
        const neon::Activations acts = acts_for(count);
        neon::quantize_activations(x.data(), cols, cols, kLevels, neon::order_for(encoding), acts,
                                   0, count);
        const double s = best(repeats, [&] {
          neon::multiply_packed(w, blocks, acts, std::int64_t{count} * kLevels, kLevels, out.data(),
                                rows, 0, rows);
        });
        std::printf("  %s x%d %8.1f us (%5.1f GB/s)", int4 ? "i4" : "i8", count, s * 1e6,
                    bytes / s / 1e9);
      }
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

// A wrong option or count ends with its message, not an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "integer_kernels_bench: %s\n", e.what());
    return 2;
  }
}

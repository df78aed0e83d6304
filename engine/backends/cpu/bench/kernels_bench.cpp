// One core's speed on the bfloat16 matrix kernels of every kernel set: a decoding product (one
// input row) against a draft check (eight input rows) over the same weights, the best of many
// repeats so that other processes on the machine distort the figures little. Then a prefill's
// product: a block of single-precision weight rows (the portable backend widens its weights in
// blocks of this size for the second cache level) by many input rows.
//
// Last, the backend's whole product for a prompt (bf16 weights, every rank of a crew): the
// shapes of a layer's gate/up and down products by 512 input rows, and its attention for a chunk
// of a prompt.
//
//   kernels_bench [--rows N] [--cols N] [--repeats N] [--threads N] [--prompt N]
//   kernels_bench --decode [--threads N] [--steps N] [--layers N] [--hot] [--trace] [--piece KIB]
//                          [--ab-byrow | --ab-interleaved]
//   kernels_bench --stream [--rounds N]
//   kernels_bench --packed [--rounds N] [--small-pages]
//   kernels_bench --prompt-packed [--rounds N] [--threads N] [--prompt N]
//
// The weights (rows × cols bf16) exceed the second cache level by default, as a model's do.
//
// With --packed, the decoding product (one input) over 64 MiB of bf16 a thread at
// 1, 4, 6 and 8 threads, alternating in rounds between the weights in row order and the same
// weights interleaved in tiles of eight rows (one run of addresses a tile), the tiles with and
// without fetching ahead, a plain read of the same bytes, and the tiles' product over a slice of
// them small enough to stay in the second cache level, read again until as many bytes are
// multiplied: what the kernel itself takes a byte, beside what the memory gives it; medians of
// the rounds. --small-pages puts both in 4 KiB pages.
// With --prompt-packed, the backend's product of a prompt's rows (128 by default, a chunk as the
// executor passes them) by a layer's matrices of the Qwen3-0.6B shapes, in rounds alternating
// between the weights in row order and interleaved in tiles (set_interleave_bf16).
//
// With --decode, only the backend's products of decoding steps: a Qwen3-0.6B-shaped stack of
// random bf16 matrices in huge pages, called as a step calls them (q, k and v normed in one pass;
// o with its residual; gate and up normed in one pass; down on the gated activation with its
// residual; then the normed head), so that every matrix comes from memory as in a real step.
// Prints per shape the median microseconds of a call, its bytes per second, and the time beyond
// its bytes at the bandwidth read in the same run. With --hot each call runs twice and the second
// is timed: what a call costs when its weights come from the caches. --trace adds, per shape,
// the medians of when the crew's run is handed out and when the ranks begin their first piece
// and end their last, from the call. --piece cuts the products into pieces of at most KIB.
// --ab-byrow alternates the steps between the kernels' own tiles and the weights taken one row at
// a time (set_stream_by_row), and prints each shape's medians both ways; --ab-interleaved does
// the same between the weights in row order and a copy interleaved in tiles (set_interleave_bf16).
//
// With --stream, what one core reads from memory: 1, 2, 4, 6 and 8 threads at once, each over a
// region of its own (64 MiB of bf16 in huge pages), three ways in rounds taken in turn: a plain
// read in address order, the decoding product of the active kernels (one input) in its own tiles,
// and the same product row by row. Prints each way's median of the rounds, in all and per thread,
// from the first thread's start to the last one's end.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/large_pages.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/bench/bench_support.hpp"
#include "engine/runtime/weight_set.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace arch = vorn::backends::cpu::arch;
using vorn::bench::arg;

// Best seconds of one product of `count` input rows.
double best(const std::vector<std::uint16_t>& w, std::int64_t rows, std::int64_t cols,
            const std::vector<float>& x, std::int32_t count, int repeats) {
  std::vector<float> out(static_cast<std::size_t>(rows * count));
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    arch::kernels().linear_bf16(w.data(), cols, rows, x.data(), cols, count, cols, out.data(),
                                rows);
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

// Best seconds of the single-precision product of a block of weight rows by `count` inputs.
double best_block(const std::vector<float>& w, std::int64_t rows, std::int64_t cols,
                  const std::vector<float>& x, std::int32_t count, int repeats) {
  std::vector<float> out(static_cast<std::size_t>(rows * count));
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    arch::kernels().linear_f32(w.data(), cols, rows, x.data(), cols, count, cols, out.data(), rows);
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

// Codes of bf16 weights of moderate size (exponents of 0.0078 to 1), and the stored matrix of
// rows × cols of them.
std::vector<std::uint16_t> random_bf16(std::int64_t count, std::mt19937& gen) {
  std::uniform_int_distribution<int> bits(0x3c00, 0x3f80);
  std::vector<std::uint16_t> w(static_cast<std::size_t>(count));
  for (auto& b : w) b = static_cast<std::uint16_t>(bits(gen));
  return w;
}

vorn::runtime::StoredMatrix stored_bf16(std::int64_t rows, std::int64_t cols,
                                        const std::uint16_t* codes) {
  vorn::runtime::StoredMatrix m;
  m.name = "w";
  m.format = "BF16";
  m.rows = rows;
  m.cols = cols;
  m.codes = reinterpret_cast<const std::uint8_t*>(codes);
  m.code_bytes = rows * cols * 2;
  return m;
}

// Best seconds of the backend's product of a rows × cols bf16 matrix by `count` input rows.
double best_backend(vorn::backends::cpu::PortableBackend& backend, std::int64_t rows,
                    std::int64_t cols, std::int32_t count, int repeats, std::mt19937& gen) {
  const std::vector<std::uint16_t> w = random_bf16(rows * cols, gen);
  const vorn::runtime::Matrix matrix = backend.prepare(stored_bf16(rows, cols, w.data()));
  const vorn::runtime::Buffer in = backend.alloc(count * cols);
  const vorn::runtime::Buffer out = backend.alloc(count * rows);
  std::normal_distribution<float> normal;
  std::vector<float> x(static_cast<std::size_t>(count * cols));
  for (float& v : x) v = normal(gen);
  backend.write({in, 0}, x.data(), count * cols);
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    backend.linear({out, 0}, rows, matrix, {in, 0}, cols, count);
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

// Best seconds of the backend's attention for a prompt's chunk: `count` tokens ending at
// position 511 (a 16-head, 8-key/value-head shape of 128 dimensions).
double best_attention(vorn::backends::cpu::PortableBackend& backend, std::int32_t count,
                      int repeats, std::mt19937& gen) {
  constexpr std::int32_t kHeads = 16, kKv = 8, kDim = 128;
  constexpr std::int64_t kCapacity = 2048;
  const std::int64_t token = std::int64_t{kHeads} * kDim;
  const std::int64_t ring = kCapacity * kKv * kDim;
  std::normal_distribution<float> normal;
  std::vector<float> q(static_cast<std::size_t>(count * token)), kv(static_cast<std::size_t>(ring));
  for (float& f : q) f = normal(gen);
  for (float& f : kv) f = normal(gen);
  const auto qb = backend.alloc(count * token), kb = backend.alloc(ring), vb = backend.alloc(ring);
  const auto out = backend.alloc(count * token);
  backend.write({qb, 0}, q.data(), count * token);
  backend.write({kb, 0}, kv.data(), ring);
  backend.write({vb, 0}, kv.data(), ring);
  std::vector<std::int32_t> positions(static_cast<std::size_t>(count));
  for (std::int32_t t = 0; t < count; ++t) positions[static_cast<std::size_t>(t)] = 512 - count + t;
  const vorn::runtime::AttentionShape shape{kHeads, kKv, kDim, 0, kCapacity, 0.088F};
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    backend.attention({out, 0}, {qb, 0}, {kb, 0}, {vb, 0}, shape, positions.data(), count);
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

// A whole-number option between low and high, or a clear refusal.
std::int64_t number(int argc, char** argv, const char* name, const char* fallback, std::int64_t low,
                    std::int64_t high) {
  const std::string text = arg(argc, argv, name, fallback);
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < low || value > high) {
    throw std::invalid_argument(std::string(name) + " takes a whole number from " +
                                std::to_string(low) + " to " + std::to_string(high) + ", not " +
                                text);
  }
  return value;
}

// The decoding stack's weights in huge pages, as the engine copies them: bf16 values between
// 1/128 and 1 of either sign.
std::vector<std::uint16_t, vorn::backends::cpu::LargePageAllocator<std::uint16_t>> huge_weights(
    std::size_t count) {
  std::vector<std::uint16_t, vorn::backends::cpu::LargePageAllocator<std::uint16_t>> weights(count);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::uint16_t& w : weights) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    w = static_cast<std::uint16_t>((0x3c00 + (state >> 33) % 0x380) | ((state >> 20) & 0x8000));
  }
  return weights;
}

// A plain read of `count` bf16 values in address order, summed so that it is not dropped.
std::uint32_t plain_read(const std::uint16_t* p, std::size_t count) {
  std::uint32_t acc[32] = {};
  for (std::size_t i = 0; i + 32 <= count; i += 32) {
    for (int l = 0; l < 32; ++l) acc[l] += p[i + static_cast<std::size_t>(l)];
  }
  std::uint32_t s = 0;
  for (std::uint32_t a : acc) s += a;
  return s;
}

// What one core reads from memory (see --stream above).
int stream(int argc, char** argv) {
  const auto rounds = static_cast<int>(number(argc, argv, "--rounds", "9", 1, 1000));
  constexpr std::int64_t kCols = 1024, kRows = std::int64_t{32} << 10;  // 64 MiB a thread
  constexpr int kMost = 8;
  const auto memory = huge_weights(static_cast<std::size_t>(kMost * kRows * kCols));
  std::vector<float> x(kCols);
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  for (float& f : x) f = normal(gen);
  std::vector<std::vector<float>> outs(kMost, std::vector<float>(kRows));
  std::atomic<std::uint32_t> sink{0};
  const char* names[] = {"plain read", "product tiles", "product by row"};
  // One way over `threads` regions at once: bytes per second from the first start to the last end.
  const auto once = [&](int way, int threads) {
    std::barrier sync(threads);
    std::vector<Clock::time_point> begin(static_cast<std::size_t>(threads)),
        end(static_cast<std::size_t>(threads));
    arch::set_stream_by_row(way == 2);
    {
      std::vector<std::jthread> crew;
      for (int t = 0; t < threads; ++t) {
        crew.emplace_back([&, t] {
          const auto at = static_cast<std::size_t>(t);
          const std::uint16_t* w = memory.data() + at * static_cast<std::size_t>(kRows * kCols);
          sync.arrive_and_wait();
          begin[at] = Clock::now();
          if (way == 0) {
            sink += plain_read(w, static_cast<std::size_t>(kRows * kCols));
          } else {
            arch::kernels().linear_bf16(w, kCols, kRows, x.data(), kCols, 1, kCols, outs[at].data(),
                                        kRows);
          }
          end[at] = Clock::now();
        });
      }
    }
    arch::set_stream_by_row(false);
    const double seconds =
        std::chrono::duration<double>(*std::max_element(end.begin(), end.end()) -
                                      *std::min_element(begin.begin(), begin.end()))
            .count();
    return static_cast<double>(threads * kRows * kCols * 2) / seconds;
  };
  std::printf("reads from memory, %s kernels, %d rounds, load average %.2f\n",
              arch::set_name(arch::kernels().set).c_str(), rounds, vorn::bench::load_average());
  for (const int threads : {1, 2, 4, 6, 8}) {
    std::vector<double> rates[3];
    for (int round = 0; round < rounds; ++round) {
      for (int way = 0; way < 3; ++way) rates[way].push_back(once(way, threads));
    }
    for (int way = 0; way < 3; ++way) {
      std::sort(rates[way].begin(), rates[way].end());
      const double median = rates[way][rates[way].size() / 2];
      std::printf("  %d threads  %-15s %6.1f GB/s, %5.1f a thread\n", threads, names[way],
                  median / 1e9, median / 1e9 / threads);
    }
  }
  std::printf("load average %.2f at the end\n", vorn::bench::load_average());
  vorn::bench::check_output();
  return 0;
}

// The decoding product (one input) over weights in row order against the same weights
// interleaved in tiles of eight rows (see --packed above).
int packed(int argc, char** argv) {
  const auto rounds = static_cast<int>(number(argc, argv, "--rounds", "9", 1, 1000));
  bool small_pages = false;
  for (int i = 1; i < argc; ++i)
    small_pages = small_pages || std::strcmp(argv[i], "--small-pages") == 0;
  constexpr std::int64_t kCols = 1024, kRows = std::int64_t{32} << 10;  // 64 MiB a thread
  constexpr int kMost = 8;
  // Both layouts in huge pages, or (--small-pages) in 4 KiB pages, where a processor's own
  // prefetcher stops at every page end.
  struct Unmap {
    std::size_t bytes;
    void operator()(std::uint16_t* p) const { ::munmap(p, bytes); }
  };
  using Pages = std::unique_ptr<std::uint16_t[], Unmap>;
  const auto weights = [&](std::size_t count) {
    const std::size_t bytes = count * sizeof(std::uint16_t);
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    ::madvise(at, bytes, small_pages ? MADV_NOHUGEPAGE : MADV_HUGEPAGE);
    Pages p(static_cast<std::uint16_t*>(at), Unmap{bytes});
    const auto filled = huge_weights(std::min<std::size_t>(count, std::size_t{1} << 20));
    for (std::size_t i = 0; i < count; i += filled.size()) {
      std::memcpy(p.get() + i, filled.data(), std::min(filled.size(), count - i) * 2);
    }
    return p;
  };
  const Pages rowwise = weights(static_cast<std::size_t>(kMost * kRows * kCols));
  const Pages tiled = weights(static_cast<std::size_t>(kMost * kRows * kCols));
  for (int t = 0; t < kMost; ++t) {
    const std::size_t at = static_cast<std::size_t>(t * kRows * kCols);
    arch::pack_bf16_tiles(rowwise.get() + at, kCols, kRows, kCols, tiled.get() + at);
  }
  std::vector<float> x(kCols);
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  for (float& f : x) f = normal(gen);
  // The fifth way reads the tiles' bytes in address order and sums them: what the memory gives a
  // plain read over the same pages, the floor of what the products could take. The sixth
  // multiplies the first kCachedRows rows of the tiles (256 KiB) again and again: the kernel's
  // own speed, its weights in the second cache level.
  constexpr int kWays = 6;
  constexpr std::int64_t kCachedRows = 128;
  std::vector<std::vector<float>> outs[kWays];
  for (auto& o : outs) o.assign(kMost, std::vector<float>(kRows));
  const char* names[] = {"rows in order",  "tiles interleaved", "rows, no fetch",
                         "tiles, fetched", "plain read",        "tiles from caches"};
  std::atomic<std::uint32_t> sink{0};
  // The interleaved tiles leave the fetching to the processor (one run of addresses is what its
  // own prefetcher follows best); so does the third way, in row order. The fourth fetches ahead
  // in the tiles as the rows in order do.
  constexpr std::int64_t kNoFetch = std::int64_t{1} << 40;
  // Each thread's processor time too: on a busy machine the wall time counts the waits for a
  // processor, the processor time only what the reads cost while the thread runs.
  std::vector<double> busy(kMost);
  std::vector<double> cpu_rates[kWays];
  const auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  const auto once = [&](int way, int threads) {
    std::barrier sync(threads);
    std::vector<Clock::time_point> begin(static_cast<std::size_t>(threads)),
        end(static_cast<std::size_t>(threads));
    arch::set_fetch_ahead(way == 2 ? kNoFetch : 0);
    arch::set_packed_fetch(way == 3);
    {
      std::vector<std::jthread> crew;
      for (int t = 0; t < threads; ++t) {
        crew.emplace_back([&, t] {
          const auto at = static_cast<std::size_t>(t);
          const std::size_t offset = at * static_cast<std::size_t>(kRows * kCols);
          float* out = outs[way][at].data();
          sync.arrive_and_wait();
          begin[at] = Clock::now();
          const double cpu = cpu_now();
          if (way == 4) {
            sink += plain_read(tiled.get() + offset, static_cast<std::size_t>(kRows * kCols));
          } else if (way == 5) {
            for (std::int64_t r = 0; r < kRows; r += kCachedRows) {
              arch::kernels().linear_bf16_packed(tiled.get() + offset, kRows, 0, kCachedRows,
                                                 x.data(), kCols, 1, kCols, out + r, kRows);
            }
          } else if (way == 0 || way == 2) {
            arch::kernels().linear_bf16(rowwise.get() + offset, kCols, kRows, x.data(), kCols, 1,
                                        kCols, out, kRows);
          } else {
            arch::kernels().linear_bf16_packed(tiled.get() + offset, kRows, 0, kRows, x.data(),
                                               kCols, 1, kCols, out, kRows);
          }
          busy[at] = cpu_now() - cpu;
          end[at] = Clock::now();
        });
      }
    }
    arch::set_fetch_ahead(0);
    arch::set_packed_fetch(false);
    const double seconds =
        std::chrono::duration<double>(*std::max_element(end.begin(), end.end()) -
                                      *std::min_element(begin.begin(), begin.end()))
            .count();
    double cpu = 0;
    for (int t = 0; t < threads; ++t) cpu += busy[static_cast<std::size_t>(t)];
    cpu_rates[way].push_back(static_cast<double>(threads * kRows * kCols * 2) / cpu);
    return static_cast<double>(threads * kRows * kCols * 2) / seconds;
  };
  // What the kernel gave: huge pages are advice, and without them the processor's prefetchers
  // stop at every 4 KiB page end.
  const vorn::bench::Resident held = vorn::bench::resident();
  std::printf(
      "decoding product, rows in order vs interleaved tiles, %s kernels, %d rounds, %s asked "
      "(%.0f of %.0f MB resident in huge pages), load %.2f\n",
      arch::set_name(arch::kernels().set).c_str(), rounds,
      small_pages ? "4 KiB pages" : "huge pages", held.huge_bytes / 1e6, held.bytes / 1e6,
      vorn::bench::load_average());
  for (const int threads : {1, 4, 6, 8}) {
    std::vector<double> rates[kWays];
    for (auto& c : cpu_rates) c.clear();
    for (int round = 0; round < rounds; ++round) {
      // Which way goes first turns round, so the machine's moves weigh alike.
      for (int turn = 0; turn < kWays; ++turn) {
        const int way = (turn + round) % kWays;
        rates[way].push_back(once(way, threads));
      }
    }
    for (int way = 1; way < 4; ++way) {
      if (std::memcmp(outs[0][0].data(), outs[way][0].data(), kRows * sizeof(float)) != 0) {
        throw std::runtime_error("the interleaved tiles' sums differ from the rows'");
      }
    }
    // The slice from the caches is the tiles' first rows, multiplied the same way.
    if (std::memcmp(outs[5][0].data(), outs[1][0].data(), kCachedRows * sizeof(float)) != 0) {
      throw std::runtime_error("the tiles' sums from the caches differ from the rows'");
    }
    double medians[kWays], cpu_medians[kWays];
    for (int way = 0; way < kWays; ++way) {
      std::sort(rates[way].begin(), rates[way].end());
      medians[way] = rates[way][rates[way].size() / 2];
      std::sort(cpu_rates[way].begin(), cpu_rates[way].end());
      cpu_medians[way] = cpu_rates[way][cpu_rates[way].size() / 2];
      std::printf(
          "  %d threads  %-22s %6.1f GB/s, %5.1f a thread, %5.1f a thread's processor second\n",
          threads, names[way], medians[way] / 1e9, medians[way] / 1e9 / threads,
          cpu_medians[way] / 1e9);
    }
    std::printf(
        "  %d threads  interleaved/rows %.3f (rows without fetching %.3f, tiles fetched %.3f); "
        "by processor time %.3f (%.3f, %.3f)\n",
        threads, medians[1] / medians[0], medians[2] / medians[0], medians[3] / medians[0],
        cpu_medians[1] / cpu_medians[0], cpu_medians[2] / cpu_medians[0],
        cpu_medians[3] / cpu_medians[0]);
    std::printf("  %d threads  interleaved/plain read %.3f (tiles fetched %.3f, rows %.3f)\n",
                threads, medians[1] / medians[4], medians[3] / medians[4], medians[0] / medians[4]);
    std::printf("  %d threads  tiles from caches/from memory %.3f, by processor time %.3f\n",
                threads, medians[5] / medians[1], cpu_medians[5] / cpu_medians[1]);
  }
  std::printf("load average %.2f at the end\n", vorn::bench::load_average());
  vorn::bench::check_output();
  return 0;
}

// A prompt's products over weights in row order against the same weights interleaved in tiles
// (see --prompt-packed above).
int prompt_packed(int argc, char** argv) {
  const auto rounds = static_cast<int>(number(argc, argv, "--rounds", "21", 1, 1000));
  const auto threads = static_cast<int>(number(argc, argv, "--threads", "0", 0, 1024));
  const auto count = static_cast<std::int32_t>(number(argc, argv, "--prompt", "128", 1, 4096));
  vorn::backends::cpu::PortableBackend backend(threads);
  std::mt19937 gen(5);
  std::printf(
      "prompt products, rows in order vs interleaved tiles, %s kernels, %d ranks, %d "
      "inputs, %d rounds, load %.2f\n",
      arch::set_name(arch::kernels().set).c_str(), static_cast<int>(backend.ranks()), count, rounds,
      vorn::bench::load_average());
  for (const auto& [rows, cols] :
       {std::pair<std::int64_t, std::int64_t>{6144, 1024}, {1024, 3072}}) {
    const std::vector<std::uint16_t> w = random_bf16(rows * cols, gen);
    const vorn::runtime::StoredMatrix m = stored_bf16(rows, cols, w.data());
    vorn::runtime::Matrix matrices[2];
    for (int way = 0; way < 2; ++way) {
      backend.set_interleave_bf16(way == 1);
      matrices[way] = backend.prepare(m);
    }
    backend.set_interleave_bf16(false);
    const vorn::runtime::Buffer in = backend.alloc(count * cols);
    const vorn::runtime::Buffer out[2] = {backend.alloc(count * rows), backend.alloc(count * rows)};
    std::normal_distribution<float> normal;
    std::vector<float> x(static_cast<std::size_t>(count * cols));
    for (float& v : x) v = normal(gen);
    backend.write({in, 0}, x.data(), count * cols);
    std::vector<double> took[2], ratios;
    for (int round = 0; round < rounds; ++round) {
      double t[2];
      for (int turn = 0; turn < 2; ++turn) {
        const int way = (turn + round) % 2;
        const auto start = Clock::now();
        backend.linear({out[way], 0}, rows, matrices[way], {in, 0}, cols, count);
        t[way] = std::chrono::duration<double>(Clock::now() - start).count();
        took[way].push_back(t[way]);
      }
      ratios.push_back(t[0] / t[1]);
    }
    std::vector<float> a(static_cast<std::size_t>(count * rows)), b(a.size());
    backend.read({out[0], 0}, a.data(), count * rows);
    backend.read({out[1], 0}, b.data(), count * rows);
    if (std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) != 0) {
      throw std::runtime_error("the interleaved tiles' products differ from the rows'");
    }
    for (auto& v : took) std::sort(v.begin(), v.end());
    std::sort(ratios.begin(), ratios.end());
    const double flops = 2.0 * static_cast<double>(rows * cols * count);
    std::printf(
        "  %lld x %lld  rows %7.2f ms (%6.1f GFLOP/s), tiles %7.2f ms (%6.1f GFLOP/s); "
        "pairs: median rows/tiles %.3f\n",
        static_cast<long long>(rows), static_cast<long long>(cols),
        took[0][took[0].size() / 2] * 1e3, flops / took[0][took[0].size() / 2] / 1e9,
        took[1][took[1].size() / 2] * 1e3, flops / took[1][took[1].size() / 2] / 1e9,
        ratios[ratios.size() / 2]);
  }
  std::printf("load average %.2f at the end\n", vorn::bench::load_average());
  vorn::bench::check_output();
  return 0;
}

// The backend's products of decoding steps (see --decode above).
int decode(int argc, char** argv) {
  namespace rt = vorn::runtime;
  const auto threads = static_cast<int>(number(argc, argv, "--threads", "0", 0, 1024));
  const auto steps = static_cast<int>(number(argc, argv, "--steps", "24", 1, 10000));
  const auto layers = static_cast<int>(number(argc, argv, "--layers", "28", 1, 100));
  const auto piece_kib = number(argc, argv, "--piece", "0", 0, 1 << 20);
  bool hot = false, trace = false, ab_byrow = false, ab_packed = false;
  for (int i = 1; i < argc; ++i) {
    hot = hot || std::strcmp(argv[i], "--hot") == 0;
    trace = trace || std::strcmp(argv[i], "--trace") == 0;
    ab_byrow = ab_byrow || std::strcmp(argv[i], "--ab-byrow") == 0;
    ab_packed = ab_packed || std::strcmp(argv[i], "--ab-interleaved") == 0;
  }
  if (ab_packed && ab_byrow) throw std::invalid_argument("one of --ab-byrow, --ab-interleaved");
  const bool ab = ab_byrow || ab_packed;
  constexpr std::int64_t kHidden = 1024, kQ = 2048, kKv = 1024, kFf = 3072, kVocab = 151936;
  const std::int64_t per_layer =
      (kQ + 2 * kKv) * kHidden + kHidden * kQ + 2 * kFf * kHidden + kHidden * kFf;
  const auto memory = huge_weights(static_cast<std::size_t>(per_layer * layers + kVocab * kHidden));
  vorn::backends::cpu::PortableBackend backend(threads);
  backend.set_bf16_piece_bytes(piece_kib << 10);
  std::int64_t used = 0;
  const auto make = [&](std::int64_t rows, std::int64_t cols) {
    const rt::StoredMatrix m = stored_bf16(rows, cols, memory.data() + used);
    used += rows * cols;
    return backend.prepare(m);
  };
  struct Layer {
    rt::Matrix q, k, v, o, gate, up, down;
  };
  std::vector<Layer> stacks[2];
  rt::Matrix heads[2];
  // With --ab-interleaved, the same weights once more, copied interleaved in tiles.
  for (int way = 0; way < (ab_packed ? 2 : 1); ++way) {
    backend.set_interleave_bf16(way == 1);
    used = 0;
    for (int l = 0; l < layers; ++l) {
      stacks[way].push_back({make(kQ, kHidden), make(kKv, kHidden), make(kKv, kHidden),
                             make(kHidden, kQ), make(kFf, kHidden), make(kFf, kHidden),
                             make(kHidden, kFf)});
    }
    heads[way] = make(kVocab, kHidden);
  }
  backend.set_interleave_bf16(false);
  const std::vector<Layer>* stack = &stacks[0];
  const rt::Matrix* head = &heads[0];
  const auto buffer = [&](std::int64_t n, float scale, std::mt19937& gen) {
    const rt::Buffer b = backend.alloc(n);
    std::normal_distribution<float> normal;
    std::vector<float> values(static_cast<std::size_t>(n));
    for (float& f : values) f = scale * normal(gen);
    backend.write({b, 0}, values.data(), n);
    return b;
  };
  std::mt19937 gen(5);
  const rt::Buffer residual = buffer(kHidden, 1.0F, gen), normed = buffer(kHidden, 0, gen);
  const rt::Buffer norm_weight = buffer(kHidden, 1.0F, gen);
  const rt::Buffer q = buffer(kQ, 0, gen), k = buffer(kKv, 0, gen), v = buffer(kKv, 0, gen);
  const rt::Buffer attended = buffer(kQ, 0.1F, gen), o = buffer(kHidden, 0, gen);
  const rt::Buffer gate = buffer(kFf, 0, gen), up = buffer(kFf, 0, gen);
  const rt::Buffer act = buffer(kFf, 0, gen), down = buffer(kHidden, 0, gen);
  const rt::Buffer logits = buffer(kVocab, 0, gen);
  constexpr float kEps = 1e-6F;
  // Per shape: its bytes, every call's seconds and, traced, every call's microseconds from its
  // start to the first rank's first piece, the last rank's first piece, the first rank's last
  // end, the last rank's, and the moment the crew's run was handed out.
  struct Tally {
    const char* label;
    double bytes;
    std::vector<double> seconds;
    std::vector<double> marks[5];
    std::vector<double> by_row;  // with --ab-byrow: the calls of the steps taken row by row
  };
  std::vector<Tally> tallies = {{"qkv 4096x1024", 2.0 * (kQ + 2 * kKv) * kHidden, {}, {}, {}},
                                {"o 1024x2048", 2.0 * kHidden * kQ, {}, {}, {}},
                                {"gate+up 6144x1024", 2.0 * 2 * kFf * kHidden, {}, {}, {}},
                                {"down 1024x3072", 2.0 * kHidden * kFf, {}, {}, {}},
                                {"head 151936x1024", 2.0 * kVocab * kHidden, {}, {}, {}}};
  backend.team().trace_streams(trace);
  bool record = false, row_way = false;
  const auto timed = [&](std::size_t shape, auto&& call) {
    if (hot) call();
    const auto start = Clock::now();
    call();
    if (!record) return;
    Tally& t = tallies[shape];
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (row_way) {
      t.by_row.push_back(took);
      return;
    }
    t.seconds.push_back(took);
    if (!trace) return;
    const std::int64_t origin =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    double marks[4] = {1e30, 0, 1e30, 0};
    bool ran = false;
    for (const auto& span : backend.team().streams_trace()) {
      if (span.pieces == 0) continue;
      ran = true;
      const double first = 1e-3 * static_cast<double>(span.first - origin);
      const double last = 1e-3 * static_cast<double>(span.last - origin);
      marks[0] = std::min(marks[0], first);
      marks[1] = std::max(marks[1], first);
      marks[2] = std::min(marks[2], last);
      marks[3] = std::max(marks[3], last);
    }
    // A product that stayed on the calling thread (one rank, one piece) ran no crew run.
    if (!ran) return;
    for (int i = 0; i < 4; ++i) t.marks[i].push_back(marks[i]);
    t.marks[4].push_back(1e-3 * static_cast<double>(backend.team().streams_began() - origin));
  };
  const auto step = [&] {
    for (const Layer& layer : *stack) {
      const rt::Product qkv[] = {
          {{q, 0}, kQ, layer.q}, {{k, 0}, kKv, layer.k}, {{v, 0}, kKv, layer.v}};
      timed(0, [&] {
        backend.norm_linears(qkv, {normed, 0}, {residual, 0}, {norm_weight, 0}, kHidden, kEps, 1);
      });
      timed(1, [&] {
        backend.linear_add({residual, 0}, {o, 0}, kHidden, layer.o, {attended, 0}, kQ, 1);
      });
      const rt::Product gate_up[] = {{{gate, 0}, kFf, layer.gate}, {{up, 0}, kFf, layer.up}};
      timed(2, [&] {
        backend.norm_linears(gate_up, {normed, 0}, {residual, 0}, {norm_weight, 0}, kHidden, kEps,
                             1);
      });
      const rt::Gated gated{{act, 0},
                            kFf,
                            {gate, 0},
                            kFf,
                            {up, 0},
                            kFf,
                            static_cast<std::int32_t>(kFf),
                            vorn::spec::Activation::silu};
      timed(3, [&] {
        backend.gated_linear(gated, rt::View{residual, 0}, {down, 0}, kHidden, layer.down, 1);
      });
      // The residual stays bounded over the steps: the products add to it every layer.
      backend.scale({residual, 0}, kHidden, 0.5F);
    }
    const rt::Product logit[] = {{{logits, 0}, kVocab, *head}};
    timed(4, [&] {
      backend.norm_linears(logit, {normed, 0}, {residual, 0}, {norm_weight, 0}, kHidden, kEps, 1);
    });
  };
  step();
  step();
  record = true;
  vorn::bench::BandwidthProbe probe(backend.ranks());
  const double before = probe.read();
  for (int s = 0; s < steps; ++s) {
    if (!ab) {
      step();
      continue;
    }
    // Both ways in every pair, which one first alternating, so the machine's moves weigh alike.
    for (int turn = 0; turn < 2; ++turn) {
      row_way = (turn == 0) == (s % 2 == 0);
      if (ab_byrow) arch::set_stream_by_row(row_way);
      stack = &stacks[ab_packed && row_way ? 1 : 0];
      head = &heads[ab_packed && row_way ? 1 : 0];
      step();
    }
    row_way = false;
    arch::set_stream_by_row(false);
    stack = &stacks[0];
    head = &heads[0];
  }
  const double after = probe.read();
  const double bandwidth = 0.5 * (before + after);
  std::printf(
      "decoding products, %s kernels, %d ranks, %d layers, %d steps%s; bandwidth %.1f GB/s "
      "(the mean of %.1f read before and %.1f after), load average %.2f\n",
      arch::set_name(arch::kernels().set).c_str(), static_cast<int>(backend.ranks()), layers, steps,
      hot ? ", hot" : "", bandwidth / 1e9, before / 1e9, after / 1e9, vorn::bench::load_average());
  double step_us = 0, step_bytes = 0;
  for (Tally& t : tallies) {
    std::sort(t.seconds.begin(), t.seconds.end());
    const double median = t.seconds[t.seconds.size() / 2];
    const double tenth = t.seconds[t.seconds.size() * 9 / 10];
    const double calls = static_cast<double>(t.seconds.size()) / steps;
    step_us += median * 1e6 * calls;
    step_bytes += t.bytes * calls;
    std::printf(
        "  %-18s %8.1f us median (slowest tenth from %8.1f), %6.1f GB/s, %7.1f us beyond "
        "its bytes\n",
        t.label, median * 1e6, tenth * 1e6, t.bytes / median / 1e9,
        (median - t.bytes / bandwidth) * 1e6);
    if (ab) {
      std::sort(t.by_row.begin(), t.by_row.end());
      const double row_median = t.by_row[t.by_row.size() / 2];
      const char* other = ab_byrow ? "row by row" : "interleaved";
      std::printf("  %-18s %8.1f us median %s, %6.1f GB/s, own/%s %.3f\n", "", row_median * 1e6,
                  other, t.bytes / row_median / 1e9, other, median / row_median);
    }
    if (!trace) continue;
    if (t.marks[4].empty()) {
      std::printf("  %-18s no crew runs to trace: the calls stayed on the calling thread\n", "");
      continue;
    }
    double marks[5];
    for (int i = 0; i < 5; ++i) {
      std::sort(t.marks[i].begin(), t.marks[i].end());
      marks[i] = t.marks[i][t.marks[i].size() / 2];
    }
    std::printf(
        "  %-18s handed out at %4.1f us, first pieces begin %6.1f .. %6.1f us, last ones end %6.1f "
        ".. %6.1f us\n",
        "", marks[4], marks[0], marks[1], marks[2], marks[3]);
  }
  std::printf("  step of medians %8.3f ms, %.1f GB/s = %.1f %% of the bandwidth\n", step_us / 1e3,
              step_bytes / step_us / 1e3, 100.0 * step_bytes / (step_us * 1e-6) / bandwidth);
  vorn::bench::check_output();
  return 0;
}

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--decode") == 0) return decode(argc, argv);
    if (std::strcmp(argv[i], "--stream") == 0) return stream(argc, argv);
    if (std::strcmp(argv[i], "--packed") == 0) return packed(argc, argv);
    if (std::strcmp(argv[i], "--prompt-packed") == 0) return prompt_packed(argc, argv);
  }
  const std::int64_t rows = number(argc, argv, "--rows", "3072", 1, 1 << 16);
  const std::int64_t cols = number(argc, argv, "--cols", "1024", 1, 1 << 16);
  const auto repeats = static_cast<int>(number(argc, argv, "--repeats", "200", 1, 1000000));
  std::mt19937 gen(1);
  std::normal_distribution<float> normal;
  const std::vector<std::uint16_t> w = random_bf16(rows * cols, gen);
  std::vector<float> x(static_cast<std::size_t>(16 * cols));
  for (float& v : x) v = normal(gen);
  std::printf("weights %lld x %lld bf16 (%.1f MB), best of %d\n", static_cast<long long>(rows),
              static_cast<long long>(cols), static_cast<double>(rows * cols * 2) / 1e6, repeats);
  for (arch::KernelSet set :
       {arch::KernelSet::Generic, arch::KernelSet::Avx2, arch::KernelSet::Avx512}) {
    if (!arch::available(set)) continue;
    arch::force(set);
    const double one = best(w, rows, cols, x, 1, repeats);
    std::printf("%-8s", arch::set_name(set).c_str());
    for (std::int32_t count : {1, 2, 4, 8, 16}) {
      const double s = count == 1 ? one : best(w, rows, cols, x, count, repeats);
      std::printf("  %2d rows %7.1f us (%5.2fx, %6.1f GFLOP/s)", count, s * 1e6, s / one,
                  2.0 * static_cast<double>(rows * cols * count) / s / 1e9);
    }
    std::printf("\n");
  }
  // The prefill block: 128 Ki floats of weights, as many rows as fit, by 128 input rows.
  const std::int64_t block_rows = std::max<std::int64_t>(4, (std::int64_t{1} << 17) / cols / 4 * 4);
  constexpr std::int32_t kPrompt = 128;
  std::vector<float> wf(static_cast<std::size_t>(block_rows * cols));
  for (float& v : wf) v = normal(gen);
  std::vector<float> xp(static_cast<std::size_t>(kPrompt * cols));
  for (float& v : xp) v = normal(gen);
  std::printf("prefill block: %lld x %lld f32 by %d inputs\n", static_cast<long long>(block_rows),
              static_cast<long long>(cols), kPrompt);
  for (arch::KernelSet set : {arch::KernelSet::Avx2, arch::KernelSet::Avx512}) {
    if (!arch::available(set)) continue;
    arch::force(set);
    const double s = best_block(wf, block_rows, cols, xp, kPrompt, std::max(1, repeats / 4));
    // The same rows left in bfloat16 and widened inside the kernel.
    const std::vector<std::uint16_t> wb = random_bf16(block_rows * cols, gen);
    std::vector<float> ob(static_cast<std::size_t>(block_rows * kPrompt));
    double sb = 1e30;
    for (int i = 0; i < std::max(1, repeats / 4); ++i) {
      const auto start = Clock::now();
      arch::kernels().linear_bf16(wb.data(), cols, block_rows, xp.data(), cols, kPrompt, cols,
                                  ob.data(), block_rows);
      sb = std::min(sb, std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double flops = 2.0 * static_cast<double>(block_rows * cols * kPrompt);
    std::printf("%-8s  %7.1f us (%6.1f GFLOP/s); bf16 in place %7.1f us (%6.1f GFLOP/s)\n",
                arch::set_name(set).c_str(), s * 1e6, flops / s / 1e9, sb * 1e6, flops / sb / 1e9);
  }
  // The backend's product for a prompt, every rank of its crew.
  const auto threads = static_cast<int>(number(argc, argv, "--threads", "0", 0, 1024));
  const auto prompt = static_cast<std::int32_t>(number(argc, argv, "--prompt", "512", 1, 4096));
  for (arch::KernelSet set : {arch::KernelSet::Avx2, arch::KernelSet::Avx512}) {
    if (!arch::available(set)) continue;
    arch::force(set);
    vorn::backends::cpu::PortableBackend backend(threads);
    std::printf("%-8s backend, %d ranks, %d inputs:", arch::set_name(set).c_str(),
                static_cast<int>(backend.ranks()), prompt);
    for (const auto& [r, c] : {std::pair<std::int64_t, std::int64_t>{6144, 1024}, {1024, 3072}}) {
      const double s = best_backend(backend, r, c, prompt, std::max(1, repeats / 20), gen);
      std::printf("  %lld x %lld %7.2f ms (%6.1f GFLOP/s)", static_cast<long long>(r),
                  static_cast<long long>(c), s * 1e3,
                  2.0 * static_cast<double>(r * c * prompt) / s / 1e9);
    }
    // The last chunk of the prompt (128 rows, as the executor passes a prompt) before 512.
    const std::int32_t n = std::clamp(prompt, 1, 128);
    const double s = best_attention(backend, n, std::max(1, repeats / 20), gen);
    // Scores and weighted values: 2 × 2 × heads × dim operations per token and key.
    double keys = 0;
    for (std::int32_t t = 0; t < n; ++t) keys += 512 - n + t + 1;
    std::printf("  attention %d tokens to 512 %6.2f ms (%6.1f GFLOP/s)\n", n, s * 1e3,
                4.0 * 16 * 128 * keys / s / 1e9);
  }
  // Figures that could not be written are a failure, not a quiet success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    throw std::runtime_error("cannot write the figures to standard output");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernels_bench: %s\n", e.what());
    return 1;
  }
}

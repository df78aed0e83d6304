// Figures of the prefix cache, in one run:
//
//   prefix_cache_bench [folder for disk files, default the temporary folder]
//
// 1. `cache_chain` of 32,768 ids (budget 300 µs).
// 2. `BlockIndex::longest` over 10,000 stored snapshots against a scan of them (budget 50 µs
//    and at least 50 times faster than the scan).
// 3. Reading 64 MiB of block files from a warm page cache through `read_block`, with the
//    sum checked (budget 1.5 GB/s), and the same bytes read without the check.
// 4. The writer's throughput, fsync included, for the same 64 MiB.
// 5. A promotion: a fresh engine (its pools filled) finds a 32,868-token snapshot on disk (128
//    blocks of 1 MiB) and `PrefixDisk::promote` makes it a memory snapshot, every block read
//    and checked.
//
// Each figure with a budget prints "pass" or "FAIL"; the program exits 1 when one fails.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cache/disk_bridge.hpp"
#include "engine/cache/disk_files.hpp"
#include "engine/cache/store.hpp"
#include "engine/cache/tests/fake_cache.hpp"

namespace {

using namespace vorn::engine;
using Clock = std::chrono::steady_clock;

bool all_pass = true;

// " pass" or " FAIL" for a figure against its budget, remembered for the exit code.
const char* verdict(bool pass) {
  all_pass = all_pass && pass;
  return pass ? "pass" : "FAIL";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename F>
double median_us(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(seconds_since(start) * 1e6);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void chains() {
  std::vector<std::int64_t> ids(32768);
  std::mt19937_64 rng(1);
  for (auto& id : ids) id = static_cast<std::int64_t>(rng() % 150000);
  std::size_t sink = 0;
  double us = median_us(200, [&] { sink += cache_chain(ids).size(); });
  std::printf("cache_chain of 32768 ids: %.1f us (budget 300): %s%s\n", us, verdict(us <= 300),
              sink == 0 ? " " : "");
}

void index_lookup() {
  std::mt19937_64 rng(2);
  BlockIndex index;
  std::vector<std::shared_ptr<CacheSnapshot>> all;
  std::vector<std::vector<std::int64_t>> roots(100);
  for (auto& r : roots)
    for (int i = 0; i < 4096; ++i) r.push_back(static_cast<std::int64_t>(rng() % 150000));
  for (int i = 0; i < 10000; ++i) {
    auto s = std::make_shared<CacheSnapshot>();
    const auto& root = roots[static_cast<std::size_t>(i) % roots.size()];
    std::size_t n = 200 + rng() % 3800;
    s->ids.assign(root.begin(), root.begin() + static_cast<std::ptrdiff_t>(n));
    s->ids.push_back(i);  // each snapshot ends in its own token
    s->cache_namespace = "ns";
    s->seq = static_cast<std::size_t>(i);
    index.insert(s);
    all.push_back(s);
  }
  std::vector<std::int64_t> prompt = roots[7];
  CacheChain chain = cache_chain(prompt);
  std::shared_ptr<CacheSnapshot> a;
  std::shared_ptr<CacheSnapshot> b;
  double indexed = median_us(200, [&] { a = index.longest(prompt, chain, "ns", prompt.size(), {}); });
  double scanned = median_us(20, [&] {
    b = nullptr;
    for (const auto& s : all) {
      if (s->cache_namespace != "ns" || s->ids.size() >= prompt.size()) continue;
      if (b && s->ids.size() <= b->ids.size()) continue;
      if (common(s->ids, prompt) == s->ids.size()) b = s;
    }
  });
  std::printf("BlockIndex::longest over 10000 snapshots: %.1f us (budget 50): %s\n", indexed,
              verdict(indexed <= 50));
  std::printf("index against scan: scan %.1f us, %.0fx faster (budget 50x): %s; same answer: %s\n",
              scanned, scanned / indexed, verdict(scanned / indexed >= 50), verdict(a == b));
}

void disk_figures(const std::filesystem::path& base) {
  std::string pattern = (base / "vorn-cache-bench-XXXXXX").string();
  std::filesystem::path folder = ::mkdtemp(pattern.data());
  std::filesystem::create_directories(folder / "blocks");
  const disk::Geometry g{256, 1024, 0, 0};  // 256 KiB blocks
  const std::size_t count = 256;            // 64 MiB
  const std::size_t bytes = g.block * g.row_bytes;
  std::vector<std::uint8_t> rows(bytes);
  std::mt19937_64 rng(3);
  for (auto& r : rows) r = static_cast<std::uint8_t>(rng());
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) keys.push_back(cache_digest("block" + std::to_string(i), 16));
  auto start = Clock::now();
  for (const auto& key : keys)
    disk::write_file(folder / "blocks" / (disk::name(key) + ".blk"), disk::kBlockMagic,
                     disk::block_header(key, g.block, g.row_bytes), {{rows.data(), bytes}});
  double written = seconds_since(start);
  std::printf("writer with fsync: %.2f GB/s (%zu files of %zu KiB)\n",
              static_cast<double>(count * bytes) / written / 1e9, count, bytes / 1024);
  std::vector<std::uint8_t> into(bytes);
  for (const auto& key : keys) disk::read_block(folder, g, key, into, nullptr);  // warm
  start = Clock::now();
  for (int pass = 0; pass < 3; ++pass)
    for (const auto& key : keys) disk::read_block(folder, g, key, into, nullptr);
  double checked = seconds_since(start) / 3;
  start = Clock::now();
  for (int pass = 0; pass < 3; ++pass)
    for (const auto& key : keys) {
      disk::File file(folder / "blocks" / (disk::name(key) + ".blk"), true, nullptr);
      file.plain(4096, into);
    }
  double plain = seconds_since(start) / 3;
  const double rate = static_cast<double>(count * bytes) / checked / 1e9;
  std::printf("block reads, warm cache: %.2f GB/s with the sum checked (budget 1.5): %s; "
              "%.2f GB/s without\n",
              rate, verdict(rate >= 1.5), static_cast<double>(count * bytes) / plain / 1e9);
  std::filesystem::remove_all(folder);
}

HostBuffer filled(std::size_t bytes, std::uint64_t seed) {
  auto memory = std::make_shared<unsigned char[]>(bytes);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < bytes; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(memory.get() + i, &word, std::min<std::size_t>(8, bytes - i));
  }
  return {memory, memory.get()};
}

void promotion(const std::filesystem::path& base) {
  std::string pattern = (base / "vorn-cache-bench-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  const std::string space = "bench-namespace!";
  testing::FakeGeometry fake{.row_bytes = 4096, .state_bytes = 65536, .row_extra = 0, .slots = 1};
  const disk::Geometry g{kCacheBlock, fake.row_bytes, fake.state_bytes, 0};
  std::vector<std::int64_t> ids(32768 + 100);
  std::mt19937_64 rng(4);
  for (auto& id : ids) id = static_cast<std::int64_t>(rng() % 150000);
  const std::size_t m = ids.size() / kCacheBlock;
  CacheDiskSettings settings;
  settings.disk.root = root.string();
  settings.disk.tag = "bench";
  settings.disk.capacity = 1ULL << 34;
  settings.disk.clock = [] { return 1765700000.0; };
  settings.disk.writer = disk::write_file;
  settings.mode = "evict";
  settings.clock = [] { return 0.0; };
  settings.reader = disk::read_fetch;
  {
    disk::Tier tier(settings.disk, g);
    disk::Write w;
    w.tokens = ids;
    w.space = space;
    w.chain = block_keys(ids, m, kCacheBlock, 0, space);
    w.tail_rows = ids.size() - m * kCacheBlock;
    w.missing = tier.reserve(disk::digest(ids, space), w.chain).value();
    for (std::size_t b = 0; b < m; ++b) w.blocks.push_back(filled(kCacheBlock * g.row_bytes, b));
    w.tail_data = filled(w.tail_rows * g.row_bytes, 1000);
    w.state_data = filled(g.state_bytes, 1001);
    tier.put(std::move(w));
  }  // the tier writes what is queued before it ends
  std::vector<std::int64_t> prompt = ids;
  prompt.push_back(1);
  std::vector<double> times;
  std::uint64_t rows = 0;
  for (int run = 0; run < 5; ++run) {
    testing::FakeCache backend(fake);
    PrefixStore store(backend, 1ULL << 34, nullptr, "lru", {}, &settings);
    // The pools hold their buffers already, as allocation ahead leaves them: the figure is
    // the promotion's reads and checks, not the first touch of fresh memory.
    {
      std::vector<HostBuffer> warm;
      for (std::size_t b = 0; b <= m + 1; ++b) warm.push_back(store.block_pool.take());
      for (auto& buffer : warm) store.block_pool.give(std::move(buffer));
      store.state_pool.give(store.state_pool.take());
    }
    auto found = store.disk->lookup(prompt, space, 0, prompt.size() - 1);
    if (!found) {
      std::printf("promotion: the snapshot was not found on disk: %s\n", verdict(false));
      return;
    }
    const auto start = Clock::now();
    auto promoted = store.disk->promote(found);
    times.push_back(seconds_since(start));
    if (!promoted) {
      std::printf("promotion failed: %s\n", verdict(false));
      return;
    }
    rows = store.counters["disk_loaded_rows"];
  }
  std::sort(times.begin(), times.end());
  const double bytes = static_cast<double>(rows * g.row_bytes + g.state_bytes);
  std::printf("promotion of %llu rows (%.0f MiB) from a warm page cache: %.1f ms, %.2f GB/s\n",
              static_cast<unsigned long long>(rows), bytes / (1 << 20), times[times.size() / 2] * 1e3,
              bytes / times[times.size() / 2] / 1e9);
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  chains();
  index_lookup();
  const std::filesystem::path base =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  disk_figures(base);
  promotion(base);
  std::printf("%s\n", all_pass ? "all budgets pass" : "a budget FAILS");
  return all_pass ? 0 : 1;
}

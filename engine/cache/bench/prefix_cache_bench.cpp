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
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cache/disk_files.hpp"
#include "engine/cache/store.hpp"

namespace {

using namespace vorn::engine;
using Clock = std::chrono::steady_clock;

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
  std::printf("cache_chain of 32768 ids: %.1f us (budget 300)%s\n", us, sink == 0 ? " " : "");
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
  std::printf("BlockIndex::longest over 10000 snapshots: %.1f us (budget 50); scan %.1f us; "
              "%.0fx faster; same answer: %s\n",
              indexed, scanned, scanned / indexed, a == b ? "yes" : "NO");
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
  std::printf("block reads, warm cache: %.2f GB/s with the sum checked (budget 1.5), "
              "%.2f GB/s without\n",
              static_cast<double>(count * bytes) / checked / 1e9,
              static_cast<double>(count * bytes) / plain / 1e9);
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  chains();
  index_lookup();
  disk_figures(argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path());
  return 0;
}

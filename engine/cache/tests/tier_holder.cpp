// Holds a disk tier for the two-process tests. Arguments: the root folder. It prints
// "folder <path> loaded <n> dropped <n>", then answers lines on standard input:
//   write <n> <seed>  queues n snapshots and prints "queued <n>" (without waiting for them)
//   wait              waits for every queued write and prints "written <n>"
//   hold <n> <seed>   queues n snapshots whose last snapshot file is never finished: its
//                     writer leaves half a temporary file, prints "in flight" and waits to be
//                     killed
//   verify            reads every snapshot back through the engine's reader and checks its
//                     ids and rows against the ones written; prints "verified <n> failed <m>"
// and ends at the end of its input.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <string>
#include <thread>

#include "engine/cache/disk_bridge.hpp"
#include "engine/cache/disk_tier.hpp"

namespace {

namespace disk = vorn::engine::disk;
constexpr disk::Geometry kGeometry{256, 64, 32, 0};

void say(const std::string& line) {
  std::string text = line + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    std::exit(1);
}

vorn::engine::HostBuffer filled(std::size_t bytes, std::uint64_t seed) {
  auto memory = std::make_shared<unsigned char[]>(bytes);
  for (std::size_t i = 0; i < bytes; ++i) memory[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return {memory, memory.get()};
}

bool same(const vorn::engine::HostBuffer& got, std::size_t bytes, std::uint64_t seed) {
  auto want = filled(bytes, seed);
  return std::equal(got.get(), got.get() + bytes, want.get());
}

// Reads a snapshot as the engine would and checks it against what `write` made for it: ids
// (seed × 1000 + i) × 10000 + t, block b filled from seed + b, tail from seed + 100, state
// from seed + 200.
bool verify(disk::Tier& tier, const disk::Snapshot& snapshot) {
  const std::uint64_t block_bytes = 256 * kGeometry.row_bytes;
  std::map<std::string, vorn::engine::HostBuffer> blocks;
  for (const auto& key : snapshot.chain) blocks[key] = filled(block_bytes, 0);
  auto rows = filled(block_bytes, 0);
  auto state = filled(kGeometry.state_bytes, 0);
  try {
    const auto ids = disk::read_fetch(tier, snapshot, blocks, rows, state);
    if (ids.empty()) return false;
    const auto base = static_cast<std::uint64_t>(ids[0]) / 10000;
    const std::uint64_t seed = base / 1000;
    for (std::size_t t = 0; t < ids.size(); ++t)
      if (ids[t] != static_cast<std::int64_t>(base * 10000 + t)) return false;
    for (std::size_t b = 0; b < snapshot.chain.size(); ++b)
      if (!same(blocks[snapshot.chain[b]], block_bytes, seed + b)) return false;
    return same(rows, snapshot.tail_rows * kGeometry.row_bytes, seed + 100) &&
           same(state, kGeometry.state_bytes, seed + 200);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tier holder: %s: %s\n", snapshot.path.filename().c_str(), e.what());
    return false;
  }
}

// Leaves half of the file's temporary copy on disk, says so and waits to be killed.
[[noreturn]] void hold(const std::filesystem::path& path, std::string_view header) {
  std::ofstream(path.parent_path() / (path.stem().string() + ".held.tmp"), std::ios::binary)
      << header.substr(0, header.size() / 2);
  say("in flight");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    disk::Settings settings;
    settings.root = argv[1];
    settings.tag = "holder";
    settings.capacity = 1ULL << 34;
    settings.clock = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    std::atomic<std::uint64_t> hold_after{~0ULL};
    std::atomic<std::uint64_t> snapshot_files{0};
    settings.writer = [&hold_after, &snapshot_files](const std::filesystem::path& path, std::string_view magic,
                                                     std::string_view header,
                                                     const std::vector<disk::Region>& regions) {
      if (magic == disk::kSnapshotMagic && snapshot_files++ == hold_after) hold(path, header);
      disk::write_file(path, magic, header, regions);
    };
    disk::Tier tier(settings, kGeometry);
    auto stats = tier.statistics();
    say("folder " + tier.folder().string() + " loaded " + std::to_string(stats["disk_loaded"]) +
        " dropped " + std::to_string(stats["disk_dropped_files"]));
    std::uint64_t queued = 0;
    std::uint64_t done = 0;
    std::string command;
    while (std::cin >> command) {
      if (command == "write" || command == "hold") {
        std::uint64_t n = 0;
        std::uint64_t seed = 0;
        std::cin >> n >> seed;
        if (command == "hold") hold_after = snapshot_files + n - 1;
        for (std::uint64_t i = 0; i < n; ++i) {
          disk::Write w;
          w.id = queued++;
          const std::size_t length = 300 + 256 * (i % 3);
          for (std::size_t t = 0; t < length; ++t)
            w.tokens.push_back(static_cast<std::int64_t>((seed * 1000 + i) * 10000 + t));
          const std::size_t m = length / 256;
          w.chain = vorn::engine::block_keys(w.tokens, m, 256, 0, "");
          w.tail_rows = length - 256 * m;
          auto plan = tier.reserve(disk::digest(w.tokens, ""), w.chain);
          if (!plan) continue;
          w.missing = *plan;
          for (std::size_t b = 0; b < m; ++b) w.blocks.push_back(filled(256 * kGeometry.row_bytes, seed + b));
          w.tail_data = filled(w.tail_rows * kGeometry.row_bytes, seed + 100);
          w.state_data = filled(kGeometry.state_bytes, seed + 200);
          tier.put(std::move(w));
        }
        say("queued " + std::to_string(queued));
      } else if (command == "wait") {
        std::uint64_t written = 0;
        while (done < queued) {
          for (const auto& [id, ok] : tier.completed()) {
            done += 1;
            written += ok ? 1 : 0;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        say("written " + std::to_string(written));
      } else if (command == "verify") {
        std::uint64_t verified = 0;
        std::uint64_t failed = 0;
        for (const auto& snapshot : tier.related({}, "", 0, 1 << 20)) (verify(tier, *snapshot) ? verified : failed) += 1;
        say("verified " + std::to_string(verified) + " failed " + std::to_string(failed));
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tier holder: %s\n", e.what());
    return 1;
  }
}

// Holds a disk tier for the two-process tests. Arguments: the root folder. It prints
// "folder <path> loaded <n> dropped <n>", then answers lines on standard input:
//   write <n> <seed>  queues n snapshots and prints "queued <n>" (without waiting for them)
//   wait              waits for every queued write and prints "written <n>"
//   verify            reads every snapshot file and its blocks back, prints "verified <n>"
// and ends at the end of its input.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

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
    settings.writer = disk::write_file;
    disk::Tier tier(settings, kGeometry);
    auto stats = tier.statistics();
    say("folder " + tier.folder().string() + " loaded " + std::to_string(stats["disk_loaded"]) +
        " dropped " + std::to_string(stats["disk_dropped_files"]));
    std::uint64_t queued = 0;
    std::uint64_t done = 0;
    std::string command;
    while (std::cin >> command) {
      if (command == "write") {
        std::uint64_t n = 0;
        std::uint64_t seed = 0;
        std::cin >> n >> seed;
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
        for (const auto& entry : std::filesystem::directory_iterator(tier.folder() / "snapshots")) {
          if (entry.path().extension() != ".snap") continue;
          auto file = disk::read_snapshot(entry.path(), kGeometry, nullptr);
          std::vector<std::uint8_t> rows(256 * kGeometry.row_bytes);
          for (const auto& key : file.chain) disk::read_block(tier.folder(), kGeometry, key, rows, nullptr);
          ++verified;
        }
        say("verified " + std::to_string(verified));
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tier holder: %s\n", e.what());
    return 1;
  }
}

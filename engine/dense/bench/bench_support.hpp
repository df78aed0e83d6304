// Helpers shared by the dense model's benchmarks: timing, arguments, the generated
// Qwen3-0.6B-shaped model and the machine's read bandwidth.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/crew.hpp"

namespace vorn::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string arg(int argc, char** argv, const char* name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

inline void run(const std::string& command) {
  std::printf("running %s\n", command.c_str());
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A Qwen3-0.6B-shaped bf16 model with random weights in the build tree (about 1.2 GB), made
// once with tools/reference/tinymodel.py and kept for later runs.
inline std::filesystem::path generated_model(const char* source_dir, const char* binary_dir) {
  const auto folder = std::filesystem::path(binary_dir) / "bench-models/qwen3-0.6b";
  if (!std::filesystem::exists(folder / "config.json")) {
    run(std::string("/usr/bin/python3 ") + source_dir + "/tools/reference/tinymodel.py " +
        folder.string() +
        " --arch qwen3 --dtype bf16 --hidden 1024 --layers 28 --heads 16"
        " --kv-heads 8 --head-dim 128 --intermediate 3072 --vocab 151936");
  }
  return folder;
}

// Read bandwidth with every rank of a crew summing its own slice of a buffer far larger than
// the caches; the best of several passes.
inline double read_bandwidth(std::int32_t ranks) {
  const std::size_t count = std::size_t{1} << 28;  // 1 GiB of floats
  std::vector<float> data(count, 1.0F);
  vorn::runtime::Crew crew(ranks, {});
  std::vector<double> sums(static_cast<std::size_t>(ranks) * 8, 0.0);
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = Clock::now();
    crew.run([&](std::int32_t rank) {
      const std::size_t begin =
          count * static_cast<std::size_t>(rank) / static_cast<std::size_t>(ranks);
      const std::size_t end =
          count * static_cast<std::size_t>(rank + 1) / static_cast<std::size_t>(ranks);
      float acc[16] = {};
      for (std::size_t i = begin; i + 16 <= end; i += 16) {
        for (int j = 0; j < 16; ++j) acc[j] += data[i + static_cast<std::size_t>(j)];
      }
      double s = 0;
      for (float a : acc) s += a;
      sums[static_cast<std::size_t>(rank) * 8] = s;
    });
    best = std::max(best, static_cast<double>(count * sizeof(float)) / seconds_since(start));
  }
  return best;
}

}  // namespace vorn::bench

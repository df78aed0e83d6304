#pragma once
// The machine facts the manager's home and settings code reads: GPUs, free space and the
// roomy places for model files. Probes never fail: a fact that cannot be learned is empty.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::hardware {

// One NVIDIA GPU: name, total memory in bytes, compute capability as major * 10 + minor.
struct Gpu {
  std::string name;
  uint64_t memory = 0;
  uint32_t cc = 0;
};

// Unchanged when it begins with "/", else joined onto the current folder ("/" when that
// cannot be read). No normalisation.
std::filesystem::path absolute_path(std::string_view path);
// The path made absolute, or its nearest existing parent; "/" at worst.
std::filesystem::path existing_ancestor(std::string_view path);
// Free bytes for this user on the file system of the path's nearest existing folder; 0 when
// that cannot be measured.
uint64_t free_space(std::string_view path);

struct Place {
  std::filesystem::path folder;
  uint64_t free = 0;
};
// The places for model files with more free bytes than `min_free`, roomiest first: HOME,
// then /workspace, /data, /srv, /mnt, /scratch, /opt; one per file system.
std::vector<Place> roomy_places(uint64_t min_free);

}  // namespace vorn::ai::hardware

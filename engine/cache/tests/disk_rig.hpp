// What the tests of the disk bridge share: a temporary cache root and the bridge's settings
// over it, with fixed clocks and the engine's own writer and reader.
#pragma once

#include <filesystem>
#include <string>

#include "engine/cache/disk_bridge.hpp"
#include "engine/cache/tests/temp_folder.hpp"

namespace vorn::engine::testing {

inline CacheDiskSettings disk_settings(const std::filesystem::path& root, const std::string& mode) {
  CacheDiskSettings s;
  s.disk.root = root.string();
  s.disk.tag = "tests";
  s.disk.capacity = 1ULL << 30;
  s.disk.clock = [] { return 1765700000.0; };
  s.disk.writer = disk::write_file;
  s.mode = mode;
  s.clock = [] { return 0.0; };
  s.reader = disk::read_fetch;
  return s;
}

}  // namespace vorn::engine::testing

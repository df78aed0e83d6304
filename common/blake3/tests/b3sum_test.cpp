// Random inputs of many sizes against Debian's b3sum, each fed to our hasher in random
// pieces: the tree shapes of multi-chunk inputs beyond the fixed vectors.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/blake3/blake3.hpp"

namespace {

std::string b3sum(const std::string& path) {
  const std::string cmd = "b3sum --no-names --length 64 '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(Blake3AgainstB3sum, RandomSizesAndPieces) {
  std::mt19937_64 rng(20261213);
  const std::string path = ::testing::TempDir() + "b3_input_" + std::to_string(getpid());
  std::vector<std::size_t> sizes = {
      0, 63, 64, 65, 1024 * 31, 1024 * 32, 1024 * 33 + 5, 1 << 20, (1 << 20) + 1023};
  for (int i = 0; i < 12; ++i) sizes.push_back(rng() % 300000);
  for (std::size_t size : sizes) {
    std::vector<std::uint8_t> data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    vorn::blake3::Hasher h;
    for (std::size_t pos = 0; pos < size;) {
      const std::size_t take = std::min<std::size_t>(rng() % 5000, size - pos);
      h.update(std::span(data).subspan(pos, take));
      pos += take;
    }
    std::vector<std::uint8_t> out(64);
    h.finalize(out);
    ASSERT_EQ(vorn::blake3::to_hex(out), b3sum(path)) << size;
  }
  std::remove(path.c_str());
}

}  // namespace

// Reads n × k codes of `bits` bits (row-major, least significant bit first) on standard input
// and writes their tile layout as little-endian 32-bit words on standard output. The codes sit
// right before an inaccessible page, so a read past the last row's end faults.
//   repack_driver N K BITS

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/backends/metal/gemm.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: repack_driver N K BITS\n");
    return 2;
  }
  const std::int64_t n = std::atoll(argv[1]);
  const std::int64_t k = std::atoll(argv[2]);
  const int bits = std::atoi(argv[3]);
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
  const std::size_t pages = (input.size() + page - 1) / page + 1;
  auto* base = static_cast<std::uint8_t*>(
      mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (base == MAP_FAILED) return 3;
  std::uint8_t* guard = base + (pages - 1) * page;
  if (mprotect(guard, page, PROT_NONE) != 0) return 3;
  std::uint8_t* src = guard - input.size();
  std::memcpy(src, input.data(), input.size());
  std::vector<std::uint32_t> words(static_cast<std::size_t>(n * k * bits / 32 + 1), 0xFFFFFFFFU);
  try {
    vorn::metal::repack_tiles(src, n, k, bits, words.data());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  words.pop_back();
  return std::fwrite(words.data(), 4, words.size(), stdout) == words.size() ? 0 : 4;
}

#pragma once
// BLAKE3 in its plain hashing mode: incremental input of any size, the full chunk tree,
// and output of any length (the extendable output). Used to check bundle parts and other
// downloaded files, so it must agree with the reference `b3sum` for every input split.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

class Hasher {
 public:
  Hasher();

  // Feeds the next bytes; any number of calls of any sizes gives the same digest.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  // Writes out.size() bytes of output; the hasher stays usable (more input may follow).
  void finalize(std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, kOutLen> digest() const;
  // The 32-byte digest as 64 lower-case hexadecimal digits.
  std::string hex() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;

    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };

  void start_chunk(std::uint64_t counter);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  ChunkState chunk_;
  // One chaining value per completed subtree; at most 54 for inputs below 2^64 bytes.
  std::vector<std::array<std::uint32_t, 8>> stack_;
};

// Digest of a whole buffer as hexadecimal, for one-shot callers.
std::string hex_digest(std::span<const std::uint8_t> bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vorn::blake3

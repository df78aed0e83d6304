#include "common/blake3/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace vorn::blake3 {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                       1, 11, 12, 5,  9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;

using Words = std::array<std::uint32_t, 16>;
using Cv = std::array<std::uint32_t, 8>;

inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline void g(Words& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

inline void round_fn(Words& s, const Words& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

Words compress(const Cv& cv, const Words& block, std::uint64_t counter, std::uint32_t block_len,
               std::uint32_t flags) {
  Words s = {cv[0],
             cv[1],
             cv[2],
             cv[3],
             cv[4],
             cv[5],
             cv[6],
             cv[7],
             kIv[0],
             kIv[1],
             kIv[2],
             kIv[3],
             static_cast<std::uint32_t>(counter),
             static_cast<std::uint32_t>(counter >> 32),
             block_len,
             flags};
  Words m = block;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    if (r == 6) break;
    Words p;
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words load_block(const std::uint8_t* bytes) {
  Words w;
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = bytes + 4 * i;
    w[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  }
  return w;
}

Cv first_eight(const Words& w) {
  Cv cv;
  std::copy_n(w.begin(), 8, cv.begin());
  return cv;
}

// What the last compression of a node needs, kept so that the root can be expanded to
// any output length.
struct Output {
  Cv cv;
  Words block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Cv chaining_value() const { return first_eight(compress(cv, block, counter, block_len, flags)); }
};

Output parent_output(const Cv& left, const Cv& right) {
  Words block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{kIv, block, 0, kBlockLen, kParent};
}

}  // namespace

Hasher::Hasher() {
  start_chunk(0);
}

void Hasher::start_chunk(std::uint64_t counter) {
  chunk_ = ChunkState{};
  chunk_.cv = kIv;
  chunk_.counter = counter;
}

void Hasher::push_chunk_cv(Cv cv, std::uint64_t total_chunks) {
  // Every trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_.back(), cv).chaining_value();
    stack_.pop_back();
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

void Hasher::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // A full chunk is closed only when more input arrives, since the last chunk of the
    // input must be finalized as the root (or as a right child) instead.
    if (chunk_.len() == kChunkLen) {
      Output out{chunk_.cv, load_block(chunk_.block.data()), chunk_.counter, chunk_.block_len,
                 kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
      const std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(out.chaining_value(), total);
      start_chunk(total);
    }
    if (chunk_.block_len == kBlockLen) {
      const std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first_eight(
          compress(chunk_.cv, load_block(chunk_.block.data()), chunk_.counter, kBlockLen, flags));
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    const std::size_t take = std::min(kBlockLen - chunk_.block_len, bytes.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, bytes.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    bytes = bytes.subspan(take);
  }
}

void Hasher::finalize(std::span<std::uint8_t> out) const {
  Output node{chunk_.cv, load_block(chunk_.block.data()), chunk_.counter, chunk_.block_len,
              kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    node = parent_output(*it, node.chaining_value());
  }
  std::uint64_t counter = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const Words w = compress(node.cv, node.block, counter, node.block_len, node.flags | kRoot);
    for (int i = 0; i < 16 && pos < out.size(); ++i) {
      for (int b = 0; b < 4 && pos < out.size(); ++b) {
        out[pos++] = static_cast<std::uint8_t>(w[i] >> (8 * b));
      }
    }
    ++counter;
  }
}

std::array<std::uint8_t, kOutLen> Hasher::digest() const {
  std::array<std::uint8_t, kOutLen> out;
  finalize(out);
  return out;
}

std::string Hasher::hex() const {
  const auto d = digest();
  return to_hex(d);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

std::string hex_digest(std::span<const std::uint8_t> bytes) {
  Hasher h;
  h.update(bytes);
  return h.hex();
}

}  // namespace vorn::blake3

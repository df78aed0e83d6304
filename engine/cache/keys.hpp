// Names of cached key/value state: token ids as key bytes, digests over a cache namespace and
// ids, the chained keys of 256-token blocks, the fast chain hashes that make common-prefix tests
// cheap, and respelling of a prompt onto a stored sequence that spells the same text.
//
// Everything here is a pure function of its arguments. Failures: `cache_digest` throws
// std::invalid_argument "invalid cache hash size" above 64 bytes; `block_keys` throws
// std::invalid_argument when the blocks and tail it is asked for reach past the ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::engine {

// Tokens per block of cached rows.
inline constexpr std::size_t kCacheBlock = 256;
// A stride or tail of all ones in `block_keys` means "to the end of the ids".
inline constexpr std::size_t kToEnd = static_cast<std::size_t>(-1);

using TokenIds = std::span<const std::int64_t>;

// One entry per whole block; entry i depends on every token of blocks 0 to i.
struct ChainEntry {
  std::uint64_t a = 0;
  std::uint64_t h = 0;
  bool operator==(const ChainEntry&) const = default;
};
using CacheChain = std::vector<ChainEntry>;

// Token texts indexed by id; an empty entry (or an id outside the table) is unspelled.
using Spellings = std::vector<std::optional<std::string>>;

// Unkeyed BLAKE2b with `size` as its digest length (a 16-byte digest is BLAKE2b-128).
std::string cache_digest(std::string_view bytes, std::size_t size);
// Every id as 8 bytes, least significant first.
std::string key_bytes(TokenIds ids);
// 32 lower-case hexadecimal digits of the 16-byte digest of the namespace and the ids.
std::string keys_digest(TokenIds ids, std::string_view ns);
// `count` chained keys: the 16-byte digest of the previous key's digest (the namespace first)
// and `stride` ids, followed by the key bytes of the next `tail` ids.
std::vector<std::string> block_keys(TokenIds ids, std::size_t count, std::size_t stride,
                                    std::size_t tail, std::string_view ns);
// Whole blocks of an n-token sequence that carry `extra` following tokens in their keys.
std::size_t key_blocks(std::size_t n, std::size_t extra);

// Length of the common prefix, token by token.
std::size_t common(TokenIds a, TokenIds b);
// The chain of every whole block of the ids.
CacheChain cache_chain(TokenIds ids);
// Extends the chain to the whole blocks of the ids; blocks it has are not read again.
void chain_extend(CacheChain& chain, TokenIds ids);
// Common prefix through the chains: equal entries count as equal blocks.
std::size_t common_fast(TokenIds a, const CacheChain& ca, TokenIds b, const CacheChain& cb);

// The bare text: spellings without blank bytes; an unspelled token is NUL, decimal id, NUL.
std::string bare(TokenIds ids, const Spellings& spellings);
// Whether the bare text of b from token `from` is a prefix of that of a from `from`.
bool bare_prefix(TokenIds a, TokenIds b, const Spellings& spellings, std::size_t from);
// When the prompt a begins with exactly the text of the stored b (token boundaries aside),
// b followed by the rest of a; otherwise nothing.
std::optional<std::vector<std::int64_t>> respell(TokenIds a, TokenIds b,
                                                 const Spellings& spellings);

}  // namespace vorn::engine

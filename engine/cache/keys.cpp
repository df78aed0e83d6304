#include "engine/cache/keys.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "engine/text/vorn_text.h"

namespace vorn::engine {
namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kMix = 0xbf58476d1ce4e5b9ULL;
constexpr std::uint64_t kStartH = 0x6a09e667f3bcc909ULL;

std::uint64_t fmix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

constexpr std::array<bool, 256> make_blank() {
  std::array<bool, 256> table{};
  for (unsigned char c : {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20}) table[c] = true;
  return table;
}
// NOLINTBEGIN(readability-identifier-naming)
constexpr std::array<bool, 256> blank = make_blank();
// NOLINTEND(readability-identifier-naming)

bool is_blank(char c) { return blank[static_cast<unsigned char>(c)]; }

bool all_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_blank); }

// The token's text, or nothing when it is unspelled.
const std::string* spelling(std::int64_t id, const Spellings& spellings) {
  if (id < 0 || static_cast<std::uint64_t>(id) >= spellings.size()) return nullptr;
  const auto& entry = spellings[static_cast<std::size_t>(id)];
  if (!entry || entry->empty()) return nullptr;
  return &*entry;
}

void append_key_bytes(std::string& out, TokenIds ids) {
  out.reserve(out.size() + ids.size() * 8);
  for (std::int64_t id : ids) {
    auto u = static_cast<std::uint64_t>(id);
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((u >> (8 * b)) & 0xff));
  }
}

// The bare bytes of a span from a start token, one at a time.
class BareBytes {
 public:
  BareBytes(TokenIds ids, const Spellings& spellings, std::size_t from)
      : ids_(ids), spellings_(spellings), next_token_(from) {}

  bool next(char& out) {
    for (;;) {
      while (at_ < current_.size()) {
        char c = current_[at_++];
        if (!is_blank(c)) {
          out = c;
          return true;
        }
      }
      if (next_token_ >= ids_.size()) return false;
      std::int64_t id = ids_[next_token_++];
      if (const std::string* text = spelling(id, spellings_)) {
        current_ = *text;
      } else {
        scratch_.assign(1, '\0');
        scratch_ += std::to_string(id);
        scratch_.push_back('\0');
        current_ = scratch_;
      }
      at_ = 0;
    }
  }

 private:
  TokenIds ids_;
  const Spellings& spellings_;
  std::size_t next_token_;
  std::string scratch_;
  std::string_view current_;
  std::size_t at_ = 0;
};

}  // namespace

std::string cache_digest(std::string_view bytes, std::size_t size) {
  std::string out(size, '\0');
  if (vorn_cache_digest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                        reinterpret_cast<std::uint8_t*>(out.data()), size) != 1) {
    throw std::invalid_argument("invalid cache hash size");
  }
  return out;
}

std::string key_bytes(TokenIds ids) {
  std::string out;
  append_key_bytes(out, ids);
  return out;
}

std::string keys_digest(TokenIds ids, std::string_view ns) {
  std::string data(ns);
  append_key_bytes(data, ids);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : cache_digest(data, 16)) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 15]);
  }
  return text;
}

std::vector<std::string> block_keys(TokenIds ids, std::size_t count, std::size_t stride,
                                    std::size_t tail, std::string_view ns) {
  // A caller that asks for more blocks than the ids hold gets an error rather than keys
  // read from memory beyond them.
  auto past = [] { return std::invalid_argument("prefix cache block keys reach past the ids"); };
  const std::size_t n = ids.size();
  std::vector<std::string> keys;
  keys.reserve(count);
  std::string prev(ns);
  std::size_t p = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t end = n;
    if (stride != kToEnd) {
      if (stride > n - p) throw past();
      end = p + stride;
    }
    append_key_bytes(prev, ids.subspan(p, end - p));
    prev = cache_digest(prev, 16);
    p = end;
    std::size_t tail_end = n;
    if (tail != kToEnd) {
      if (tail > n - p) throw past();
      tail_end = p + tail;
    }
    std::string key = prev;
    append_key_bytes(key, ids.subspan(p, tail_end - p));
    keys.push_back(std::move(key));
  }
  return keys;
}

std::size_t key_blocks(std::size_t n, std::size_t extra) {
  return n <= extra ? 0 : (n - extra) / kCacheBlock;
}

std::size_t common(TokenIds a, TokenIds b) {
  std::size_t m = std::min(a.size(), b.size());
  std::size_t n = 0;
  while (n < m && a[n] == b[n]) ++n;
  return n;
}

void chain_extend(CacheChain& chain, TokenIds ids) {
  const std::size_t target = ids.size() / kCacheBlock;
  if (chain.size() >= target) return;
  ChainEntry state = chain.empty() ? ChainEntry{kGolden, kStartH} : chain.back();
  chain.reserve(target);
  for (std::size_t i = chain.size(); i < target; ++i) {
    for (std::size_t j = i * kCacheBlock; j < (i + 1) * kCacheBlock; ++j) {
      auto t = static_cast<std::uint64_t>(ids[j]);
      state.a = fmix(t ^ state.a) + j;
      state.h = fmix(t * kGolden + state.h) ^ (j * kMix);
    }
    chain.push_back(state);
  }
}

CacheChain cache_chain(TokenIds ids) {
  CacheChain chain;
  chain_extend(chain, ids);
  return chain;
}

std::size_t common_fast(TokenIds a, const CacheChain& ca, TokenIds b, const CacheChain& cb) {
  std::size_t limit = std::min({ca.size(), cb.size(), a.size() / kCacheBlock, b.size() / kCacheBlock});
  std::size_t lo = 0;
  std::size_t hi = limit;
  while (lo < hi) {
    std::size_t mid = (lo + hi + 1) / 2;
    if (ca[mid - 1] == cb[mid - 1]) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::size_t n = kCacheBlock * lo;
  std::size_t m = std::min(a.size(), b.size());
  while (n < m && a[n] == b[n]) ++n;
  return n;
}

std::string bare(TokenIds ids, const Spellings& spellings) {
  std::string out;
  BareBytes bytes(ids, spellings, 0);
  char c = 0;
  while (bytes.next(c)) out.push_back(c);
  return out;
}

bool bare_prefix(TokenIds a, TokenIds b, const Spellings& spellings, std::size_t from) {
  BareBytes of_b(b, spellings, from);
  BareBytes of_a(a, spellings, from);
  char cb = 0;
  char ca = 0;
  for (;;) {
    if (!of_b.next(cb)) return true;
    if (!of_a.next(ca) || ca != cb) return false;
  }
}

std::optional<std::vector<std::int64_t>> respell(TokenIds a, TokenIds b,
                                                 const Spellings& spellings) {
  std::size_t i = common(a, b);
  if (i == b.size()) return std::vector<std::int64_t>(a.begin(), a.end());
  std::size_t j = i;
  std::string_view pa;
  std::string_view pb;
  // Passes over stored tokens spelled only with whitespace.
  auto skip_blank_tokens = [&] {
    while (j < b.size()) {
      const std::string* text = spelling(b[j], spellings);
      if (text == nullptr || !all_blank(*text)) break;
      ++j;
    }
  };
  auto succeed = [&] {
    std::vector<std::int64_t> out(b.begin(), b.end());
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
    return out;
  };
  for (;;) {
    if (pa.empty() && pb.empty()) {
      std::size_t m = common(a.subspan(i), b.subspan(j));
      i += m;
      j += m;
      if (j == b.size()) return succeed();
      if (i == a.size()) return std::nullopt;
      const std::string* ta = spelling(a[i], spellings);
      const std::string* tb = spelling(b[j], spellings);
      if (tb == nullptr) return std::nullopt;
      if (ta == nullptr) {
        skip_blank_tokens();
        if (j == b.size()) return succeed();
        if (b[j] != a[i]) return std::nullopt;
        continue;
      }
      pa = *ta;
      pb = *tb;
      ++i;
      ++j;
    } else if (pb.empty()) {
      if (j == b.size()) return std::nullopt;
      const std::string* tb = spelling(b[j], spellings);
      if (tb == nullptr) return std::nullopt;
      pb = *tb;
      ++j;
    } else {
      if (i == a.size()) return std::nullopt;
      const std::string* ta = spelling(a[i], spellings);
      if (ta == nullptr) {
        if (!all_blank(pb)) return std::nullopt;
        pb = {};
        skip_blank_tokens();
        if (j < b.size() && b[j] != a[i]) return std::nullopt;
        continue;
      }
      pa = *ta;
      ++i;
    }
    std::size_t n = std::min(pa.size(), pb.size());
    if (pa.substr(0, n) != pb.substr(0, n)) return std::nullopt;
    pa.remove_prefix(n);
    pb.remove_prefix(n);
  }
}

}  // namespace vorn::engine

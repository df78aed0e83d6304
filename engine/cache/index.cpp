#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "engine/cache/store.hpp"

namespace vorn::engine {

void refresh_chain(CacheSnapshot& snapshot) {
  if (snapshot.chain_ids == snapshot.ids.data() && snapshot.chain_length == snapshot.ids.size())
    return;
  snapshot.chain = cache_chain(snapshot.ids);
  snapshot.chain_ids = snapshot.ids.data();
  snapshot.chain_length = snapshot.ids.size();
}

std::size_t BlockIndex::Hash::operator()(const KeyView& key) const {
  std::size_t h = std::hash<std::string_view>()(key.ns);
  h ^= key.entry.a + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= key.entry.h + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

const BlockIndex::Node* BlockIndex::find(std::string_view ns, const ChainEntry& entry) const {
  auto it = nodes_.find(KeyView{ns, entry});
  return it == nodes_.end() ? nullptr : &it->second;
}

void BlockIndex::insert(const std::shared_ptr<CacheSnapshot>& snapshot) {
  refresh_chain(*snapshot);
  const std::size_t n = snapshot->ids.size();
  if (n < kCacheBlock) {
    short_ones_[snapshot->cache_namespace].push_back(snapshot);
    return;
  }
  const std::size_t whole = n / kCacheBlock;
  for (std::size_t e = 0; e < whole; ++e)
    nodes_[Key{snapshot->cache_namespace, snapshot->chain[e]}].count += 1;
  nodes_[Key{snapshot->cache_namespace, snapshot->chain[whole - 1]}].ending.push_back(snapshot);
}

void BlockIndex::erase(CacheSnapshot& snapshot) {
  refresh_chain(snapshot);
  const std::size_t n = snapshot.ids.size();
  auto is_it = [&](const std::shared_ptr<CacheSnapshot>& p) { return p.get() == &snapshot; };
  if (n < kCacheBlock) {
    auto it = short_ones_.find(snapshot.cache_namespace);
    if (it == short_ones_.end()) return;
    std::erase_if(it->second, is_it);
    if (it->second.empty()) short_ones_.erase(it);
    return;
  }
  const std::size_t whole = n / kCacheBlock;
  auto last = nodes_.find(Key{snapshot.cache_namespace, snapshot.chain[whole - 1]});
  if (last != nodes_.end()) std::erase_if(last->second.ending, is_it);
  for (std::size_t e = 0; e < whole; ++e) {
    auto it = nodes_.find(Key{snapshot.cache_namespace, snapshot.chain[e]});
    if (it == nodes_.end())
      throw std::logic_error("prefix cache index lost a node of a stored snapshot");
    if (--it->second.count == 0) nodes_.erase(it);
  }
}

std::shared_ptr<CacheSnapshot> BlockIndex::longest(TokenIds ids, const CacheChain& chain,
                                                   std::string_view ns, std::size_t limit,
                                                   const Filter& filter) const {
  const std::size_t m = std::min(ids.size() / kCacheBlock, chain.size());
  std::size_t lo = 0;
  std::size_t hi = m;
  while (lo < hi) {
    std::size_t mid = (lo + hi + 1) / 2;
    if (find(ns, chain[mid - 1]) != nullptr) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  auto counts = [&](const CacheSnapshot& c, std::size_t k) {
    const std::size_t len = c.ids.size();
    if (len >= limit || len > ids.size()) return false;
    for (std::size_t p = kCacheBlock * k; p < len; ++p)
      if (c.ids[p] != ids[p]) return false;
    return !filter || filter(c);
  };
  for (std::size_t k = lo + 1; k-- > 0;) {
    const std::vector<std::shared_ptr<CacheSnapshot>>* candidates = nullptr;
    if (k > 0) {
      const Node* node = find(ns, chain[k - 1]);
      if (node == nullptr) continue;
      candidates = &node->ending;
    } else {
      auto it = short_ones_.find(std::string(ns));
      if (it == short_ones_.end()) return nullptr;
      candidates = &it->second;
    }
    std::shared_ptr<CacheSnapshot> best;
    for (const auto& c : *candidates) {
      if (!counts(*c, k)) continue;
      if (!best || c->ids.size() > best->ids.size() ||
          (c->ids.size() == best->ids.size() && c->seq < best->seq))
        best = c;
    }
    if (best) return best;
  }
  return nullptr;
}

LookupMode lookup_mode(std::string_view text) {
  if (text == "index") return LookupMode::Index;
  if (text == "scan") return LookupMode::Scan;
  if (text == "check") return LookupMode::Check;
  throw std::invalid_argument("INFERENCE_CACHE_LOOKUP must be index, scan or check");
}

bool lookup_check_forced() {
  static const bool kForced = [] {
    const char* value = std::getenv("VORN_CACHE_LOOKUP_CHECK");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return kForced;
}

}  // namespace vorn::engine

// The prefix store: snapshots of token sequences whose key/value state was computed once,
// made of shared 256-token blocks plus a tail of rows and the backend's recurrent state. It
// links each snapshot under its longest stored prefix, finds the longest stored prefix of a
// prompt (through the block index, a plain scan, or both cross-checked), drops snapshots with
// their bookkeeping, evicts against a byte budget and per-namespace shares, saves parked
// states, and counts what happens in named counters.
//
// The store runs on the scheduler's thread and takes no locks of its own; only its buffer
// pools are shared with the allocation-ahead thread. Failures: an unknown eviction name
// (std::invalid_argument), a block whose owning slot no longer holds its rows
// (std::runtime_error "prefix cache lost device rows of a snapshot"), a forced lookup check
// that finds the index and the scan disagreeing (std::logic_error), and backend errors, which
// propagate.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/cache/keys.hpp"
#include "engine/cache/pool.hpp"
#include "engine/scheduler/cache_pages.hpp"
#include "engine/step/cache_backend.hpp"

namespace vorn::engine {

// The kind the slot view gives a snapshot; the store treats a few specially in eviction.
enum class SnapshotKind : std::uint8_t {
  Plain = 0,
  Turn = 1,
  Checkpoint = 2,
  Fork = 3,    // where the prompt leaves another known prompt
  Extra = 4,   // the prompt's extra point
  Point = 5,   // stride multiples and other points
  Pinned = 6,  // asked for by another job
  System = 8,
};

class PrefixCache;
class PrefixDisk;
struct CacheDiskSettings;
namespace disk {
struct Snapshot;
}  // namespace disk

// NOLINTBEGIN(readability-identifier-naming)
struct CacheSnapshot {
  std::vector<std::int64_t> ids;
  std::string cache_namespace;
  std::vector<std::string> keys;
  HostBuffer tail;
  HostBuffer state;
  std::weak_ptr<CacheSnapshot> parent;
  std::size_t children = 0;
  std::size_t seq = 0;
  std::size_t holds = 0;
  std::size_t unconfirmed = 0;
  double last_use = 0;
  bool dropped = false;
  SnapshotKind kind = SnapshotKind::Plain;
  bool confirmed = true;
  int parked = -1;
  // Made for a private tenant: it serves from memory but never goes to disk.
  bool local = false;
  CacheChain chain;
  const std::int64_t* chain_ids = nullptr;
  std::size_t chain_length = kToEnd;
};

struct CacheBlock {
  HostBuffer host;
  std::optional<std::int32_t> page;
  std::size_t refs = 0;
  std::size_t index = 0;
  const PrefixCache* owner = nullptr;
  std::vector<std::int64_t> ids;
  std::string cache_namespace;
  double last_use = 0;
};
// NOLINTEND(readability-identifier-naming)

// A lookup result: a snapshot in memory or, failing that, one on disk.
struct CacheHit {
  std::shared_ptr<CacheSnapshot> memory;
  std::shared_ptr<disk::Snapshot> disk;
  std::size_t length() const;
  std::span<const std::string> blocks() const;
};

// Brings the snapshot's chain up to date with its ids.
void refresh_chain(CacheSnapshot& snapshot);

// Snapshots by (namespace, chain entry) of the blocks they pass through and end at.
class BlockIndex {
 public:
  using Filter = std::function<bool(const CacheSnapshot&)>;
  void insert(const std::shared_ptr<CacheSnapshot>& snapshot);
  void erase(CacheSnapshot& snapshot);
  std::shared_ptr<CacheSnapshot> longest(TokenIds ids, const CacheChain& chain,
                                         std::string_view ns, std::size_t limit,
                                         const Filter& filter) const;

 private:
  struct Key {
    std::string ns;
    ChainEntry entry;
    bool operator==(const Key&) const = default;
  };
  // A key looked up without copying its namespace.
  struct KeyView {
    std::string_view ns;
    ChainEntry entry;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Key& key) const { return (*this)(KeyView{key.ns, key.entry}); }
    std::size_t operator()(const KeyView& key) const;
  };
  struct Same {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return a.entry == b.entry && std::string_view(a.ns) == std::string_view(b.ns);
    }
  };
  struct Node {
    std::size_t count = 0;
    std::vector<std::shared_ptr<CacheSnapshot>> ending;
  };
  const Node* find(std::string_view ns, const ChainEntry& entry) const;

  std::unordered_map<Key, Node, Hash, Same> nodes_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<CacheSnapshot>>> short_ones_;
};

enum class LookupMode : std::uint8_t { Index = 0, Scan = 1, Check = 2 };
// "index", "scan" or "check"; anything else throws std::invalid_argument.
LookupMode lookup_mode(std::string_view text);
// True when VORN_CACHE_LOOKUP_CHECK is exactly "1" (read once per process).
bool lookup_check_forced();

struct LostRecord {
  std::string key;
  std::string digest;
  std::size_t length = 0;
  std::size_t blocks = 0;
};

using Protected = std::vector<std::shared_ptr<CacheSnapshot>>;

class PrefixStore {
 public:
  static constexpr std::uint64_t kPoolBatch = 0x2000000;
  static constexpr std::size_t kLostRecords = 4096;

  PrefixStore(CacheBackend& backend, std::uint64_t budget, CachePages* pages,
              std::string_view eviction, CacheAheadSettings ahead = {},
              const CacheDiskSettings* disk_settings = nullptr,
              std::uint64_t pool_batch = kPoolBatch);
  ~PrefixStore();
  PrefixStore(const PrefixStore&) = delete;
  PrefixStore& operator=(const PrefixStore&) = delete;

  // Blocks and their rows.
  std::size_t owned(const CacheBlock& block) const;
  void save(CacheBlock& block);
  void keep(CacheBlock& block);
  std::optional<std::int32_t> device_page(CacheBlock& block);

  // Snapshots.
  // Adds a snapshot made by a slot view: stores, links and accounts for it.
  void add(const std::shared_ptr<CacheSnapshot>& snapshot);
  void link(const std::shared_ptr<CacheSnapshot>& snapshot);
  void confirm(const std::shared_ptr<CacheSnapshot>& snapshot);
  std::shared_ptr<CacheSnapshot> longest(TokenIds ids, const CacheChain* chain,
                                         std::string_view ns, std::size_t limit);
  void drop(const std::shared_ptr<CacheSnapshot>& snapshot);
  void remember(const CacheSnapshot& snapshot);
  void note_lost(TokenIds ids, std::string_view ns, std::size_t hit);
  void give(CachePool& pool, HostBuffer buffer);
  // Lets the disk bridge collect finished work.
  void poll();
  // Whether a found snapshot may serve the prompt: its ids must be the prompt's first ids.
  // A difference means a chain lied; it counts as a lookup mismatch and nothing is reused.
  bool reusable(const CacheSnapshot& snapshot, TokenIds prompt);

  // Eviction, budgets and shares.
  void trim(const Protected& keep, const std::shared_ptr<CacheSnapshot>& newcomer,
            std::uint64_t need);
  std::shared_ptr<CacheSnapshot> over_share(const Protected& keep, bool speculative_only) const;
  bool over(const std::string& ns) const;
  bool refuses(std::uint64_t bytes, const std::string& ns, const Protected& keep) const;
  void supersede(const std::shared_ptr<CacheSnapshot>& snapshot, const Protected& keep);
  std::size_t evict(std::size_t pages, const CacheHit& spare);
  void make_room(std::size_t pages, const std::shared_ptr<CacheSnapshot>& spare);

  // Parked states.
  void unpark(const std::shared_ptr<CacheSnapshot>& snapshot);
  bool parked(int position) const;
  bool ring_takes(std::uint64_t bytes) const;
  bool save_parked(const std::shared_ptr<CacheSnapshot>& snapshot, bool force);
  void flush_parked(bool force);

  void mismatch(const char* name);
  bool state_ready() const;
  void want_states(std::size_t n);

  // NOLINTBEGIN(readability-identifier-naming)
  CacheBackend& backend;
  CachePages* pages;
  CachePool block_pool;
  CachePool state_pool;
  std::unique_ptr<CacheAhead> ahead;
  std::unique_ptr<PrefixDisk> disk;
  std::uint8_t eviction = 0;
  std::size_t link_counter = 0;
  std::vector<std::string> block_order;
  std::deque<LostRecord> lost;
  std::deque<std::shared_ptr<CacheSnapshot>> parked_states;  // `parked` in the design
  BlockIndex index;
  LookupMode mode = LookupMode::Index;
  bool forced_check = false;
  std::uint64_t row_bytes = 0;
  std::uint64_t state_bytes = 0;
  std::uint64_t row_extra = 0;
  std::uint64_t block_bytes = 0;
  std::uint64_t budget = 0;
  std::uint64_t used = 0;
  std::uint64_t version = 0;
  double share = 1.0;
  std::map<std::string, CacheBlock> blocks;
  std::vector<std::shared_ptr<CacheSnapshot>> snapshots;
  std::map<std::string, std::uint64_t> counters;
  std::function<std::optional<int>(std::int32_t)> parking;
  bool park_always = false;
  // NOLINTEND(readability-identifier-naming)

 private:
  bool before(const CacheSnapshot& x, const CacheSnapshot& y) const;
  std::shared_ptr<CacheSnapshot> scan(TokenIds ids, std::string_view ns, std::size_t limit,
                                      const CacheSnapshot* self, bool need_blocks) const;
  std::map<std::string, std::uint64_t> usage() const;
  std::uint64_t cost(const CacheSnapshot& snapshot) const;
};

}  // namespace vorn::engine

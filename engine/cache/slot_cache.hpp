// The prefix cache as one executor slot sees it: which cached state serves a new prompt best
// (the slot's live rows or a stored snapshot), placing a request by resuming from it or
// starting afresh, checkpoints of the slot into the store, and giving the slot's device state
// up. It runs on the scheduler's thread.
//
// Failures: a batch restore on a backend without one-call restores, more committed rows than
// ids, and a restore that meets a block with no copy anywhere raise; backend, pool and store
// errors pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cache/store.hpp"

namespace vorn::engine {

// The slot's token ids and their block chain, recomputed once per change.
// NOLINTBEGIN(readability-identifier-naming)
struct SlotRows {
  std::vector<std::int64_t> ids;
  std::uint64_t version = 0;
  CacheChain chain_cache;
  std::uint64_t chain_version = static_cast<std::uint64_t>(-1);
  const CacheChain& chain();
};

class PrefixCache {
 public:
  PrefixCache(PrefixStore& store, std::int32_t slot, std::uint64_t interval,
              const Spellings* spellings, std::function<void()> on_change, bool batch);

  std::uint64_t whole(std::uint64_t n) const;
  std::uint64_t live(TokenIds prompt, std::string_view ns) const;
  CacheHit best(TokenIds prompt, std::string_view ns, bool use_disk, const CacheChain* chain);
  std::uint64_t match(TokenIds prompt, std::string_view ns, bool use_live, bool use_stored,
                      const CacheChain* chain);
  std::pair<std::vector<std::int64_t>, std::uint64_t> spell(TokenIds prompt, std::string_view ns,
                                                            bool use_live, bool use_stored);
  std::uint64_t shareable(const CacheHit& hit) const;
  std::uint64_t incoming(const CacheHit& hit) const;
  bool reading(TokenIds prompt, std::string_view ns);
  bool abandoned(TokenIds prompt, std::string_view ns, const CacheChain* chain);
  bool unsaved_end(TokenIds prompt, std::string_view ns, const CacheChain* chain);
  bool due() const;
  void flush(std::uint64_t from);
  void leave(const Protected& keep, TokenIds prompt, std::string_view ns);
  bool checkpoint(const Protected& keep, std::optional<std::uint64_t> at, bool force,
                  std::optional<SnapshotKind> kind, std::optional<int> park);
  std::uint64_t fresh(std::string_view ns, bool skip_in, TokenIds prompt);
  std::uint64_t resume(TokenIds prompt, std::string_view ns, bool skip_in);
  void restore(const std::shared_ptr<CacheSnapshot>& snapshot);
  void stage_state(const std::shared_ptr<CacheSnapshot>& snapshot, std::int32_t other);
  void extend(TokenIds committed, std::optional<std::uint64_t> limit);
  void failed();
  // After the slot lost its rows unsaved (a failed flush): drops the stored snapshots that
  // name blocks only this slot held, and lets go of the blocks that have a copy elsewhere.
  void forget_rows();
  std::shared_ptr<CacheSnapshot> drop_device(const Protected& keep, bool tagged);

  PrefixStore& store;
  std::int32_t slot;
  std::uint64_t interval;
  std::uint64_t turn_interval = 0;
  const Spellings* spellings;
  std::function<void()> on_change;
  bool batch;
  std::shared_ptr<CacheSnapshot> staged;
  SlotRows rows;
  std::string cache_namespace;
  std::uint64_t length = 0;
  std::uint64_t saved = 0;
  std::uint64_t prompt_end = 0;
  std::uint64_t turn_start = 0;
  bool turn = false;
  int resumed = 0;
  SnapshotKind resumed_kind = SnapshotKind::Plain;
  bool hold_end = false;
  bool skip = false;

 private:
  std::uint64_t threshold() const;
  bool ripe() const;
  // The slot's ids that its committed rows back.
  TokenIds committed_ids() const;
  void set_ids(std::vector<std::int64_t> ids);
  void truncate_ids(std::size_t n);
  void restore_serial(const std::shared_ptr<CacheSnapshot>& snapshot);
  void restore_batch(const std::shared_ptr<CacheSnapshot>& snapshot);
  std::size_t device_prefix(const CacheSnapshot& snapshot) const;
  CacheBackend& backend() const { return store.backend; }
};
// NOLINTEND(readability-identifier-naming)

}  // namespace vorn::engine

// What the store and each slot can offer one waiting prompt, remembered between the
// scheduler's placement passes: the store side is recomputed only when snapshots were added
// or dropped (and then examines only the newly linked ones), a slot's side only when the
// slot's content changed. Respelled matches are found here too.
//
// Nothing here fails except on memory exhaustion and the errors of the slot view's `spell`
// (disk reads), which pass through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cache/slot_cache.hpp"

namespace vorn::engine {

// NOLINTBEGIN(readability-identifier-naming)
// What the memo functions read: the store, the slot views and the spelling table (may be
// null).
struct LookupView {
  PrefixStore* store = nullptr;
  PrefixCache* const* slots = nullptr;
  std::size_t slot_count = 0;
  const Spellings* spellings = nullptr;
};

struct LookupMemo {
  struct Hit {
    std::shared_ptr<CacheSnapshot> snapshot;
    bool exact = false;
    std::optional<std::vector<std::int64_t>> respelled;
    std::optional<CacheChain> respelled_chain;
  };
  struct Slot {
    std::uint64_t live_version = 0;
    std::uint64_t live_length = 0;
    std::string live_namespace;
    std::uint64_t live = 0;
    std::optional<std::vector<std::int64_t>> respelled;
    std::optional<CacheChain> respelled_chain;
    std::uint64_t held_version = 0;
    std::uint64_t held_count = 0;
    std::uint64_t held = 0;
    std::string held_namespace;
  };

  const std::int64_t* prompt_data = nullptr;
  std::size_t prompt_length = 0;
  std::string cache_namespace;
  CacheChain chain;
  std::size_t linked_seen = 0;
  std::deque<Hit> hits;
  std::uint64_t store_version = static_cast<std::uint64_t>(-1);
  std::uint64_t count = 0;
  std::uint64_t best = 0;
  // The longest stored snapshot that is a literal prefix shorter than the prompt, the
  // earliest linked on a tie (kept without the disk tier only).
  std::shared_ptr<CacheSnapshot> exact;
  // The ids and chain `best` counts in: the prompt and `chain`, or a respelled form.
  const std::vector<std::int64_t>* best_ids = nullptr;
  const CacheChain* best_chain = nullptr;
  std::optional<std::vector<std::int64_t>> spelled_ids;
  std::optional<CacheChain> spelled_chain;
  std::vector<Slot> slots;
  // Left to the scheduler: spellings it stores with the prompt and their chains.
  std::vector<std::vector<std::int64_t>> kept_ids;
  std::vector<CacheChain> kept_chains;
};
// NOLINTEND(readability-identifier-naming)

// The prompt's memo, made anew unless it was made for the same ids (same storage and
// length) and namespace.
LookupMemo& lookup_memo(std::shared_ptr<LookupMemo>& memo, TokenIds ids, std::string_view ns,
                        std::size_t slots);
// Brings `best`, `best_ids` and `best_chain` up to date with the store.
void memo_stored_spell(LookupMemo& memo, const LookupView& view,
                       const std::vector<std::int64_t>& ids, std::string_view ns,
                       std::size_t slot);
// What the live state of the slot offers the prompt.
LookupMemo::Slot& memo_live_spell(LookupMemo& memo, const LookupView& view, TokenIds ids,
                                  std::string_view ns, std::size_t slot);
// How many of the store's best ids the slot's ids already hold.
std::size_t memo_held(LookupMemo& memo, const LookupView& view, std::string_view ns,
                      std::size_t slot);

}  // namespace vorn::engine

// A cache backend for the prefix cache's tests. Rows are made by a formula that a checker
// recomputes: row p of a slot is bytes drawn from a splitmix64 hash running over ids[0..p],
// and the slot's state is that hash. Copies to the host complete only at the next `drain`,
// `settle` or `pass`, as a device's would; `reset` poisons rows; allocations and parked saves
// can be scripted to throw.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/scheduler/cache_pages.hpp"
#include "engine/step/cache_backend.hpp"

namespace vorn::engine::testing {

struct FakeGeometry {
  std::uint64_t row_bytes = 16;
  std::uint64_t state_bytes = 8;
  std::uint64_t row_extra = 0;
  std::int32_t slots = 2;
  // Whether the backend restores a snapshot in one call.
  bool batch = false;
};

class FakePages;

class FakeCache : public CacheBackend {
 public:
  explicit FakeCache(FakeGeometry geometry);

  // The expected row and state of a token sequence.
  std::vector<std::uint8_t> expected_row(const std::vector<std::int64_t>& ids,
                                         std::uint64_t p) const;
  std::vector<std::uint8_t> expected_state(const std::vector<std::int64_t>& ids,
                                           std::uint64_t length) const;
  // Runs the model from the slot's committed length to the end of the ids: computes their
  // rows and the state, trusting the rows already there as a device would.
  void compute(std::int32_t slot, const std::vector<std::int64_t>& ids);
  // Whether the slot's committed rows and state are those of the ids.
  bool check(std::int32_t slot, const std::vector<std::int64_t>& ids) const;
  // Completes pending copies, as a scheduler pass would.
  void pass();

  // Scripted failures: the n-th allocation from now throws (0: none).
  void fail_allocation(int nth);
  void fail_save_parked(bool fail) { fail_save_parked_ = fail; }
  // Runs before every row copy; a test makes it throw to fail the copy.
  std::function<void()> before_save_rows;
  void set_ring(std::uint64_t free, std::uint64_t total) { ring_ = {free, total}; }
  void set_readable(std::int32_t position, bool readable) { readable_[position] = readable; }
  std::uint64_t allocations() const;
  // Bytes from the buffer's start to the end of the live allocation holding it (0 for memory
  // this backend did not allocate or has freed).
  std::uint64_t room_in(const HostBuffer& buffer) const;
  std::size_t pending() const { return pending_.size(); }
  std::map<std::int32_t, std::vector<std::uint8_t>>& parked() { return parked_; }
  const std::vector<std::uint8_t>& row(std::int32_t slot, std::uint64_t p) const {
    return slots_.at(slot).rows.at(p);
  }

  std::uint64_t row_bytes() const override { return geometry_.row_bytes; }
  std::uint64_t state_bytes() const override { return geometry_.state_bytes; }
  std::uint64_t row_extra() const override { return geometry_.row_extra; }
  std::int64_t length(std::int32_t slot) const override;
  HostBuffer allocate(std::uint64_t bytes) override;
  void reset(std::int32_t slot) override;
  void release_pages(std::int32_t slot) override {
    slots_.at(slot).next_block = 0;
    slots_.at(slot).generation += 1;
  }
  // Changes whenever the slot's device pages are given up, so that new content gets new pages.
  std::uint64_t generation(std::int32_t slot) const { return slots_.at(slot).generation; }
  // Places a shared page's rows at the slot's next block, as a page table would map them.
  void map_page(std::int32_t slot, const std::vector<std::uint8_t>& rows);
  void save_rows(std::int32_t slot, std::uint64_t first, std::uint64_t count,
                 HostBuffer buffer) override;
  void save_state(std::int32_t slot, HostBuffer buffer, std::optional<std::uint64_t> at) override;
  void load_rows(std::int32_t slot, std::uint64_t first, std::uint64_t count,
                 HostBuffer buffer) override;
  void load_state(std::int32_t slot, HostBuffer buffer, std::uint64_t at) override;
  void drain() override { pass(); }
  bool room(std::int32_t slot, std::uint64_t rows) override;
  bool can_park() const override { return true; }
  bool can_park(std::int32_t) const override { return true; }
  void park_state(std::int32_t position, std::int32_t slot) override;
  void unpark_state(std::int32_t slot, std::int32_t position) override;
  void save_parked(std::int32_t position, HostBuffer buffer, std::uint64_t length) override;
  void release_parked(std::int32_t position) override { parked_.erase(position); }
  std::pair<std::uint64_t, std::uint64_t> ring_bytes() const override { return ring_; }
  std::vector<std::int64_t> marked(std::int32_t) const override { return {}; }
  bool can_restore_snapshot() const override { return geometry_.batch; }
  void load_snapshot(std::int32_t slot, const std::vector<CacheRows>& rows, HostBuffer state,
                     std::uint64_t length, const std::vector<std::int32_t>& pages) override;
  // The page table whose kept pages `load_snapshot` maps.
  void attach(const FakePages* pages) { pages_ = pages; }

 private:
  struct Slot {
    std::uint64_t committed = 0;
    std::uint64_t next_block = 0;
    std::uint64_t generation = 0;
    std::vector<std::vector<std::uint8_t>> rows;
    std::vector<std::uint8_t> state;
  };
  struct Copy {
    std::vector<std::uint8_t> bytes;
    HostBuffer target;
  };

  FakeGeometry geometry_;
  std::vector<Slot> slots_;
  std::vector<Copy> pending_;
  // Live allocations by start address. Shared with their deleters, which may run after the
  // fake is gone.
  struct Allocations {
    std::mutex mutex;
    std::map<const unsigned char*, std::uint64_t> live;
  };
  std::shared_ptr<Allocations> live_ = std::make_shared<Allocations>();
  mutable std::mutex alloc_mutex_;  // allocations come from the allocation-ahead thread too
  std::uint64_t allocations_ = 0;
  int fail_at_ = 0;
  bool fail_save_parked_ = false;
  std::pair<std::uint64_t, std::uint64_t> ring_{0, 0};
  std::map<std::int32_t, std::vector<std::uint8_t>> parked_;
  std::map<std::int32_t, bool> readable_;
  const FakePages* pages_ = nullptr;
};

// Refcounted device pages of 256 rows: slot s's block i lives in page 10^6·s + 10^3·g + i,
// g counting the times the slot gave its pages up; a kept page holds the rows it had when it
// was retained.
class FakePages : public CachePages {
 public:
  explicit FakePages(FakeCache& backend) : backend_(backend) { backend.attach(this); }
  std::vector<std::int32_t> pages(std::int32_t slot) const override;
  void share_pages(std::int32_t slot, const std::vector<std::int32_t>& pages) override;
  void retain(const std::vector<std::int32_t>& pages) override;
  void release(const std::vector<std::int32_t>& pages) override;
  std::vector<std::int32_t> in_use(const std::vector<std::int32_t>& pages) const override;
  void copy_out(std::int32_t page, HostBuffer buffer) override;
  std::int32_t reclaim(std::int32_t count, const CacheSnapshot* spare) override;
  std::int64_t free_pages() const override { return 0; }

  std::map<std::int32_t, int> refs;          // kept pages and their holders
  std::map<std::int32_t, int> busy;          // pages someone else uses
  std::int32_t reclaimable = 0;              // what `reclaim` frees on its own

 private:
  FakeCache& backend_;
  std::map<std::int32_t, std::vector<std::uint8_t>> rows_;
  friend class FakeCache;
};

}  // namespace vorn::engine::testing

// The paged key/value allocator as the prefix store sees it. The scheduler only passes it on
// and reads its free-page count for stall reports; no allocator is built in this system yet.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/step/cache_backend.hpp"

namespace vorn::engine {

struct CacheSnapshot;

class CachePages {
 public:
  virtual ~CachePages() = default;

  // The device pages holding the slot's rows, one per 256-row block, in block order.
  virtual std::vector<std::int32_t> pages(std::int32_t slot) const = 0;
  // Maps the pages, in order, into the slot's page table (its own pages were just released).
  virtual void share_pages(std::int32_t slot, const std::vector<std::int32_t>& pages) = 0;
  // Keeps the pages for the store beyond the slot's use of them.
  virtual void retain(const std::vector<std::int32_t>& pages) = 0;
  // Gives back pages the store kept.
  virtual void release(const std::vector<std::int32_t>& pages) = 0;
  // One entry per page: 0 when no one but the store uses it.
  virtual std::vector<std::int32_t> in_use(const std::vector<std::int32_t>& pages) const = 0;
  // Copies one page's 256 rows into the host buffer; complete when the backend drains.
  virtual void copy_out(std::int32_t page, HostBuffer buffer) = 0;
  // Frees up to `count` pages by the allocator's own means, sparing the snapshot's rows.
  virtual std::int32_t reclaim(std::int32_t count, const CacheSnapshot* spare) = 0;
  // Pages free now.
  virtual std::int64_t free_pages() const = 0;
};

}  // namespace vorn::engine

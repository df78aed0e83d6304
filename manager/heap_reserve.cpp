#include "manager/heap_reserve.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace vorn::ai {
namespace {

// Blocks below the allocator's smallest threshold for separate mappings, so they come
// from the heap's end.
constexpr std::size_t kBlock = std::size_t{120} << 10;
constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::uintptr_t page_size() {
  static const auto kSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return kSize;
}

}  // namespace

void map_ahead(char* data, std::size_t size) {
  const auto mask = page_size() - 1;
  const auto low = (reinterpret_cast<std::uintptr_t>(data) + mask) & ~mask;
  const auto high = (reinterpret_cast<std::uintptr_t>(data) + size) & ~mask;
  if (high <= low) return;
  // Large pages where the system gives them: a first touch costs the same for any page size.
  if (high - low >= kLargePage) (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_HUGEPAGE);
  // Kernels before 5.14 lack this advice; the pages then come one touch at a time.
  (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_POPULATE_WRITE);
}

HeapReserve::HeapReserve(std::size_t step) : step_(step) { extend(); }

HeapReserve::~HeapReserve() {
  for (void* guard : guards_) std::free(guard);
}

const char* HeapReserve::current_end() { return static_cast<const char*>(::sbrk(0)); }

void HeapReserve::extend() {
  const char* before = current_end();
  if (before == reinterpret_cast<const char*>(-1)) {
    mapped_end_ = reinterpret_cast<const char*>(UINTPTR_MAX);
    return;
  }
  std::vector<void*> blocks;
  blocks.reserve(step_ / kBlock + 1);
  for (std::size_t got = 0; got < step_; got += kBlock) {
    void* block = std::malloc(kBlock);
    if (!block) break;
    blocks.push_back(block);
  }
  const char* after = current_end();
  if (after > before) {
    // Everything from the lowest block taken at the end up to the new end, in one call.
    auto low = reinterpret_cast<std::uintptr_t>(before);
    for (void* b : blocks) {
      const auto at = reinterpret_cast<std::uintptr_t>(b);
      if (at < low && at + step_ >= low) low = at;
    }
    low &= ~(page_size() - 1);
    const auto high = reinterpret_cast<std::uintptr_t>(after) & ~(page_size() - 1);
    if (high > low) map_ahead(reinterpret_cast<char*>(low), high - low);
  }
  // The highest block stays taken while the reserve lives: freed, the others would join the
  // free space at the heap's end, which the allocator hands back to the system once it is
  // large. Below it they form one free stretch that small blocks are carved from.
  const auto highest = std::max_element(blocks.begin(), blocks.end());
  if (highest != blocks.end()) {
    guards_.push_back(*highest);
    blocks.erase(highest);
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  mapped_end_ = after;
}

}  // namespace vorn::ai

#include "manager/heap_reserve.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// The allocator's own default for handing freed memory at the heap's end back.
constexpr int kDefaultTrim = 128 << 10;
constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr int kReserveTrim = 256 << 20;

std::uintptr_t page_size() {
  static const auto kSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return kSize;
}

}  // namespace

// Reserves alive in the process: the allocator's setting is put back when the last ends.
std::atomic<int> active{0};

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

HeapReserve::HeapReserve(std::size_t step) : step_(step) {
  // Freed blocks at the heap's end must stay mapped until the burst is over.
  if (active.fetch_add(1) == 0) ::mallopt(M_TRIM_THRESHOLD, kReserveTrim);
  extend();
}

HeapReserve::~HeapReserve() {
  if (active.fetch_sub(1) == 1) ::mallopt(M_TRIM_THRESHOLD, kDefaultTrim);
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
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  mapped_end_ = after;
}

}  // namespace vorn::ai

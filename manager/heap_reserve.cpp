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
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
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

// Large pages for the whole range [data, data + size), both ends on large-page bounds; false
// where the system does not give them.
bool collapse(char* data, std::size_t size) {
  return ::madvise(data, size, MADV_HUGEPAGE) == 0 && ::madvise(data, size, MADV_COLLAPSE) == 0;
}

}  // namespace

void map_ahead(char* data, std::size_t size) {
  const auto mask = page_size() - 1;
  const auto low = (reinterpret_cast<std::uintptr_t>(data) + mask) & ~mask;
  const auto high = (reinterpret_cast<std::uintptr_t>(data) + size) & ~mask;
  if (high <= low) return;
  auto* start = reinterpret_cast<void*>(low);
  const auto length = high - low;
  // Large pages where the system gives them: a first touch costs the same for any page size,
  // and some virtual machines charge for each. Pages of the range already touched (the
  // allocator's block headers) would keep their stretch in small pages, so the range is
  // collapsed into large pages rather than merely advised.
  if (length >= kLargePage && collapse(static_cast<char*>(start), length)) return;
  // Kernels before 5.14 lack this advice; the pages then come one touch at a time.
  (void)::madvise(start, length, MADV_POPULATE_WRITE);
}

bool map_on_touch(char* data, std::size_t size) {
  const auto mask = kLargePage - 1;
  const auto low = (reinterpret_cast<std::uintptr_t>(data) + mask) & ~mask;
  const auto high = (reinterpret_cast<std::uintptr_t>(data) + size) & ~mask;
  return high > low && ::madvise(reinterpret_cast<void*>(low), high - low, MADV_HUGEPAGE) == 0;
}

MapperAhead::MapperAhead(char* data, std::size_t size, std::size_t ahead)
    : data_(data), size_(size), ahead_(ahead) {
  thread_ = std::thread([this] { run(); });
}

MapperAhead::~MapperAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void MapperAhead::tell(std::size_t end) {
  told_ = end;
  {
    std::lock_guard lock(mutex_);
    written_ = end;
  }
  wake_.notify_one();
}

void MapperAhead::run() {
  // Whole pages only, a large page at a time on its bounds, so that a stop is seen soon.
  const auto page_mask = ~(page_size() - 1);
  const auto large_mask = ~(kChunk - 1);
  const auto base = reinterpret_cast<std::uintptr_t>(data_);
  const auto last = (base + size_) & page_mask;
  auto mapped = (base + kChunk - 1) & large_mask;
  for (;;) {
    std::uintptr_t goal = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] {
        // With a limit, no further ahead than the writer got so far: a short answer in a
        // large room costs little.
        const auto reach = ahead_ == 0 ? size_ : std::min(ahead_, std::max(2 * kChunk, written_));
        goal = std::min(last, (base + written_ + reach) & page_mask);
        return stop_ || goal > mapped;
      });
      if (stop_) return;
      // The large page the writer is in, and those before it, it maps itself.
      mapped = std::max(mapped, (base + written_ + kChunk - 1) & large_mask);
    }
    if (mapped >= goal) continue;
    const auto next = std::min(goal, (mapped + kChunk) & large_mask);
    // Kernels before 5.14 lack this advice; nothing is mapped ahead then.
    (void)::madvise(reinterpret_cast<void*>(mapped), next - mapped, MADV_POPULATE_WRITE);
    mapped = next;
  }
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
  // Where the last stretch ended: what the heap grew by since then is taken in too.
  const char* from = mapped_end_ && mapped_end_ < before ? mapped_end_ : before;
  std::vector<void*> blocks;
  blocks.reserve(step_ / kBlock + 1);
  for (std::size_t got = 0; got < step_; got += kBlock) {
    void* block = std::malloc(kBlock);
    if (!block) break;
    blocks.push_back(block);
  }
  const char* after = current_end();
  const auto start = reinterpret_cast<std::uintptr_t>(from);
  const auto end = reinterpret_cast<std::uintptr_t>(after);
  // Whole large pages, from the one the last stretch ended in (its used part is carried
  // over) to the last one that ends inside the new end. Where the first of them reaches
  // below the heap, from the next one.
  std::uintptr_t large_end = 0;
  const auto high = end & ~(kLargePage - 1);
  for (auto low : {start & ~(kLargePage - 1), (start + kLargePage - 1) & ~(kLargePage - 1)}) {
    if (high > low && collapse(reinterpret_cast<char*>(low), high - low)) {
      large_end = high;
      break;
    }
  }
  if (!large_end && end > start) map_ahead(const_cast<char*>(from), end - start);
  // Blocks stay taken while the reserve lives where they keep small blocks off memory not
  // yet in large pages (past the last whole one; the next stretch takes it in), or else the
  // highest one: freed, they would join the free space at the heap's end, which the
  // allocator hands back to the system once it is large. The others form one free stretch
  // below that small blocks are carved from.
  std::vector<void*> freed;
  freed.reserve(blocks.size());
  void* highest = blocks.empty() ? nullptr : *std::max_element(blocks.begin(), blocks.end());
  for (void* b : blocks) {
    const auto at = reinterpret_cast<std::uintptr_t>(b);
    const bool keep = large_end ? at + kBlock > large_end : b == highest;
    (keep ? guards_ : freed).push_back(b);
  }
  std::sort(freed.begin(), freed.end());
  for (auto it = freed.rbegin(); it != freed.rend(); ++it) std::free(*it);
  mapped_end_ = after;
}

}  // namespace vorn::ai

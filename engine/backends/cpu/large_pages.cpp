#include "engine/backends/cpu/large_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vorn::backends::cpu {
namespace {

constexpr std::uintptr_t kHugePage = kLargePageBytes;

// The mapping's length: whole small pages.
std::size_t mapped_length(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* map_large(std::size_t bytes) {
  const std::size_t length = mapped_length(bytes);
  if (length < bytes || length > SIZE_MAX - kHugePage) throw std::bad_alloc();
  // A huge page more than needed, so that the start can slide to a 2 MiB boundary; the slack on
  // either side goes back at once.
  void* reserved =
      ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) {
    // No room for the slack: the exact length, on whatever boundary it lands.
    reserved = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) throw std::bad_alloc();
    return reserved;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(reserved);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(reserved, aligned - start);
  const std::uintptr_t end = start + length + kHugePage;
  if (end > aligned + length) {
    ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  }
  // Only the whole huge pages: a partly used last one would hold up to 2 MiB nobody asked for.
  const std::size_t whole = length & ~(kHugePage - 1);
  if (whole > 0) ::madvise(reinterpret_cast<void*>(aligned), whole, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_large(void* at, std::size_t bytes) noexcept {
  ::munmap(at, mapped_length(bytes));
}

}  // namespace vorn::backends::cpu

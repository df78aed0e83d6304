#pragma once
// Memory for the backend's buffers: a buffer of a huge page or more gets anonymous memory aligned
// to 2 MiB and advised for transparent huge pages, so that a pass striding through a key/value
// cache (one row per 4 KiB) does not walk the page tables at every row. Smaller buffers come from
// the heap. The advice is only advice: a kernel without huge pages still gives 4 KiB pages. A
// request the system cannot meet throws std::bad_alloc, as the heap does.

#include <cstddef>
#include <new>
#include <vector>

namespace vorn::backends::cpu {

// Bytes from which a buffer is mapped in huge pages rather than taken from the heap.
inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// `bytes` (at least kLargePageBytes) of zeroed memory starting on a 2 MiB boundary when the
// address space allows, its whole huge pages advised as such; throws std::bad_alloc.
void* map_large(std::size_t bytes);
// Returns memory `map_large(bytes)` gave.
void unmap_large(void* at, std::size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <class U>
  explicit LargePageAllocator(const LargePageAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) >= kLargePageBytes) return static_cast<T*>(map_large(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* at, std::size_t n) noexcept {
    if (n * sizeof(T) >= kLargePageBytes) {
      unmap_large(at, n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(at, n);
    }
  }

  template <class U>
  bool operator==(const LargePageAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// One buffer of the backend: a vector of floats in the memory above.
using FloatBuffer = std::vector<float, LargePageAllocator<float>>;

}  // namespace vorn::backends::cpu

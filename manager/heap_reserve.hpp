#pragma once
// Building a large document allocates many small blocks from memory the process has never
// touched, and on some virtual machines the first touch of each page costs tens of
// microseconds: far more than the work itself. A HeapReserve maps the heap's next stretch
// in one call ahead of such a burst, so the blocks are carved from pages already present.
// It only changes where memory comes from, never what is built; where the system cannot
// map ahead, it does nothing.

#include <cstddef>
#include <vector>

namespace vorn::ai {

// Maps the whole pages inside [data, data + size) in one call (a buffer about to be filled).
void map_ahead(char* data, std::size_t size);

// For a buffer that may be filled only in part: its whole large pages are mapped as they
// are first touched, so what stays untouched costs nothing. False (nothing done) where the
// system gives no large pages or the buffer holds none.
bool map_on_touch(char* data, std::size_t size);

class HeapReserve {
 public:
  // `step`: how far ahead of the heap's end each top-up maps.
  explicit HeapReserve(std::size_t step = kDefaultStep);
  ~HeapReserve();
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  // Cheap enough to call for every value built: maps the next stretch once the heap has
  // grown past the last one.
  void top_up() {
    if (current_end() > mapped_end_) extend();
  }

  static constexpr std::size_t kDefaultStep = std::size_t{8} << 20;

 private:
  static const char* current_end();
  void extend();

  std::size_t step_;
  const char* mapped_end_ = nullptr;
  std::vector<void*> guards_;  // one block per top-up, held until the reserve ends
};

}  // namespace vorn::ai

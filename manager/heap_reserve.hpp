#pragma once
// Building a large document allocates many small blocks from memory the process has never
// touched, and on some virtual machines the first touch of each page costs tens of
// microseconds: far more than the work itself. A HeapReserve maps the heap's next stretch
// in one call ahead of such a burst, so the blocks are carved from pages already present.
// It only changes where memory comes from, never what is built; where the system cannot
// map ahead, it does nothing.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::ai {

// Maps the whole pages inside [data, data + size) in one call (a buffer about to be filled).
void map_ahead(char* data, std::size_t size);

// For a buffer that may be filled only in part: its whole large pages are mapped as they
// are first touched, so what stays untouched costs nothing. False (nothing done) where the
// system gives no large pages or the buffer holds none.
bool map_on_touch(char* data, std::size_t size);

// Maps a buffer's pages on a thread of its own, a little ahead of the thread that writes the
// buffer: where a first touch of fresh memory costs about as much as filling it (some
// virtual machines), the two then overlap instead of adding up. The writer tells how far
// it got; the mapper stays at most `ahead` bytes beyond that, so room that is never written
// stays unmapped past that much. Mapping leaves the bytes as they are: it only saves the
// writer its page faults. Where the system cannot map ahead, the mapper does nothing.
class MapperAhead {
 public:
  // `ahead` 0: as far ahead as the mapper gets (the whole buffer will be written); else no
  // further than that, nor further than the writer got so far (at least two large pages).
  MapperAhead(char* data, std::size_t size, std::size_t ahead);
  ~MapperAhead();
  MapperAhead(const MapperAhead&) = delete;
  MapperAhead& operator=(const MapperAhead&) = delete;

  // Bytes [0, end) of the buffer are written.
  void wrote(std::size_t end) {
    if (end >= told_ + kChunk) tell(end);
  }

  static constexpr std::size_t kChunk = std::size_t{2} << 20;

 private:
  void tell(std::size_t end);
  void run();

  char* data_;
  std::size_t size_;
  std::size_t ahead_;
  std::size_t told_ = 0;  // the writer's side: the last end told
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t written_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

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

#pragma once
// Frees large structures on a background thread. A compile that a request pays for must
// stop at its time cap, and freeing what a request-sized compile built (a tool list of a
// million entries as JSON, its text, the parsed document) can take seconds of its own:
// such structures are handed to one process-wide thread that frees them in order.
//
// free_later(x) moves x away (x is left moved-from) and returns at once. FreeOnExit hands
// its object over when the scope ends, also when it ends by an exception, if it is marked
// large (small structures are freed in place: the hand-over costs a lock); declare it after
// the object it guards. kLargeStructure is the count of parts from which a structure is
// handed over. The thread starts on first use and, at exit, frees what is queued
// before it stops. Tests may hold the thread (hold_frees) to see what waits.

#include <cstddef>
#include <memory>
#include <utility>

namespace vorn::grammar {

namespace detail {
struct Garbage {
  virtual ~Garbage() = default;
};
template <class T>
struct Held final : Garbage {
  explicit Held(T&& v) : value(std::move(v)) {}
  T value;
};
void enqueue_garbage(std::unique_ptr<Garbage> garbage) noexcept;
}  // namespace detail

template <class T>
void free_later(T& value) noexcept {
  try {
    detail::enqueue_garbage(std::make_unique<detail::Held<T>>(std::move(value)));
  } catch (...) {
    // Out of memory for the holder: the value is freed here, as it would have been.
  }
}

inline constexpr std::size_t kLargeStructure = 4096;
// Bytes of JSON text from which what is read from it counts as large.
inline constexpr std::size_t kLargeText = 256 * 1024;

template <class T>
class FreeOnExit {
 public:
  explicit FreeOnExit(T& value, bool large = true) : value_(value), large_(large) {}
  ~FreeOnExit() {
    if (large_) free_later(value_);
  }
  FreeOnExit(const FreeOnExit&) = delete;
  FreeOnExit& operator=(const FreeOnExit&) = delete;
  void set_large(bool large) { large_ = large; }

 private:
  T& value_;
  bool large_;
};

// Structures queued and not yet freed.
std::size_t frees_waiting();
// While held, the thread frees nothing; release lets it go on. For tests.
void hold_frees(bool held);
// Returns once everything queued so far is freed (not while held).
void drain_frees();

}  // namespace vorn::grammar
